// The ci commands as a user runs them: the built executable against an HTTPS fake forge, a
// fake kubectl first on PATH that records its arguments and serves task logs compressed by
// the real zstd, and the real zstd that korvo runs to decompress them.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/fake_server.h"
#include "tests/korvo_cli.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeServer;
using testing::KorvoResult;
using testing::lastLine;
using testing::RecordedRequest;
using testing::runKorvo;

using Env = std::vector<std::pair<std::string, std::string>>;

// Gives the whole file as bytes, with no newline translation. A file that cannot be opened gives
// an empty string rather than an error, which kubectlRuns relies on when no kubectl has run yet.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wraps ready-made JSON objects in the envelope that the runs and tasks endpoints share. The items
// are joined as they are, so each must already be valid JSON; total_count is the number of items
// passed, so no items gives an empty array and 0.
std::string listing(const std::vector<std::string>& items) {
  return fmt::format(R"({{"workflow_runs":[{}],"total_count":{}}})", fmt::join(items, ","),
                     items.size());
}
// One task as the forge lists it. The run argument becomes run_number, the number that --run
// selects by, so a listing can mix tasks of several runs to check the filtering. Values are not
// JSON-escaped, so a name must not hold quotes or backslashes.
std::string task(int64_t id, const std::string& name, int64_t run, const std::string& status) {
  return fmt::format(R"({{"id":{},"name":"{}","run_number":{},"head_branch":"main",)"
                     R"("status":"{}","display_title":"t"}})",
                     id, name, run, status);
}
// One run as the forge lists it. The id and the index are different numbers: commands and the
// INDEX column use the index, as in run 12 with id 31. The two fixed times are 3 minutes 7 seconds
// apart, which is where every 3m07s in the expected tables comes from.
std::string run(int64_t id, int64_t index, const std::string& ref, const std::string& status,
                const std::string& title, const std::string& event = "push") {
  return fmt::format(
      R"({{"id":{},"index_in_repo":{},"prettyref":"{}","title":"{}",)"
      R"("status":"{}","event":"{}","html_url":"https://f/o/r/actions/runs/{}",)"
      R"("created":"2024-05-01T10:00:00+02:00","updated":"2024-05-01T10:03:07+02:00"}})",
      id, index, ref, title, status, event, index);
}

// Gives each test its own forge, home directory, tool directory and log store, so nothing carries
// over between tests. Tests fill the store with storeLog, set the forge's answers, run the
// executable through korvo, and then read back its output, the forge's requests and the kubectl
// calls.
class CiCommands : public ::testing::Test {
 protected:
  // The script takes the log's path from its ninth argument: in "exec -n dev deployment/forgejo -c
  // forgejo -- cat PATH" the words before it are eight. It keeps just the file name, so
  // /srv/logs/z/k/2e/1326.log.zst is served from 1326.log.zst in the store whatever the prefix,
  // repository or bucket. It calls /bin/cat by its full path because one test leaves nothing but
  // the fake's directory on PATH.
  void SetUp() override {
    // kubectl that records its arguments (one per line, then "--") and, like `cat` in the
    // forge's pod, prints the named log file from the test's store or fails as kubectl does.
    std::ofstream(bin / "kubectl") << fmt::format(
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '{0}'; done\n"
        "printf -- '----\\n' >> '{0}'\n"
        "f='{1}'/\"${{9##*/}}\"\n"
        "if [ -f \"$f\" ]; then exec /bin/cat \"$f\"; fi\n"
        "echo \"cat: $9: No such file or directory\" >&2\n"
        "echo 'command terminated with exit code 1' >&2\n"
        "exit 1\n",
        argvLog.string(), store.string());
    // The stream above was a temporary, so the script is already flushed and closed here. That
    // matters because Linux refuses to execute a file that is still open for writing.
    chmod((bin / "kubectl").c_str(), 0755);
  }

  // Stores the task's log compressed with the real zstd; gives the compressed bytes.
  std::string storeLog(int64_t taskID, const std::string& text) {
    const fs::path plain = tmp.path() / fmt::format("{}.log", taskID);
    // The temporary stream closes at the end of this statement, so zstd below reads the complete
    // text.
    std::ofstream(plain, std::ios::binary) << text;
    const fs::path packed = store / fmt::format("{}.log.zst", taskID);
    proc::SystemRunner runner;
    // The -f lets a test store the same task again over an earlier file, and -q keeps zstd's
    // progress out of the test output.
    auto r = proc::runChecked(
        runner, {.argv = {"zstd", "-q", "-f", "-19", plain.string(), "-o", packed.string()}});
    // A fatal assertion needs a function returning void, so a failed compression is recorded here
    // and the method still returns, with whatever the packed file holds.
    EXPECT_TRUE(r) << r.error().message();
    return readFile(packed);
  }

  // Runs the built executable with a complete working setup: token, certificate, host and the
  // repository o/r. The fake's directory comes first on PATH so that its kubectl is found before a
  // real one, while /usr/bin and /bin supply the real zstd.
  KorvoResult korvo(std::vector<std::string> args, Env extra = {}) {
    Env env = {{"HOME", home.string()},
               {"FORGEJO_TOKEN", "tok"},
               {"SSL_CERT_FILE", forge.caFile()},
               {"KORVO_FORGEJO_HOST", host},
               {"KORVO_REPO", "o/r"},
               {"PATH", bin.string() + ":/usr/bin:/bin"}};
    // The extra entries go after the defaults, and the cases that blank FORGEJO_TOKEN or narrow
    // PATH depend on the later entry being the one that takes effect.
    env.insert(env.end(), extra.begin(), extra.end());
    return runKorvo({std::move(args), std::move(env)});
  }

  // Each kubectl run's arguments.
  std::vector<std::vector<std::string>> kubectlRuns() {
    // Begins with one open list; each separator line closes the current list and opens the next.
    // After two runs there are three lists, the last one empty, and the pop_back below drops it.
    // With no log file at all the single empty list is dropped and the result is empty.
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream in(readFile(argvLog));
    for (std::string line; std::getline(in, line);) {
      // The separator has four dashes, so the plain "--" that korvo passes before cat is kept as
      // an argument. An argument holding a newline would come back as two.
      if (line == "----") {
        runs.emplace_back();
      } else {
        runs.back().push_back(line);
      }
    }
    runs.pop_back();
    return runs;
  }

  // Members are initialised in the order they are declared, so forge must stay above host, which
  // is cut from its URL, and tmp above the paths made from it.
  FakeServer forge{FakeServer::Scheme::https};
  // The URL without its scheme, because KORVO_FORGEJO_HOST takes a bare host, here with whatever
  // follows it in the URL.
  const std::string host = forge.url().substr(std::string("https://").size());
  TempDir tmp;
  const fs::path home = tmp.dir("home");
  const fs::path bin = tmp.dir("bin");
  const fs::path store = tmp.dir("store");
  const fs::path argvLog = tmp.path() / "kubectl-argv";
};

// The kubectl command line expected when no flag changes the namespace, deployment, container or
// log prefix. The bucket is the task ID modulo 256 as two hex digits: 1329 is 5 * 256 + 49, and 49
// is 31 in hex.
std::string kubectlArgs(int64_t taskID, const std::string& bucket) {
  return fmt::format(
      "exec -n dev deployment/forgejo -c forgejo -- cat "
      "/data/gitea/actions_log/o/r/{}/{}.log.zst",
      bucket, taskID);
}

// A log of many lines that ends without a newline, larger than a pipe's buffer.
std::string bigLog() {
  // Twenty thousand lines of at least 24 bytes make about half a megabyte, well past the usual 64
  // KiB of a Linux pipe, so a korvo that did not read and write its child processes' pipes
  // together could hang. The multiplication scatters the last number from line to line (0, 7919,
  // 5831), and the check mark puts multi-byte characters in the stream.
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += fmt::format("{:05} step output ✓ {}\n", i, i * 7919 % 10007);
  return text + "done";
}

// A single task's log must reach standard output byte for byte, with no heading and no added
// newline. The other flags are given to show that --task with --logs wins over --run and --pr, and
// that each location flag ends up in the kubectl command.
TEST_F(CiCommands, OneTaskPrintsExactlyItsLog) {
  const std::string log = bigLog();
  storeLog(1326, log);
  KorvoResult r = korvo({"ci", "logs", "--task", "1326", "--logs", "--run", "862", "--pr", "4",
                         "--namespace", "prod", "--deployment", "git", "--container", "web",
                         "--log-prefix", "/srv/logs", "--repo", "z/k"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch reports the size instead of printing half a
  // megabyte twice.
  EXPECT_TRUE(r.out == log) << r.out.size() << " bytes";
  EXPECT_EQ(r.err, "");
  auto runs = kubectlRuns();
  ASSERT_EQ(runs.size(), 1u);
  // Task 1326 is 5 * 256 + 46, and 46 is 2e in hex, which gives the directory. The repository z/k
  // comes from the flag and replaces the o/r set in the environment.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"exec", "-n", "prod", "deployment/git", "-c", "web",
                                               "--", "cat", "/srv/logs/z/k/2e/1326.log.zst"}));
  EXPECT_TRUE(forge.requests().empty());  // neither the run nor the pull request is looked up
}

// When one task's log cannot be had whole, the command fails and prints none of it. Each case
// breaks a different step: the file is absent, the compressed stream is cut or is not zstd, or one
// of the two programs cannot be found.
TEST_F(CiCommands, OneTaskFailures) {
  const std::string packed = storeLog(1327, "a log that will be cut short\n" + bigLog());
  // Half of a valid stream decompresses for a while before zstd notices the end is missing, so
  // this catches output that is passed on before the exit status is known.
  std::ofstream(store / "1328.log.zst", std::ios::binary) << packed.substr(0, packed.size() / 2);
  std::ofstream(store / "1329.log.zst", std::ios::binary) << "not zstd at all";
  // A good log, used by the two cases without a program on PATH, so that the missing program is
  // the one thing wrong.
  storeLog(1330, "fine");
  struct Case {
    std::string name;
    int64_t task;
    Env env;
    std::string wantErr;
    std::string wantStderrStart;  // what kubectl said before korvo's own lines
  };
  // Task 1326 is never stored here, so the fake kubectl fails as cat would. In the case without
  // zstd, PATH still holds the fake kubectl, so the fetch succeeds and the failure comes at
  // decompression; with the empty directory even kubectl is not found.
  const std::vector<Case> cases = {
      {"no such log",
       1326,
       {},
       "kubectl exec cat /data/gitea/actions_log/o/r/2e/1326.log.zst: exit status 1",
       "cat: /data/gitea/actions_log/o/r/2e/1326.log.zst: No such file or directory\n"
       "command terminated with exit code 1\n"},
      {"truncated stream", 1328, {}, "zstd decompress: exit status 1", ""},
      {"not a zstd stream", 1329, {}, "zstd decompress: exit status 1", ""},
      {"no zstd",
       1330,
       {{"PATH", bin.string()}},
       R"(zstd decompress: exec: "zstd": executable file not found in $PATH)",
       ""},
      {"no kubectl",
       1330,
       {{"PATH", tmp.dir("empty").string()}},
       "kubectl exec cat /data/gitea/actions_log/o/r/32/1330.log.zst: exec: \"kubectl\": "
       "executable file not found in $PATH",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvoResult r = korvo({"ci", "logs", "--task", std::to_string(c.task), "--logs"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // nothing of a log that could not be read whole
    // Standard error holds kubectl's own words first, then the error with the usage text, and the
    // error once more as the last line. Checking the start and the end leaves the usage text
    // itself free to change.
    EXPECT_TRUE(r.err.starts_with(c.wantStderrStart + "Error: " + c.wantErr + "\nUsage:")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\n" + c.wantErr + "\n")) << r.err;
    // Korvo's own messages do not contain this text: they say "zstd decompress:" or put a quote
    // between the name and the colon.
    EXPECT_EQ(r.err.find("zstd:"), std::string::npos);  // zstd's own words are kept back
  }
}

// With --run, a log that cannot be read is reported on standard error and the remaining tasks are
// still printed, and the exit status stays 0. This differs from --task, where the same failure
// ends the command with status 1.
TEST_F(CiCommands, RunLogsGoOnPastFailingTasks) {
  storeLog(1326, "build ok");
  const std::string packed = storeLog(1328, bigLog());
  // Dropping the last 9 bytes leaves nearly all of the log readable, yet the expected output has
  // no part of it after the heading of task 1328.
  std::ofstream(store / "1328.log.zst", std::ios::binary) << packed.substr(0, packed.size() - 9);
  storeLog(1329, "lint ok\n");
  // Task 1330 belongs to run 861 and must be left out. Task 1327 has no stored log, and 1328 has
  // the damaged one.
  forge.expect(
      "GET", "/api/v1/repos/o/r/actions/tasks",
      FakeResponse(
          200, listing({task(1330, "other", 861, "success"), task(1329, "lint", 862, "success"),
                        task(1328, "test", 862, "failure"), task(1327, "deploy", 862, "skipped"),
                        task(1326, "build", 862, "success")})));
  KorvoResult r = korvo({"ci", "logs", "--run", "862", "--logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A newline is added after each log that was read, so "lint ok\n" is followed by an empty line
  // and "build ok" just ends its line. A failed log adds nothing, which puts the next heading
  // directly below.
  EXPECT_EQ(r.out,
            "=== Task 1329: lint [success] ===\nlint ok\n\n"
            "=== Task 1328: test [failure] ===\n"
            "=== Task 1327: deploy [skipped] ===\n"
            "=== Task 1326: build [success] ===\nbuild ok\n");
  EXPECT_EQ(r.err,
            "  error fetching logs: zstd decompress: exit status 1\n"
            "cat: /data/gitea/actions_log/o/r/2f/1327.log.zst: No such file or directory\n"
            "command terminated with exit code 1\n"
            "  error fetching logs: kubectl exec cat /data/gitea/actions_log/o/r/2f/1327.log.zst: "
            "exit status 1\n");
  // Four calls for the four tasks of run 862: the skipped task is asked for too, and 1330 is not.
  // The first call is for 1329 because the forge's order is kept.
  EXPECT_EQ(kubectlRuns().size(), 4u);
  EXPECT_EQ(fmt::format("{}", fmt::join(kubectlRuns()[0], " ")), kubectlArgs(1329, "31"));
}

// Reading logs over HTTP instead of through kubectl, chosen by --log-source or
// KORVO_CI_LOG_SOURCE. It covers a whole run, single tasks, the precedence of flag over variable,
// and the refusal of unknown values.
TEST_F(CiCommands, LogsThroughTheForgesAPI) {
  // Gitea's shapes: run 1 (ID 10) with two jobs; job 2's log is not served.
  const std::string tasks = listing(
      {R"({"id":2,"name":"test","run_number":1,"status":"failure","run_started_at":"2027-01-03T15:22:51Z"})",
       R"({"id":1,"name":"build","run_number":1,"status":"success","run_started_at":"2027-01-03T15:22:50Z"})"});
  forge.on("GET", "/api/v1/repos/o/r/actions/tasks", FakeResponse(200, tasks));
  forge.on("GET", "/api/v1/repos/o/r/actions/runs",
           FakeResponse(200, listing({R"({"id":10,"run_number":1,"status":"completed",)"
                                      R"("conclusion":"failure","run_attempt":1})"})));
  // The jobs are found under the run's ID, 10, while the command line names the run by its number,
  // 1. A mix-up of the two would ask for a path that has no answer here.
  forge.on(
      "GET", "/api/v1/repos/o/r/actions/runs/10/jobs",
      FakeResponse(200, R"({"jobs":[{"id":1,"name":"build","started_at":"2027-01-03T15:22:50Z"},)"
                        R"({"id":2,"name":"test","started_at":"2027-01-03T15:22:51Z"}]})"));
  // Ends without a newline, so the run's output can be told from the single task's: the first adds
  // one, the second must not.
  const std::string log = "2027-01-03T15:22:50.2Z building\n2027-01-03T15:22:51.3Z Job succeeded";
  forge.on("GET", "/api/v1/repos/o/r/actions/jobs/1/logs",
           FakeResponse(200, log, "text/plain; charset=utf-8",
                        {{"Content-Disposition", "attachment; filename=ci-build-1.log"}}));
  forge.on("GET", "/api/v1/repos/o/r/actions/jobs/2/logs",
           FakeResponse(404, "{\"message\":\"logs not found\"}\n"));
  // The forge's body ends in a newline, but here it is expected trimmed, since the hint about the
  // version follows on the same line.
  const std::string refused =
      "--log-source api: log of job 2: HTTP 404: {\"message\":\"logs not found\"} (reading logs "
      "through the forge's API needs Gitea 1.24 or later)";

  KorvoResult r = korvo({"ci", "logs", "--run", "1", "--logs", "--log-source", "api"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "=== Task 2: test [failure] ===\n=== Task 1: build [success] ===\n" + log + "\n");
  EXPECT_EQ(r.err, "  error fetching logs: " + refused + "\n");

  // KORVO_CI_LOG_SOURCE sets the default; one task's log comes exactly as served.
  r = korvo({"ci", "logs", "--task", "1", "--logs"}, {{"KORVO_CI_LOG_SOURCE", "api"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == log) << r.out;
  r = korvo({"ci", "logs", "--task", "2", "--logs"}, {{"KORVO_CI_LOG_SOURCE", "api"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("\n" + refused + "\n")) << r.err;
  r = korvo({"ci", "logs", "--task", "3", "--logs", "--log-source", "api"});
  // Task 3 is in no listing, so the message names the task and not a failed HTTP request.
  EXPECT_EQ(lastLine(r.err), "--log-source api: task 3 not found");
  // Nothing up to this point may have fallen back to kubectl, not even after the 404.
  EXPECT_TRUE(kubectlRuns().empty());

  // The flag wins over the variable; another value fails before any request.
  r = korvo({"ci", "logs", "--task", "1", "--logs", "--log-source", "kubectl"},
            {{"KORVO_CI_LOG_SOURCE", "api"}});
  // One kubectl call proves that the flag beat the variable. No log for task 1 is in the store, so
  // the command's own result is not checked.
  EXPECT_EQ(kubectlRuns().size(), 1u);
  const size_t requests = forge.requests().size();
  // The same bad value arrives once by the flag, when env is empty, and once by the variable; both
  // must give the same message, which names the flag.
  for (Env env : {Env{}, Env{{"KORVO_CI_LOG_SOURCE", "pod"}}}) {
    std::vector<std::string> args = {"ci", "logs", "--run", "1", "--logs"};
    if (env.empty()) args.insert(args.end(), {"--log-source", "pod"});
    r = korvo(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.err), R"(--log-source must be "kubectl" or "api", not "pod")");
  }
  EXPECT_EQ(forge.requests().size(), requests);
}

// Without --logs a run's tasks are listed as a table and no log is fetched. A heading describes
// the run when the forge can find it.
TEST_F(CiCommands, RunWithoutLogsListsItsTasks) {
  forge.on("GET", "/api/v1/repos/o/r/actions/tasks",
           FakeResponse(200, listing({task(1327, "test", 862, "running"),
                                      task(1326, "build", 862, "success")})));
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", [](const RecordedRequest& req) {
    EXPECT_EQ(req.query, "run_number=862&limit=1");
    return FakeResponse(200, listing({run(90, 862, "#42", "running", "Fix the flaky test")}));
  });
  const std::string table = "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
                            "\n1327     running      test\n1326     success      build\n"
                            "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs "
                            "for one task.\n";
  // Without --logs, --task does not narrow the table: both tasks are still expected.
  KorvoResult r = korvo({"ci", "logs", "--run", "862", "--task", "1326"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Run 862: running [#42] Fix the flaky test\n\n" + table);
  EXPECT_TRUE(kubectlRuns().empty());

  // A run the forge cannot find loses only its heading.
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", FakeResponse(200, listing({})));
  r = korvo({"ci", "logs", "--run", "862"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, table);

  // Answers set for a path later in a test take the place of the earlier ones, so from here on the
  // run has no tasks. That is reported as a plain message with status 0, not as an error.
  forge.on("GET", "/api/v1/repos/o/r/actions/tasks", FakeResponse(200, listing({})));
  r = korvo({"ci", "logs", "--run", "862", "--logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no tasks found for run 862\n");
}

// The runs of a pull request come from two listings: those of its head branch, and those among the
// latest 50 whose ref is "#42". The test checks how the two are merged, and how --branch and --pr
// affect which are asked for.
TEST_F(CiCommands, RunListings) {
  forge.on("GET", "/api/v1/repos/o/r/pulls/42",
           FakeResponse(200, R"({"number":42,"head":{"ref":"feat/flaky fixes"}})"));
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", [](const RecordedRequest& req) {
    // The branch goes into the query as a full ref, form-encoded: each slash becomes %2F and the
    // space becomes a plus sign.
    if (req.query == "ref=refs%2Fheads%2Ffeat%2Fflaky+fixes&limit=20") {
      return FakeResponse(200, listing({run(31, 12, "feat/flaky fixes", "success", "push run")}));
    }
    if (req.query == "ref=refs%2Fheads%2Fmain&limit=20") return FakeResponse(200, listing({}));
    EXPECT_EQ(req.query, "limit=50");
    // Run 33 is new, run 31 is already in the branch's listing and must appear once, and run 30
    // belongs to pull request 7 and is left out.
    return FakeResponse(
        200,
        listing({run(33, 14, "#42", "failure", "Fix the flaky test", "pull_request"),
                 run(31, 12, "#42", "success", "dup"), run(30, 11, "#7", "success", "other")}));
  });
  const std::string header = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                             std::string(100, '-') + "\n";
  const std::string hint =
      "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";

  KorvoResult r = korvo({"ci", "logs", "--pr", "42"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Row 12 carries the title "push run" and not "dup", so the branch's entry is the one kept. The
  // ref is cut to 14 characters, 13 of its own and the ellipsis. The event pull_request is wider
  // than its column and is printed whole, pushing the title to the right.
  EXPECT_EQ(r.out, "PR #42 → branch: feat/flaky fixes\n\n" + header +
                       "12     success      3m07s     feat/flaky fi… push       push run\n"
                       "14     failure      3m07s     #42            pull_request Fix the flaky "
                       "test\n" +
                       hint);

  // A given branch is used as it is, without asking for the pull request.
  const size_t before = forge.requests().size();
  // The listing of main is empty here, so the first row can come from nowhere but the runs marked
  // "#42": the given branch replaces the head branch, but the pull request's own runs are still
  // added.
  r = korvo({"ci", "logs", "--pr", "42", "--branch", "main"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("PR #42 → branch: main\n\n" + header + "14     failure")) << r.out;
  // Starts at the count taken before the command, since the earlier command did ask for the pull
  // request.
  for (size_t i = before; i < forge.requests().size(); ++i) {
    EXPECT_NE(forge.requests()[i].path, "/api/v1/repos/o/r/pulls/42");
  }

  // No pull request (0 or negative), no branch: the runs of main.
  for (const std::string pr : {"0", "-3"}) {
    r = korvo({"ci", "logs", "--pr", pr, "--task", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    // There is no line about a pull request either, and --task has no effect without --logs.
    EXPECT_EQ(r.out, "no runs found\n");
  }
  // With a branch alone, the second listing's run 14 does not appear and there is no heading.
  r = korvo({"ci", "logs", "--branch", "feat/flaky fixes"});
  EXPECT_EQ(r.out,
            header + "12     success      3m07s     feat/flaky fi… push       push run\n" + hint);
}

TEST_F(CiCommands, ForgeFailuresEndTheCommand) {
  forge.on("GET", "/api/v1/repos/o/r/pulls/42", FakeResponse(404, "{\"message\":\"gone\"}\n"));
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", FakeResponse(500, "broken\n"));
  forge.on("GET", "/api/v1/repos/o/r/actions/tasks", FakeResponse(200, "{\"workflow_runs\":7}"));
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
    Env env = {};
  };
  // In the first case the pull request is looked up before the run's tasks, so its 404 is the
  // error reported although the tasks would fail as well. The last two cases fail on korvo's side,
  // over a malformed repository and an empty token.
  const std::vector<Case> cases = {
      // The forge's body is kept whole, final newline included.
      {{"--pr", "42", "--run", "862"}, "fetching PR: HTTP 404: {\"message\":\"gone\"}\n"},
      {{"--branch", "x"}, "fetching runs: HTTP 500: broken\n"},
      {{"--run", "862"},
       R"(fetching tasks: json: cannot unmarshal number into field "workflow_runs" of type array)"},
      {{"--repo", "o/r/pulls"},
       R"(fetching runs: invalid repo "o/r/pulls": expected owner/name made of letters, digits, "-", "_" and ".")"},
      {{}, "no token found; set FORGEJO_TOKEN or configure tea", {{"FORGEJO_TOKEN", ""}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KorvoResult r = korvo(args, c.env);
    EXPECT_EQ(r.status, 1) << c.wantErr;
    EXPECT_EQ(r.out, "") << c.wantErr;
    // The usage text stands before the final message, so just the end is compared.
    EXPECT_TRUE(r.err.ends_with("\n" + c.wantErr + "\n")) << r.err;
  }
}

TEST_F(CiCommands, StatusPollsWithoutPauseAndExitsWithTheResult) {
  int polls = 0;
  std::vector<std::string> statuses = {"waiting", "running", "Success", "success"};
  // The handler holds references to statuses and polls, so assigning them further down changes
  // what the forge answers without registering it again.
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", [&](const RecordedRequest& req) {
    EXPECT_EQ(req.query, "run_number=12&limit=1");
    // The index stops at the last entry, so a single status is repeated for as long as korvo
    // polls.
    const std::string status = statuses[std::min<size_t>(polls++, statuses.size() - 1)];
    return FakeResponse(200, listing({run(5, 12, "main", status, "t")}));
  });
  // The index is read from its leading digits, so "12abc" asks for run 12, as the handler's query
  // check confirms.
  KorvoResult r = korvo({"ci", "status", "12abc", "--interval", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "success\n");
  EXPECT_EQ(r.err, "");
  // Four polls show that "Success" with a capital letter did not count as finished; the lower-case
  // answer after it did.
  EXPECT_EQ(polls, 4);

  statuses = {"failure"};
  polls = 0;
  r = korvo({"ci", "status", "12"});  // finished at once: no 15-second pause
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "failure\n");
  EXPECT_EQ(r.err, "Error: run 12: failure\nrun 12: failure\n");  // no usage text

  statuses = {"running"};
  // Even with a timeout of zero the forge is asked once, which is how the message knows the last
  // status. The one-hour interval would stall the test if korvo paused before checking the time.
  r = korvo({"ci", "status", "12", "--timeout", "0", "--interval", "1h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err), "timed out after 0s waiting for run 12 (last status: running)");

  forge.on("GET", "/api/v1/repos/o/r/actions/runs", FakeResponse(200, listing({})));
  r = korvo({"ci", "status", "13"});
  EXPECT_EQ(r.err, "Error: fetching run 13: run 13 not found\nfetching run 13: run 13 not found\n");

  const size_t requests = forge.requests().size();
  // Without any leading digit there is no index to read, so this fails before the forge is asked,
  // as does the bad duration below.
  r = korvo({"ci", "status", "abc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: invalid run index \"abc\": expected integer\n"
            "invalid run index \"abc\": expected integer\n");
  r = korvo({"ci", "status", "12", "--interval", "soon"});
  EXPECT_EQ(lastLine(r.err),
            R"(invalid argument "soon" for "--interval" flag: time: invalid duration "soon")");
  EXPECT_EQ(forge.requests().size(), requests);
}

// --json: the runs, a run's tasks, the finished run of ci status (whose exit status stays the
// run's outcome) and the workflows, each one document on standard output.
TEST_F(CiCommands, JsonListsRunsTasksAndTheFinishedRun) {
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", [](const RecordedRequest& req) {
    // Run 12 is a failure when asked for by number and a success in the general listing, so the
    // output shows which request a command used.
    if (req.query == "run_number=12&limit=1") {
      return FakeResponse(200, listing({run(5, 12, "main", "failure", "t")}));
    }
    return FakeResponse(200, listing({run(31, 12, "main", "success", "push run")}));
  });
  forge.on("GET", "/api/v1/repos/o/r/actions/tasks",
           FakeResponse(200, listing({task(1326, "test", 12, "success"),
                                      task(1325, "other", 11, "failure")})));
  forge.on("GET", "/api/v1/repos/o/r/contents/.forgejo/workflows",
           FakeResponse(200, R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml"}])"));

  KorvoResult r = korvo({"ci", "logs", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The output is an array even for one run. The head_branch is empty because the forge's answer
  // has none, the times keep the form in which they were served, and duration is worked out from
  // them.
  EXPECT_EQ(r.out,
            R"([{"id":31,"run_number":12,"status":"success","ref":"main","title":"push run",)"
            R"("event":"push","head_branch":"","html_url":"https://f/o/r/actions/runs/12",)"
            R"("created_at":"2024-05-01T10:00:00+02:00","updated_at":"2024-05-01T10:03:07+02:00",)"
            R"("duration":"3m07s"}])"
            "\n");
  // Task 1325 is of run 11 and is filtered out. The names after --json pick the fields to print.
  r = korvo({"ci", "logs", "--run", "12", "--json=id,name,status"});
  EXPECT_EQ(r.out, R"([{"id":1326,"name":"test","status":"success"}])"
                   "\n")
      << r.err;

  r = korvo({"ci", "status", "12", "--json=run_number,status"});
  EXPECT_EQ(r.status, 1);
  // One finished run is a single object and not an array, and choosing JSON leaves the failing
  // exit status as it was.
  EXPECT_EQ(r.out, R"({"run_number":12,"status":"failure"})"
                   "\n");
  EXPECT_EQ(lastLine(r.err), "run 12: failure");

  r = korvo({"ci", "workflow", "list", "--json"});
  EXPECT_EQ(r.out, R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml"}])"
                   "\n")
      << r.err;

  // Refused before any request: a task field for the runs, --logs with --json.
  const size_t asked = forge.requests().size();
  // Without --run the command lists runs, and a run has a title but no name; the error gives the
  // fields that are valid for runs.
  r = korvo({"ci", "logs", "--json=name"});
  EXPECT_EQ(lastLine(r.err),
            "unknown JSON field \"name\"; valid fields: created_at, duration, event, head_branch, "
            "html_url, id, ref, run_number, status, title, updated_at");
  r = korvo({"ci", "logs", "--run", "12", "--logs", "--json"});
  EXPECT_EQ(lastLine(r.err), "--json lists runs or tasks; it cannot be used with --logs");
  EXPECT_EQ(forge.requests().size(), asked);
}

// Listing prints whatever the forge has in the workflows directory, and running a workflow posts
// the chosen ref, main by default.
TEST_F(CiCommands, WorkflowListAndDispatch) {
  forge.expect(
      "GET", "/api/v1/repos/o/r/contents/.forgejo/workflows",
      FakeResponse(200, R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},
                                    {"name":"a-workflow-file-name-longer-than-forty.yaml",
                                     "path":".forgejo/workflows/a-workflow-file-name-longer-than-forty.yaml"},
                                    {"name":"scripts","path":".forgejo/workflows/scripts","type":"dir"}])"));
  KorvoResult r = korvo({"ci", "workflow", "list", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first column is 40 characters wide. The 43-character name is not cut but followed by one
  // space, and the directory "scripts" is listed like the files.
  EXPECT_EQ(r.out, "FILE                                     PATH\n" + std::string(80, '-') +
                       "\n"
                       "ci.yml                                   .forgejo/workflows/ci.yml\n"
                       "a-workflow-file-name-longer-than-forty.yaml "
                       ".forgejo/workflows/a-workflow-file-name-longer-than-forty.yaml\n"
                       "scripts                                  .forgejo/workflows/scripts\n");

  forge.on("GET", "/api/v1/repos/o/r/contents/.forgejo/workflows", FakeResponse(200, "[]"));
  EXPECT_EQ(korvo({"ci", "workflow", "list"}).out, "no workflows found\n");
  forge.on("GET", "/api/v1/repos/x/y/contents/.forgejo/workflows",
           FakeResponse(404, "{\"message\":\"not found\"}\n"));
  r = korvo({"ci", "workflow", "list", "--repo", "x/y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: listing workflows: HTTP 404: {\"message\":\"not found\"}\n"),
            std::string::npos)
      << r.err;

  forge.on("POST", "/api/v1/repos/o/r/actions/workflows/ci.yml/dispatches", FakeResponse(204));
  r = korvo({"ci", "workflow", "run", "ci.yml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"main\"\n");
  // The latest recorded request is the dispatch just made. Its token is the one that the fixture
  // passes in FORGEJO_TOKEN.
  RecordedRequest sent = forge.requests().back();
  EXPECT_EQ(sent.body, R"({"ref":"main"})");
  EXPECT_EQ(sent.header("Authorization"), "token tok");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Accept"), "application/json");

  r = korvo({"ci", "workflow", "run", "ci.yml", "--ref", "feat/\"quoted\""});
  // The ref's quotes are escaped in the message, and in the JSON body below as well, so a ref
  // cannot end the string early.
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"feat/\\\"quoted\\\"\"\n");
  EXPECT_EQ(forge.requests().back().body, R"({"ref":"feat/\"quoted\""})");

  // A file name stays one path segment.
  forge.on("POST", "/api/v1/repos/o/r/actions/workflows/..%2F..%2Fx.yml/dispatches",
           FakeResponse(422, "{\"message\":\"no such workflow\"}\n"));
  r = korvo({"ci", "workflow", "run", "../../x.yml"});
  EXPECT_EQ(r.status, 1);
  // The slashes arrive as %2F, so the name cannot climb out of the workflows path to another
  // endpoint.
  EXPECT_EQ(forge.requests().back().path,
            "/api/v1/repos/o/r/actions/workflows/..%2F..%2Fx.yml/dispatches");
  // Two newlines follow the message: one belongs to the forge's body, which is kept whole, and one
  // ends the error line.
  EXPECT_NE(r.err.find("Error: dispatching workflow: HTTP 422: {\"message\":\"no such workflow\"}"
                       "\n\n"),
            std::string::npos)
      << r.err;

  // Unlike list, which accepted a stray argument above, run needs exactly one.
  r = korvo({"ci", "workflow", "run"});
  EXPECT_EQ(lastLine(r.err), "accepts 1 arg(s), received 0");
}

}  // namespace
}  // namespace korvo
