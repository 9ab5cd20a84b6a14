/*
 * Implements the "pr" command: it creates, lists, shows, merges, closes, diffs and checks out
 * Forgejo pull requests. addPrCommands registers the subcommands and ties each to a run function
 * through flag structs they share. A run function resolves the repository, token and number with
 * prepare, sends its requests, decodes the replies into pullRequest values and prints them as text
 * or JSON. Checkout also drives git through the context's process runner. Errors are returned as
 * Status or Result values, and a run function ends at the first one, so the order of its steps
 * decides what has already happened when it fails.
 */
#include "toolkit/pr.h"

#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/process.h"
#include "toolkit/client.h"
#include "toolkit/comment.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

// The branch end of a pull request: "ref", "sha" and the repository's "full_name".
Status readBranch(const nlohmann::json& doc, std::string_view key, std::string& ref,
                  std::string* sha, std::string& repo) {
  // A null branch is not an error and leaves the outputs as the caller passed them. A null sha
  // pointer means that the caller does not want the commit, as for the base branch.
  nlohmann::json end;
  if (auto s = json::get(doc, key, end); !s) return s;
  if (end.is_null()) return {};
  if (auto s = json::requireObject(end, key); !s) return s;
  if (auto s = json::get(end, "ref", ref); !s) return s;
  if (sha) {
    if (auto s = json::get(end, "sha", *sha); !s) return s;
  }
  return getNested(end, "repo", "full_name", repo);
}

// Fills pr from one decoded object and stops at the first field of the wrong type, so after an
// error pr may be partly filled; the two parse functions below discard it then. A null document
// counts as success and leaves the defaults.
Status readPullRequest(const nlohmann::json& doc, pullRequest& pr) {
  if (doc.is_null()) return {};
  if (auto s = json::Reader(doc)
                   .get("number", pr.number)
                   .get("title", pr.title)
                   .get("state", pr.state)
                   .get("body", pr.body)
                   .get("html_url", pr.htmlURL)
                   .get("created_at", pr.created)
                   .get("merged", pr.merged)
                   .get("draft", pr.draft)
                   .get("mergeable", pr.mergeable)
                   .get("updated_at", pr.updated)
                   .get("merged_at", pr.mergedAt)
                   .get("closed_at", pr.closed)
                   .status();
      !s)
    return s;
  if (auto s = getNested(doc, "user", "login", pr.login); !s) return s;
  if (auto s = readLabelNames(doc, pr.labels); !s) return s;
  if (auto s = readBranch(doc, "head", pr.head, &pr.headSHA, pr.headRepo); !s) return s;
  return readBranch(doc, "base", pr.base, nullptr, pr.baseRepo);
}

}  // namespace

Result<pullRequest> parsePullRequest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  pullRequest pr;
  if (auto s = readPullRequest(*doc, pr); !s) return fail(s.error());
  return pr;
}

// One entry that cannot be read fails the whole list, so a caller does not mistake a partial list
// for a complete one.
Result<std::vector<pullRequest>> parsePullRequests(std::string_view text) {
  auto list = parseList(text);
  if (!list) return fail(list.error());
  std::vector<pullRequest> out;
  for (const nlohmann::json& item : *list) {
    pullRequest pr;
    if (auto s = readPullRequest(item, pr); !s) return fail(s.error());
    out.push_back(std::move(pr));
  }
  return out;
}

std::string createRequestBody(const std::string& title, const std::string& body,
                              const std::string& head, const std::string& base) {
  // ordered_json writes keys in the order they are set, so the body comes out as base, body, head,
  // title. An empty body is still sent as "".
  nlohmann::ordered_json req;
  req["base"] = base;
  req["body"] = body;
  req["head"] = head;
  req["title"] = title;
  return json::encode(req);
}

void printPullRequestTable(std::ostream& out, const std::vector<pullRequest>& prs) {
  std::vector<listingRow> rows;
  for (const pullRequest& pr : prs) rows.push_back({pr.number, pr.state, pr.title, pr.htmlURL});
  printListingTable(out, rows, "No pull requests found.");
}

// The escapes are a middle dot and a right arrow, so the second line reads like "@alice · feat/x →
// main · <URL>".
void printPullRequest(std::ostream& out, const pullRequest& pr) {
  out << fmt::format("# #{} {} ({})\n\n", pr.number, pr.title, pr.state);
  out << fmt::format("@{} \u00b7 {} \u2192 {} \u00b7 {}\n\n", pr.login, pr.head, pr.base,
                     pr.htmlURL);
  out << (pr.body.empty() ? "_(no body)_" : pr.body) << "\n";
}

// Builds both variants once, on the first call, and returns references that stay valid until the
// program ends. "comments" is only in the variant with the thread, because it reads p.comments,
// which runView fills and the create and list commands do not fetch.
const jsonRecord<pullRequest>& pullRequestJson(bool withThread) {
  auto build = [](bool thread) {
    jsonRecord<pullRequest> r;
    r.field("number", [](const pullRequest& p) { return p.number; })
        .field("title", [](const pullRequest& p) { return p.title; })
        .field("state", [](const pullRequest& p) { return p.state; })
        .field("merged", [](const pullRequest& p) { return p.merged; })
        .field("draft", [](const pullRequest& p) { return p.draft; })
        .field("mergeable", [](const pullRequest& p) { return p.mergeable; })
        .field("author", [](const pullRequest& p) { return p.login; })
        .field("head", [](const pullRequest& p) { return p.head; })
        .field("head_sha", [](const pullRequest& p) { return p.headSHA; })
        .field("base", [](const pullRequest& p) { return p.base; })
        .field("labels", [](const pullRequest& p) { return jsonTexts(p.labels); })
        .field("body", [](const pullRequest& p) { return p.body; })
        .field("html_url", [](const pullRequest& p) { return p.htmlURL; })
        .field("created_at", [](const pullRequest& p) { return jsonTime(p.created); })
        .field("updated_at", [](const pullRequest& p) { return jsonTime(p.updated); })
        .field("merged_at", [](const pullRequest& p) { return jsonTime(p.mergedAt); })
        .field("closed_at", [](const pullRequest& p) { return jsonTime(p.closed); });
    if (thread) {
      r.field("comments", [](const pullRequest& p) { return commentJson().all(p.comments); });
    }
    return r;
  };
  static const jsonRecord<pullRequest> plain = build(false), threaded = build(true);
  return withThread ? threaded : plain;
}

namespace {

// Shared by all subcommands. An empty repo stands for "infer it", which prepare leaves to
// repoOrInferred.
struct prFlags {
  std::string host;
  std::string repo;
};

// Up to three sources for the body can be set at once: standard input wins over bodyFile, which
// wins over body. An empty head means the current branch. The json pointer is null until
// addPrCommands has registered its flag.
struct prCreateFlags {
  std::string title;
  std::string body;
  std::string bodyFile;
  bool readStdin = false;
  std::string base = "main";
  std::string head;
  std::shared_ptr<jsonOutput> json;
};

constexpr const char* kCreateLong = R"(Create a pull request on Forgejo.

The token is found automatically: FORGEJO_TOKEN when set, else the current slot's entry in
~/.config/korvo/credentials.json, else the tea configuration, so per-slot identities work
without extra flags.

Examples:
  korvo pr create --title "feat: my change" --body "See description." --head feat/my-branch
  korvo pr create --title "feat: my change" --head feat/my-branch --stdin < pr-body.md)";

constexpr const char* kCheckoutLong =
    R"(Fetch a pull request's head from the origin remote and switch to a local branch
named as its head branch: made at the pull request's head when there is none, fast-forwarded
when it is behind it, switched to as it is when it already holds the head. A working copy
with local changes to tracked files, a local branch that has diverged from the pull request
(each has commits the other lacks), or one that tracks another branch (such as main, for a
fork's pull request from its main) is refused and left as it is.

Examples:
  korvo pr checkout 42)";

// What every subcommand needs before its requests: the number (when it takes one) checked
// first, then the repository, then the token.
struct prTarget {
  std::string base;  // "https://" + host
  std::string repo;  // escaped for the path
  std::string token;
  int64_t number = 0;
};

// Zero and negative numbers are refused here, so "0" or "-3" does not reach a request path. The
// message quotes the text as it was typed.
Result<int64_t> prNumber(const std::string& text) {
  auto n = gotext::parseInt(text, 10);
  if (!n || *n <= 0) {
    return fail(fmt::format("PR number must be a positive integer, got {}", gotext::quote(text)));
  }
  return *n;
}

// A null number means that the subcommand takes none. The number is checked before the rest so
// that a typing error is reported without running git or looking for a token. The repository path
// is escaped here, and callers put t.repo into request paths without escaping it again.
Result<prTarget> prepare(const prFlags& flags, const std::string* number, cli::Context& ctx,
                         proc::Runner& runner) {
  prTarget t;
  if (number) {
    auto n = prNumber(*number);
    if (!n) return fail(n.error());
    t.number = *n;
  }
  auto repo = repoOrInferred(flags.repo, runner);
  if (!repo) return fail(repo.error());
  auto token = resolveForgejoToken(ctx.env, flags.host);
  if (!token) return fail(token.error());
  auto path = repoPath(*repo);
  if (!path) return fail(path.error());
  t.base = "https://" + flags.host;
  t.repo = *path;
  t.token = *token;
  return t;
}

// The request comes after everything that can fail locally: the JSON flag, the target, the head
// branch and the body text. An error from any of these means that no pull request was made.
Status runCreate(const prFlags& flags, const prCreateFlags& c, const cli::Invocation& inv,
                 cli::Context& ctx) {
  if (auto s = c.json->check(inv); !s) return s;
  auto t = prepare(flags, nullptr, ctx, ctx.processes);
  if (!t) return fail(t.error());
  std::string head = c.head;
  if (head.empty()) {
    proc::Spec spec;
    spec.argv = {"git", "branch", "--show-current"};
    auto out = proc::runChecked(ctx.processes, spec);
    if (!out) return failWrap("--head not set and could not determine current branch", out.error());
    // git ends the name with a newline, so "feat/x\n" has to become "feat/x" before it is sent.
    head = gotext::trimSpace(out->out);
  }
  std::string body = c.body;
  if (c.readStdin) {
    auto text = readStandardInput(ctx.in);
    if (!text) return fail(text.error());
    body = std::move(*text);
  } else if (!c.bodyFile.empty()) {
    auto text = files::readFile(c.bodyFile);
    if (!text) return failWrap(fmt::format("reading {}", c.bodyFile), text.error());
    body = std::move(*text);
  }
  auto resp = forgejoPost(t->base, fmt::format("repos/{}/pulls", t->repo), t->token,
                          createRequestBody(c.title, body, head, c.base));
  if (!resp) return fail(resp.error());
  // Only 201 counts as created; another success status is reported as an error too. The status
  // travels inside the error as well as in its text.
  if (resp->status != 201) {
    return fail(Error::status(resp->status, fmt::format("create PR: HTTP {}: {}", resp->status,
                                                        gotext::trimSpace(resp->body))));
  }
  // The pull request already exists at this point, so an error from here on does not mean that
  // creating it failed, and running the command again would ask for a second one.
  auto pr = parsePullRequest(resp->body);
  if (!pr) return failWrap("parsing response", pr.error());
  if (c.json->on()) {
    c.json->write(ctx.out, pullRequestJson(false), *pr);
  } else {
    ctx.out << fmt::format("#{} {}\n{}\n", pr->number, pr->title, pr->htmlURL);
  }
  return {};
}

// The limit counts rows in the output, not rows in a request. Above the page size runList spreads
// it over several requests.
struct prListFlags {
  std::string state = "open";
  int64_t limit = kPullRequestRows;
  std::shared_ptr<jsonOutput> json;
};

Status runList(const prFlags& flags, const prListFlags& l, const cli::Invocation& inv,
               cli::Context& ctx) {
  if (auto s = l.json->check(inv); !s) return s;
  // Refused before any request. With a limit of zero or less the row count below would already
  // satisfy the loop's end condition.
  if (l.limit <= 0) return fail(fmt::format("--limit must be a positive integer, got {}", l.limit));
  auto t = prepare(flags, nullptr, ctx, ctx.processes);
  if (!t) return fail(t.error());
  std::vector<pullRequest> prs;
  // One request up to the forge's page size, so that the default stays the single request
  // "...&limit=20"; more rows come page by page.
  const bool paged = l.limit > kPullRequestPage;
  // The loop has no bound of its own and ends by the break below or by an error. An error on a
  // later page drops the rows gathered so far, as printing waits until the loop is done.
  for (int64_t page = 1;; ++page) {
    // When paging, each request asks for the full page size, the last one too, because the forge
    // counts pages in units of the limit and a smaller last request would start at another row.
    // With a page size of 50 and --limit 120, pages 1 to 3 would be fetched and the last 30 rows
    // of page 3 left out.
    const int64_t size = paged ? kPullRequestPage : l.limit;
    std::string path = fmt::format("repos/{}/pulls?state={}&limit={}", t->repo, l.state, size);
    if (paged) path += fmt::format("&page={}", page);
    auto body = forgejoGet(t->base, path, t->token);
    if (!body) return fail(body.error());
    auto batch = parsePullRequests(*body);
    if (!batch) return failWrap("parsing response", batch.error());
    for (pullRequest& pr : *batch) {
      // A single request shows what the forge sent, as pr list always has.
      if (!paged || static_cast<int64_t>(prs.size()) < l.limit) prs.push_back(std::move(pr));
    }
    // A page shorter than asked for is the last one. Moving the entries out above does not change
    // batch->size(), so it still counts what was received. If the rows end exactly on a page
    // boundary below the limit, one more request returns an empty page and ends the loop.
    if (!paged || static_cast<int64_t>(batch->size()) < size ||
        static_cast<int64_t>(prs.size()) >= l.limit)
      break;
  }
  if (l.json->on()) {
    l.json->writeList(ctx.out, pullRequestJson(false), prs);
  } else {
    printPullRequestTable(ctx.out, prs);
  }
  return {};
}

// Forgejo keeps a pull request's conversation under the issue of the same number, hence the
// "issues" path. The request asks for at most 50 comments.
Result<std::vector<issueComment>> prThread(const prTarget& t) {
  auto thread = forgejoGet(
      t.base, fmt::format("repos/{}/issues/{}/comments?limit=50", t.repo, t.number), t.token);
  if (!thread) return failWrap("fetching comments", thread.error());
  auto parsed = parseIssueComments(*thread);
  if (!parsed) return failWrap("parsing comments", parsed.error());
  return parsed;
}

struct prViewFlags {
  bool comments = false;
  std::shared_ptr<jsonOutput> json;
};

Status runView(const prFlags& flags, const prViewFlags& v, const cli::Invocation& inv,
               cli::Context& ctx) {
  if (auto s = v.json->check(inv); !s) return s;
  // args[0] exists because the command is registered with exactly one argument.
  auto t = prepare(flags, &inv.args[0], ctx, ctx.processes);
  if (!t) return fail(t.error());
  auto body = forgejoGet(t->base, fmt::format("repos/{}/pulls/{}", t->repo, t->number), t->token);
  if (!body) return fail(body.error());
  auto pr = parsePullRequest(*body);
  if (!pr) return failWrap("parsing response", pr.error());
  if (v.json->on()) {
    // With JSON output the chosen fields decide whether the comments are fetched, not the
    // --comments flag. They have to be stored in pr before the write, since the record reads them
    // from there.
    if (v.json->wants("comments")) {
      auto thread = prThread(*t);
      if (!thread) return fail(thread.error());
      pr->comments = std::move(*thread);
    }
    v.json->write(ctx.out, pullRequestJson(true), *pr);
    return {};
  }
  // Printed before the comments are fetched, so the pull request is still shown when that second
  // request fails.
  printPullRequest(ctx.out, *pr);
  if (!v.comments) return {};
  auto thread = prThread(*t);
  if (!thread) return fail(thread.error());
  printComments(ctx.out, *thread);
  return {};
}

// The pull request as the forge has it; errors read as forgejoGet's, a reply that does not
// decode as "parsing response: ...".
Result<pullRequest> fetchPullRequest(const prTarget& t) {
  auto body = forgejoGet(t.base, fmt::format("repos/{}/pulls/{}", t.repo, t.number), t.token);
  if (!body) return fail(body.error());
  auto pr = parsePullRequest(*body);
  if (!pr) return failWrap("parsing response", pr.error());
  return pr;
}

// A branch name as a forge path: each "/"-separated part escaped.
std::string branchPath(std::string_view branch) {
  std::string out;
  // Turns "feat/a b" into "feat/a%20b": the slashes stay as separators and only the parts between
  // them are escaped. Escaping the name in one go would turn its slashes into "%2F". A trailing
  // slash leaves an empty last part, and the slash itself is kept.
  for (size_t start = 0;;) {
    const size_t slash = branch.find('/', start);
    // For the last part slash is npos, so the count is very large and substr cuts it off at the
    // end of the name.
    out += http::pathEscape(branch.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

struct prMergeFlags {
  std::string style = "squash";
  bool deleteBranch = false;
};

Status runMerge(const prFlags& flags, const prMergeFlags& m, const std::string& number,
                cli::Context& ctx) {
  auto t = prepare(flags, &number, ctx, ctx.processes);
  if (!t) return fail(t.error());
  // The head branch is learnt before the merge, so that nothing is merged when it cannot be
  // deleted afterwards.
  std::string headRepo, headBranch;
  if (m.deleteBranch) {
    auto pr = fetchPullRequest(*t);
    if (!pr) return fail(pr.error());
    // Both are needed to build the delete path, and either can be empty, as readBranch accepts a
    // null branch. Stopping here leaves the pull request unmerged.
    if (pr->head.empty() || pr->headRepo.empty()) {
      return fail(
          fmt::format("--delete-branch: PR #{} names no head branch in a repository", t->number));
    }
    auto path = repoPath(pr->headRepo);
    if (!path) return failWrap("--delete-branch", path.error());
    // This is the repository the head branch lives in. For a pull request from a fork it differs
    // from t->repo, and the delete request must go to the fork.
    headRepo = *path;
    headBranch = pr->head;
  }
  nlohmann::ordered_json req;
  // Forgejo's API spells this key with a capital D. The style is passed on unchanged, so the
  // choices of the --style flag have to be values the API knows.
  req["Do"] = m.style;
  auto resp = forgejoPost(t->base, fmt::format("repos/{}/pulls/{}/merge", t->repo, t->number),
                          t->token, json::encode(req));
  if (!resp) return fail(resp.error());
  if (resp->status != 200 && resp->status != 204) {
    return fail(
        Error::status(resp->status, fmt::format("merge PR #{}: HTTP {}: {}", t->number,
                                                resp->status, gotext::trimSpace(resp->body))));
  }
  // Printed before the branch is deleted, so that a later error is not read as a failed merge.
  ctx.out << fmt::format("PR #{} merged.\n", t->number);
  if (!m.deleteBranch) return {};
  auto del = forgejoRequest("DELETE", t->base,
                            fmt::format("repos/{}/branches/{}", headRepo, branchPath(headBranch)),
                            t->token, std::nullopt);
  if (!del) return failWrap(fmt::format("delete branch {}", headBranch), del.error());
  // The merge stands when this fails; only the branch is left behind, and the command still
  // reports an error.
  if (del->status >= 300) {
    return fail(fmt::format("delete branch {}: HTTP {}: {}", headBranch, del->status,
                            gotext::trimSpace(del->body)));
  }
  ctx.out << fmt::format("Deleted branch {}.\n", headBranch);
  return {};
}

// Sets only the state and sends no other field, so the title, body and branches stay as they are.
Status runClose(const prFlags& flags, const std::string& number, cli::Context& ctx) {
  auto t = prepare(flags, &number, ctx, ctx.processes);
  if (!t) return fail(t.error());
  nlohmann::ordered_json req;
  req["state"] = "closed";
  auto resp = forgejoRequest("PATCH", t->base, fmt::format("repos/{}/pulls/{}", t->repo, t->number),
                             t->token, json::encode(req));
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(fmt::format("close PR #{}: HTTP {}: {}", t->number, resp->status,
                            gotext::trimSpace(resp->body)));
  }
  ctx.out << fmt::format("PR #{} closed.\n", t->number);
  return {};
}

// The diff as the forge renders it, written as it came. A diff's size has no bound, so the
// call has the stall guard rather than the 15-second limit.
Status runDiff(const prFlags& flags, const std::string& number, cli::Context& ctx) {
  // prepare checks the number again, but only after the stall setting has been read. This earlier
  // check lets a wrong number be reported first.
  auto n = prNumber(number);
  if (!n) return fail(n.error());
  auto stall = settings::httpStall(ctx.env);
  if (!stall) return fail(stall.error());
  auto t = prepare(flags, &number, ctx, ctx.processes);
  if (!t) return fail(t.error());
  auto req = newGetRequest(
      apiURL(t->base, fmt::format("repos/{}/pulls/{}.diff", t->repo, t->number)), t->token);
  if (!req) return fail(req.error());
  auto diff = forgejoCall(*req, issueCallClient(*stall));
  if (!diff) return fail(diff.error());
  ctx.out << *diff;
  return {};
}

// ---- pr checkout ----

// git in the current directory; its output, or "git <args>: <why>: <its standard error>".
Result<std::string> git(proc::Runner& runner, std::vector<std::string> args) {
  // There are two layers of failure: the runner could not run git at all, or git ran and did not
  // succeed. Only the second has standard error to add, and the last ": " is left out when git
  // wrote nothing there.
  proc::Spec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto outcome = runner.run(spec);
  if (!outcome) return failWrap(proc::describe(spec.argv), outcome.error());
  if (auto s = outcome->status(); !s) {
    const std::string_view why = gotext::trimSpace(outcome->err);
    return fail(fmt::format("{}: {}{}{}", proc::describe(spec.argv), s.error().message(),
                            why.empty() ? "" : ": ", why));
  }
  // The output is returned as git wrote it, final newline included, so callers that need a bare
  // value trim it.
  return std::move(outcome->out);
}

// Whether git answers yes (exit 0) or no (exit 1) to a question; anything else is an error.
Result<bool> gitAnswers(proc::Runner& runner, std::vector<std::string> args) {
  // Meant for commands that use exit code 1 as an answer, such as show-ref --verify --quiet and
  // merge-base --is-ancestor. With a command that exits 1 on failure, the failure would be taken
  // for a no.
  proc::Spec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto outcome = runner.run(spec);
  if (!outcome) return failWrap(proc::describe(spec.argv), outcome.error());
  if (outcome->success()) return true;
  // A process ended by a signal has given no answer, so the exit code counts only when there was
  // no signal.
  if (outcome->signal == 0 && outcome->exitCode == 1) return false;
  return fail(
      fmt::format("{}: {}", proc::describe(spec.argv), outcome->status().error().message()));
}

// A value of git's configuration, or nothing when it is not set.
Result<std::optional<std::string>> gitConfigValue(proc::Runner& runner, const std::string& key) {
  proc::Spec spec;
  spec.argv = {"git", "config", "--get", key};
  auto outcome = runner.run(spec);
  if (!outcome) return failWrap(proc::describe(spec.argv), outcome.error());
  if (outcome->success()) return std::string(gotext::trimSpace(outcome->out));
  // git config --get exits with 1 when the key is not set. A key set to an empty value succeeds
  // and gives an empty string, which callers can tell apart from nothing.
  if (outcome->signal == 0 && outcome->exitCode == 1) return std::nullopt;
  return fail(
      fmt::format("{}: {}", proc::describe(spec.argv), outcome->status().error().message()));
}

// Works in three stages: checks that only read, a fetch that brings in the commits and rewrites
// FETCH_HEAD, and last the change of branch. The refusals up to the checkout thus leave local
// branches and the working tree as they were. Keep new checks ahead of the first checkout command.
Status runCheckout(const prFlags& flags, const std::string& number, cli::Context& ctx) {
  auto n = prNumber(number);
  if (!n) return fail(n.error());
  proc::Runner& runner = ctx.processes;
  // Refusals first, before any request: outside a working copy, or with changes to tracked
  // files that switching branches could carry off or lose. Untracked files git itself never
  // overwrites.
  if (auto top = git(runner, {"rev-parse", "--show-toplevel"}); !top) {
    return failWrap("pr checkout needs a git working copy", top.error());
  }
  auto changes = git(runner, {"status", "--porcelain", "--untracked-files=no"});
  if (!changes) return fail(changes.error());
  // The porcelain format prints one line for each changed file and nothing when there are none, so
  // any text means changes.
  if (!gotext::trimSpace(*changes).empty()) {
    return fail(
        "the working copy has uncommitted changes; commit or stash them before pr checkout");
  }
  // The head is fetched from origin, so the pull request must be origin's.
  auto origin = repoFromGitRemote(runner);
  if (!origin) return failWrap("pr checkout fetches from the origin remote", origin.error());
  // The comparison is on the exact text, so --repo has to be written just as the origin's name is
  // derived, letter case included.
  if (!flags.repo.empty() && flags.repo != *origin) {
    return fail(
        fmt::format("--repo {} is not the origin remote's repository {}", flags.repo, *origin));
  }
  // A copy with the repository filled in keeps prepare from inferring it a second time, and leaves
  // the shared flags untouched.
  prFlags fromOrigin = flags;
  fromOrigin.repo = *origin;
  auto t = prepare(fromOrigin, &number, ctx, runner);
  if (!t) return fail(t.error());
  auto pr = fetchPullRequest(*t);
  if (!pr) return fail(pr.error());
  const std::string& branch = pr->head;
  // The name comes from the forge: it must be a branch name git takes, and never an option.
  if (branch.empty() || branch.starts_with('-')) {
    return fail(
        fmt::format("PR #{} has no usable head branch name {}", t->number, gotext::quote(branch)));
  }
  if (auto ok = git(runner, {"check-ref-format", "--branch", branch}); !ok) {
    return fail(
        fmt::format("PR #{} has no usable head branch name {}", t->number, gotext::quote(branch)));
  }
  // The forge publishes each pull request's head under refs/pull/<number>/head in the target
  // repository, so a fork's commits come through origin without a remote for the fork. --no-tags
  // keeps the fetch from adding tags to the working copy.
  if (auto f = git(runner,
                   {"fetch", "--no-tags", "origin", fmt::format("refs/pull/{}/head", t->number)});
      !f) {
    return fail(f.error());
  }
  // The next fetch would overwrite FETCH_HEAD, so it is turned into a commit ID straight away and
  // the steps below use that ID. The "^{commit}" suffix makes git fail if the fetched object does
  // not lead to a commit.
  auto fetched = git(runner, {"rev-parse", "--verify", "FETCH_HEAD^{commit}"});
  if (!fetched) return fail(fetched.error());
  const std::string sha(gotext::trimSpace(*fetched));
  // The full ref name keeps a tag or remote branch of the same name from being taken for the local
  // branch.
  const std::string local = "refs/heads/" + branch;

  auto exists = gitAnswers(runner, {"show-ref", "--verify", "--quiet", local});
  if (!exists) return fail(exists.error());
  if (!*exists) {
    if (auto s = git(runner, {"checkout", "-b", branch, sha}); !s) return fail(s.error());
    // A fork's branch gets no upstream, because origin does not hold its head branch. A later
    // checkout of the same pull request accepts it as a branch without one.
    if (pr->headRepo == pr->baseRepo) {
      // Pushes and pulls of the new branch go to the head branch on origin.
      if (auto s = git(runner, {"config", "branch." + branch + ".remote", "origin"}); !s)
        return fail(s.error());
      if (auto s = git(runner, {"config", "branch." + branch + ".merge", local}); !s)
        return fail(s.error());
    }
    ctx.out << fmt::format("Switched to a new branch {} at PR #{}.\n", branch, t->number);
    return {};
  }
  // A local branch that tracks another branch is not the pull request's: moving it (a fork's
  // main onto the local main, which tracks origin's) would have the next push publish the
  // pull request there. Only what this command makes is taken: no upstream, or the head
  // branch on origin for a pull request of origin's own.
  auto remote = gitConfigValue(runner, "branch." + branch + ".remote");
  if (!remote) return fail(remote.error());
  // This asks whether the key is set at all, not whether its value is empty. A branch without a
  // remote skips the check and is judged by its commits alone.
  if (*remote) {
    auto merge = gitConfigValue(runner, "branch." + branch + ".merge");
    if (!merge) return fail(merge.error());
    // A remote without a merge ref gives "", which cannot equal local, so such a branch is
    // refused.
    const std::string tracked = merge->value_or("");
    if (pr->headRepo != pr->baseRepo || **remote != "origin" || tracked != local) {
      std::string_view name = tracked;
      // Only for the message: 11 is the length of "refs/heads/", so "refs/heads/main" on origin is
      // shown as origin/main.
      if (name.starts_with("refs/heads/")) name.remove_prefix(11);
      return fail(
          fmt::format("local branch {} tracks {}/{}, not PR #{}'s head branch; nothing "
                      "was changed",
                      branch, **remote, name, t->number));
    }
  }
  // A commit counts as its own ancestor, so a local branch already at the head is "behind" too,
  // and the fast-forward below then changes nothing.
  auto behind = gitAnswers(runner, {"merge-base", "--is-ancestor", local, sha});
  if (!behind) return fail(behind.error());
  // Take a pull request with commits A-B-C. A local branch at B is behind and gets fast-forwarded;
  // one at A-B-C-D already holds the head and is only switched to; one at A-B-X is neither, and is
  // refused because moving it would lose X.
  if (!*behind) {
    auto ahead = gitAnswers(runner, {"merge-base", "--is-ancestor", sha, local});
    if (!ahead) return fail(ahead.error());
    if (!*ahead) {
      return fail(fmt::format(
          "local branch {} has commits that PR #{} lacks, and the PR has commits it lacks; "
          "nothing was changed",
          branch, t->number));
    }
  }
  // The closing "--" makes git read the name as a branch even when a file is called the same.
  if (auto s = git(runner, {"checkout", branch, "--"}); !s) return fail(s.error());
  if (*behind) {
    // The merge acts on the current branch, so it has to follow the checkout. --ff-only makes git
    // fail rather than create a merge commit.
    if (auto s = git(runner, {"merge", "--ff-only", sha}); !s) return fail(s.error());
  }
  ctx.out << fmt::format("Switched to branch {} at PR #{}.\n", branch, t->number);
  return {};
}

}  // namespace

// The flag registrations take plain pointers into the structs, while the actions run after this
// function has returned. The shared pointers captured by the actions keep the structs alive until
// then, so an action has to capture each struct whose flags it registers.
void addPrCommands(cli::Command& root, const Environment& env) {
  auto flags = std::make_shared<prFlags>();
  flags->host = settings::forgejoHost(env);
  cli::Command& pr = root.add("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  // The persistent scope makes the host and repository flags available to each subcommand, which
  // is why they are registered once on "pr" and kept in one struct.
  addHostRepoFlags(pr, &flags->host, &flags->repo, cli::Scope::persistent);

  auto create = std::make_shared<prCreateFlags>();
  cli::Command& createCmd =
      pr.add("create", "Create a pull request")
          .setLong(kCreateLong)
          .stringFlag("title", &create->title, "PR title (required)")
          .stringFlag("body", &create->body, "PR body text")
          .stringFlag("body-file", &create->bodyFile, "read PR body from file")
          .boolFlag("stdin", &create->readStdin, "read PR body from stdin")
          .stringFlag("base", &create->base, "base branch")
          .stringFlag("head", &create->head, "head branch (default: current branch)")
          .markRequired("title");
  // The JSON flag needs the finished command to attach to, so the pointer is filled in after the
  // struct was made but before any action can run. The field names come from the same record that
  // writes the output, so the two cannot drift apart.
  create->json = jsonOutput::addFlag(createCmd, pullRequestJson(false).names());
  createCmd.setAction([flags, create](cli::Context& ctx, const cli::Invocation& inv) {
    return runCreate(*flags, *create, inv, ctx);
  });

  auto list = std::make_shared<prListFlags>();
  cli::Command& listCmd =
      pr.add("list", "List pull requests")
          .addAlias("ls")
          .stringFlag("state", &list->state, "filter by state: open, closed, all")
          .setChoices("state", {"open", "closed", "all"})
          .intFlag("limit", &list->limit, "the most pull requests to list");
  list->json = jsonOutput::addFlag(listCmd, pullRequestJson(false).names());
  listCmd.setAction([flags, list](cli::Context& ctx, const cli::Invocation& inv) {
    return runList(*flags, *list, inv, ctx);
  });

  auto view = std::make_shared<prViewFlags>();
  cli::Command& viewCmd = pr.add("view <number>", "View a pull request")
                              .setArgs(cli::ArgRule::exactly(1))
                              .boolFlag("comments", &view->comments, "also print comments");
  // Uses the variant with the thread, so "comments" can be chosen here but not for create or list.
  // It must be the same variant that runView writes with.
  view->json = jsonOutput::addFlag(viewCmd, pullRequestJson(true).names());
  viewCmd.setAction([flags, view](cli::Context& ctx, const cli::Invocation& inv) {
    return runView(*flags, *view, inv, ctx);
  });

  auto merge = std::make_shared<prMergeFlags>();
  // The defaults set in prMergeFlags hold when no flag is given: a squash merge that keeps the
  // head branch.
  pr.add("merge <number>", "Merge a pull request")
      .setArgs(cli::ArgRule::exactly(1))
      .stringFlag("style", &merge->style, "merge style: merge, squash, rebase")
      .setChoices("style", {"merge", "squash", "rebase"})
      .boolFlag("delete-branch", &merge->deleteBranch, "delete the head branch after the merge")
      .setAction([flags, merge](cli::Context& ctx, const cli::Invocation& inv) {
        return runMerge(*flags, *merge, inv.args[0], ctx);
      });

  // This subcommand and the two after it have no flags of their own, so their actions capture only
  // the shared ones and pass on the single argument.
  pr.add("close <number>", "Close a pull request without merging it")
      .setArgs(cli::ArgRule::exactly(1))
      .setAction([flags](cli::Context& ctx, const cli::Invocation& inv) {
        return runClose(*flags, inv.args[0], ctx);
      });

  pr.add("diff <number>", "Print a pull request's diff")
      .setArgs(cli::ArgRule::exactly(1))
      .setAction([flags](cli::Context& ctx, const cli::Invocation& inv) {
        return runDiff(*flags, inv.args[0], ctx);
      });

  pr.add("checkout <number>", "Check out a pull request's head on a local branch")
      .setLong(kCheckoutLong)
      .setArgs(cli::ArgRule::exactly(1))
      .setAction([flags](cli::Context& ctx, const cli::Invocation& inv) {
        return runCheckout(*flags, inv.args[0], ctx);
      });
}

}  // namespace korvo
