// The pieces of `ci logs` in-process: the tables, the elapsed time and the log path, the run
// and task operations against a fake forge over HTTPS, and the log pipeline on a fake
// runner. tests/ci_blackbox_test.cpp runs the command itself with a fake kubectl and the real
// zstd.
#include "toolkit/ci_logs.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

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

// The parse result is dereferenced without a check, so the text has to be valid RFC 3339; use it
// for literals in the tests.
gotext::Time at(const std::string& rfc3339) {
  return *gotext::parseRFC3339(rfc3339);
}

// The dash is decided in two steps. Equal instants give it before any rounding, which is why
// 10:00:00Z against 11:00:00+01:00 shows "-" while a gap of 0.4s shows "0s". Other gaps are
// rounded to whole seconds first, and a result below zero gives the dash.
TEST(CiDuration, RoundsToTheSecondAndShowsDashWhenUnknown) {
  struct Case {
    std::string created, updated, want;
  };
  // The larger cases pin carrying and units: 59.5s rounds to 60s and carries into "1m00s". In the
  // last one 10:00:00+02:00 is 08:00Z, so 09:00Z on the next day is 25 hours later, and hours are
  // not turned into days.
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
    // An empty string leaves the field at its default, which is how a run without that time
    // reaches duration().
    if (!c.created.empty()) r.created = at(c.created);
    if (!c.updated.empty()) r.updated = at(c.updated);
    EXPECT_EQ(duration(r), c.want) << c.created << " → " << c.updated;
  }
}

// Run a sits at the column limits and run b goes past them. Ref and title are cut to one character
// less than their limit (14 and 40) plus "…", while index and event are printed whole and push the
// rest of their row to the right. Run b has no times, so its duration is "-".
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
  // The second ID has nine digits in a column eight wide: it is kept whole and the status follows
  // after a single space.
  printTaskList(tasks, {{1326, "build", 862, "main", "success", ""},
                        {123456789, "lint and test", 862, "main", "failure", ""}});
  EXPECT_EQ(tasks.str(), "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                             "1326     success      build\n" +
                             "123456789 failure      lint and test\n");
}

// Length is measured in two ways here: bytes decide whether a text is cut, runes decide how much
// padding follows. Counting bytes for the padding would leave columns with accented letters too
// narrow on screen.
TEST(CiTables, CutsCountBytesAndPaddingCountsRunes) {
  workflowRun r;
  r.prettyref = "#ünïcödé";              // 12 bytes, 8 runes: whole, padded by 6
  r.title = std::string(38, 'x') + "é";  // 40 bytes: whole
  std::ostringstream out;
  printRuns(out, {r});
  // The ref column is 14 wide, so 8 runes take 6 spaces of padding plus the one that separates
  // columns: seven spaces after the name.
  EXPECT_NE(out.str().find(" #ünïcödé       "), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with(" " + std::string(38, 'x') + "é\n")) << out.str();
}

// The directory is the task ID modulo 256 as two lowercase hex digits: 1326 = 5 * 256 + 46, and 46
// is 2e. The other cases show the wrap from ff to 00 and the leading zero in 07.
TEST(CiLogPath, BucketsByTaskIDModulo256) {
  EXPECT_EQ(logFilePath("/data/gitea/actions_log", "zembric/korvo", 1326),
            "/data/gitea/actions_log/zembric/korvo/2e/1326.log.zst");
  EXPECT_EQ(logFilePath("/p", "o/r", 255), "/p/o/r/ff/255.log.zst");
  EXPECT_EQ(logFilePath("/p", "o/r", 256), "/p/o/r/00/256.log.zst");
  EXPECT_EQ(logFilePath("/p", "o/r", 7), "/p/o/r/07/7.log.zst");
}

// The exact argument list for task 1326 of o/r at kWhere. It repeats the values of kWhere and the
// bucket from logFilePath, so a change to either has to be made here too.
const std::vector<std::string> kKubectl1326 = {
    "kubectl", "exec",    "-n", "dev", "deployment/forgejo",
    "-c",      "forgejo", "--", "cat", "/data/gitea/actions_log/o/r/2e/1326.log.zst"};
// The check and the real decompression use this same command; the tests tell them apart by order
// and by where the output goes.
const std::vector<std::string> kZstd = {"zstd", "-d", "--stdout", "-"};
const logLocation kWhere{"dev", "forgejo", "forgejo", "/data/gitea/actions_log"};

// kubectl runs once and its output is kept in a scratch file, because zstd has to read the same
// bytes twice: first to prove that the stream is whole, then to write the log. The caller's stream
// receives the text of the second pass.
TEST(CiFetchTaskLogs, ChecksTheStreamThenStreamsIt) {
  fakes::FakeRunner runner;
  runner.expect(kKubectl1326, "COMPRESSED");
  runner.expect(kZstd, "");
  runner.expect(kZstd, "line 1\nline 2");
  std::ostringstream out;
  ASSERT_TRUE(fetchTaskLogs(runner, kWhere, "o/r", 1326, out));
  EXPECT_EQ(out.str(), "line 1\nline 2");
  const auto& calls = runner.calls();
  // This has to stop the test on a mismatch, since the checks below index calls 0 to 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].out, proc::Out::stream);
  EXPECT_EQ(calls[0].err, proc::Err::inherit);  // kubectl's diagnostics are shown
  for (size_t i : {1, 2}) {
    EXPECT_EQ(calls[i].input, "COMPRESSED");      // from the scratch file, as standard input
    EXPECT_EQ(calls[i].err, proc::Err::capture);  // zstd's are not
  }
  EXPECT_FALSE(std::filesystem::exists(calls[1].inputFile));  // removed at the end
  // The first pass is run for its exit status alone. Its output is thrown away, so a damaged log
  // is noticed before a single byte reaches the caller.
  EXPECT_EQ(calls[1].out, proc::Out::discard);
  EXPECT_EQ(calls[2].out, proc::Out::stream);
}

// The three cases fail at successive points: kubectl exits with an error, kubectl cannot be
// started, and the zstd check rejects what was fetched. In each the caller gets an error and an
// untouched stream, never half a log.
TEST(CiFetchTaskLogs, FailuresWriteNothing) {
  proc::Outcome failed;
  failed.exitCode = 1;
  // The wanted message for the broken stream has the exit status without this text, which shows
  // that zstd's own diagnostics are captured and not passed on.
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
         // One zstd run is scripted, not two: after a failed check the second pass must not start.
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
  // Doubled braces are fmt's escape for literal ones. The values go in without JSON escaping, so a
  // ref must not hold quotes or backslashes. The index is used three times: as the run's number,
  // in the title ("t3" for 3) and in the URL. The two times are 3 seconds apart, which the "3s"
  // duration below relies on.
  return fmt::format(
      R"({{"id":{},"index_in_repo":{},"prettyref":"{}","title":"t{}","status":"success",)"
      R"("event":"push","html_url":"https://f/r/{}","created":"2024-01-01T10:00:00Z",)"
      R"("updated":"2024-01-01T10:00:03Z"}})",
      id, index, ref, index, index);
}
// Tasks are listed under "workflow_runs" as well, so this wraps both kinds. total_count is the
// size of this one page, not of the whole listing, so it tells a paging caller nothing about
// further pages.
std::string listing(const std::vector<std::string>& items) {
  return fmt::format(R"({{"workflow_runs":[{}],"total_count":{}}})", fmt::join(items, ","),
                     items.size());
}

class CiForge : public ::testing::Test {
 protected:
  testing::TrustedFakeServer forge;
  // Built from forge.host(), so it has to stay declared after forge: members are initialised in
  // the order of their declaration.
  forgejoClient client = newForgejoClient(forge.host(), "o/r", "tk", settings::kDefaultHttpStall);
};

// The branch is sent as a full ref and query-escaped: "/" becomes %2F, the space "+", and "&" %26,
// without which the "&c" would read as a separate parameter. Neither listed run carries the branch
// asked for, yet both come back: a reply in these field names is taken as the forge gave it.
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

// Two listings are joined: the runs of the head branch first, then those of the latest 50 runs of
// the repository whose label is the pull request's own "#42". A run found in both is kept once, at
// its first place.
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
  // 20 and 10 come from the branch. Of the second listing, 21 and 17 are added, 20 is there
  // already, 18 belongs to main, and 19 is labelled "#420", which a prefix match would wrongly
  // accept. The joined list is not sorted again, so 21 follows 10.
  EXPECT_EQ(ids, (std::vector<int64_t>{20, 10, 21, 17}));
}

TEST_F(CiForge, RunByIndexAndPrBranch) {
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", [](const RecordedRequest& r) {
    if (r.query == "run_number=7&limit=1") return FakeResponse(200, listing({runJSON(70, 7, "m")}));
    // A null list has to read as an empty one: run 8 is then "not found" rather than a parse
    // error.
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
  // The body, with its final newline, is passed on unchanged in the error message.
  forge.on("GET", "/api/v1/repos/o/r/pulls/43", FakeResponse(404, "{\"message\":\"nope\"}\n"));
  auto gone = prBranch(client, 43);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "HTTP 404: {\"message\":\"nope\"}\n");
}

// The repository name becomes part of the request path, so a value with more slashes or a "?"
// would address another endpoint. It is refused with an error before anything is sent, as the
// empty request list shows.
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
    // Run numbers fall by one per task and end at `last`: for n = 50 and last = 450 they go from
    // 499 to 450. With withSought the first becomes 500 and the others stay as they are.
    const int64_t run = withSought && i == 0 ? 500 : last + (n - 1 - i);
    // IDs start at 1000 again on every page. The case with ten equal pages therefore wants ten
    // tasks with one ID, so tasksForRun must not merge tasks by ID.
    items.push_back(fmt::format(R"({{"id":{},"name":"job","run_number":{},"status":"success"}})",
                                1000 + i, run));
  }
  return listing(items);
}

// Paging ends at a page of fewer than 50 tasks, at a full page whose last task belongs to a run
// more than 100 below the one sought, or after ten pages. The margin is there because tasks of one
// run may be spread among those of later and earlier runs.
TEST_F(CiForge, TaskPagingStopsByItsThreeRules) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;  // page 1, 2, ...; later pages are empty
    size_t wantPagesRead;
    size_t wantTasks;
  };
  // With run 500 sought the window reaches down to 400: a page ending at 399 is the last, one
  // ending at 400 leads to another. In the third case page 2 ends at 420, inside the window, so
  // its length of 49 is what stops the paging. The last case offers twelve pages and ten are read.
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
    // A new server for each case, so that its request count is the number of pages read in that
    // case.
    testing::TrustedFakeServer f;
    f.on("GET", "/api/v1/repos/o/r/actions/tasks", [&c](const RecordedRequest& r) {
      EXPECT_TRUE(r.query.starts_with("limit=50&page=")) << r.query;
      const size_t page = std::stoul(r.query.substr(r.query.find("page=") + 5));
      // Page numbers start at 1. Past the scripted pages the reply is an empty list, so reading
      // too far shows up as a wrong request count and not as a failed request.
      return FakeResponse(200, page <= c.pages.size() ? c.pages[page - 1] : listing({}));
    });
    auto tasks =
        tasksForRun(newForgejoClient(f.host(), "o/r", "t", settings::kDefaultHttpStall), 500);
    ASSERT_TRUE(tasks) << tasks.error().message();
    EXPECT_EQ(f.requests().size(), c.wantPagesRead);
    EXPECT_EQ(tasks->size(), c.wantTasks);
    for (const ciTask& t : *tasks) EXPECT_EQ(t.runNumber, 500);
  }
}

// Page 1 already holds a task of run 500, but the failure of page 2 discards it: a partial list
// would look to the caller like the complete one.
TEST_F(CiForge, TaskPagingFailsWholeOnAFailingPage) {
  forge.on("GET", "/api/v1/repos/o/r/actions/tasks", [](const RecordedRequest& r) {
    if (r.query.ends_with("page=1")) return FakeResponse(200, taskPage(50, 450, true));
    return FakeResponse(500, "boom\n");
  });
  auto tasks = tasksForRun(client, 500);
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().message(), "HTTP 500: boom\n");
}

// A run as Gitea lists it.
std::string giteaRun(int64_t id, int64_t number, const std::string& status,
                     const std::string& conclusion, const std::string& branch = "main",
                     const std::string& ref = "refs/heads/main", int64_t attempt = 1) {
  // An empty branch or conclusion leaves its key out altogether, as opposed to sending an empty
  // string. The ref goes after the "@" in "path" and does not follow the branch argument. The end
  // time is in another zone: 16:23:55+01:00 is 15:23:55Z, 65 seconds after the start.
  return fmt::format(
      R"({{"id":{},"run_number":{},"run_attempt":{},"display_title":"title {}",)"
      R"("path":"ci.yml@{}",{}"status":"{}",{}"event":"push",)"
      R"("started_at":"2027-01-03T15:22:50Z","completed_at":"2027-01-03T16:23:55+01:00"}})",
      id, number, attempt, number, ref,
      branch.empty() ? "" : fmt::format(R"("head_branch":"{}",)", branch), status,
      conclusion.empty() ? "" : fmt::format(R"("conclusion":"{}",)", conclusion));
}

// For Gitea's field names a finished run takes its status from the conclusion, and one without a
// conclusion keeps its plain status. The two families of names are not mixed within one entry:
// where index_in_repo and prettyref are present, the number is 4 and not 9, the status stays
// "completed" despite the conclusion, and display_title is ignored.
TEST(CiReplies, GiteasNamesReadIntoTheSameRecords) {
  struct Case {
    std::string entry;
    int64_t number;
    std::string status, label, title;
  };
  const std::vector<Case> cases = {
      {giteaRun(3, 9, "completed", "success"), 9, "success", "main", "title 9"},
      {giteaRun(3, 9, "completed", "failure"), 9, "failure", "main", "title 9"},
      {giteaRun(3, 9, "completed", "cancelled"), 9, "cancelled", "main", "title 9"},
      {giteaRun(3, 9, "in_progress", ""), 9, "in_progress", "main", "title 9"},
      {giteaRun(3, 9, "queued", ""), 9, "queued", "main", "title 9"},
      // A pull request's runs have no branch; the ref in "path" names the pull request.
      {giteaRun(3, 9, "completed", "success", "", "refs/pull/42/head"), 9, "success", "#42",
       "title 9"},
      {giteaRun(3, 9, "completed", "success", "", "refs/tags/v1.2"), 9, "success", "v1.2",
       "title 9"},
      // The specified names win wherever one of them is there.
      {R"({"id":3,"index_in_repo":4,"run_number":9,"prettyref":"#7","status":"completed",)"
       R"("conclusion":"failure","display_title":"x"})",
       4, "completed", "#7", ""},
      // Neither family: an empty run, as before.
      {R"({"id":3,"name":"x"})", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto runs = parseRunList(*json::parse(listing({c.entry})));
    ASSERT_TRUE(runs) << runs.error().message();
    ASSERT_EQ(runs->size(), 1u);
    const workflowRun& r = runs->front();
    EXPECT_EQ(r.id, 3);
    EXPECT_EQ(r.indexInRepo, c.number);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.prettyref, c.label);
    EXPECT_EQ(r.title, c.title);
  }
  // Gitea's start and completion times make the duration, in their own offsets.
  auto runs = parseRunList(*json::parse(listing({giteaRun(3, 9, "completed", "success")})));
  EXPECT_EQ(duration(runs->front()), "1m05s");  // 15:22:50Z to 16:23:55+01:00
  // The error names the key as it stood in the reply, "conclusion", and not the record's field
  // that it would have filled.
  EXPECT_EQ(parseRunList(*json::parse(R"({"workflow_runs":[{"run_number":1,"conclusion":2}]})"))
                .error()
                .message(),
            R"(json: cannot unmarshal number into field "conclusion" of type string)");
}

// A forge that ignores the run_number filter: `count` runs numbered count..1 newest first,
// without the numbers in `deleted`, 50 to a page.
class IgnoredFilterForge {
 public:
  IgnoredFilterForge(int64_t count, std::set<int64_t> deleted = {}) {
    for (int64_t n = count; n >= 1; --n) {
      if (!deleted.contains(n)) numbers_.push_back(n);
    }
    // The handler reads numbers_ through this, so the object has to stay where it was built while
    // the server is in use.
    forge.on("GET", "/api/v1/repos/o/r/actions/runs", [this](const RecordedRequest& r) {
      size_t limit = 50, page = 1;
      // Two page sizes are known here, 1 and 50. A lookup with limit=1 therefore gets the newest
      // run, whatever run_number it asked for.
      if (r.query.find("limit=1&") != std::string::npos || r.query.ends_with("limit=1")) limit = 1;
      if (const size_t at = r.query.find("page="); at != std::string::npos) {
        page = std::stoul(r.query.substr(at + 5));
      }
      std::vector<std::string> items;
      // The bounds on numbers_.size() make a page past the end an empty list and the last page a
      // short one.
      for (size_t i = (page - 1) * limit; i < numbers_.size() && i < page * limit; ++i) {
        // The ID is the number plus 1000, so a test can tell whether the two were confused.
        items.push_back(giteaRun(numbers_[i] + 1000, numbers_[i], "completed", "success"));
      }
      return FakeResponse(200, listing(items));
    });
  }
  testing::TrustedFakeServer forge;

 private:
  std::vector<int64_t> numbers_;
};

// runByIndex first trusts the filter. If the single run returned is the one sought, or is older
// than it, the search is over; otherwise the listing is read in pages of 50 until the run turns
// up, a page ends below it or is short, or ten pages are read.
TEST(CiRunByIndex, FindsTheRunWhenTheForgeIgnoresTheFilter) {
  struct Case {
    std::string name;
    int64_t count;
    std::set<int64_t> deleted;
    int64_t sought;
    bool found;
    // The queries in order. Left empty for the ten-page case, where the count and the last query
    // are checked instead.
    std::vector<std::string> wantQueries;
  };
  const std::string first = "run_number={}&limit=1";
  // With 120 runs page 1 holds 120 to 71 and page 2 holds 70 to 21, so run 60 takes two pages.
  // Without run 100 page 1 ends at 70, already below it, and page 2 is not asked for. With 60 runs
  // less run 5, page 2 has nine entries.
  const std::vector<Case> cases = {
      {"the newest run", 120, {}, 120, true, {"run_number=120&limit=1"}},
      {"on the second page",
       120,
       {},
       60,
       true,
       {"run_number=60&limit=1", "limit=50&page=1", "limit=50&page=2"}},
      {"newer than the newest: at once", 120, {}, 121, false, {"run_number=121&limit=1"}},
      {"deleted: the page that ends below it is the last",
       120,
       {100},
       100,
       false,
       {"run_number=100&limit=1", "limit=50&page=1"}},
      {"a short page is the last",
       60,
       {5},
       5,
       false,
       {"run_number=5&limit=1", "limit=50&page=1", "limit=50&page=2"}},
      {"ten pages at most", 2000, {}, 3, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IgnoredFilterForge f(c.count, c.deleted);
    auto run = runByIndex(newForgejoClient("127.0.0.1:" + std::to_string(f.forge.port()), "o/r",
                                           "t", settings::kDefaultHttpStall),
                          c.sought);
    if (c.found) {
      ASSERT_TRUE(run) << run.error().message();
      EXPECT_EQ(run->indexInRepo, c.sought);
      EXPECT_EQ(run->id, c.sought + 1000);
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().message(), fmt::format("run {} not found", c.sought));
    }
    std::vector<std::string> queries;
    for (const RecordedRequest& r : f.forge.requests()) queries.push_back(r.query);
    if (c.wantQueries.empty()) {
      // One filtered lookup and ten pages. Ten pages of 2000 runs reach down to 1501, so run 3 is
      // reported as not found although the forge has it: the limit bounds the work at the price of
      // very old runs.
      EXPECT_EQ(queries.size(), 11u);
      EXPECT_EQ(queries.back(), "limit=50&page=10");
    } else {
      EXPECT_EQ(queries, c.wantQueries);
    }
  }
}

// The reply to the ref= query is a Gitea run of another branch, so it cannot be used as the
// answer. A second request with branch= follows, and its reply is compared with the wanted branch
// again, which drops run 3 of main.
TEST_F(CiForge, RunsForBranchAsksGiteaWithItsOwnFilter) {
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", [](const RecordedRequest& r) {
    if (r.query.starts_with("ref=")) {
      return FakeResponse(200, listing({giteaRun(5, 5, "queued", "", "other")}));
    }
    // This filter takes the bare branch name, without the refs/heads/ prefix that the ref= query
    // carries.
    EXPECT_EQ(r.query, "branch=feat%2Fa+b&limit=20");
    return FakeResponse(200, listing({giteaRun(4, 4, "completed", "success", "feat/a b"),
                                      giteaRun(3, 3, "completed", "failure", "main")}));
  });
  auto runs = runsForBranch(client, "feat/a b");
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);  // a forge that ignored this filter too is filtered here
  EXPECT_EQ(runs->front().id, 4);
  EXPECT_EQ(forge.requests().size(), 2u);
}

// A Gitea forge with run 7 (ID 70), rerun once: its second attempt reran "test" only, so
// "build" passes on task 1's result.
class CiLogsAPI : public CiForge {
 protected:
  // The jobs in these listings carry no task ID, so a task has to be matched by name and start
  // time. Jobs 1 and 3 both lead to task 1, as the second attempt took over the result and the
  // start time of "build"; "test" has a different start in each attempt, which tells tasks 2 and 3
  // apart.
  void SetUp() override {
    forge.on(
        "GET", "/api/v1/repos/o/r/actions/runs",
        FakeResponse(
            200, listing({giteaRun(70, 7, "completed", "failure", "main", "refs/heads/main", 2)})));
    const std::string t1 = "2027-01-03T15:22:50Z", t2 = "2027-01-03T15:22:51Z",
                      t3 = "2027-01-03T15:23:12Z";
    // The plain jobs path answers for the latest attempt, here the second; the earlier one has to
    // be asked for by its number.
    forge.on("GET", "/api/v1/repos/o/r/actions/runs/70/jobs",
             FakeResponse(200, jobs({{3, "build", t1}, {4, "test", t3}})));
    forge.on("GET", "/api/v1/repos/o/r/actions/runs/70/attempts/1/jobs",
             FakeResponse(200, jobs({{1, "build", t1}, {2, "test", t2}})));
    // Pairs of job ID and the task whose log it serves. The task's ID appears in the attachment's
    // file name, the one place in the replies where the source can confirm that it got the right
    // log.
    for (auto [job, task] : {std::pair{1, 1}, {2, 2}, {3, 1}, {4, 3}}) {
      forge.on("GET", fmt::format("/api/v1/repos/o/r/actions/jobs/{}/logs", job),
               FakeResponse(200, fmt::format("log of task {}\n", task), "text/plain",
                            {{"Content-Disposition",
                              fmt::format("attachment; filename=ci-x-{}.log", task)}}));
    }
  }
  static std::string jobs(std::vector<std::tuple<int64_t, std::string, std::string>> list) {
    std::vector<std::string> items;
    for (const auto& [id, name, started] : list) {
      items.push_back(fmt::format(R"({{"id":{},"name":"{}","run_id":70,"started_at":"{}"}})", id,
                                  name, started));
    }
    return fmt::format(R"({{"jobs":[{}]}})", fmt::join(items, ","));
  }
  static ciTask task(int64_t id, const std::string& name, const std::string& started) {
    ciTask t;
    t.id = id;
    t.name = name;
    // This is the run's number; its ID is 70. The source has to look the run up before it can ask
    // for its jobs.
    t.runNumber = 7;
    t.started = *gotext::parseRFC3339(started);
    return t;
  }
};

TEST_F(CiLogsAPI, EachTaskReadsThroughItsOwnJob) {
  // One source serves the three tasks, so what it learned about run 7 for the first is reused for
  // the others. Task 3 leads to job 4 in the latest attempt. Task 2 starts at 16:22:51+01:00,
  // which is 15:22:51Z, and matches job 2 of the first attempt: instants are compared, not their
  // text.
  apiLogSource source(client);
  // Task 2 ran in the first attempt; its start is given in another zone.
  for (const ciTask& t :
       {task(3, "test", "2027-01-03T15:23:12Z"), task(1, "build", "2027-01-03T15:22:50Z"),
        task(2, "test", "2027-01-03T16:22:51+01:00")}) {
    std::ostringstream out;
    auto s = source.write(t, out);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(out.str(), fmt::format("log of task {}\n", t.id));
  }
  // One run lookup and one jobs listing per attempt for all three.
  std::vector<std::string> paths;
  for (const RecordedRequest& r : forge.requests()) paths.push_back(r.path);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/v1/repos/o/r/actions/runs"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/v1/repos/o/r/actions/runs/70/jobs"), 1);
}

// The cases break the chain at each link: the run, its jobs, the match of job and task, the log
// request, and the log's file name. The last is checked before the body is passed on, so even a
// reply of 200 with the wrong task's log leaves the output empty.
TEST_F(CiLogsAPI, FailuresWriteNothing) {
  struct Case {
    std::string name;
    ciTask task;
    std::function<void(FakeServer&)> script;
    std::string want;
  };
  // Added for a 404, which may mean that the forge lacks the endpoint. A 410 comes from a forge
  // that knows the endpoint and has removed the log, so there the hint would mislead.
  const std::string hint = " (reading logs through the forge's API needs Gitea 1.24 or later)";
  const std::vector<Case> cases = {
      {"no job started with the task", task(9, "test", "2027-01-03T15:30:00Z"), nullptr,
       "--log-source api: no job of run 7 ran task 9"},
      {"a forge without the log endpoint", task(3, "test", "2027-01-03T15:23:12Z"),
       [](FakeServer& f) {
         f.on("GET", "/api/v1/repos/o/r/actions/jobs/4/logs",
              FakeResponse(404, "{\"message\":\"not found\"}\n"));
       },
       "--log-source api: log of job 4: HTTP 404: {\"message\":\"not found\"}" + hint},
      {"a forge without the jobs listing", task(3, "test", "2027-01-03T15:23:12Z"),
       [](FakeServer& f) {
         f.on("GET", "/api/v1/repos/o/r/actions/runs/70/jobs", FakeResponse(404, "404 page\n"));
       },
       "--log-source api: jobs of run 7: HTTP 404: 404 page" + hint},
      {"a log that is gone", task(3, "test", "2027-01-03T15:23:12Z"),
       [](FakeServer& f) {
         f.on("GET", "/api/v1/repos/o/r/actions/jobs/4/logs",
              FakeResponse(410, "{\"message\":\"logs have been cleaned up\"}"));
       },
       "--log-source api: log of job 4: HTTP 410: {\"message\":\"logs have been cleaned up\"}"},
      {"the log of another task", task(3, "test", "2027-01-03T15:23:12Z"),
       [](FakeServer& f) {
         f.on("GET", "/api/v1/repos/o/r/actions/jobs/4/logs",
              FakeResponse(200, "other\n", "text/plain",
                           {{"Content-Disposition", "attachment; filename=\"ci-test-5.log\""}}));
       },
       "--log-source api: job 4 served the log of task 5, not of task 3"},
      {"an unknown run",
       [] {
         ciTask t = task(3, "test", "2027-01-03T15:23:12Z");
         // The forge answers the lookup with run 7 whatever number is asked for. As 7 is older
         // than 8, the lookup ends in "not found".
         t.runNumber = 8;
         return t;
       }(),
       nullptr, "--log-source api: run 8 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) c.script(forge);
    // Built anew for each case and after its script, so that no listing remembered from an earlier
    // case hides the scripted reply.
    apiLogSource source(client);
    std::ostringstream out;
    auto s = source.write(c.task, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(out.str(), "");
    SetUp();  // the scripted routes again
  }
}

TEST_F(CiForge, FindTaskPagesNewestFirst) {
  forge.on("GET", "/api/v1/repos/o/r/actions/tasks", [](const RecordedRequest& r) {
    const int page = std::stoi(r.query.substr(r.query.find("page=") + 5));
    std::vector<std::string> items;
    for (int i = 0; i < 50; ++i) {
      // Page 1 holds tasks 200 to 151, page 2 150 to 101, and page 4 ends at 1; page 5 is empty.
      // Task 120 is thus found with the second request.
      const int id = 200 - (page - 1) * 50 - i;
      if (id > 0)
        items.push_back(fmt::format(R"({{"id":{},"name":"j{}","run_number":{}}})", id, id, id / 2));
    }
    return FakeResponse(200, listing(items));
  });
  auto t = findTask(client, 120);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->name, "j120");
  EXPECT_EQ(t->runNumber, 60);
  EXPECT_EQ(forge.requests().size(), 2u);
  // Past the task's place in the listing (page 2 ends at 101), or past the end.
  for (int64_t missing : {300, 0}) {
    // The server keeps its requests for the whole test, so the pages of one search are counted as
    // a difference.
    const size_t before = forge.requests().size();
    auto gone = findTask(client, missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), fmt::format("task {} not found", missing));
    // Page 1 ends at 151, already below 300, so one request settles it. Task 0 is below every
    // listed ID: four full pages are read, and the empty fifth ends the search.
    EXPECT_EQ(forge.requests().size() - before, missing == 300 ? 1u : 5u);
  }
}

// A value of the wrong type is an error that names the type found, the field and the type wanted,
// rather than a silent default. An unreadable time and a reply that is an array instead of an
// object fail as well.
TEST(CiReplies, WrongTypesAreErrors) {
  EXPECT_EQ(parseRunList(*json::parse(R"({"workflow_runs":{}})")).error().message(),
            R"(json: cannot unmarshal object into field "workflow_runs" of type array)");
  EXPECT_EQ(parseRunList(*json::parse(R"({"workflow_runs":[{"id":"7"}]})")).error().message(),
            R"(json: cannot unmarshal string into field "id" of type int64)");
  EXPECT_FALSE(parseRunList(*json::parse(R"({"workflow_runs":[{"created":"yesterday"}]})")));
  EXPECT_FALSE(parseTaskList(*json::parse(R"([1,2])")));
  // A null entry is not a wrong type: it counts as one task with default values and is not
  // dropped.
  auto empty = parseTaskList(*json::parse(R"({"workflow_runs":[null]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1u);
}

}  // namespace
}  // namespace korvo
