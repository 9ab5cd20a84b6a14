// The command tree and slot identity as a user meets them: build/korvo run in real
// directories, byte for byte on stdout and stderr, with its exit status.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/korvo_cli.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

using testing::KorvoResult;
using testing::runKorvo;

// The flag's help line, its padding squeezed to one space; "" when there is none.
std::string flagLine(const std::string& help, const std::string& flag) {
  // The newline and six spaces match a flag that has no shorthand, so a line such as "  -h,
  // --help" is not found. The trailing space keeps "port" from matching a longer flag that begins
  // with the same letters.
  const size_t at = help.find("\n      --" + flag + " ");
  if (at == std::string::npos) return "";
  std::string line;
  // Offset 7 skips the newline and the six spaces, so the result starts at the flag's first dash.
  for (size_t i = at + 7; i < help.size() && help[i] != '\n'; ++i) {
    if (help[i] == ' ' && line.ends_with(' ')) continue;
    line += help[i];
  }
  return line;
}

// The repository and the dispatcher's address have one default each, which help shows.
TEST(CommandLine, SharedDefaultsAreTheEffectiveOnes) {
  struct Case {
    std::vector<std::string> command;
    std::string flag, line;
  };
  const std::string repo = "--repo string repo in owner/name form (default \"o/r\")";
  const std::string url =
      "--dispatcher-url string dispatcher base URL (default "
      "\"http://127.0.0.1:18081\")";
  const std::vector<Case> cases = {
      {{"agent", "wakeup"}, "repo", repo},
      {{"agent", "register"}, "repo", repo},
      {{"agent", "deregister"}, "repo", repo},
      {{"dispatcher", "run"},
       "repo",
       "--repo string Forgejo repo in owner/name form (default \"o/r\")"},
      {{"dispatcher", "run"},
       "port",
       "--port int Local port for the dispatcher HTTP server (default 18081)"},
      {{"dispatcher", "broadcast"},
       "dispatcher-port",
       "--dispatcher-port int Local dispatcher port (default 18081)"},
      {{"agent", "done"}, "dispatcher-url", url},
      {{"agent", "opened-pr"}, "dispatcher-url", url},
  };
  for (const Case& c : cases) {
    // The table is const, so the words are copied before --help is appended.
    std::vector<std::string> args = c.command;
    args.push_back("--help");
    // KORVO_REPO supplies the "o/r" that the expected repo lines show as their default.
    KorvoResult r = runKorvo({args, {{"KORVO_REPO", "o/r"}}});
    EXPECT_EQ(r.status, 0);
    // A flag missing from the help yields "", which equals none of the expected lines, so its
    // absence fails here too.
    EXPECT_EQ(flagLine(r.out, c.flag), c.line) << r.out;
  }
  // Examples in the long help use the same values.
  KorvoResult run = runKorvo({{"dispatcher", "run", "--help"}, {{"KORVO_REPO", "o/r"}}});
  EXPECT_NE(run.out.find("korvo dispatcher run --repo o/r \\\n"), std::string::npos) << run.out;
}

TEST(CommandLine, RootAndGroupsPrintTheirHelp) {
  KorvoResult root = runKorvo({{}});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.err, "");
  // Only the opening is compared, so a new subcommand does not break this check.
  EXPECT_TRUE(root.out.starts_with("ZANT korvo monorepo toolkit\n\nUsage:\n  korvo [command]\n"))
      << root.out;
  // Names are padded to the longest, matrix-rooms.
  EXPECT_NE(root.out.find("\n  agent        Agent session utilities (relay registration, wakeup "
                          "listener)\n"),
            std::string::npos)
      << root.out;
  // Both spellings are compared with the bare command's output, which saves keeping a full copy of
  // the help here.
  EXPECT_EQ(runKorvo({{"--help"}}).out, root.out);
  EXPECT_EQ(runKorvo({{"help"}}).out, root.out);

  KorvoResult agent = runKorvo({{"agent"}});
  EXPECT_EQ(agent.status, 0);
  EXPECT_EQ(agent.err, "");
  EXPECT_TRUE(agent.out.starts_with(
      "Agent session utilities (relay registration, wakeup listener)\n\nUsage:\n  korvo agent "
      "[command]\n\nAvailable Commands:\n"))
      << agent.out;
}

TEST(CommandLine, UnknownCommand) {
  KorvoResult r = runKorvo({{"nosuch"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message is expected twice: after "Error: " with the usage hint, then bare as the last
  // line.
  EXPECT_EQ(r.err,
            "Error: unknown command \"nosuch\" for \"korvo\"\n"
            "Run 'korvo --help' for usage.\n"
            "unknown command \"nosuch\" for \"korvo\"\n");
}

// A one-letter word is a mistake, never a positional argument that is quietly ignored.
TEST(CommandLine, OneLetterFlagsFailBeforeAnyRequest) {
  // Nothing normally listens on loopback port 1, so a command that got as far as a request would
  // report a connection error instead of the messages expected below.
  const std::vector<std::pair<std::string, std::string>> nowhere = {
      {"KORVO_FORGEJO_HOST", "127.0.0.1:1"}, {"FORGEJO_TOKEN", "t"}};
  KorvoResult r = runKorvo({{"pr", "list", "-R", "nobody/nothing", "--state", "all"}, nowhere});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("Error: unknown shorthand flag: 'R' in -R\nUsage:\n  korvo pr list"))
      << r.err;
  EXPECT_EQ(testing::lastLine(r.err), "unknown shorthand flag: 'R' in -R");
  // A lone "-" and negative numbers stay positional and meet the command's own checks.
  r = runKorvo({{"comment", "-", "-5", "--body", "b"}, nowhere});
  // The quoted "-5" shows that the word reached the issue check; read as a flag, it would have
  // failed like -R above.
  EXPECT_EQ(testing::lastLine(r.err), "issue must be a positive integer, got \"-5\"");
}

TEST(CommandLine, VersionNamesTheCommitAndTheBuild) {
  KorvoResult r = runKorvo({{"version"}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = "korvo version 0.1.0\ncommit: ";
  // This must be fatal: the substr below starts at head.size() and throws if the output is shorter
  // than that.
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  const std::string commit = r.out.substr(head.size(), r.out.find('\n', head.size()) - head.size());
  // A checkout's own commit (perhaps with local changes), or "unknown" outside git.
  const std::string sha = commit.substr(0, 40);
  // The size test comes first, so commit.substr(40) cannot go out of range. A commit with local
  // changes has 46 characters: 40 hex digits and "-dirty".
  EXPECT_TRUE(commit == "unknown" ||
              (sha.size() == 40 && sha.find_first_not_of("0123456789abcdef") == std::string::npos &&
               (commit.size() == 40 || commit.substr(40) == "-dirty")))
      << commit;
  EXPECT_NE(r.out.find("\nbuild type: "), std::string::npos) << r.out;
  // Unlike slot-info, which is run below with extra words and succeeds, version must refuse them.
  EXPECT_EQ(runKorvo({{"version", "extra"}}).status, 1);
}

const std::string kSlotInfoUsage =
    "Usage:\n"
    "  korvo agent slot-info [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for slot-info\n";

// The expected ports are the slot number plus 19998: slot 5 gives 20003, slot 7 gives 20005 and
// slot 4 gives 20002.
TEST(SlotInfoCommand, InsideAndOutsideSlots) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::filesystem::path dir;
    std::string pwd;  // "" to leave PWD unset
    std::string out;
  };
  // Two slots lie on this path; the inner one, 5, must win over 1.
  auto nested = tmp.dir("w/korvo-slot-1/nested/korvo-slot-5/src");
  // Slot 0 is the innermost directory here, so the answer 7 shows that the search goes on outwards
  // instead of stopping or failing.
  auto zero = tmp.dir("w/korvo-slot-7/korvo-slot-0");
  auto real = tmp.dir("real");
  // The link's target has no slot in its name. The system reports a working directory with links
  // resolved, so only PWD can carry korvo-slot-4.
  std::filesystem::create_directory_symlink(real, tmp.path() / "korvo-slot-4");
  const std::vector<Case> cases = {
      {"nearest slot wins", nested, "", "slot=korvo-slot-5\nport=20003\n"},
      {"slot 0 is passed over", zero, "", "slot=korvo-slot-7\nport=20005\n"},
      {"symlinked slot reached through PWD", tmp.path() / "korvo-slot-4",
       (tmp.path() / "korvo-slot-4").string(), "slot=korvo-slot-4\nport=20002\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.pwd.empty()) env.emplace_back("PWD", c.pwd);
    // The two extra words must not change the output or the status.
    KorvoResult r = runKorvo({{"agent", "slot-info", "ignored", "words"}, env, c.dir.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }

  // A slot number whose port cannot exist.
  KorvoResult big = runKorvo({{"agent", "slot-info"}, {}, tmp.dir("korvo-slot-65538").string()});
  // 65538 + 19998 = 85536, above the highest port, 65535. Cut to 16 bits it would be 20000 and
  // look valid, so the error must quote the full number.
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, "");
  EXPECT_TRUE(
      big.err.ends_with("\nslot korvo-slot-65538: invalid port 85536: expected 1 to 65535\n"))
      << big.err;

  // The same directory that counted as slot 4 through the link is outside any slot when entered by
  // its own path.
  KorvoResult outside = runKorvo({{"agent", "slot-info"}, {}, real.string()});
  const std::string msg =
      "not inside a korvo-slot-N worktree (current path: " + real.string() + ")";
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "Error: " + msg + "\n" + kSlotInfoUsage + "\n" + msg + "\n");
}

TEST(Completion, BashCompletesCommandsAndFlags) {
  // The helper stands in for an interactive shell: it fills COMP_WORDS, points COMP_CWORD at the
  // last word (index 1 for "korvo ag") and calls the completion function directly. Joining
  // COMPREPLY with spaces gives one output line per call, so the expected lines follow the order
  // of the calls.
  const std::string script =
      "source <(korvo completion bash)\n"
      "complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _korvo_complete;"
      " echo \"${COMPREPLY[*]}\"; }\n"
      "complete_words korvo ag\n"
      "complete_words korvo agent sl\n"
      "complete_words korvo agent slot-info --h\n"
      "complete_words korvo comp\n"
      // The new commands and flags, and values of a fixed set (bash splits at "=").
      "complete_words korvo issue c\n"
      "complete_words korvo pr list --state c\n"
      "complete_words korvo pr merge 3 --style s\n"
      "complete_words korvo pr merge 3 --del\n"
      "complete_words korvo issue view 3 --json = tit\n"
      "complete_words korvo api --method P\n"
      "complete_words korvo ci logs --log-source a\n"
      "complete_words korvo dispatcher run --commenter-permission o\n";
  proc::Spec spec;
  // Without startup files, the result does not depend on the settings of whoever runs the test.
  spec.argv = {"bash", "--norc", "--noprofile", "-c", script};
  // The build directory comes first, so the script's korvo is the binary under test and not an
  // installed one.
  spec.env = {{"PATH", testing::korvoBinaryDir() + ":/usr/bin:/bin"}};
  proc::SystemRunner runner;
  auto r = runner.run(spec);
  ASSERT_TRUE(r) << r.error().message();
  // Bash reports a missing function or a syntax error in the sourced script on stderr, so this
  // catches a script that fails to load.
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->out,
            "agent\nslot-info\n--help\ncompletion\nclose create\nclosed\nsquash\n--delete-branch\n"
            "title\nPOST PUT PATCH\napi\nowner\n");
}

// Both executables start with libc alone: libstdc++ and the two libm functions it calls are
// linked in, so nothing else is loaded beside every agent session.
TEST(Executables, NeedLibcAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The skip returns from the test, so the loop below is not run in these builds.
  GTEST_SKIP() << "sanitizer builds link their runtimes";
#endif
  for (const std::string binary : {KORVO_BINARY, KORVO_RELAY_BINARY}) {
    SCOPED_TRACE(binary);
    proc::Spec spec;
    spec.argv = {"readelf", "--dynamic", "--wide", binary};
    proc::SystemRunner runner;
    auto r = proc::runChecked(runner, spec);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> needed;  // the dynamic loader aside
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find("(NEEDED)");
      if (at == std::string::npos) continue;
      // readelf puts the library's name in brackets after the tag, as in "[libc.so.6]"; the substr
      // below keeps what lies between them.
      size_t open = line.find('[', at), close = line.find(']', open);
      std::string name = line.substr(open + 1, close - open - 1);
      if (!name.starts_with("ld-linux")) needed.push_back(name);
    }
    // The whole list is compared, so an additional library fails, and so does a binary that does
    // not name libc at all.
    EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
  }
}

}  // namespace
}  // namespace korvo
