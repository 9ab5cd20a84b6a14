// `comment` in-process: which git children it runs for the repository and what their
// failures read as, and a standard input that cannot be read. The requests, the replies and
// the argument errors are in tests/forge_commands_blackbox_test.cpp.
#include "toolkit/comment.h"

#include <gtest/gtest.h>

#include "tests/command_harness.h"

namespace korvo {
namespace {

using testing::FakeResponse;

const std::vector<std::string> kRemote = {"git", "remote", "get-url", "origin"};

class CommentCommand : public testing::ForgeCommandTest {
 protected:
  CommentCommand() : ForgeCommandTest(addCommentCommand) {
    forge.on("POST", "/api/v1/repos/o/r/issues/12/comments", FakeResponse{201, R"({"id":9})"});
    forge.on("POST", "/api/v1/repos/given/repo/issues/12/comments",
             FakeResponse{201, R"({"id":8})"});
  }
};

TEST_F(CommentCommand, AsksGitForTheRepositoryOnlyWhenNoneIsGiven) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string remote;  // what `git remote get-url origin` prints; "" when it must not run
    std::string wantOut;
  };
  const std::vector<Case> cases = {
      {"inferred from an ssh remote", {"12"}, "git@" + host + ":o/r.git\n", "9\n"},
      {"inferred from an https remote", {"+12"}, "https://" + host + "/o/r\n", "9\n"},
      {"positional repository", {"given/repo", "12"}, "", "8\n"},
      {"--repo", {"--repo", "given/repo", "12"}, "", "8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.remote.empty()) h.processes.expect(kRemote, c.remote);
    std::vector<std::string> argv = {"comment", "--body", "b"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::CommandOutcome r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
  }
  // The remote was read once for each inferring run, with its standard error kept for the
  // message.
  ASSERT_EQ(h.processes.calls().size(), 2u);
  EXPECT_EQ(h.processes.calls()[0].err, proc::Err::capture);
}

TEST_F(CommentCommand, FailuresOfGitAndOfStandardInput) {
  proc::Outcome killed;
  killed.exitCode = -1;
  killed.signal = 9;
  h.processes.expectStartFailure(kRemote,
                                 Error(R"(exec: "git": executable file not found in $PATH)"));
  h.processes.expect(kRemote, killed);
  const std::string why = "--repo not set and could not infer from git remote: ";
  EXPECT_EQ(run({"comment", "12", "--body", "b"}).message(),
            why + R"(git remote get-url origin: exec: "git": executable file not found in $PATH)");
  // The repository is settled before the number is read.
  EXPECT_EQ(run({"comment", "x", "--body", "b"}).message(),
            why + "git remote get-url origin: signal: killed");

  h.in.setstate(std::ios::badbit);
  testing::CommandOutcome r = run({"comment", "given/repo", "12", "--stdin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message(), "reading stdin: read /dev/stdin: input/output error");
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace korvo
