// `issue view` in-process, and the readers of the forge's issue replies. The command's
// requests and refusals as a user meets them are in tests/forge_commands_blackbox_test.cpp.
#include "toolkit/issue.h"

#include <gtest/gtest.h>

#include "tests/command_harness.h"

namespace korvo {
namespace {

using testing::FakeResponse;

TEST(IssueReplies, CommentsReadLikeTheForgesJson) {
  struct Case {
    std::string name;
    std::string text;
    size_t wantCount;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"null is no comments", "null", 0, ""},
      {"a null entry is an empty comment", "[null,{\"id\":2,\"body\":\"b\"}]", 2, ""},
      {"missing members stay empty", "[{}]", 1, ""},
      {"an object where a list belongs", "{\"id\":1}", 0,
       "json: cannot unmarshal object into value of type array"},
      {"a wrongly typed member", "[{\"id\":\"1\"}]", 0,
       "json: cannot unmarshal string into field \"id\" of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseIssueComments(c.text);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.wantCount);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
    }
  }
}

class IssueCommand : public testing::ForgeCommandTest {
 protected:
  IssueCommand() : ForgeCommandTest(addIssueCommands) {}
};

TEST_F(IssueCommand, ViewInfersTheRepositoryOnceForTheIssueAndItsComments) {
  forge.expect("GET", "/api/v1/repos/o/r/issues/3",
               FakeResponse{200, R"({"number":3,"title":"T","state":"open","body":"",
                 "user":{"login":"ann"},"created_at":"2024-03-05T01:30:00Z","html_url":"u"})"});
  forge.expect("GET", "/api/v1/repos/o/r/issues/3/comments", FakeResponse{200, "[]"});
  h.processes.expect({"git", "remote", "get-url", "origin"}, "git@" + host + ":o/r.git\n");

  testing::CommandOutcome r = run({"issue", "view", "3", "--comments"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "# #3 T (open)\n\n@ann \u00b7 2024-03-05 \u00b7 u\n\n_(no body)_\n");
  EXPECT_EQ(children(), std::vector<std::string>{"git remote get-url origin"});
}

TEST_F(IssueCommand, TheArgumentsAreSettledBeforeTheToken) {
  h.env.set("FORGEJO_TOKEN", "");
  EXPECT_EQ(run({"issue", "view", "o/r", "0"}).message(),
            "issue must be a positive integer, got \"0\"");
  EXPECT_EQ(run({"issue", "view", "o/r", "1"}).message(),
            "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace korvo
