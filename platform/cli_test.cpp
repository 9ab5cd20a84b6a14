/*
 * Runs whole command lines through execute() against a small command tree, then compares the exit
 * status, the text written to the output and error streams, and the values that reached the flags
 * and the action. Flags write straight into storage owned by the test, while recording actions
 * note which command ran and with what arguments. Since that storage outlasts a single run, tests
 * that loop over parsing cases either build a new tree for each case or reset the storage by hand.
 * Help, usage and completion are checked as exact text, so names, order and column widths in the
 * tree matter to the expectations.
 */
#include "platform/cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/fake_clock.h"
#include "tests/fake_runner.h"

namespace korvo::cli {
namespace {

// What the actions of the test tree saw.
struct Seen {
  // Stays empty unless a recording action ran. It holds the label given to record(), which can
  // differ from the command's name: matrix-rooms records "rooms".
  std::string command;
  std::vector<std::string> args;
  // This value is in place when the flag is bound, so it becomes the default in help, "(default
  // 19999)". The expected port in the parsing cases starts from the same number, and the two must
  // change together.
  int64_t port = 19999;
  std::string slot;
  bool all = false;
  std::vector<std::string> senders;
  std::string repo;
  std::string title;
  // Every recording action asks about "port", even on commands that have no such flag, so
  // changed() must cope with a name the command does not know.
  bool portChanged = false;
  std::string state;
  std::string json;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Owns the command tree together with the storage its flags are bound to. The flags hold pointers
// into this object and the actions capture its address, so it must stay where it was built; the
// deleted copy operations of Command keep it from being copied.
class Tree {
 public:
  Tree() : root_("korvo", "test toolkit") {
    // Makes an action that succeeds and notes what it was given. Only the pointer to the label is
    // captured, so pass a string literal or something else that outlives the tree.
    auto record = [this](const char* name) {
      return [this, name](Context&, const Invocation& inv) -> Status {
        seen.command = name;
        seen.args = inv.args;
        seen.portChanged = inv.changed("port");
        return {};
      };
    };
    // Added out of order on purpose: help lists children sorted by name.
    root_.add("matrix-rooms", "List rooms").setArgs(ArgRule::none()).setAction(record("rooms"));
    Command& agent = root_.add("agent", "Agent utilities");
    agent.add("wakeup", "Start a listener")
        .intFlag("port", &seen.port, "local port")
        .stringFlag("slot", &seen.slot, "slot name")
        .boolFlag("all", &seen.all, "wildcard")
        .stringArrayFlag("allow-sender", &seen.senders, "allowed sender (repeatable)")
        .setAction(record("wakeup"));
    agent.add("opened-pr <pr>", "Record a PR")
        .setArgs(ArgRule::exactly(1))
        .setAction(record("opened-pr"));
    root_.add("comment [repo] <issue>", "Post a comment")
        .setArgs(ArgRule::between(1, 2))
        .setAction(record("comment"));
    // The flag setters return the command they are called on, so this reference is the pr group
    // itself and not a flag. Persistent scope is what lets create and list accept --repo as well.
    Command& pr = root_.add("pr", "Pull requests")
                      .stringFlag("repo", &seen.repo, "repository", Scope::persistent);
    // title is marked before body, while the expected error names "body" first. That order of
    // calls is what shows that the message sorts the missing flags.
    pr.add("create", "Create a pull request")
        .stringFlag("title", &seen.title, "title")
        .stringFlag("body", &body_, "body")
        .markRequired("title")
        .markRequired("body")
        .setAction(record("create"));
    // The two flags cover both kinds of choices: --state takes one value of the set, while --json
    // takes a comma-separated list and may also be written without a value.
    pr.add("list", "List pull requests")
        .addAlias("ls")
        .stringFlag("state", &seen.state, "state")
        .setChoices("state", {"open", "closed", "all"})
        .optionalStringFlag("json", &seen.json, "*", "fields", "output JSON")
        .setChoices("json", {"number", "title", "state"}, true)
        .setAction(record("list"));
    Command& ci = root_.add("ci", "CI");
    // Silencing covers more than the action's own failure: the error cases expect no usage text
    // for a wrong argument count here either.
    ci.add("status <run-index>", "Wait for a run")
        .setArgs(ArgRule::exactly(1))
        .silenceUsageOnError()
        .setAction([](Context&, const Invocation&) -> Status { return fail("run failed"); });
    // The counterpart of "ci status": it fails in the same way without silencing, so the usage
    // text is expected between the two copies of the message.
    root_.add("boom", "Fails").setAction([](Context&, const Invocation&) -> Status {
      return fail("it broke: badly");
    });
    // Has to come last, once the tree is complete, and only once for each root.
    addStandardCommands(root_);
  }

  // Each call gets fresh streams, environment, runner and clock, so the returned text belongs to
  // this run alone. The tree and the bound values in seen are not reset between calls.
  Outcome run(std::vector<std::string> argv) {
    std::istringstream in;
    std::ostringstream out, err;
    MapEnvironment env;
    fakes::FakeRunner processes;
    fakes::FakeClock clock;
    Context ctx{in, out, err, env, processes, clock};
    int status = execute(root_, argv, ctx);
    return {status, out.str(), err.str()};
  }

  Command& root() { return root_; }
  // Filled from two sides: parsing writes the fields bound to flags, and the recording action
  // writes command, args and portChanged.
  Seen seen;

 private:
  Command root_;
  // Gives the required --body flag somewhere to write; no test reads the value.
  std::string body_;
};

TEST(Cli, ParsesFlagsAndPositionals) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string command;
    std::vector<std::string> args;
    // Fields a case leaves out keep these values, which match an untouched Seen. Such a case
    // therefore also checks that no other flag was set by accident.
    int64_t port = 19999;
    std::string slot;
    bool all = false;
    std::vector<std::string> senders;
    std::string repo;
  };
  // Each row gives the words, the action expected to run, its positional arguments and then the
  // flag values. For example, "--all false" sets all to true and leaves "false" as an argument,
  // while "--slot --all" stores the text "--all" in slot and leaves all false.
  const std::vector<Case> cases = {
      {"value as next word and after =",
       {"agent", "wakeup", "--port", "20000", "--slot=x"},
       "wakeup",
       {},
       20000,
       "x"},
      {"bare boolean", {"agent", "wakeup", "--all"}, "wakeup", {}, 19999, "", true},
      {"explicit false", {"agent", "wakeup", "--all=false"}, "wakeup", {}, 19999, "", false},
      {"boolean never takes the next word",
       {"agent", "wakeup", "--all", "false"},
       "wakeup",
       {"false"},
       19999,
       "",
       true},
      {"negative numbers are positional", {"agent", "opened-pr", "-4"}, "opened-pr", {"-4"}},
      {"negative fraction", {"comment", "-0.5", "-1e3"}, "comment", {"-0.5", "-1e3"}},
      {"lone hyphen is positional", {"agent", "opened-pr", "-"}, "opened-pr", {"-"}},
      {"double hyphen ends flags",
       {"agent", "wakeup", "--", "--port", "3"},
       "wakeup",
       {"--port", "3"}},
      {"flags and positionals mixed", {"comment", "o/r", "--", "5"}, "comment", {"o/r", "5"}},
      {"repeatable never splits at commas",
       {"agent", "wakeup", "--allow-sender", "@a:x,@b:x", "--allow-sender=@c:x"},
       "wakeup",
       {},
       19999,
       "",
       false,
       {"@a:x,@b:x", "@c:x"}},
      {"integer with base prefix", {"agent", "wakeup", "--port", "0x10"}, "wakeup", {}, 16},
      {"integer with underscores", {"agent", "wakeup", "--port=20_000"}, "wakeup", {}, 20000},
      {"negative integer as value", {"agent", "wakeup", "--port", "-1"}, "wakeup", {}, -1},
      {"value may start with hyphens",
       {"agent", "wakeup", "--slot", "--all"},
       "wakeup",
       {},
       19999,
       "--all"},
      {"persistent flag before the subcommand",
       {"pr", "--repo", "o/n", "list"},
       "list",
       {},
       19999,
       "",
       false,
       {},
       "o/n"},
      {"persistent flag after the subcommand",
       {"pr", "list", "--repo=o/n"},
       "list",
       {},
       19999,
       "",
       false,
       {},
       "o/n"},
      {"alias", {"pr", "ls", "x"}, "list", {"x"}},
      {"flags before the group name", {"agent", "--", "wakeup"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    Outcome r = t.run(c.argv);
    // An empty command marks a line that must fail, and only the status is compared. In "agent --
    // wakeup" the word after the double hyphen no longer selects a subcommand.
    if (c.command.empty()) {
      EXPECT_EQ(r.status, 1);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.seen.command, c.command);
    EXPECT_EQ(t.seen.args, c.args);
    EXPECT_EQ(t.seen.port, c.port);
    EXPECT_EQ(t.seen.slot, c.slot);
    EXPECT_EQ(t.seen.all, c.all);
    EXPECT_EQ(t.seen.senders, c.senders);
    EXPECT_EQ(t.seen.repo, c.repo);
  }
}

TEST(Cli, OptionalValuesComeOnlyAfterAnEqualsSign) {
  struct Case {
    std::vector<std::string> argv;
    std::string json;
    std::vector<std::string> args;
  };
  // "--json number" yields "*" from the flag and passes "number" on as an argument, whereas
  // "--json=number,title" stores the whole list unsplit. An explicit empty value after the equals
  // sign stays empty and does not become "*".
  const std::vector<Case> cases = {
      {{"pr", "list", "--json"}, "*", {}},
      {{"pr", "list", "--json", "number"}, "*", {"number"}},
      {{"pr", "list", "--json=number,title", "x"}, "number,title", {"x"}},
      {{"pr", "list", "--json="}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Tree t;
    Outcome r = t.run(c.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.seen.json, c.json);
    EXPECT_EQ(t.seen.args, c.args);
  }
  Tree t;
  const std::string usage = t.root().find("pr")->find("list")->usageText();
  // The gap is three spaces because this is the widest of the command's local flags. Adding a
  // longer one to list would widen the column and break the match.
  EXPECT_NE(usage.find("      --json[=fields]   output JSON\n"), std::string::npos) << usage;
}

// The value alone cannot tell the two runs apart, since port is 19999 in both; only changed() can.
TEST(Cli, ChangedCountsFlagsGivenWithTheirDefault) {
  Tree t;
  ASSERT_EQ(t.run({"agent", "wakeup", "--port", "19999"}).status, 0);
  EXPECT_TRUE(t.seen.portChanged);
  // A second tree, so that nothing the first run left on the flag can affect the answer.
  Tree u;
  ASSERT_EQ(u.run({"agent", "wakeup"}).status, 0);
  EXPECT_FALSE(u.seen.portChanged);
}

TEST(Cli, ReportsErrorsWithTheirExactText) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string message;
    // Whether the usage text is expected between the two copies of the message.
    bool usage;
  };
  // In "-hx" the h is accepted as the help shorthand and the rest is read on its own, which is why
  // the message says "in -x". The out-of-range integer is 2^63, one more than an int64_t can hold.
  // The tab is escaped inside the quotes but appears raw at the end of the message.
  const std::vector<Case> cases = {
      {"range rule", {"comment"}, "accepts between 1 and 2 arg(s), received 0", true},
      {"range rule, too many",
       {"comment", "a", "b", "c"},
       "accepts between 1 and 2 arg(s), received 3",
       true},
      {"exact rule", {"agent", "opened-pr", "1", "2"}, "accepts 1 arg(s), received 2", true},
      {"exact rule without usage", {"ci", "status"}, "accepts 1 arg(s), received 0", false},
      {"failing action without usage", {"ci", "status", "7"}, "run failed", false},
      {"none rule",
       {"matrix-rooms", "extra"},
       "unknown command \"extra\" for \"korvo matrix-rooms\"",
       true},
      {"required flags, sorted",
       {"pr", "create"},
       "required flag(s) \"body\", \"title\" not set",
       true},
      {"one required flag",
       {"pr", "create", "--body", "b"},
       "required flag(s) \"title\" not set",
       true},
      {"unknown flag", {"agent", "wakeup", "--nope"}, "unknown flag: --nope", true},
      {"missing value", {"agent", "wakeup", "--port"}, "flag needs an argument: --port", true},
      {"bad integer",
       {"agent", "wakeup", "--port", "abc"},
       "invalid argument \"abc\" for \"--port\" flag: parsing \"abc\": invalid syntax",
       true},
      {"integer out of range",
       {"agent", "wakeup", "--port=9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--port\" flag: parsing "
       "\"9223372036854775808\": value out of range",
       true},
      {"misplaced underscore",
       {"agent", "wakeup", "--port=_1"},
       "invalid argument \"_1\" for \"--port\" flag: parsing \"_1\": invalid syntax",
       true},
      {"bad boolean",
       {"agent", "wakeup", "--all=maybe"},
       "invalid argument \"maybe\" for \"--all\" flag: parsing \"maybe\": invalid syntax",
       true},
      {"bad flag syntax", {"agent", "wakeup", "---x"}, "bad flag syntax: ---x", true},
      {"failing action", {"boom"}, "it broke: badly", true},
      {"one-letter flag", {"pr", "list", "-R", "o/n"}, "unknown shorthand flag: 'R' in -R", true},
      {"letters after one hyphen",
       {"comment", "-Rfoo", "1"},
       "unknown shorthand flag: 'R' in -Rfoo",
       true},
      {"a letter after -h", {"comment", "-hx"}, "unknown shorthand flag: 'x' in -x", true},
      {"on a group", {"pr", "-s", "list"}, "unknown shorthand flag: 's' in -s", true},
      {"not quite a number", {"comment", "-3a"}, "unknown shorthand flag: '3' in -3a", true},
      {"control byte", {"comment", "-\t"}, "unknown shorthand flag: '\\t' in -\t", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    Outcome r = t.run(c.argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Finds the command whose usage text should appear by following each word that names a child
    // and skipping the others. For "pr -s list" it passes over "-s" and ends at list, so list's
    // usage is expected although the bad flag comes before that word.
    Command* cmd = &t.root();
    for (const auto& w : c.argv)
      if (Command* next = cmd->find(w)) cmd = next;
    // The message is reported twice, first after "Error: " and then bare on the last line. The
    // usage text, when shown, stands between them and is followed by one extra newline.
    std::string want = "Error: " + c.message + "\n";
    if (c.usage) want += cmd->usageText() + "\n";
    want += c.message + "\n";
    EXPECT_EQ(r.err, want);
  }
}

TEST(Cli, DurationFlagsReadAndShowGoDurations) {
  Command root("korvo", "test toolkit");
  // These must be set before the flags are bound, because help shows the values found at that
  // moment, as 15s and 1h0m0s.
  std::chrono::nanoseconds interval = std::chrono::seconds(15), timeout = std::chrono::hours(1);
  root.add("wait", "Wait")
      .durationFlag("interval", &interval, "polling interval")
      .durationFlag("timeout", &timeout, "maximum time to wait")
      .setAction([](Context&, const Invocation&) -> Status { return {}; });
  std::istringstream in;
  std::ostringstream out, err;
  MapEnvironment env;
  fakes::FakeRunner processes;
  fakes::FakeClock clock;
  Context ctx{in, out, err, env, processes, clock};
  ASSERT_EQ(execute(root, {"wait", "--help"}, ctx), 0);
  EXPECT_NE(out.str().find("--interval duration   polling interval (default 15s)"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("(default 1h0m0s)"), std::string::npos);

  // 1m30.5s is 60 + 30.5 seconds, or 90500 ms. A bare 0 is accepted without a unit, unlike the
  // bare 5 below.
  EXPECT_EQ(execute(root, {"wait", "--interval", "1m30.5s", "--timeout=0"}, ctx), 0);
  EXPECT_EQ(interval, std::chrono::milliseconds(90500));
  EXPECT_EQ(timeout, std::chrono::nanoseconds(0));

  EXPECT_EQ(execute(root, {"wait", "--interval", "5"}, ctx), 1);
  EXPECT_NE(err.str().find("Error: invalid argument \"5\" for \"--interval\" flag: time: missing "
                           "unit in duration \"5\"\n"),
            std::string::npos)
      << err.str();
}

TEST(Cli, AnOptionalDurationIsParsedAsADuration) {
  Command root("korvo", "test toolkit");
  std::chrono::nanoseconds watch{0};
  std::vector<std::string> args;
  root.add("status", "Show status")
      .optionalDurationFlag("watch", &watch, "2s", "duration", "redraw every interval")
      .setAction([&](Context&, const Invocation& inv) -> Status {
        args = inv.args;
        return {};
      });
  std::istringstream in;
  std::ostringstream out, err;
  MapEnvironment env;
  fakes::FakeRunner processes;
  fakes::FakeClock clock;
  Context ctx{in, out, err, env, processes, clock};
  struct Case {
    std::vector<std::string> argv;
    std::chrono::nanoseconds want;
    std::vector<std::string> args;
  };
  // The optional value "2s" is text that goes through duration parsing like a typed one. In the
  // last row "5s" is not taken by the flag, so watch is 2 seconds and "5s" becomes an argument.
  const Case cases[] = {
      {{"status"}, std::chrono::seconds(0), {}},
      {{"status", "--watch"}, std::chrono::seconds(2), {}},
      {{"status", "--watch=1m30s"}, std::chrono::seconds(90), {}},
      {{"status", "--watch", "5s"}, std::chrono::seconds(2), {"5s"}},
  };
  for (const Case& c : cases) {
    // All the rows share one tree, so without this reset a value from the previous row could
    // remain and be taken for the result of this one.
    watch = {};
    ASSERT_EQ(execute(root, c.argv, ctx), 0) << err.str();
    EXPECT_EQ(watch, c.want);
    EXPECT_EQ(args, c.args);
  }
  EXPECT_EQ(execute(root, {"status", "--watch=soon"}, ctx), 1);
  EXPECT_NE(err.str().find("invalid argument \"soon\" for \"--watch\" flag"), std::string::npos);
  ASSERT_EQ(execute(root, {"status", "--help"}, ctx), 0);
  // The line ends right after the usage text: the storage was zero when bound, and a zero default
  // is not shown.
  EXPECT_NE(out.str().find("      --watch[=duration]   redraw every interval\n"), std::string::npos)
      << out.str();
}

TEST(Cli, UnknownCommandsAreReportedWithSuggestions) {
  Tree t;
  Outcome r = t.run({"nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: unknown command \"nosuch\" for \"korvo\"\n"
            "Run 'korvo --help' for usage.\n"
            "unknown command \"nosuch\" for \"korvo\"\n");

  r = t.run({"agnt"});
  // With a suggestion the message itself ends in a newline. The newline added after it therefore
  // produces a blank line before the "Run" hint and another at the very end, unlike the "nosuch"
  // report above.
  const std::string msg = "unknown command \"agnt\" for \"korvo\"\n\nDid you mean this?\n\tagent\n";
  EXPECT_EQ(r.err, "Error: " + msg + "\nRun 'korvo --help' for usage.\n" + msg + "\n");

  // Inside a group, both the suggestions and the help hint refer to that group, not to the root.
  r = t.run({"agent", "wakup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown command \"wakup\" for \"korvo agent\""), std::string::npos);
  EXPECT_NE(r.err.find("\twakeup\n"), std::string::npos);
  EXPECT_NE(r.err.find("Run 'korvo agent --help' for usage.\n"), std::string::npos);
}

TEST(Cli, HelpIsPrintedForGroupsAndOnRequest) {
  Tree t;
  // An empty command line is a request for help, not an error: the text goes to the output stream
  // and the status is 0. A group without an action, such as agent below, behaves the same way.
  Outcome root = t.run({});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.err, "");
  EXPECT_EQ(root.out, t.root().helpText());
  // Sorted by name whatever the order of adding; help is listed, hidden commands are not.
  const std::string listing =
      "Available Commands:\n"
      "  agent        Agent utilities\n"
      "  boom         Fails\n"
      "  ci           CI\n"
      "  comment      Post a comment\n"
      "  completion   Generate the autocompletion script for the specified shell\n"
      "  help         Help about any command\n"
      "  matrix-rooms List rooms\n"
      "  pr           Pull requests\n";
  // Names are padded to the longest one, matrix-rooms with 12 characters, plus one space. A longer
  // visible command name would shift every line of this listing.
  EXPECT_NE(root.out.find(listing), std::string::npos) << root.out;
  EXPECT_EQ(root.out.find("__complete"), std::string::npos);

  Outcome group = t.run({"agent"});
  EXPECT_EQ(group.status, 0);
  EXPECT_EQ(group.out, t.root().find("agent")->helpText());

  Command& wakeup = *t.root().find("agent")->find("wakeup");
  for (const auto& argv :
       std::vector<std::vector<std::string>>{{"agent", "wakeup", "-h"},
                                             {"agent", "wakeup", "--help"},
                                             {"help", "agent", "wakeup"},
                                             {"agent", "wakeup", "--port", "1", "--help"}}) {
    Outcome r = t.run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, wakeup.helpText());
  }
  // The default still reads 19999 after the run with "--port 1" above, because it was recorded at
  // binding and is not read from seen.port. Flags are sorted by name with the generated --help
  // among them, although port was added first.
  EXPECT_EQ(wakeup.helpText(),
            "Start a listener\n\n"
            "Usage:\n"
            "  korvo agent wakeup [flags]\n\n"
            "Flags:\n"
            "      --all                        wildcard\n"
            "      --allow-sender stringArray   allowed sender (repeatable)\n"
            "  -h, --help                       help for wakeup\n"
            "      --port int                   local port (default 19999)\n"
            "      --slot string                slot name\n");

  Command& list = *t.root().find("pr")->find("list");
  EXPECT_NE(list.usageText().find("Aliases:\n  list, ls\n"), std::string::npos);
  EXPECT_NE(list.usageText().find("Global Flags:\n      --repo string   repository\n"),
            std::string::npos);
}

TEST(Cli, CompletionCandidates) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // The last word is the one being completed, and an empty string means a new word has just been
  // started. Commands and flags come back sorted, while fixed values keep the order given to
  // setChoices. After an equals sign each candidate repeats the whole word, so "--state=a" gives
  // "--state=all".
  const std::vector<Case> cases = {
      {{"ag"}, "agent\n"},
      {{"agent", ""}, "opened-pr\nwakeup\n"},
      {{"agent", "wakeup", "--a"}, "--all\n--allow-sender\n"},
      {{"pr", "list", "--r"}, "--repo\n"},
      {{"agent", "wakeup", "--slot", ""}, ""},
      {{"c"}, "ci\ncomment\ncompletion\n"},
      // Values of a fixed set: after the flag, after "=", and as bash splits "--state=c".
      {{"pr", "list", "--state", ""}, "open\nclosed\nall\n"},
      {{"pr", "list", "--state", "c"}, "closed\n"},
      {{"pr", "list", "--state=a"}, "--state=all\n"},
      {{"pr", "list", "--state", "=", "o"}, "open\n"},
      {{"pr", "list", "--repo", ""}, ""},
      // A list: the last item is completed, items already given are not offered again.
      {{"pr", "list", "--json=number,"}, "--json=number,title\n--json=number,state\n"},
      {{"pr", "list", "--json=t"}, "--json=title\n"},
      {{"pr", "list", "--json", ""}, ""},  // the value is optional: the next word is not it
      {{"pr", "list", "--json", "--s"}, "--state\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    std::vector<std::string> argv{"__complete"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Outcome r = t.run(argv);
    // Having nothing to offer is still a success with empty output.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want) << c.words.back();
  }
  Tree t;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Outcome r = t.run({"completion", shell});
    EXPECT_EQ(r.status, 0);
    // Each script must call back into the hidden command under the root's name, otherwise the
    // shell would get no candidates from the tree.
    EXPECT_NE(r.out.find("korvo __complete"), std::string::npos) << shell;
  }
}

TEST(Cli, EditDistance) {
  EXPECT_EQ(editDistance("agent", "agent"), 0);
  // Letter case costs nothing, so only the missing "e" counts.
  EXPECT_EQ(editDistance("Agnt", "agent"), 1);
  EXPECT_EQ(editDistance("", "abc"), 3);
  // Two substitutions, k to s and e to i, plus the added g.
  EXPECT_EQ(editDistance("kitten", "sitting"), 3);
}

}  // namespace
}  // namespace korvo::cli
