// The `ci` group and `ci logs`: Actions runs and tasks from the forge's REST API
// (forgejoClient), and task logs read from the forge's pod through kubectl and zstd, or with
// `--log-source api` from the forge's job log endpoint. The run operations here are shared
// with `ci status`.
//
// Replies come in two families of member names. Forgejo's ("index_in_repo", "prettyref",
// "title", a status that is already the outcome) are read as they are. Gitea's
// ("run_number", "head_branch", "display_title", "status" queued/in_progress/completed with
// a separate "conclusion") are read into the same records, so that a finished run's status
// is its conclusion. Gitea also ignores the "ref" and "run_number" filters of the runs
// listing: the branch listing then asks again with Gitea's own "branch" filter, and
// runByIndex looks through the listing for the run it was asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/gotext.h"
#include "platform/process.h"
#include "toolkit/client.h"
#include "toolkit/json_output.h"

namespace korvo {

struct workflowRun {
  int64_t id = 0;
  int64_t indexInRepo = 0;  // the run number users see
  std::string prettyref;    // "#42" for a pull request's runs
  std::string title;
  std::string status;
  std::string event;
  std::string htmlURL;
  gotext::Time created;  // Gitea: "started_at"
  gotext::Time updated;  // Gitea: "completed_at"
  // Only in Gitea's family: its branch ("head_branch", empty for a pull request's runs) and
  // its latest attempt ("run_attempt").
  bool giteaNames = false;
  std::string headBranch;
  int64_t attempt = 0;
};

struct ciTask {
  int64_t id = 0;
  std::string name;
  int64_t runNumber = 0;  // numbered as workflowRun::indexInRepo
  std::string headBranch;
  std::string status;
  std::string displayTitle;
  gotext::Time started;  // "run_started_at"; the start of the job attempt it ran
};

// One job of a run's attempt ("jobs" of the jobs listing).
struct ciJob {
  int64_t id = 0;
  std::string name;
  gotext::Time started;  // "started_at"
};

// The lists under "workflow_runs" of a run or task listing reply; errors are the JSON
// reader's.
Result<std::vector<workflowRun>> parseRunList(const nlohmann::json& reply);
Result<std::vector<ciTask>> parseTaskList(const nlohmann::json& reply);
Result<std::vector<ciJob>> parseJobList(const nlohmann::json& reply);

// The first page (20) of the branch's runs; the ref goes out query-escaped. A reply in
// Gitea's names (which ignores the ref) is followed by one with Gitea's branch filter, of
// which the runs of the branch are kept.
Result<std::vector<workflowRun>> runsForBranch(const forgejoClient& c, std::string_view branch);
// The branch's runs, then those of the repository's 50 latest runs whose label is "#<pr>"
// and that were not listed yet.
Result<std::vector<workflowRun>> runsForPR(const forgejoClient& c, int64_t pr,
                                           std::string_view branch);
// The run with that number, or "run N not found". When the forge answers the run_number
// filter with another run (it ignored the filter), the runs listing is newest first: a
// newest run below N means there is no run N, else the listing is read page by page (50
// runs each, at most 10 pages) until the run, a short page, or a page that ends below N.
Result<workflowRun> runByIndex(const forgejoClient& c, int64_t run);
// The run's tasks in listing order, from at most 10 pages of 50, newest first: the search
// stops at an empty or short page or once a page ends more than 100 runs below the one
// sought. A failing page fails the whole search.
Result<std::vector<ciTask>> tasksForRun(const forgejoClient& c, int64_t run);
// The head branch of a pull request.
Result<std::string> prBranch(const forgejoClient& c, int64_t pr);
// The task with that ID from the tasks listing (newest first, at most 10 pages of 50), or
// "task N not found".
Result<ciTask> findTask(const forgejoClient& c, int64_t taskID);

// prefix/owner/name/XX/ID.log.zst, XX the task ID modulo 256 in two lowercase hex digits.
std::string logFilePath(std::string_view prefix, std::string_view repo, int64_t taskID);

// Where the forge keeps its task logs in the cluster.
struct logLocation {
  std::string kubeNamespace;
  std::string deployment;
  std::string container;
  std::string prefix;
};

// Writes the task's decompressed log to out, adding nothing. kubectl's diagnostics pass
// through to standard error; zstd's are kept back. Neither log is held in memory: kubectl's
// output goes to a scratch file (files::ScratchFile, nameless, gone at the end) that is zstd's
// standard input, zstd first checks the whole stream with its output discarded, then runs
// again streaming into out, so a broken log fails with nothing written. A 50 MB log costs
// about 6 MiB resident, as much as zstd alone (bench/ci_logs.sh).
// Errors: "kubectl exec cat <path>: <why>", "zstd decompress: <why>".
Status fetchTaskLogs(proc::Runner& runner, const logLocation& where, std::string_view repo,
                     int64_t taskID, std::ostream& out);

// Task logs through the forge's REST API (`--log-source api`, Gitea 1.24 and later): GET
// repos/{repo}/actions/jobs/{job}/logs, the whole log held in memory and written only once
// it has arrived, so a failure writes nothing.
//
// A task is one attempt of one job: the endpoint wants the job. The task's job is the job
// of the task's run with the task's name that started when the task did ("started_at" is
// the task's "run_started_at"), looked up among the jobs of the run's latest attempt, then
// of each earlier one. A rerun makes new jobs for every job of the run; those it did not
// rerun keep the start and the log of the task they pass on, so either job gives the same
// log. The forge names the task whose log it serves in Content-Disposition
// ("<workflow>-<job>-<task>.log"); a log of another task is refused.
//
// Errors start with "--log-source api: "; a 404 also says that the endpoint needs Gitea
// 1.24 or later.
class apiLogSource {
 public:
  explicit apiLogSource(const forgejoClient& client) : client_(client) {}
  Status write(const ciTask& task, std::ostream& out);

 private:
  Result<int64_t> jobFor(const ciTask& task);
  const forgejoClient& client_;
  std::optional<workflowRun> run_;                            // the run of the last task
  std::vector<std::pair<int64_t, std::vector<ciJob>>> jobs_;  // by attempt (0: latest)
};

// The task whose log a job log reply holds, from its Content-Disposition ("attachment;
// filename=ci-test-5.log": task 5), or nothing when it names none.
std::optional<int64_t> servedTask(std::string_view contentDisposition);

inline constexpr std::string_view kLogSourceKubectl = "kubectl";
inline constexpr std::string_view kLogSourceAPI = "api";

// The run's elapsed time rounded to the second: "1h02m05s", "1m05s", "0s"; "-" when a time
// is missing, both are equal, or the difference is negative.
std::string duration(const workflowRun& run);
void printRuns(std::ostream& out, const std::vector<workflowRun>& runs);
void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks);
// The JSON records of a run (also `ci status --json`) and of a task.
const jsonRecord<workflowRun>& ciRunJson();
const jsonRecord<ciTask>& ciTaskJson();

struct ciLogsFlags {
  std::string host;
  std::string repo;
  logLocation logs{"dev", "forgejo", "forgejo", "/data/gitea/actions_log"};
  int64_t pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool printLogs = false;
  std::string logSource{kLogSourceKubectl};  // "kubectl" or "api"
  // --json: the runs, or with --run the tasks, as JSON instead of the tables (checked by
  // the action before runCiLogs); none means off.
  std::shared_ptr<jsonOutput> json;
};
Status runCiLogs(const ciLogsFlags& flags, cli::Context& ctx, proc::Runner& runner);

// Adds the `ci` group with `logs`; `ci status` and `ci workflow` join the group later. The
// default of --log-source is KORVO_CI_LOG_SOURCE when set.
void addCiLogsCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
