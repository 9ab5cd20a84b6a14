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

const std::vector<std::string> kRemote = {"git", "remote", "get-url", "origin"};
const std::vector<std::string> kBranch = {"git", "branch", "--show-current"};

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
    if (!c.remote.empty()) h.processes.expect(kRemote, c.remote);
    if (!c.branch.empty()) h.processes.expect(kBranch, c.branch);
    const size_t before = h.processes.calls().size();
    std::vector<std::string> argv = {"pr", "create", "--title", "t"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    testing::CommandOutcome r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "#4 t\nhttps://f/4\n");
    std::vector<std::string> ran = children();
    EXPECT_EQ(std::vector<std::string>(ran.begin() + before, ran.end()), c.wantChildren);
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
  EXPECT_EQ(run({"pr", "merge", "0"}).message(), "PR number must be a positive integer, got \"0\"");

  h.in.setstate(std::ios::badbit);
  testing::CommandOutcome r =
      run({"pr", "create", "--repo", "o/r", "--head", "h", "--title", "t", "--stdin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message(), "reading stdin: read /dev/stdin: input/output error");
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace korvo
