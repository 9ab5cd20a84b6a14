// The pieces of `ci logs` in-process: the tables, the elapsed time and the log path, the run
// and task operations against a fake forge over HTTPS, and the log pipeline on a fake
// runner. tests/ci_blackbox_test.cpp runs the command itself with a fake kubectl and the real
// zstd.
#include "toolkit/ci_logs.h"

#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/json.h"
#include "tests/fake_runner.h"
#include "tests/fake_server.h"
#include "tests/scoped_env.h"
#include "toolkit/settings.h"

namespace korvo {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::ScopedEnv;

gotext::Time at(const std::string& rfc3339) {
  return *gotext::parseRFC3339(rfc3339);
}

TEST(CiDuration, RoundsToTheSecondAndShowsDashWhenUnknown) {
  struct Case {
    std::string created, updated, want;
  };
  const std::vector<Case> cases = {
      {"", "2024-01-01T10:00:05Z", "-"},
      {"2024-01-01T10:00:00Z", "", "-"},
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", "-"},
      {"2024-01-01T10:00:00Z", "2024-01-01T11:00:00+01:00", "-"},  // the same instant
      {"2024-01-01T10:00:05Z", "2024-01-01T10:00:00Z", "-"},
      {"2024-01-01T10:00:00.6Z", "2024-01-01T10:00:00Z", "-"},   // -0.6s rounds to -1s
      {"2024-01-01T10:00:00.4Z", "2024-01-01T10:00:00Z", "0s"},  // -0.4s rounds to 0s
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00.4Z", "0s"},
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00.5Z", "1s"},  // halves away from zero
      {"2024-01-01T10:00:00Z", "2024-01-01T10:01:05Z", "1m05s"},
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:59.5Z", "1m00s"},
      {"2024-01-01T10:00:00Z", "2024-01-01T11:02:05Z", "1h02m05s"},
      {"2024-01-01T10:00:00+02:00", "2024-01-02T09:00:00Z", "25h00m00s"},
  };
  for (const Case& c : cases) {
    workflowRun r;
    if (!c.created.empty()) r.created = at(c.created);
    if (!c.updated.empty()) r.updated = at(c.updated);
    EXPECT_EQ(duration(r), c.want) << c.created << " → " << c.updated;
  }
}

TEST(CiTables, RunsAndTasksInFixedColumns) {
  workflowRun a;
  a.indexInRepo = 862;
  a.status = "success";
  a.prettyref = "feat/14-bytes";  // 13 bytes
  a.prettyref += "x";             // 14: shown whole
  a.event = "push";
  a.title = std::string(40, 't');
  a.created = at("2024-01-01T10:00:00Z");
  a.updated = at("2024-01-01T10:01:05Z");
  workflowRun b;
  b.indexInRepo = 1234567;
  b.status = "running";
  b.prettyref = "feat/15-bytes-x";  // 15: cut
  b.event = "pull_request_sync";
  b.title = std::string(41, 'u');
  std::ostringstream out;
  printRuns(out, {a, b});
  EXPECT_EQ(out.str(), "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                           std::string(100, '-') + "\n" +
                           "862    success      1m05s     feat/14-bytesx push       " +
                           std::string(40, 't') + "\n" +
                           "1234567 running      -         feat/15-bytes… pull_request_sync " +
                           std::string(39, 'u') + "…\n");

  std::ostringstream tasks;
  printTaskList(tasks, {{1326, "build", 862, "main", "success", ""},
                        {123456789, "lint and test", 862, "main", "failure", ""}});
  EXPECT_EQ(tasks.str(), "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                             "1326     success      build\n" +
                             "123456789 failure      lint and test\n");
}

TEST(CiTables, CutsCountBytesAndPaddingCountsRunes) {
  workflowRun r;
  r.prettyref = "#ünïcödé";              // 12 bytes, 8 runes: whole, padded by 6
  r.title = std::string(38, 'x') + "é";  // 40 bytes: whole
  std::ostringstream out;
  printRuns(out, {r});
  EXPECT_NE(out.str().find(" #ünïcödé       "), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with(" " + std::string(38, 'x') + "é\n")) << out.str();
}

TEST(CiLogPath, BucketsByTaskIDModulo256) {
  EXPECT_EQ(logFilePath("/data/gitea/actions_log", "zembric/korvo", 1326),
            "/data/gitea/actions_log/zembric/korvo/2e/1326.log.zst");
  EXPECT_EQ(logFilePath("/p", "o/r", 255), "/p/o/r/ff/255.log.zst");
  EXPECT_EQ(logFilePath("/p", "o/r", 256), "/p/o/r/00/256.log.zst");
  EXPECT_EQ(logFilePath("/p", "o/r", 7), "/p/o/r/07/7.log.zst");
}

const std::vector<std::string> kKubectl1326 = {
    "kubectl", "exec",    "-n", "dev", "deployment/forgejo",
    "-c",      "forgejo", "--", "cat", "/data/gitea/actions_log/o/r/2e/1326.log.zst"};
const std::vector<std::string> kZstd = {"zstd", "-d", "--stdout", "-"};
const logLocation kWhere{"dev", "forgejo", "forgejo", "/data/gitea/actions_log"};

TEST(CiFetchTaskLogs, ChecksTheStreamThenStreamsIt) {
  fakes::FakeRunner runner;
  runner.expect(kKubectl1326, "COMPRESSED");
  runner.expect(kZstd, "");
  runner.expect(kZstd, "line 1\nline 2");
  std::ostringstream out;
  ASSERT_TRUE(fetchTaskLogs(runner, kWhere, "o/r", 1326, out));
  EXPECT_EQ(out.str(), "line 1\nline 2");
  const auto& calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].out, proc::Out::capture);
  EXPECT_EQ(calls[0].err, proc::Err::inherit);  // kubectl's diagnostics are shown
  for (size_t i : {1, 2}) {
    EXPECT_EQ(calls[i].input, "COMPRESSED");
    EXPECT_EQ(calls[i].err, proc::Err::capture);  // zstd's are not
  }
  EXPECT_EQ(calls[1].out, proc::Out::discard);
  EXPECT_EQ(calls[2].out, proc::Out::stream);
}

TEST(CiFetchTaskLogs, FailuresWriteNothing) {
  proc::Outcome failed;
  failed.exitCode = 1;
  failed.err = "zstd: /*stdin*\\: unexpected end of file";
  struct Case {
    std::string name;
    std::function<void(fakes::FakeRunner&)> script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"kubectl fails", [](fakes::FakeRunner& r) { r.expect(kKubectl1326, "", 1); },
       "kubectl exec cat /data/gitea/actions_log/o/r/2e/1326.log.zst: exit status 1"},
      {"kubectl missing",
       [](fakes::FakeRunner& r) {
         r.expectStartFailure(kKubectl1326,
                              Error(R"(exec: "kubectl": executable file not found in $PATH)"));
       },
       "kubectl exec cat /data/gitea/actions_log/o/r/2e/1326.log.zst: exec: \"kubectl\": "
       "executable file not found in $PATH"},
      {"broken stream",
       [&](fakes::FakeRunner& r) {
         r.expect(kKubectl1326, "CUT");
         r.expect(kZstd, failed);
       },
       "zstd decompress: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeRunner runner;
    c.script(runner);
    std::ostringstream out;
    auto s = fetchTaskLogs(runner, kWhere, "o/r", 1326, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(out.str(), "");
  }
}

// Runs and tasks as the forge lists them.
std::string runJSON(int64_t id, int64_t index, const std::string& ref) {
  return fmt::format(
      R"({{"id":{},"index_in_repo":{},"prettyref":"{}","title":"t{}","status":"success",)"
      R"("event":"push","html_url":"https://f/r/{}","created":"2024-01-01T10:00:00Z",)"
      R"("updated":"2024-01-01T10:00:03Z"}})",
      id, index, ref, index, index);
}
std::string listing(const std::vector<std::string>& items) {
  return fmt::format(R"({{"workflow_runs":[{}],"total_count":{}}})", fmt::join(items, ","),
                     items.size());
}

class CiForge : public ::testing::Test {
 protected:
  FakeServer forge{FakeServer::Scheme::https};
  ScopedEnv trust{"SSL_CERT_FILE", forge.caFile()};
  ScopedEnv noDir{"SSL_CERT_DIR", ""};
  forgejoClient client = newForgejoClient("127.0.0.1:" + std::to_string(forge.port()), "o/r", "tk",
                                          settings::kDefaultHttpStall);
};

TEST_F(CiForge, RunsForBranchEscapesTheRef) {
  forge.expect("GET", "/api/v1/repos/o/r/actions/runs",
               FakeResponse(200, listing({runJSON(9, 3, "feat/a b"), runJSON(8, 2, "x")})));
  auto runs = runsForBranch(client, "feat/a b&c");
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].id, 9);
  EXPECT_EQ((*runs)[0].indexInRepo, 3);
  EXPECT_EQ((*runs)[0].title, "t3");
  EXPECT_EQ(duration((*runs)[0]), "3s");
  const RecordedRequest req = forge.requests().at(0);
  EXPECT_EQ(req.query, "ref=refs%2Fheads%2Ffeat%2Fa+b%26c&limit=20");
  EXPECT_EQ(req.header("Authorization"), "token tk");
  EXPECT_EQ(req.header("Accept"), "application/json");
}

TEST_F(CiForge, RunsForPRAppendsThePullRequestsOwnRunsOnce) {
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", [](const RecordedRequest& r) {
    if (r.query.starts_with("ref=")) {
      return FakeResponse(200, listing({runJSON(20, 12, "feat/x"), runJSON(10, 5, "feat/x")}));
    }
    EXPECT_EQ(r.query, "limit=50");
    return FakeResponse(
        200, listing({runJSON(21, 13, "#42"), runJSON(20, 12, "#42"), runJSON(19, 11, "#420"),
                      runJSON(18, 10, "main"), runJSON(17, 9, "#42")}));
  });
  auto runs = runsForPR(client, 42, "feat/x");
  ASSERT_TRUE(runs) << runs.error().message();
  std::vector<int64_t> ids;
  for (const workflowRun& r : *runs) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{20, 10, 21, 17}));
}

TEST_F(CiForge, RunByIndexAndPrBranch) {
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", [](const RecordedRequest& r) {
    if (r.query == "run_number=7&limit=1") return FakeResponse(200, listing({runJSON(70, 7, "m")}));
    return FakeResponse(200, R"({"workflow_runs":null})");
  });
  auto run = runByIndex(client, 7);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->id, 70);
  auto missing = runByIndex(client, 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "run 8 not found");

  forge.on("GET", "/api/v1/repos/o/r/pulls/42",
           FakeResponse(200, R"({"number":42,"head":{"ref":"feat/x","sha":"abc"}})"));
  auto branch = prBranch(client, 42);
  ASSERT_TRUE(branch) << branch.error().message();
  EXPECT_EQ(*branch, "feat/x");
  forge.on("GET", "/api/v1/repos/o/r/pulls/43", FakeResponse(404, "{\"message\":\"nope\"}\n"));
  auto gone = prBranch(client, 43);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "HTTP 404: {\"message\":\"nope\"}\n");
}

TEST_F(CiForge, RepositoryIsCheckedBeforeAnyRequest) {
  client.repo = "o/r/issues/1/comments?x=";
  auto runs = runsForBranch(client, "main");
  ASSERT_FALSE(runs);
  EXPECT_TRUE(runs.error().message().starts_with("invalid repo ")) << runs.error().message();
  EXPECT_TRUE(forge.requests().empty());
}

// A page of n tasks, newest first, whose last task belongs to run `last`; with withSought
// its first task belongs to run 500, the one the tests look for.
std::string taskPage(int n, int64_t last, bool withSought) {
  std::vector<std::string> items;
  for (int i = 0; i < n; ++i) {
    const int64_t run = withSought && i == 0 ? 500 : last + (n - 1 - i);
    items.push_back(fmt::format(R"({{"id":{},"name":"job","run_number":{},"status":"success"}})",
                                1000 + i, run));
  }
  return listing(items);
}

TEST_F(CiForge, TaskPagingStopsByItsThreeRules) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;  // page 1, 2, ...; later pages are empty
    size_t wantPagesRead;
    size_t wantTasks;
  };
  const std::vector<Case> cases = {
      {"a full page ending below the window is the last", {taskPage(50, 399, true)}, 1, 1},
      {"a full page ending at the window leads on",
       {taskPage(50, 400, true), taskPage(50, 350, false)},
       2,
       1},
      {"a short page is the last", {taskPage(50, 450, false), taskPage(49, 420, true)}, 2, 1},
      {"an empty page is the last",
       {taskPage(50, 450, true), taskPage(50, 420, true), listing({})},
       3,
       2},
      {"ten pages at most", std::vector<std::string>(12, taskPage(50, 450, true)), 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer f{FakeServer::Scheme::https};
    ScopedEnv ca{"SSL_CERT_FILE", f.caFile()};
    f.on("GET", "/api/v1/repos/o/r/actions/tasks", [&c](const RecordedRequest& r) {
      EXPECT_TRUE(r.query.starts_with("limit=50&page=")) << r.query;
      const size_t page = std::stoul(r.query.substr(r.query.find("page=") + 5));
      return FakeResponse(200, page <= c.pages.size() ? c.pages[page - 1] : listing({}));
    });
    auto tasks = tasksForRun(newForgejoClient("127.0.0.1:" + std::to_string(f.port()), "o/r", "t",
                                              settings::kDefaultHttpStall),
                             500);
    ASSERT_TRUE(tasks) << tasks.error().message();
    EXPECT_EQ(f.requests().size(), c.wantPagesRead);
    EXPECT_EQ(tasks->size(), c.wantTasks);
    for (const ciTask& t : *tasks) EXPECT_EQ(t.runNumber, 500);
  }
}

TEST_F(CiForge, TaskPagingFailsWholeOnAFailingPage) {
  forge.on("GET", "/api/v1/repos/o/r/actions/tasks", [](const RecordedRequest& r) {
    if (r.query.ends_with("page=1")) return FakeResponse(200, taskPage(50, 450, true));
    return FakeResponse(500, "boom\n");
  });
  auto tasks = tasksForRun(client, 500);
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().message(), "HTTP 500: boom\n");
}

TEST(CiReplies, WrongTypesAreErrors) {
  EXPECT_EQ(parseRunList(*json::parse(R"({"workflow_runs":{}})")).error().message(),
            R"(json: cannot unmarshal object into field "workflow_runs" of type array)");
  EXPECT_EQ(parseRunList(*json::parse(R"({"workflow_runs":[{"id":"7"}]})")).error().message(),
            R"(json: cannot unmarshal string into field "id" of type int64)");
  EXPECT_FALSE(parseRunList(*json::parse(R"({"workflow_runs":[{"created":"yesterday"}]})")));
  EXPECT_FALSE(parseTaskList(*json::parse(R"([1,2])")));
  auto empty = parseTaskList(*json::parse(R"({"workflow_runs":[null]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1u);
}

}  // namespace
}  // namespace korvo
