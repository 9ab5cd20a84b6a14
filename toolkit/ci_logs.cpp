/*
 * Turns the forge's run, task and job listings into records, prints them as tables or JSON, and
 * copies task logs to the output. addCiLogsCommands registers the command and runCiLogs carries it
 * out: it builds one client, then lists runs, lists a run's tasks, or writes logs. The lookups
 * request a listing, pass the reply to a parse function and hand errors back as values, so a
 * failing page or entry ends the lookup. Logs come by two paths: fetchTaskLogs needs only a task
 * ID, while apiLogSource needs the whole task record to find its job and keeps what it looked up
 * for the next call. The paging loops rely on listings being newest first.
 */
#include "toolkit/ci_logs.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

constexpr int kBranchRunLimit = 20;
constexpr int kRecentRunLimit = 50;
constexpr int kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
// Counted in runs, not tasks: tasksForRun reads on until a page ends more than this far below the
// run it wants, so tasks that are not in strict run order are still found.
constexpr int64_t kTaskRunWindow = 100;
constexpr int kRunPageSize = 50;
constexpr int kMaxRunPages = 10;

// The items of reply["workflow_runs"], each read by parseItem.
template <class T, class F>
Result<std::vector<T>> parseListing(const nlohmann::json& reply, F parseItem) {
  std::vector<T> items;
  // A null reply, like one without a list, is an empty listing and not an error.
  if (reply.is_null()) return items;
  auto list = json::getArray(reply, "workflow_runs");
  if (!list) return fail(list.error());
  if (!*list) return items;
  for (const nlohmann::json& entry : **list) {
    T item;
    // A null entry stays in the result as a default T. Dropping it would shorten the list, and the
    // paging loops would take a full page for a short one and stop early.
    if (!entry.is_null()) {
      if (auto s = parseItem(entry, item); !s) return fail(s.error());
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Cuts a string for a table column. max counts bytes and must be at least 1, since max - 1 is
// unsigned. With max 14 a longer string keeps its first 13 bytes and gets the ellipsis as its 14th
// column, though that character takes several bytes.
std::string cutBytes(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  return s.substr(0, max - 1) + "…";
}

// A run entry in Gitea's names: none of the specified members, but Gitea's run number.
bool hasGiteaRunNames(const nlohmann::json& e) {
  // An entry that is not an object counts as not Gitea's, which leaves it to the ordinary reader
  // in parseRunList.
  if (!e.is_object()) return false;
  for (const char* key : {"index_in_repo", "prettyref", "title", "created", "updated"}) {
    // Presence alone decides: one of these members, even with a null value, makes the entry
    // Forgejo's.
    if (e.contains(key)) return false;
  }
  return e.contains("run_number");
}

// The label Gitea shows for a run's ref: "#42" for a pull request's, the branch or tag name
// otherwise.
std::string prettyRef(std::string_view ref) {
  if (ref.starts_with("refs/pull/")) {
    // "refs/pull/42/head" loses its prefix to give "42/head", then its suffix to give "42", and
    // comes back as "#42". This is the form runsForPR compares with.
    std::string_view n = ref.substr(std::string_view("refs/pull/").size());
    if (n.ends_with("/head")) n.remove_suffix(std::string_view("/head").size());
    std::string label(1, '#');
    label.append(n);
    return label;
  }
  for (std::string_view prefix : {"refs/heads/", "refs/tags/"}) {
    if (ref.starts_with(prefix)) return std::string(ref.substr(prefix.size()));
  }
  // A ref of another kind is shown whole.
  return std::string(ref);
}

Status parseGiteaRun(const nlohmann::json& e, workflowRun& r) {
  std::string conclusion, path;
  auto s = json::Reader(e)
               .get("id", r.id)
               .get("run_number", r.indexInRepo)
               .get("head_branch", r.headBranch)
               .get("display_title", r.title)
               .get("status", r.status)
               .get("conclusion", conclusion)
               .get("event", r.event)
               .get("html_url", r.htmlURL)
               .get("started_at", r.created)
               .get("completed_at", r.updated)
               .get("path", path)
               .get("run_attempt", r.attempt)
               .status();
  if (!s) return s;
  // runsForBranch looks for this mark to tell that its ref filter had no effect and that it must
  // ask again.
  r.giteaNames = true;
  // "path" is "<workflow file>@<ref>"; the branch, when there is one, is the label.
  const size_t at = path.find("@refs/");
  // With no branch, a path of "ci.yml@refs/pull/42/head" is cut after the "@" and gives "#42".
  // Searching for "@refs/" and not just "@" keeps an "@" in the file name from being taken for the
  // separator. Without either source the label stays empty.
  r.prettyref = !r.headBranch.empty()     ? r.headBranch
                : at != std::string::npos ? prettyRef(std::string_view(path).substr(at + 1))
                                          : "";
  // "completed" with the conclusion "failure" becomes "failure", which matches Forgejo's single
  // status. A run still in progress, or one without a conclusion, keeps its status as sent.
  if (r.status == "completed" && !conclusion.empty()) r.status = conclusion;
  return {};
}

const char* const kLogsLong = R"(View CI run and task logs from Forgejo Actions.

Token is read from the tea config file or $FORGEJO_TOKEN.
kubectl context must have access to the Forgejo pod.

Examples:
  korvo ci logs --pr 42                 # list runs for a PR
  korvo ci logs --branch feat/foo       # list push-event runs for a branch
  korvo ci logs --run 862               # list tasks for run 862
  korvo ci logs --run 862 --logs        # print logs for all tasks in run 862
  korvo ci logs --task 1326 --logs      # print logs for a specific task)";

}  // namespace

Result<std::vector<workflowRun>> parseRunList(const nlohmann::json& reply) {
  return parseListing<workflowRun>(reply, [](const nlohmann::json& e, workflowRun& r) {
    // The family is chosen for each entry and not once per reply, so both kinds end up in the same
    // record whatever the listing holds.
    if (hasGiteaRunNames(e)) return parseGiteaRun(e, r);
    return json::Reader(e)
        .get("id", r.id)
        .get("index_in_repo", r.indexInRepo)
        .get("prettyref", r.prettyref)
        .get("title", r.title)
        .get("status", r.status)
        .get("event", r.event)
        .get("html_url", r.htmlURL)
        .get("created", r.created)
        .get("updated", r.updated)
        .status();
  });
}

Result<std::vector<ciTask>> parseTaskList(const nlohmann::json& reply) {
  return parseListing<ciTask>(reply, [](const nlohmann::json& e, ciTask& t) {
    return json::Reader(e)
        .get("id", t.id)
        .get("name", t.name)
        .get("run_number", t.runNumber)
        .get("head_branch", t.headBranch)
        .get("status", t.status)
        .get("display_title", t.displayTitle)
        .get("run_started_at", t.started)
        .status();
  });
}

// Follows the same rules as parseListing, but for the "jobs" member: null or no list gives an
// empty result, a null entry gives a default job, and the first entry that cannot be read fails
// the whole list.
Result<std::vector<ciJob>> parseJobList(const nlohmann::json& reply) {
  std::vector<ciJob> jobs;
  if (reply.is_null()) return jobs;
  auto list = json::getArray(reply, "jobs");
  if (!list) return fail(list.error());
  if (!*list) return jobs;
  for (const nlohmann::json& entry : **list) {
    ciJob job;
    if (!entry.is_null()) {
      auto s = json::Reader(entry)
                   .get("id", job.id)
                   .get("name", job.name)
                   .get("started_at", job.started)
                   .status();
      if (!s) return fail(s.error());
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

Result<std::vector<workflowRun>> runsForBranch(const forgejoClient& c, std::string_view branch) {
  auto repo = repoPath(c.repo);
  if (!repo) return fail(repo.error());
  auto reply =
      c.get(fmt::format("repos/{}/actions/runs?ref={}&limit={}", *repo,
                        http::queryEscape("refs/heads/" + std::string(branch)), kBranchRunLimit));
  if (!reply) return fail(reply.error());
  auto runs = parseRunList(*reply);
  // A parse error and a listing without Gitea's names both go back as they are. none_of is true
  // for an empty list, so an empty reply also ends here without a second request.
  if (!runs ||
      std::none_of(runs->begin(), runs->end(), [](const workflowRun& r) { return r.giteaNames; })) {
    return runs;
  }
  // Gitea listed the repository's newest runs whatever their ref.
  reply = c.get(fmt::format("repos/{}/actions/runs?branch={}&limit={}", *repo,
                            http::queryEscape(branch), kBranchRunLimit));
  if (!reply) return fail(reply.error());
  runs = parseRunList(*reply);
  if (!runs) return runs;
  // The comparison is made here as well, so the result holds only runs of this branch even if the
  // filter let others through. Runs with an empty headBranch, such as a pull request's, go too.
  std::erase_if(*runs, [&](const workflowRun& r) { return r.headBranch != branch; });
  return runs;
}

// Joins two listings because a pull request's runs can appear under its branch or under its "#N"
// label. The branch's runs come first and the labelled ones are appended; the result is not sorted
// again.
Result<std::vector<workflowRun>> runsForPR(const forgejoClient& c, int64_t pr,
                                           std::string_view branch) {
  auto runs = runsForBranch(c, branch);
  if (!runs) return runs;
  std::unordered_set<int64_t> seen;
  for (const workflowRun& r : *runs) seen.insert(r.id);
  auto repo = repoPath(c.repo);
  if (!repo) return fail(repo.error());
  auto reply = c.get(fmt::format("repos/{}/actions/runs?limit={}", *repo, kRecentRunLimit));
  if (!reply) return fail(reply.error());
  auto recent = parseRunList(*reply);
  if (!recent) return recent;
  const std::string label = fmt::format("#{}", pr);
  for (workflowRun& r : *recent) {
    // The label is tested first, so only matching runs enter the set. insert().second is true just
    // for an ID not seen before, which keeps out runs the branch listing already gave.
    if (r.prettyref == label && seen.insert(r.id).second) runs->push_back(std::move(r));
  }
  return runs;
}

Result<workflowRun> runByIndex(const forgejoClient& c, int64_t run) {
  auto repo = repoPath(c.repo);
  if (!repo) return fail(repo.error());
  // One entry is enough here: a forge that applies the filter returns the run itself, and one that
  // ignores it returns its newest run, whose number tells whether paging is worthwhile.
  auto reply = c.get(fmt::format("repos/{}/actions/runs?run_number={}&limit=1", *repo, run));
  if (!reply) return fail(reply.error());
  auto runs = parseRunList(*reply);
  if (!runs) return fail(runs.error());
  auto notFound = [run] { return fail(fmt::format("run {} not found", run)); };
  if (runs->empty()) return notFound();
  // The number is compared even when the filter seems to have worked, since the reply alone does
  // not show whether it was applied.
  if (runs->front().indexInRepo == run) return std::move(runs->front());
  // The filter was ignored: the reply's run is the newest.
  if (runs->front().indexInRepo < run) return notFound();
  for (int page = 1; page <= kMaxRunPages; ++page) {
    reply = c.get(fmt::format("repos/{}/actions/runs?limit={}&page={}", *repo, kRunPageSize, page));
    if (!reply) return fail(reply.error());
    runs = parseRunList(*reply);
    if (!runs) return fail(runs.error());
    for (workflowRun& r : *runs) {
      if (r.indexInRepo == run) return std::move(r);
    }
    // The size test comes first, so back() is read only on a full page. Looking for run 862, a
    // full page ending at run 870 leads to the next page, while one ending at 840 proves the run
    // is not further on. Ten pages of 50 limit the search to the newest 500 runs.
    if (runs->size() < static_cast<size_t>(kRunPageSize) || runs->back().indexInRepo < run) break;
  }
  return notFound();
}

// Collects matches across pages instead of stopping at the first other run, because a run's tasks
// need not stand together. For run 862 the limit is 762: a full page ending at run 762 or above is
// followed by another, one ending at 761 is the last. For run 50 the limit is -50, which no
// positive run number falls below, so only a short page or the page limit ends that search.
Result<std::vector<ciTask>> tasksForRun(const forgejoClient& c, int64_t run) {
  auto repo = repoPath(c.repo);
  if (!repo) return fail(repo.error());
  // Wraps around like the forge's own 64-bit arithmetic instead of overflowing.
  const auto oldest = static_cast<int64_t>(static_cast<uint64_t>(run) - kTaskRunWindow);
  std::vector<ciTask> found;
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    auto reply =
        c.get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", *repo, kTaskPageSize, page));
    if (!reply) return fail(reply.error());
    auto tasks = parseTaskList(*reply);
    if (!tasks) return fail(tasks.error());
    for (ciTask& t : *tasks) {
      if (t.runNumber == run) found.push_back(std::move(t));
    }
    // The test for an empty page must stay first, because back() needs an element. The page that
    // ends the search has already been scanned at this point, so its matches are kept.
    if (tasks->empty() || tasks->back().runNumber < oldest ||
        tasks->size() < static_cast<size_t>(kTaskPageSize)) {
      break;
    }
  }
  return found;
}

// Reads head.ref from the pull request. A null reply gives an empty branch and not an error, while
// a reply that is neither null nor an object fails.
Result<std::string> prBranch(const forgejoClient& c, int64_t pr) {
  auto repo = repoPath(c.repo);
  if (!repo) return fail(repo.error());
  auto reply = c.get(fmt::format("repos/{}/pulls/{}", *repo, pr));
  if (!reply) return fail(reply.error());
  std::string branch;
  if (reply->is_null()) return branch;
  if (auto s = json::requireObject(*reply); !s) return fail(s.error());
  if (auto s = getNested(*reply, "head", "ref", branch); !s) return fail(s.error());
  return branch;
}

// Needed for the API source, where a bare ID is not enough: apiLogSource matches on the task's run
// number, name and start time, and these come from the listing.
Result<ciTask> findTask(const forgejoClient& c, int64_t taskID) {
  auto repo = repoPath(c.repo);
  if (!repo) return fail(repo.error());
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    auto reply =
        c.get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", *repo, kTaskPageSize, page));
    if (!reply) return fail(reply.error());
    auto tasks = parseTaskList(*reply);
    if (!tasks) return fail(tasks.error());
    for (ciTask& t : *tasks) {
      if (t.id == taskID) return std::move(t);
    }
    // IDs fall through a newest-first listing, so a page whose last ID is below taskID rules out
    // the later pages, and no extra window is needed as in tasksForRun. The size test guards
    // back() on an empty page.
    if (tasks->size() < static_cast<size_t>(kTaskPageSize) || tasks->back().id < taskID) break;
  }
  return fail(fmt::format("task {} not found", taskID));
}

// Task 1326 with prefix "/data/gitea/actions_log" and repo "owner/name": 1326 % 256 is 46, hex 2e,
// so the path is "/data/gitea/actions_log/owner/name/2e/1326.log.zst". Task 5 goes under "05".
std::string logFilePath(std::string_view prefix, std::string_view repo, int64_t taskID) {
  // As Go computes it: % keeps the dividend's sign, and "%02x" counts a minus sign in its
  // width (-5 gives "-5").
  const int64_t bucket = taskID % 256;
  const std::string hex =
      bucket < 0 ? fmt::format("-{:x}", -bucket) : fmt::format("{:02x}", bucket);
  return fmt::format("{}/{}/{}/{}.log.zst", prefix, repo, hex, taskID);
}

Status fetchTaskLogs(proc::Runner& runner, const logLocation& where, std::string_view repo,
                     int64_t taskID, std::ostream& out) {
  const std::string path = logFilePath(where.prefix, repo, taskID);
  const std::string context = fmt::format("kubectl exec cat {}", path);
  // The compressed log waits in a scratch file rather than in memory.
  auto spool = files::ScratchFile::create("korvo-ci-log");
  if (!spool) return failWrap(context, spool.error());
  // Keeps the reason of a failed append, which the callback can pass on only as false. It starts
  // as success, so it stays so when kubectl prints nothing.
  Status spooled;
  proc::Spec kubectl;
  // Each argument is its own element, so no shell splits the path. The "--" ends kubectl's own
  // options, and what follows runs in the container.
  kubectl.argv = {"kubectl",
                  "exec",
                  "-n",
                  where.kubeNamespace,
                  "deployment/" + where.deployment,
                  "-c",
                  where.container,
                  "--",
                  "cat",
                  path};
  kubectl.out = proc::Out::stream;
  kubectl.onOutput = [&](std::string_view piece) {
    spooled = spool->append(piece);
    return static_cast<bool>(spooled);
  };
  kubectl.err = proc::Err::inherit;
  auto fetched = proc::runChecked(runner, kubectl);
  // Tested before fetched: when the scratch file could not be written, that is the cause, and
  // whatever runChecked returned would hide it.
  if (!spooled) return failWrap(context, spooled.error());
  if (!fetched) return failWrap(context, fetched.error());

  proc::Spec zstd;
  zstd.argv = {"zstd", "-d", "--stdout", "-"};
  zstd.out = proc::Out::discard;
  zstd.err = proc::Err::capture;
  zstd.inputFile = spool->path();
  // First pass, for checking only. A truncated or damaged stream fails here, before out has
  // received a byte.
  if (auto checked = proc::runChecked(runner, zstd); !checked) {
    return failWrap("zstd decompress", checked.error());
  }
  // The same Spec serves the second pass, so both read the same scratch file; only the destination
  // of the output changes.
  zstd.out = proc::Out::stream;
  zstd.onOutput = [&out](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    // A failed output stream turns into false here, which tells the runner that its output is no
    // longer taken.
    return static_cast<bool>(out);
  };
  if (auto streamed = proc::runChecked(runner, zstd); !streamed) {
    return failWrap("zstd decompress", streamed.error());
  }
  return {};
}

namespace {

// A failed status of the API log source; 404 is what forges without the endpoints answer.
Error apiStatusError(std::string_view what, const http::Response& resp) {
  // The reply's body is part of the message, trimmed so that a trailing newline does not break the
  // line, as in "--log-source api: jobs of run 862: HTTP 500: <body>".
  std::string message = fmt::format("--log-source api: {}: HTTP {}: {}", what, resp.status,
                                    gotext::trimSpace(resp.body));
  if (resp.status == 404) {
    message += " (reading logs through the forge's API needs Gitea 1.24 or later)";
  }
  // The numeric status travels in the error along with the text.
  return Error::status(resp.status, std::move(message));
}

}  // namespace

// With `attachment; filename="ci-test-5.log"` the name is cut out, loses its quotes and then
// ".log", and the text after the last dash of "ci-test-5" gives 5. An empty result means that the
// header names no task, not that the log is a wrong one; apiLogSource::write accepts such a reply.
std::optional<int64_t> servedTask(std::string_view disposition) {
  const size_t at = disposition.find("filename=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = disposition.substr(at + std::string_view("filename=").size());
  // Another parameter may follow the file name, so the value ends at the next semicolon.
  if (const size_t end = name.find(';'); end != std::string_view::npos) name = name.substr(0, end);
  name = gotext::trimSpace(name);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  }
  if (!name.ends_with(".log")) return std::nullopt;
  name.remove_suffix(4);
  // The last dash is the one that counts, because workflow and job names may contain dashes
  // themselves.
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto id = gotext::parseInt(name.substr(dash + 1), 10);
  // A task ID is written without a sign, so a number that parsed with one is refused. The order
  // matters: !id is tested first so that name[dash + 1] is read only when a number follows the
  // dash.
  if (!id || name[dash + 1] == '+' || name[dash + 1] == '-') return std::nullopt;
  return *id;
}

// Finds the job in three steps: the run's ID from its number, the jobs of one attempt after
// another, then the first job that matches the task. Run and job listings are kept in run_ and
// jobs_, so writing the logs of several tasks of one run asks for each of them once.
Result<int64_t> apiLogSource::jobFor(const ciTask& task) {
  auto repo = repoPath(client_.repo);
  if (!repo) return fail(repo.error());
  if (!run_ || run_->indexInRepo != task.runNumber) {
    auto run = runByIndex(client_, task.runNumber);
    if (!run) return failWrap("--log-source api", run.error());
    // Replaced only after the lookup succeeded, so a failure leaves the earlier run and its jobs
    // together. The jobs must go with the old run, because jobs_ is keyed by attempt number alone
    // and attempt 2 of another run would be taken for this one's.
    run_ = std::move(*run);
    jobs_.clear();
  }
  auto matches = [&](const ciJob& j) {
    // The name alone is not enough, since each attempt can have a job of the same name; the start
    // time tells them apart. A job without a start is left out, as it would otherwise match a task
    // whose start is missing too.
    return j.name == task.name && !gotext::isZero(j.started) &&
           gotext::sub(j.started, task.started) == std::chrono::nanoseconds::zero();
  };
  // The latest attempt first (the path without an attempt), then the earlier ones.
  for (int64_t attempt = 0; attempt == 0 || attempt < run_->attempt; ++attempt) {
    // With run_->attempt at 3 the loop gives 0 (the latest), then 2, then 1. With 0 or 1 only the
    // first round takes place.
    const int64_t number = attempt == 0 ? 0 : run_->attempt - attempt;
    auto cached = std::find_if(jobs_.begin(), jobs_.end(),
                               [&](const auto& entry) { return entry.first == number; });
    if (cached == jobs_.end()) {
      const std::string path =
          number == 0
              ? fmt::format("repos/{}/actions/runs/{}/jobs", *repo, run_->id)
              : fmt::format("repos/{}/actions/runs/{}/attempts/{}/jobs", *repo, run_->id, number);
      auto resp = client_.fetch(path);
      if (!resp) return failWrap("--log-source api", resp.error());
      // fetch hands over the reply whatever its status, so error statuses are sorted out here. A
      // failing listing ends the search, even when earlier attempts remain.
      if (resp->status >= 400) {
        return fail(apiStatusError(fmt::format("jobs of run {}", task.runNumber), *resp));
      }
      auto reply = json::parseFirst(resp->body);
      if (!reply) return failWrap("--log-source api", reply.error());
      auto jobs = parseJobList(*reply);
      if (!jobs) return failWrap("--log-source api", jobs.error());
      jobs_.emplace_back(number, std::move(*jobs));
      // Set again after emplace_back, because growing the vector invalidates the iterator found
      // before.
      cached = std::prev(jobs_.end());
    }
    for (const ciJob& j : cached->second) {
      if (matches(j)) return j.id;
    }
  }
  return fail(
      fmt::format("--log-source api: no job of run {} ran task {}", task.runNumber, task.id));
}

// Every check comes before the single write at the end, so an error from the lookup, the request
// or the task comparison leaves out untouched.
Status apiLogSource::write(const ciTask& task, std::ostream& out) {
  auto job = jobFor(task);
  if (!job) return fail(job.error());
  auto repo = repoPath(client_.repo);
  if (!repo) return fail(repo.error());
  auto resp = client_.fetch(fmt::format("repos/{}/actions/jobs/{}/logs", *repo, *job));
  if (!resp) return failWrap("--log-source api", resp.error());
  if (resp->status >= 400) {
    return fail(apiStatusError(fmt::format("log of job {}", *job), *resp));
  }
  // Only a header that names a different task is refused; a reply that names none is passed on.
  if (auto served = servedTask(resp->header("Content-Disposition")); served && *served != task.id) {
    return fail(fmt::format("--log-source api: job {} served the log of task {}, not of task {}",
                            *job, *served, task.id));
  }
  out.write(resp->body.data(), static_cast<std::streamsize>(resp->body.size()));
  return {};
}

std::string duration(const workflowRun& run) {
  using namespace std::chrono;
  if (gotext::isZero(run.created) || gotext::isZero(run.updated)) return "-";
  const nanoseconds d = gotext::sub(run.updated, run.created);
  // Compared before rounding: two equal times give "-", while a run of 0.3 seconds goes on and
  // shows as "0s".
  if (d == nanoseconds::zero()) return "-";
  // To the nearest second, halves away from zero.
  int64_t secs = d.count() / 1000000000;
  const int64_t rest = d.count() % 1000000000;
  // 65.5 seconds is 65 with a rest of 500000000, so it becomes 66 and prints "1m06s". The sign is
  // handled separately because / and % truncate towards zero: -0.4 seconds becomes 0 and prints
  // "0s", -0.5 becomes -1 and prints "-".
  if ((rest < 0 ? -rest : rest) >= 500000000) secs += d.count() < 0 ? -1 : 1;
  if (secs < 0) return "-";
  // 3725 seconds gives h = 1, m = 62 % 60 = 2 and s = 5, printed as "1h02m05s". Hours are not
  // folded into days.
  const int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

void printRuns(std::ostream& out, const std::vector<workflowRun>& runs) {
  using gotext::padRight;
  out << padRight("INDEX", 6) << ' ' << padRight("STATUS", 12) << ' ' << padRight("DURATION", 9)
      << ' ' << padRight("REF", 14) << ' ' << padRight("EVENT", 10) << " TITLE\n"
      << std::string(100, '-') << '\n';
  for (const workflowRun& r : runs) {
    // Only the ref and the title are cut. Status and event are padded but left whole, so a long
    // value stays readable.
    out << padRight(std::to_string(r.indexInRepo), 6) << ' ' << padRight(r.status, 12) << ' '
        << padRight(duration(r), 9) << ' ' << padRight(cutBytes(r.prettyref, 14), 14) << ' '
        << padRight(r.event, 10) << ' ' << cutBytes(r.title, 40) << '\n';
  }
}

void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks) {
  using gotext::padRight;
  out << padRight("TASK_ID", 8) << ' ' << padRight("STATUS", 12) << " NAME\n"
      << std::string(60, '-') << '\n';
  for (const ciTask& t : tasks) {
    // The name comes last and is neither padded nor cut, so its length cannot disturb the other
    // columns.
    out << padRight(std::to_string(t.id), 8) << ' ' << padRight(t.status, 12) << ' ' << t.name
        << '\n';
  }
}

// The record is built on the first call and lives until the program ends, so callers may keep the
// reference. Its names also serve as the accepted --json fields, so renaming one changes the
// command's interface.
const jsonRecord<workflowRun>& ciRunJson() {
  static const jsonRecord<workflowRun> record =
      jsonRecord<workflowRun>()
          .field("id", [](const workflowRun& r) { return r.id; })
          // The number users see: Forgejo's "index_in_repo", Gitea's "run_number".
          .field("run_number", [](const workflowRun& r) { return r.indexInRepo; })
          .field("status", [](const workflowRun& r) { return r.status; })
          .field("ref", [](const workflowRun& r) { return r.prettyref; })
          .field("title", [](const workflowRun& r) { return r.title; })
          .field("event", [](const workflowRun& r) { return r.event; })
          .field("head_branch", [](const workflowRun& r) { return r.headBranch; })
          .field("html_url", [](const workflowRun& r) { return r.htmlURL; })
          .field("created_at", [](const workflowRun& r) { return jsonTime(r.created); })
          .field("updated_at", [](const workflowRun& r) { return jsonTime(r.updated); })
          .field("duration", [](const workflowRun& r) { return duration(r); });
  return record;
}

// Shares the names id, run_number, status and head_branch with the run record; addCiLogsCommands
// merges the two lists and relies on equal spelling to avoid duplicates.
const jsonRecord<ciTask>& ciTaskJson() {
  static const jsonRecord<ciTask> record =
      jsonRecord<ciTask>()
          .field("id", [](const ciTask& t) { return t.id; })
          .field("name", [](const ciTask& t) { return t.name; })
          .field("run_number", [](const ciTask& t) { return t.runNumber; })
          .field("status", [](const ciTask& t) { return t.status; })
          .field("head_branch", [](const ciTask& t) { return t.headBranch; })
          .field("display_title", [](const ciTask& t) { return t.displayTitle; })
          .field("started_at", [](const ciTask& t) { return jsonTime(t.started); });
  return record;
}

// The first case that applies wins: --task together with --logs, then --run, then the listing of
// runs. Errors are wrapped with the step that failed.
Status runCiLogs(const ciLogsFlags& flags, cli::Context& ctx, proc::Runner& runner) {
  const bool asJSON = flags.json && flags.json->on();
  const bool viaAPI = flags.logSource == kLogSourceAPI;
  // Tested before the token is resolved or a client is built, so an unknown source fails without a
  // request.
  if (!viaAPI && flags.logSource != kLogSourceKubectl) {
    return fail(fmt::format("--log-source must be \"kubectl\" or \"api\", not {}",
                            gotext::quote(flags.logSource)));
  }
  auto stall = settings::httpStall(ctx.env);
  if (!stall) return fail(stall.error());
  auto token = resolveSlotToken(ctx.env, flags.host);
  if (!token) return fail(token.error());
  const forgejoClient client = newForgejoClient(flags.host, flags.repo, *token, *stall);
  // Holds a reference to client, so client must be declared first and outlive it. One object
  // serves the whole call so that its cached run and jobs carry over from task to task.
  apiLogSource api(client);
  auto writeLog = [&](const ciTask& task) -> Status {
    if (viaAPI) return api.write(task, ctx.out);
    return fetchTaskLogs(runner, flags.logs, flags.repo, task.id, ctx.out);
  };

  if (flags.task != 0 && flags.printLogs) {
    // The path in the pod depends only on the repo and the ID, so kubectl needs no lookup in the
    // task listing.
    if (!viaAPI) return fetchTaskLogs(runner, flags.logs, flags.repo, flags.task, ctx.out);
    auto task = findTask(client, flags.task);
    if (!task) return failWrap("--log-source api", task.error());
    return writeLog(*task);
  }

  std::string branch = flags.branch;
  // A branch given by the user takes precedence; the pull request is asked for its head only when
  // there is none.
  if (flags.pr > 0 && branch.empty()) {
    auto head = prBranch(client, flags.pr);
    if (!head) return failWrap("fetching PR", head.error());
    branch = std::move(*head);
  }

  if (flags.run != 0) {
    auto tasks = tasksForRun(client, flags.run);
    if (!tasks) return failWrap("fetching tasks", tasks.error());
    // Comes before the test for an empty list, so that with --json the "no tasks" text never lands
    // in the output.
    if (asJSON) {
      flags.json->writeList(ctx.out, ciTaskJson(), *tasks);
      return {};
    }
    if (tasks->empty()) {
      ctx.out << fmt::format("no tasks found for run {}\n", flags.run);
      return {};
    }
    if (flags.printLogs) {
      for (const ciTask& t : *tasks) {
        // Flushed first, so that kubectl's own diagnostics follow the heading.
        ctx.out << fmt::format("=== Task {}: {} [{}] ===\n", t.id, t.name, t.status) << std::flush;
        // A log that cannot be fetched is reported on the error stream and the loop goes on to the
        // next task; the command still returns success. Flushing out first keeps the heading ahead
        // of its error.
        if (auto s = writeLog(t); s) {
          ctx.out << '\n';
        } else {
          ctx.out.flush();
          ctx.err << fmt::format("  error fetching logs: {}\n", s.error().message());
        }
      }
      return {};
    }
    // The heading is an extra: if the run cannot be looked up, its error is dropped and the tasks
    // already fetched are still printed.
    if (auto run = runByIndex(client, flags.run)) {
      ctx.out << fmt::format("Run {}: {} [{}] {}\n\n", flags.run, run->status, run->prettyref,
                             run->title);
    }
    printTaskList(ctx.out, *tasks);
    ctx.out << fmt::format(
        "\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n",
        flags.run);
    return {};
  }

  Result<std::vector<workflowRun>> runs;
  if (flags.pr > 0) {
    // Left out with --json, because a line of text before the list would keep the output from
    // being parsed.
    if (!asJSON) ctx.out << fmt::format("PR #{} → branch: {}\n\n", flags.pr, branch);
    runs = runsForPR(client, flags.pr, branch);
  } else {
    // "main" stands in only when neither --pr nor --branch was given.
    runs = runsForBranch(client, branch.empty() ? "main" : branch);
  }
  if (!runs) return failWrap("fetching runs", runs.error());
  if (asJSON) {
    flags.json->writeList(ctx.out, ciRunJson(), *runs);
    return {};
  }
  if (runs->empty()) {
    ctx.out << "no runs found\n";
    return {};
  }
  printRuns(ctx.out, *runs);
  ctx.out << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return {};
}

void addCiLogsCommands(cli::Command& root, const Environment& env) {
  cli::Command& ci = root.add("ci", "Interact with Forgejo Actions CI");
  // Shared ownership is needed because the flags are registered by pointers into this object and
  // used after this function returns. The action holds a copy of the shared_ptr, which keeps the
  // targets alive.
  auto flags = std::make_shared<ciLogsFlags>();
  flags->host = settings::forgejoHost(env);
  flags->repo = settings::repo(env);
  // An unset or empty variable leaves the default "kubectl" in place.
  if (std::string source = env.get("KORVO_CI_LOG_SOURCE"); !source.empty()) {
    flags->logSource = std::move(source);
  }
  cli::Command& logs = ci.add("logs", "View Forgejo Actions run/task logs");
  logs.setLong(kLogsLong)
      .stringFlag("host", &flags->host, "Forgejo hostname")
      .stringFlag("repo", &flags->repo, "repo in owner/name form")
      .stringFlag("namespace", &flags->logs.kubeNamespace,
                  "Kubernetes namespace of the Forgejo pod")
      .stringFlag("deployment", &flags->logs.deployment, "Deployment name for kubectl exec")
      .stringFlag("container", &flags->logs.container, "Container name inside the pod")
      .stringFlag("log-prefix", &flags->logs.prefix,
                  "path prefix in pod where action logs are stored")
      .intFlag("pr", &flags->pr, "PR number")
      .stringFlag("branch", &flags->branch, "branch name (push-event runs only)")
      .intFlag("run", &flags->run, "run index (user-visible number)")
      .intFlag("task", &flags->task, "task (job) ID")
      .boolFlag("logs", &flags->printLogs, "fetch and print logs for selected task(s)")
      .stringFlag("log-source", &flags->logSource,
                  "where logs come from: kubectl (the forge's pod) or api (the forge's REST "
                  "API, Gitea 1.24 or later)")
      .setChoices("log-source", {std::string(kLogSourceKubectl), std::string(kLogSourceAPI)});
  // Whether --run will be given is unknown at this point, so the flag gets the names of both
  // records: the 11 of a run plus name, display_title and started_at from a task. The four shared
  // names are listed once.
  std::vector<std::string> fields = ciRunJson().names();
  for (const std::string& f : ciTaskJson().names()) {
    if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  }
  flags->json = jsonOutput::addFlag(logs, fields);
  logs.setAction([flags](cli::Context& ctx, const cli::Invocation& inv) -> Status {
    // The runs are listed, or with --run the run's tasks: the fields are that record's.
    auto valid = flags->run != 0 ? ciTaskJson().names() : ciRunJson().names();
    // This is the narrower check: "title" belongs to the joint list, but with --run it is held
    // against the task's names, which do not include it.
    if (auto s = flags->json->check(inv, valid); !s) return s;
    // Refused before runCiLogs, since log text and a JSON list would share the same output.
    if (flags->json->on() && flags->printLogs) {
      return fail("--json lists runs or tasks; it cannot be used with --logs");
    }
    return runCiLogs(*flags, ctx, ctx.processes);
  });
}

}  // namespace korvo
