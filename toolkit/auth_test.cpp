// `auth` in-process: git's credential requests against the identities of a slot and of a
// plain directory, setup-git outside a repository, and what status says of each token
// source, against an HTTPS fake forge. git itself pushing through the helper to the real
// forge is tests/auth_gitea_test.cpp.
#include "toolkit/auth.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/command_harness.h"
#include "tests/temp_dir.h"
#include "toolkit/ci_logs.h"
#include "toolkit/ci_status.h"
#include "toolkit/ci_workflow.h"
#include "toolkit/comment.h"
#include "toolkit/issue.h"

namespace korvo {
namespace {

using testing::FakeResponse;

// Runs the auth commands with a temporary credentials file that knows one slot. The constructor
// blanks FORGEJO_TOKEN, so a test starts with the slot's identity unless it sets a token itself.
class AuthCommand : public testing::ForgeCommandTest {
 protected:
  AuthCommand() : ForgeCommandTest(addAuthCommands) {
    h.env.set("FORGEJO_TOKEN", "");
    h.env.set("KORVO_CREDENTIALS_PATH", (home.path() / "credentials.json").string());
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // any command reads it.
    std::ofstream(home.path() / "credentials.json")
        << R"({"korvo-slot-1":{"forgejo_token":"slot-tok","forgejo_username":"claude-1"}})";
  }
  // Runs in the slot's checkout (or in a plain directory), as the shell reports it.
  testing::CommandOutcome runIn(const std::filesystem::path& dir,
                                const std::vector<std::string>& argv,
                                const std::string& input = {}) {
    // Both the real working directory and PWD are changed, so the two agree on where the command
    // runs. The directory is restored when the function returns.
    ScopedChdir cd(dir);
    h.env.set("PWD", dir.string());
    // Replacing the text does not reset the stream's state. Without this, a run after one that
    // read to the end of its input would see no input at all.
    h.in.clear();
    h.in.str(input);
    return run(argv);
  }

  // Must be declared before the two paths below, because members are initialized in the order of
  // their declaration and both paths use it.
  TempDir work;
  const std::filesystem::path slot = work.dir("korvo-slot-1");
  const std::filesystem::path plain = work.dir("elsewhere");
};

// Runs every case twice, without and with --debug. The answer and the exit status must be the same
// both times; only standard error may differ.
TEST_F(AuthCommand, CredentialHelperAnswersOnlyForTheForgesHttpsURLs) {
  // The two lines that make a valid request for the fake forge. Most rows add to them, and the
  // rows on protocol or host write their own.
  const std::string get = "protocol=https\nhost=" + host + "\n";
  struct Case {
    std::string name;
    std::filesystem::path dir;
    std::string forgejoToken;  // FORGEJO_TOKEN
    std::vector<std::string> args;
    std::string input;
    std::string wantOut;
    std::string wantDebug;  // the line with --debug; "" for an answer
  };
  // Slot rows expect claude-1 as the account, even with the token env-tok from the environment. In
  // the plain directory the account is git's username or else "token". The token "tok\nusername=x"
  // would put a second username line into the answer, so it must give none.
  const std::vector<Case> cases = {
      {"the slot's own identity",
       slot,
       "",
       {"get"},
       get + "\n",
       "username=claude-1\npassword=slot-tok\n",
       ""},
      {"git names the slot's account",
       slot,
       "",
       {"get"},
       get + "username=claude-1\npath=o/r.git\n",
       "username=claude-1\npassword=slot-tok\n",
       ""},
      {"FORGEJO_TOKEN comes first, as for pr",
       slot,
       "env-tok",
       {"get"},
       get,
       "username=claude-1\npassword=env-tok\n",
       ""},
      {"outside a slot", plain, "env-tok", {"get"}, get, "username=token\npassword=env-tok\n", ""},
      {"outside a slot, with git's username",
       plain,
       "env-tok",
       {"get"},
       get + "username=me\n",
       "username=me\npassword=env-tok\n",
       ""},
      {"another account",
       slot,
       "",
       {"get"},
       get + "username=admin\n",
       "",
       R"(git asks for "admin", not the slot's account claude-1)"},
      {"plain http",
       slot,
       "",
       {"get"},
       "protocol=http\nhost=" + host + "\n",
       "",
       R"(protocol "http" is not https)"},
      {"another host",
       slot,
       "",
       {"get"},
       "protocol=https\nhost=example.org\n",
       "",
       "host \"example.org\" is not the forge's (" + host + ")"},
      {"no host",
       slot,
       "",
       {"get"},
       "protocol=https\n",
       "",
       "host \"\" is not the forge's (" + host + ")"},
      {"a malformed request",
       slot,
       "",
       {"get"},
       get + "nonsense\n",
       "",
       R"(malformed line "nonsense")"},
      {"no identity",
       plain,
       "",
       {"get"},
       get,
       "",
       "no identity: no FORGEJO_TOKEN, slot credentials or tea login"},
      {"a token that would add lines",
       plain,
       "tok\nusername=x",
       {"get"},
       get,
       "",
       "the token holds a line break"},
      {"store",
       slot,
       "",
       {"store"},
       get + "username=claude-1\npassword=p\n",
       "",
       R"("store": nothing to do)"},
      {"erase", slot, "", {"erase"}, get, "", R"("erase": nothing to do)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for every row, so that no token carries over from the row before.
    h.env.set("FORGEJO_TOKEN", c.forgejoToken);
    auto args = std::vector<std::string>{"auth", "git-credential"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::CommandOutcome r = runIn(c.dir, args, c.input);
    // Refusals exit with 0 as well, so a row without an answer differs only in its empty output.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, "");  // quiet unless asked
    args.push_back("--debug");
    r = runIn(c.dir, args, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, c.wantDebug.empty() ? "" : "korvo auth git-credential: " + c.wantDebug + "\n");
  }
  EXPECT_TRUE(forge.requests().empty());  // the helper never asks the forge
}

// Calls the parser directly, without a command, for its size limit, NUL bytes and the end of a
// request.
TEST_F(AuthCommand, CredentialRequestsAreBounded) {
  // 70 * 1024 characters plus "=b" and the newline make 71683 bytes, above the limit of 65536.
  std::istringstream big(std::string(70 * 1024, 'a') + "=b\n");
  EXPECT_EQ(parseCredentialRequest(big).error().message(), "the request is longer than 64 KiB");
  // The length 9 counts the NUL and the newline. Without it the string would end at the NUL and
  // hold just "host=a", which is a valid line.
  std::istringstream nul(std::string("host=a\0b\n", 9));
  EXPECT_EQ(parseCredentialRequest(nul).error().message(), "the request holds a NUL byte");
  // The first empty line ends the request; a repeated key keeps its last value.
  std::istringstream two("host=a\nhost=b\nprotocol=https\n\nhost=c\n");
  auto req = parseCredentialRequest(two);
  ASSERT_TRUE(req) << req.error().message();
  // The second host replaces the first, and "host=c" is not read because it follows the empty
  // line.
  EXPECT_EQ(req->host, "b");
  EXPECT_EQ(req->protocol, "https");
}

// Goes through a token that is accepted, one that is refused, a forge that cannot be reached and
// no token at all.
TEST_F(AuthCommand, StatusNamesTheTokensSourceAndTheForgesAnswer) {
  // The fake forge knows only the slot's token, so the answer depends on which token the command
  // really sent.
  forge.on("GET", "/api/v1/user", [](const testing::RecordedRequest& r) {
    if (r.header("Authorization") == "token slot-tok") {
      return FakeResponse(200, R"({"login":"claude-1","email":"claude-1@korvo.test"})");
    }
    return FakeResponse(401, "{\"message\":\"token is required\"}\n");
  });
  testing::CommandOutcome r = runIn(slot, {"auth", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "slot:    korvo-slot-1\ntoken:   from the credentials of korvo-slot-1 (" +
                       (home.path() / "credentials.json").string() + ")\nforge:   https://" + host +
                       " knows it as claude-1\n");

  // The environment's token wins, says so, and is refused: the error names where it came from.
  h.env.set("FORGEJO_TOKEN", "admin-tok");
  r = runIn(slot, {"auth", "status"});
  EXPECT_EQ(r.status, 1);
  // The lines known locally are printed although the command fails, and the "forge:" line is
  // missing because the forge refused the token.
  EXPECT_EQ(r.out,
            "slot:    korvo-slot-1\ntoken:   from FORGEJO_TOKEN\n"
            "         (FORGEJO_TOKEN wins over the slot's own token, of claude-1)\n");
  EXPECT_EQ(r.message(), "asking https://" + host +
                             " whom the token from FORGEJO_TOKEN belongs to: Forgejo returned "
                             "HTTP 401: {\"message\":\"token is required\"}");
  // The token must not show up in either stream, not even in the error about it.
  EXPECT_EQ(r.out.find("admin-tok"), std::string::npos);
  EXPECT_EQ(r.err.find("admin-tok"), std::string::npos);

  // The forge down: the error names its URL.
  r = runIn(plain, {"auth", "status", "--host", "127.0.0.1:1"});
  // FORGEJO_TOKEN still holds the token set above, so an identity is found and the command gets as
  // far as connecting.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message(),
            "asking https://127.0.0.1:1 whom the token from FORGEJO_TOKEN belongs "
            "to: Get \"https://127.0.0.1:1/api/v1/user\": connect: connection refused");

  // Without this the environment's token would still count, and the plain directory would not be
  // without an identity.
  h.env.set("FORGEJO_TOKEN", "");
  r = runIn(plain, {"auth", "status"});
  EXPECT_EQ(r.message(),
            "no Forgejo token found; set FORGEJO_TOKEN, run 'korvo forgejo provision --save', or "
            "configure tea");
}

TEST_F(AuthCommand, SetupGitOutsideARepositoryFails) {
  // The scripted git prints nothing and exits with 128, its status for fatal errors such as
  // running outside a repository.
  h.processes.expect({"git", "rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir",
                      "--git-common-dir"},
                     "", 128);
  testing::CommandOutcome r = runIn(slot, {"auth", "setup-git"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message(),
            "not inside a git repository; run it in the repository's checkout, or use --global");
  // The slot does have an identity, so the absence of requests shows that the repository is
  // checked before the forge is asked.
  EXPECT_TRUE(forge.requests().empty());
}

// comment, issue view and the ci commands act as the slot, in the order of the pr commands;
// outside a slot they find what they found before, with the same failure.
TEST_F(AuthCommand, SlotCommandsUseTheSlotsIdentity) {
  // Replies just large enough for each command below to succeed. Nothing is checked about their
  // content, only which token the requests carry.
  forge.on("POST", "/api/v1/repos/o/r/issues/3/comments", FakeResponse(201, R"({"id":9})"));
  forge.on("GET", "/api/v1/repos/o/r/issues/3", FakeResponse(200, R"({"number":3})"));
  forge.on(
      "GET", "/api/v1/repos/o/r/actions/runs",
      FakeResponse(200, R"({"workflow_runs":[{"id":1,"index_in_repo":4,"status":"success"}]})"));
  forge.on("GET", "/api/v1/repos/o/r/contents/.forgejo/workflows", FakeResponse(200, "[]"));
  forge.on("POST", "/api/v1/repos/o/r/actions/workflows/ci.yml/dispatches", FakeResponse(204));
  const std::vector<std::vector<std::string>> commands = {
      {"comment", "o/r", "3", "--body", "hi"},
      {"issue", "view", "o/r", "3"},
      {"ci", "logs", "--repo", "o/r"},
      {"ci", "status", "4", "--repo", "o/r"},
      {"ci", "workflow", "list", "--repo", "o/r"},
      {"ci", "workflow", "run", "ci.yml", "--repo", "o/r"},
  };
  // Runs all the commands in one directory with one environment token. It collects the
  // Authorization header of every request, or the error message of a command that failed, so each
  // combination below can be compared with a single expected text.
  auto runAll = [&](const std::filesystem::path& dir, const std::string& envToken) {
    std::vector<std::string> got;
    for (const auto& argv : commands) {
      SCOPED_TRACE(argv[0] + " " + argv[1]);
      // A fresh command tree for each run, so that flag values from one command cannot reach the
      // next.
      cli::Command root{"korvo", "test toolkit"};
      for (auto add : {addCommentCommand, addIssueCommands, addCiLogsCommands, addCiStatusCommand,
                       addCiWorkflowCommands}) {
        add(root, h.env);
      }
      h.env.set("FORGEJO_TOKEN", envToken);
      // The forge keeps its requests across runs, so the count from before marks where this
      // command's own begin.
      const size_t before = forge.requests().size();
      ScopedChdir cd(dir);
      h.env.set("PWD", dir.string());
      testing::CommandOutcome r = h.run(root, argv);
      if (r.status != 0) {
        got.push_back(r.message());
        continue;
      }
      // A command that succeeded without sending anything would add nothing to the list and pass
      // unnoticed; this catches it.
      EXPECT_GT(forge.requests().size(), before);
      for (size_t i = before; i < forge.requests().size(); ++i) {
        got.push_back(forge.requests()[i].header("Authorization"));
      }
    }
    return got;
  };
  // A failed command would put its message among the headers and break the comparison, so these
  // loops also prove that every command succeeded.
  for (const std::string& seen : runAll(slot, "")) EXPECT_EQ(seen, "token slot-tok");
  for (const std::string& seen : runAll(slot, "env-tok")) EXPECT_EQ(seen, "token env-tok");
  for (const std::string& seen : runAll(plain, "env-tok")) EXPECT_EQ(seen, "token env-tok");
  // Here each command is expected to fail, and with another wording than the auth group uses for a
  // missing token.
  for (const std::string& seen : runAll(plain, "")) {
    EXPECT_EQ(seen, "no token found; set FORGEJO_TOKEN or configure tea");
  }
}

}  // namespace
}  // namespace korvo
