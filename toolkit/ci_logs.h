// The `ci` group and `ci logs`: Actions runs and tasks from the forge's REST API
// (forgejoClient), and task logs read from the forge's pod through kubectl and zstd. The run
// operations here are shared with `ci status`.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/gotext.h"
#include "platform/process.h"
#include "toolkit/client.h"

namespace korvo {

struct workflowRun {
  int64_t id = 0;
  int64_t indexInRepo = 0;  // the run number users see
  std::string prettyref;    // "#42" for a pull request's runs
  std::string title;
  std::string status;
  std::string event;
  std::string htmlURL;
  gotext::Time created;
  gotext::Time updated;
};

struct ciTask {
  int64_t id = 0;
  std::string name;
  int64_t runNumber = 0;  // numbered as workflowRun::indexInRepo
  std::string headBranch;
  std::string status;
  std::string displayTitle;
};

// The lists under "workflow_runs" of a run or task listing reply; errors are the JSON
// reader's.
Result<std::vector<workflowRun>> parseRunList(const nlohmann::json& reply);
Result<std::vector<ciTask>> parseTaskList(const nlohmann::json& reply);

// The first page (20) of the branch's runs; the ref goes out query-escaped.
Result<std::vector<workflowRun>> runsForBranch(const forgejoClient& c, std::string_view branch);
// The branch's runs, then those of the repository's 50 latest runs whose label is "#<pr>"
// and that were not listed yet.
Result<std::vector<workflowRun>> runsForPR(const forgejoClient& c, int64_t pr,
                                           std::string_view branch);
// The run with that number; "run N not found" when the forge lists none.
Result<workflowRun> runByIndex(const forgejoClient& c, int64_t run);
// The run's tasks in listing order, from at most 10 pages of 50, newest first: the search
// stops at an empty or short page or once a page ends more than 100 runs below the one
// sought. A failing page fails the whole search.
Result<std::vector<ciTask>> tasksForRun(const forgejoClient& c, int64_t run);
// The head branch of a pull request.
Result<std::string> prBranch(const forgejoClient& c, int64_t pr);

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
// through to standard error; zstd's are kept back. The compressed log is held in memory,
// the decompressed one never: zstd first checks the whole stream with its output discarded,
// then runs again streaming into out, so a broken log fails with nothing written.
// Errors: "kubectl exec cat <path>: <why>", "zstd decompress: <why>".
Status fetchTaskLogs(proc::Runner& runner, const logLocation& where, std::string_view repo,
                     int64_t taskID, std::ostream& out);

// The run's elapsed time rounded to the second: "1h02m05s", "1m05s", "0s"; "-" when a time
// is missing, both are equal, or the difference is negative.
std::string duration(const workflowRun& run);
void printRuns(std::ostream& out, const std::vector<workflowRun>& runs);
void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks);

struct ciLogsFlags {
  std::string host;
  std::string repo;
  logLocation logs{"dev", "forgejo", "forgejo", "/data/gitea/actions_log"};
  int64_t pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool printLogs = false;
};
Status runCiLogs(const ciLogsFlags& flags, cli::Context& ctx, proc::Runner& runner);

// Adds the `ci` group with `logs`; `ci status` and `ci workflow` join the group later.
void addCiLogsCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
