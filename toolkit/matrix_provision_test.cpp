// `korvo matrix provision` as an operator runs it (build/korvo), with a stand-in kubectl first
// on PATH that records its arguments and answers as mas-cli does.
#include "toolkit/matrix_provision.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_kubectl.h"
#include "tests/korvo_cli.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using testing::FakeKubectl;
using testing::KorvoResult;
using testing::runKorvo;
using ::testing::StartsWith;

using Argv = std::vector<std::string>;

// Calls the parser directly, without kubectl. The cases pin its edges: the first of two tokens
// wins, a hyphen or full stop ends a token, the prefix may sit inside a longer word, the bare
// prefix is not a token, and capitals do not match.
TEST(CompatibilityToken, FirstTokenInTheToolsOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"mct_AbC09_xyz", "mct_AbC09_xyz"},
      {"INFO Compatibility token issued: mct_abc123. session=01H", "mct_abc123"},
      {"token=mct_a\nmct_b", "mct_a"},
      {"refresh mcr_zzz then mct_q-rest", "mct_q"},
      {"xmct_abc", "mct_abc"},
      {"mct_ alone", std::nullopt},
      {"MCT_abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parseCompatibilityToken(c.output), c.want);
  }
}

// mas-cli as the fake answers it: register-user succeeds unless the user is listed in
// $d/existing; issue-compatibility-token prints a log line holding mct_<user>.
constexpr const char* kMasCli = R"(
case "$8" in
  register-user)
    if grep -qx -- "${13}" "$d/existing" 2>/dev/null; then
      echo "Error: User already exists" >&2; exit 1
    fi
    echo "INFO mas_cli::commands::manage: User registered user.id=01H" ;;
  issue-compatibility-token)
    echo "2024-05-01T10:00:00Z INFO Compatibility token issued: mct_${9//-/_}. device=ABC" ;;
  *) echo "unexpected $*" >&2; exit 2 ;;
esac)";

// Each test gets its own fake kubectl, home directory and credentials path, so no test sees
// another's calls or saved tokens.
class MatrixProvision : public ::testing::Test {
 protected:
  KorvoResult provision(std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), {"matrix", "provision"});
    // The defaults go in front and the test's own pairs after them. FailedSaveIsAWarning relies on
    // its later KORVO_CREDENTIALS_PATH winning over the one set here.
    env.insert(env.begin(), {{"PATH", kubectl.path()},
                             {"HOME", home.path().string()},
                             {"KORVO_CREDENTIALS_PATH", credentials.string()},
                             {"KORVO_MATRIX_DOMAIN", "korvo.test"}});
    return runKorvo({std::move(args), std::move(env), "/"});
  }
  // One username per line, each ending in a newline: the fake's grep -x compares whole lines.
  void existing(const std::string& users) { std::ofstream(kubectl.dir() / "existing") << users; }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  std::string readCredentials() const {
    std::ifstream in(credentials);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The script picks its words by position: $1 to $7 are "exec" to "manage", $8 is the subcommand,
  // $9 the username when issuing a token, and ${13} the username when registering. Changing the
  // argument order in masExec or masRegisterUser means changing the script as well. Hyphens become
  // underscores in the token because the token pattern stops at a hyphen.
  FakeKubectl kubectl{kMasCli};
  TempDir home;
  // Must be declared after home, which its initialiser uses. The directory "c" does not exist
  // until something creates it.
  fs::path credentials = home.path() / "c" / "credentials.json";
};

// The full argument list that the fake records for one mas-cli run, without the program name. It
// spells out the fixed part again, so that a change in masExec fails the comparison.
Argv mas(const std::string& ns, Argv args) {
  Argv argv = {"exec", "-n",      ns,      "deployment/matrix-matrix-authentication-service",
               "--",   "mas-cli", "manage"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// One run through the whole path: a numbered slot, a slot without a number, the dispatcher, and
// every flag except --format.
TEST_F(MatrixProvision, RegistersSlotsAndTheDispatcherIssuesTokensAndSaves) {
  // Only this user exists beforehand, so its row alone must say "no" under CREATED, and it must
  // still get a token.
  existing("qwen-qeb-sandbox\n");
  // An ofstream does not create directories, so the parent has to be there before the file is
  // seeded.
  fs::create_directories(credentials.parent_path());
  // The slot already has Forgejo credentials, so the test can show that saving Matrix ones leaves
  // them in place.
  std::ofstream(credentials)
      << R"({"korvo-slot-5": {"forgejo_token": "ft", "forgejo_username": "fu"}})";
  KorvoResult r = provision({"--agent", "qwen", "--operator", "qeb", "--slot", "korvo-slot-5",
                             "--slot", "sandbox", "--dispatcher", "--homeserver",
                             "https://m.example", "--namespace", "chat", "--save"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An empty error stream also shows that none of the three saves gave a warning.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "SLOT                 USERNAME             CREATED  MXID                                     "
      "     TOKEN\n" +
          std::string(120, '-') +
          "\n"
          "korvo-slot-5         qwen-qeb-5           yes      @qwen-qeb-5:m.example                "
          "         mct_qwen_qeb_5\n"
          "sandbox              qwen-qeb-sandbox     no       @qwen-qeb-sandbox:m.example          "
          "         mct_qwen_qeb_sandbox\n"
          "korvo-dispatcher     qwen-qeb-dispatcher  yes      @qwen-qeb-dispatcher:m.example       "
          "         mct_qwen_qeb_dispatcher\n");
  // Pins the order as well as the words: registration and then the token for each account, slots
  // as given, the dispatcher last. "sandbox" has no number, so its display name uses the brackets
  // although an operator is set.
  EXPECT_EQ(kubectl.calls(),
            (std::vector<Argv>{
                mas("chat", {"register-user", "--yes", "--no-admin", "--display-name", "Qwen QEB-5",
                             "qwen-qeb-5"}),
                mas("chat", {"issue-compatibility-token", "qwen-qeb-5"}),
                mas("chat", {"register-user", "--yes", "--no-admin", "--display-name",
                             "Qwen (sandbox)", "qwen-qeb-sandbox"}),
                mas("chat", {"issue-compatibility-token", "qwen-qeb-sandbox"}),
                mas("chat", {"register-user", "--yes", "--no-admin", "--display-name",
                             "Qwen QEB Dispatcher", "qwen-qeb-dispatcher"}),
                mas("chat", {"issue-compatibility-token", "qwen-qeb-dispatcher"}),
            }));
  // The file is ordered by key, so korvo-dispatcher comes first although it was provisioned last.
  // korvo-slot-5 keeps its two Forgejo fields and gains the Matrix ones.
  EXPECT_EQ(readCredentials(),
            "{\n"
            "  \"korvo-dispatcher\": {\n"
            "    \"matrix_token\": \"mct_qwen_qeb_dispatcher\",\n"
            "    \"matrix_mxid\": \"@qwen-qeb-dispatcher:m.example\"\n"
            "  },\n"
            "  \"korvo-slot-5\": {\n"
            "    \"forgejo_token\": \"ft\",\n"
            "    \"forgejo_username\": \"fu\",\n"
            "    \"matrix_token\": \"mct_qwen_qeb_5\",\n"
            "    \"matrix_mxid\": \"@qwen-qeb-5:m.example\"\n"
            "  },\n"
            "  \"sandbox\": {\n"
            "    \"matrix_token\": \"mct_qwen_qeb_sandbox\",\n"
            "    \"matrix_mxid\": \"@qwen-qeb-sandbox:m.example\"\n"
            "  }\n"
            "}\n");
}

// Covers what the large test leaves out: usernames without an operator, the domain taken from the
// environment, the other forms of the homeserver, and JSON output.
TEST_F(MatrixProvision, NamesDomainsAndFormats) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
    // Checked against the recorded call, because the display name does not appear in the command's
    // output.
    std::string wantDisplayName;
  };
  const std::vector<Case> cases = {
      {"legacy name, domain from the deployment setting, JSON",
       {"--slot", "korvo-slot-2", "--format", "json"},
       "[\n"
       "  {\n"
       "    \"slot\": \"korvo-slot-2\",\n"
       "    \"username\": \"korvo-slot-2-bot\",\n"
       "    \"mxid\": \"@korvo-slot-2-bot:korvo.test\",\n"
       "    \"token\": \"mct_korvo_slot_2_bot\",\n"
       "    \"created\": true\n"
       "  }\n"
       "]\n",
       "Claude (korvo-slot-2)"},
      {"http:// is dropped too; JSON in capitals is the table",
       {"--slot", "korvo-slot-2", "--homeserver", "http://m.example", "--format", "JSON"},
       "SLOT                 USERNAME             CREATED  MXID                                  "
       "        TOKEN\n" +
           std::string(120, '-') +
           "\n"
           "korvo-slot-2         korvo-slot-2-bot     yes      @korvo-slot-2-bot:m.example       "
           "            mct_korvo_slot_2_bot\n",
       "Claude (korvo-slot-2)"},
      {"a bare domain, the dispatcher alone",
       {"--dispatcher", "--operator", "qeb", "--homeserver", "m.example", "--format", "json"},
       "[\n"
       "  {\n"
       "    \"slot\": \"korvo-dispatcher\",\n"
       "    \"username\": \"claude-qeb-dispatcher\",\n"
       "    \"mxid\": \"@claude-qeb-dispatcher:m.example\",\n"
       "    \"token\": \"mct_claude_qeb_dispatcher\",\n"
       "    \"created\": true\n"
       "  }\n"
       "]\n",
       "Claude QEB Dispatcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that calls()[0] is this case's registration and not one left by
    // an earlier case.
    FakeKubectl fresh(kMasCli);
    KorvoResult r = runKorvo({[&] {
                                Argv a = {"matrix", "provision"};
                                a.insert(a.end(), c.args.begin(), c.args.end());
                                return a;
                              }(),
                              {{"PATH", fresh.path()},
                               {"HOME", home.path().string()},
                               {"KORVO_MATRIX_DOMAIN", "korvo.test"}},
                              "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    // An assertion rather than an expectation: the next line indexes the first call and must not
    // run on an empty list.
    ASSERT_FALSE(fresh.calls().empty());
    // Counting from zero, "exec" to "manage" fill 0 to 6, "register-user" is 7, its three options
    // are 8 to 10, and the display name is 11.
    EXPECT_EQ(fresh.calls()[0][11], c.wantDisplayName);
  }
  EXPECT_FALSE(fs::exists(credentials));  // nothing saved without --save
}

// The failures come from three stages: the flag checks, the registration and the token run. Each
// must exit with 1 and leave standard output empty, even when an earlier slot succeeded.
TEST_F(MatrixProvision, FailuresEndTheRunWithNothingPrinted) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Replaces kMasCli as the fake's answer. In the second-slot case $n is the number of the call:
    // calls 1 and 2 serve the first slot, and call 3, the second slot's registration, fails.
    std::string script;  // mas-cli's behaviour
    std::string wantErr;
    // Shows how far the run got. Zero means the flags were refused before kubectl was started; 3
    // means that nothing was tried after the second slot's registration failed.
    size_t wantCalls;
  };
  const std::vector<Case> cases = {
      {"nothing to provision", {}, kMasCli, "at least one --slot or --dispatcher is required", 0},
      {"dispatcher without operator, even with slots",
       {"--slot", "korvo-slot-1", "--dispatcher"},
       kMasCli,
       "--dispatcher requires --operator",
       0},
      {"registration fails: the output, stdout and stderr in order",
       {"--slot", "korvo-slot-1"},
       "echo one; echo two >&2; echo three; echo '  ' >&2; exit 3",
       "slot korvo-slot-1: register \"korvo-slot-1-bot\": register-user \"korvo-slot-1-bot\": "
       "exit status 3\none\ntwo\nthree",
       1},
      {"the second slot fails after the first is provisioned",
       {"--slot", "korvo-slot-1", "--slot", "korvo-slot-2"},
       R"(if [ $n -ge 3 ]; then echo "error: connection to server refused" >&2; exit 1; fi
          echo mct_ok)",
       "slot korvo-slot-2: register \"korvo-slot-2-bot\": register-user \"korvo-slot-2-bot\": "
       "exit status 1\nerror: connection to server refused",
       3},
      {"token run fails",
       {"--dispatcher", "--operator", "qeb"},
       R"([ "$8" = register-user ] && exit 0; echo "no such user"; exit 1)",
       "dispatcher: issue token for \"claude-qeb-dispatcher\": issue-compatibility-token "
       "\"claude-qeb-dispatcher\": exit status 1\nno such user",
       2},
      {"token run prints no token",
       {"--slot", "s"},
       R"([ "$8" = register-user ] && exit 0; echo "  token: mat_notcompat  ")",
       "slot s: issue token for \"s-bot\": issue-compatibility-token \"s-bot\": no mct_ token "
       "in output:\ntoken: mat_notcompat",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKubectl fresh(c.script);
    Argv args = {"matrix", "provision"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KorvoResult r = runKorvo({args, {{"PATH", fresh.path()}, {"HOME", home.path().string()}}, "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message is printed twice, after "Error: " at the start and alone at the end, so both
    // ends are checked. Since the text must end there, the case that prints trailing blanks also
    // shows that the tool's output is trimmed.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.wantErr + "\n"));
    EXPECT_THAT(r.err, EndsWith("\n" + c.wantErr + "\n"));
    EXPECT_EQ(fresh.calls().size(), c.wantCalls);
  }
}

// With no kubectl to find, the run cannot start and its output is empty. The message still has the
// line break that comes before the output, and printing adds one more, hence the two newlines at
// the end.
TEST_F(MatrixProvision, MissingKubectlIsAFailedRegistration) {
  KorvoResult r = runKorvo({{"matrix", "provision", "--slot", "korvo-slot-1"},
                            {{"PATH", "/nonexistent"}, {"HOME", home.path().string()}},
                            "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith("\nslot korvo-slot-1: register \"korvo-slot-1-bot\": register-user "
                              "\"korvo-slot-1-bot\": exec: \"kubectl\": executable file not "
                              "found in $PATH\n\n"));
}

TEST_F(MatrixProvision, FailedSaveIsAWarning) {
  // A regular file where a directory is needed, so creating the credentials directory fails
  // whatever the user's permissions are.
  std::ofstream(home.path() / "blocker") << "x";
  KorvoResult r = provision(
      {"--slot", "korvo-slot-1", "--save", "--format", "json"},
      {{"KORVO_CREDENTIALS_PATH", (home.path() / "blocker" / "credentials.json").string()}});
  // The exit status must stay zero: the account and its token exist even though they could not be
  // saved.
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared in full, so the warning has to be the only thing on the error stream.
  EXPECT_EQ(r.err, "warning: could not save credentials for korvo-slot-1: mkdir " +
                       (home.path() / "blocker").string() + ": not a directory\n");
  // The report must still carry the token, since after a failed save it is the place to read it.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\"token\": \"mct_korvo_slot_1_bot\""));
}

}  // namespace
}  // namespace korvo
