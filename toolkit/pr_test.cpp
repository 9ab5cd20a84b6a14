// The `pr` group in-process: the git children behind the repository and the head branch, in
// their order, their failures, and a standard input that cannot be read. The requests, the
// output and the refusals as a user meets them are in tests/forge_commands_blackbox_test.cpp.
#include "toolkit/pr.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/command_harness.h"

namespace korvo {
namespace {

using testing::FakeResponse;

// Each argument vector is what a test hands to the fake process runner, with the output or start
// failure to give back. The create test compares the same commands as strings joined by spaces, so
// a change here needs the matching change there.
const std::vector<std::string> kRemote = {"git", "remote", "get-url", "origin"};
const std::vector<std::string> kBranch = {"git", "branch", "--show-current"};

// The create reply is registered for o/r alone, so a create that succeeds also shows that the
// repository was worked out correctly, whether from the remote's URL or from --repo.
class PrCommands : public testing::ForgeCommandTest {
 protected:
  PrCommands() : ForgeCommandTest(addPrCommands) {
    forge.on("POST", "/api/v1/repos/o/r/pulls",
             FakeResponse{201, R"({"number":4,"title":"t","html_url":"https://f/4"})"});
  }
  // The head the last create request named.
  std::string lastHead() {
    auto rs = forge.requests();
    return rs.empty() ? "<none>" : nlohmann::json::parse(rs.back().body)["head"];
  }
};

TEST_F(PrCommands, CreateAsksGitForWhatTheFlagsLeaveOpen) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string remote, branch;  // outputs; "" when the command must not run
    std::vector<std::string> wantChildren;
    std::string wantHead;
  };
  // The four rows cover each combination of --repo and --head. The remote comes once in the
  // scp-like SSH form and once as an https URL, and both must give o/r. The branch "  spaced \n"
  // must reach the request as "spaced".
  const std::vector<Case> cases = {
      {"the repository, then the branch",
       {},
       "git@" + host + ":o/r.git\n",
       "feat/x\n",
       {"git remote get-url origin", "git branch --show-current"},
       "feat/x"},
      {"--head",
       {"--head", "h"},
       "https://" + host + "/o/r.git\n",
       "",
       {"git remote get-url origin"},
       "h"},
      {"--repo", {"--repo", "o/r"}, "", "  spaced \n", {"git branch --show-current"}, "spaced"},
      {"both", {"--repo", "o/r", "--head", "h"}, "", "", {}, "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Expectations are set only for the children a row needs, in the order they should run: the
    // remote first, then the branch.
    if (!c.remote.empty()) h.processes.expect(kRemote, c.remote);
    if (!c.branch.empty()) h.processes.expect(kBranch, c.branch);
    // The record of children grows across the rows, so the count before the run marks where this
    // row's own begin.
    const size_t before = h.processes.calls().size();
    std::vector<std::string> argv = {"pr", "create", "--title", "t"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    testing::CommandOutcome r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "#4 t\nhttps://f/4\n");
    std::vector<std::string> ran = children();
    EXPECT_EQ(std::vector<std::string>(ran.begin() + before, ran.end()), c.wantChildren);
    // The reply is the same for every row, so the printed output can't show which head was sent;
    // only the request body can.
    EXPECT_EQ(lastHead(), c.wantHead);
  }
}

TEST_F(PrCommands, FailuresBeforeAnyRequest) {
  h.processes.expectStartFailure(kBranch,
                                 Error(R"(exec: "git": executable file not found in $PATH)"));
  EXPECT_EQ(
      run({"pr", "create", "--repo", "o/r", "--title", "t"}).message(),
      R"(--head not set and could not determine current branch: exec: "git": executable file not found in $PATH)");

  // A number is read before the repository is looked for: no child runs for these.
  EXPECT_EQ(run({"pr", "view", "x1"}).message(),
            "PR number must be a positive integer, got \"x1\"");
  // "0" is a well-formed number but still refused, since the accepted range starts at 1.
  EXPECT_EQ(run({"pr", "merge", "0"}).message(), "PR number must be a positive integer, got \"0\"");

  // The bad bit makes the read fail as an I/O error, which the command must tell apart from an
  // empty input at end of file.
  h.in.setstate(std::ios::badbit);
  testing::CommandOutcome r =
      run({"pr", "create", "--repo", "o/r", "--head", "h", "--title", "t", "--stdin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message(), "reading stdin: read /dev/stdin: input/output error");
  // This covers every run in the test: none of the failures above got as far as the forge.
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(PrCommands, ListKeepsItsOneRequestUpToAPageAndPagesBeyond) {
  std::vector<std::string> queries;
  forge.on("GET", "/api/v1/repos/o/r/pulls", [&](const testing::RecordedRequest& req) {
    queries.push_back(req.query);
    nlohmann::json page = nlohmann::json::array();
    // The reply size depends on how the query ends: 3 rows for page 2, 5 for a limit of 5,
    // otherwise a full page of 50. "limit=50&page=1" ends in neither of the first two, so it gets
    // 50.
    const int n = req.query.ends_with("page=2") ? 3 : req.query.ends_with("limit=5") ? 5 : 50;
    for (int i = 0; i < n; ++i)
      page.push_back({{"number", i + 1}, {"state", "open"}, {"merged", false}});
    return FakeResponse{200, page.dump()};
  });
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> queries;
    size_t rows;
  };
  // A limit of 60 exceeds one page, so the query switches to limit=50 with page numbers. Page 1
  // gives 50 rows and page 2 gives 3; that short page ends the paging at 53, with no request for
  // page 3.
  const std::vector<Case> cases = {
      {{}, {"state=open&limit=20"}, 50},  // the forge's answer is not cut to the limit
      {{"--limit", "5"}, {"state=open&limit=5"}, 5},
      {{"--limit", "60", "--state", "all"},
       {"state=all&limit=50&page=1", "state=all&limit=50&page=2"},
       53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    queries.clear();
    std::vector<std::string> argv = {"pr", "list", "--repo", "o/r", "--json=number,merged"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    testing::CommandOutcome r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(queries, c.queries);
    auto list = nlohmann::json::parse(r.out);
    EXPECT_EQ(list.size(), c.rows);
    // The comparison is exact: the forge also sent "state", which must be absent because --json
    // didn't name it.
    EXPECT_EQ(list[0], (nlohmann::json{{"number", 1}, {"merged", false}}));
  }
  // Cleared once for both refusals below, so the final count of 0 shows that a bad limit and an
  // unknown field are each caught before any request.
  queries.clear();
  EXPECT_EQ(run({"pr", "list", "--repo", "o/r", "--limit", "0"}).message(),
            "--limit must be a positive integer, got 0");
  EXPECT_EQ(run({"pr", "list", "--repo", "o/r", "--json=mergeable,nope"}).message(),
            "unknown JSON field \"nope\"; valid fields: author, base, body, closed_at, created_at, "
            "draft, head, head_sha, html_url, labels, mergeable, merged, merged_at, number, state, "
            "title, updated_at");
  EXPECT_EQ(queries.size(), 0u);
}

TEST_F(PrCommands, MergeDeletesTheHeadBranchOnlyAfterTheMerge) {
  // The head lives in fork/r and the base in o/r, so a deletion sent to the base repository would
  // miss the registered path. The ref's space must be escaped as %20 while its slash stays.
  const std::string pr7 = R"({"number":7,"head":{"ref":"feat/x y","repo":{"full_name":"fork/r"}},
                             "base":{"ref":"main","repo":{"full_name":"o/r"}}})";
  forge.on("GET", "/api/v1/repos/o/r/pulls/7", FakeResponse{200, pr7});
  forge.on("POST", "/api/v1/repos/o/r/pulls/7/merge", FakeResponse{200, ""});
  forge.on("DELETE", "/api/v1/repos/fork/r/branches/feat/x%20y", FakeResponse{204, "", ""});
  testing::CommandOutcome r = run({"pr", "merge", "7", "--repo", "o/r", "--delete-branch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "PR #7 merged.\nDeleted branch feat/x y.\n");
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /api/v1/repos/o/r/pulls/7",
                                              "POST /api/v1/repos/o/r/pulls/7/merge",
                                              "DELETE /api/v1/repos/fork/r/branches/feat/x%20y"}));
  // Index 1 is the merge, after the GET that reads the head branch. With no merge style given, the
  // request asks for a squash.
  EXPECT_EQ(forge.requests()[1].body, R"({"Do":"squash"})");

  // A refused deletion is reported after the merged line; the merge stands.
  forge.on("DELETE", "/api/v1/repos/fork/r/branches/feat/x%20y",
           FakeResponse{403, "{\"message\":\"protected\"}\n"});
  r = run({"pr", "merge", "7", "--repo", "o/r", "--delete-branch"});
  EXPECT_EQ(r.out, "PR #7 merged.\n");
  EXPECT_EQ(r.message(), "delete branch feat/x y: HTTP 403: {\"message\":\"protected\"}");

  // A head whose repository is gone: nothing is merged.
  forge.on("GET", "/api/v1/repos/o/r/pulls/8",
           FakeResponse{200, R"({"number":8,"head":{"ref":"feat/y","repo":null}})"});
  r = run({"pr", "merge", "8", "--repo", "o/r", "--delete-branch"});
  EXPECT_EQ(r.message(), "--delete-branch: PR #8 names no head branch in a repository");
  // The last request is the GET, so the check on the head branch comes before the merge, which
  // could not be taken back.
  EXPECT_EQ(seen().back(), "GET /api/v1/repos/o/r/pulls/8");
}

TEST_F(PrCommands, CloseAndDiff) {
  // The reply carries no number, so the 7 in the printed line has to come from the argument.
  forge.on("PATCH", "/api/v1/repos/o/r/pulls/7", FakeResponse{201, "{}"});
  forge.on("PATCH", "/api/v1/repos/o/r/pulls/8", FakeResponse{422, " not a pull request\n"});
  // The text has no final newline, and the output must match it byte for byte, so nothing may be
  // added or trimmed.
  const std::string diff = "diff --git a/x b/x\nnew file mode 100644\n+x";
  forge.on("GET", "/api/v1/repos/o/r/pulls/7.diff", FakeResponse{200, diff, "text/plain"});

  testing::CommandOutcome r = run({"pr", "close", "7", "--repo", "o/r"});
  EXPECT_EQ(r.out, "PR #7 closed.\n") << r.err;
  EXPECT_EQ(forge.requests().back().body, R"({"state":"closed"})");
  EXPECT_EQ(run({"pr", "close", "8", "--repo", "o/r"}).message(),
            "close PR #8: HTTP 422: not a pull request");

  r = run({"pr", "diff", "7", "--repo", "o/r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, diff);
  EXPECT_EQ(forge.requests().back().header("Authorization"), "token tok");
  EXPECT_EQ(run({"pr", "diff", "9", "--repo", "o/r"}).message(),
            "Forgejo returned HTTP 404: 404 page not found");
  // "-9" must reach the number check as an argument and not be rejected as an unknown flag.
  EXPECT_EQ(run({"pr", "diff", "-9"}).message(),
            "PR number must be a positive integer, got \"-9\"");
}

}  // namespace
}  // namespace korvo
