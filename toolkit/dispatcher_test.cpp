/*
 * Exercises the dispatcher from its inputs to its side effects: slot flags and tokens, wakeup
 * events and chat commands, JSON answers, the state file, calls to the forge, and registration
 * with the relay. Parsers and encoders are checked as plain functions, largely through tables of
 * cases, while the state file tests build real dispatchers with the fixture's make() and read back
 * the file, the snapshots and the captured log. Expected JSON and messages are compared in full,
 * so a change in member order, escaping or wording fails here. Saves run in the background, so a
 * test must wait for them, or let the dispatcher go out of scope, before it looks at the file or
 * the log. Forge and relay calls go to in-process fake servers that record each request.
 */
#include "toolkit/dispatcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/json.h"
#include "tests/dispatcher_fixture.h"
#include "tests/fake_server.h"
#include "tests/labels.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

using testing::DispatcherTest;
using testing::FakeSlot;

// Runs each case through parseSlotFlags and then applySlotTokens, as one pipeline with a single
// outcome. Both split at the first '=', so "s2=tok=en" gives slot "s2" the token "tok=en", and a
// URL keeps the '=' signs of its query.
TEST(DispatcherFlags, SlotsAndTokens) {
  struct Case {
    std::vector<std::string> slots, tokens;
    std::vector<SlotConfig> want;
    std::string wantErr;
  };
  // Slots keep the order of the --slot flags, whatever the order of the tokens. When a token is
  // given twice for one slot the last wins: "a=x" then "a=y" leaves "y". A malformed --slot is
  // quoted whole in its error, but a malformed --slot-token shows only the name before '=', or
  // nothing when there is no '=', because the text may be the token itself.
  const std::vector<Case> cases = {
      {{"korvo-slot-1=http://127.0.0.1:19999", "s2=http://h:1/x?a=b=c"},
       {"s2=tok=en", "korvo-slot-1=one"},
       {{"korvo-slot-1", "http://127.0.0.1:19999", "one"}, {"s2", "http://h:1/x?a=b=c", "tok=en"}}},
      {{"slot-1"}, {}, {}, R"(invalid --slot "slot-1": expected name=URL)"},
      {{"=http://127.0.0.1:1"},
       {},
       {},
       R"(invalid --slot "=http://127.0.0.1:1": expected name=URL)"},
      {{"slot-1="}, {}, {}, R"(invalid --slot "slot-1=": expected name=URL)"},
      {{"a=u"}, {"a=x", "a=y"}, {{"a", "u", "y"}}},
      // A repeated --slot: the later one takes the token.
      {{"a=u1", "a=u2"}, {"a=t"}, {{"a", "u1", ""}, {"a", "u2", "t"}}},
      {{"a=u"}, {"secret"}, {}, R"(invalid --slot-token "": expected name=token)"},
      {{"a=u"}, {"a="}, {}, R"(invalid --slot-token "a": expected name=token)"},
      {{"a=u"}, {"=secret"}, {}, R"(invalid --slot-token "": expected name=token)"},
      {{"a=u"}, {"b=secret"}, {}, R"(--slot-token "b": no --slot named "b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.slots) + ::testing::PrintToString(c.tokens));
    auto slots = parseSlotFlags(c.slots);
    // Tokens are applied only if the slots parsed; otherwise the parse error becomes the status,
    // so one wantErr column serves both steps.
    Status s = slots ? applySlotTokens(*slots, c.tokens) : Status(std::unexpected(slots.error()));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.wantErr);
      // Whatever went wrong, the token's text must not turn up in the message, which can end up in
      // logs or on a terminal.
      EXPECT_EQ(s.error().message().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*slots, c.want);
  }
}

// Tokens kept off the command line: in files only their owner may read, or in the
// credentials file.
TEST(DispatcherFlags, SlotTokenFilesAndTheCredentialsFile) {
  TempDir dir;
  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // mode changes. The explicit chmod is needed because the mode of a newly created file depends on
  // the process's umask.
  const auto file = [&](const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string p = (dir.path() / name).string();
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  };
  // The spaces and the newline must be trimmed: an editor commonly ends a file with a newline,
  // which is not part of the token. A file of nothing but whitespace therefore counts as empty.
  const std::string good = file("good", "  tok-from-file\n");
  const std::string empty = file("empty", " \n\t");
  const std::string open = file("open", "secret", 0644);
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    std::vector<std::string> tokens, files;
    std::vector<SlotConfig> want;
    std::string wantErr;
  };
  // Unlike a repeated --slot-token, a token file never replaces a token: it is refused if the slot
  // already has one, from a flag or from an earlier file. The messages may name the path but not
  // the file's content.
  const std::vector<Case> cases = {
      {{}, {"a=" + good}, {{"a", "u", "tok-from-file"}, {"b", "v", ""}}},
      {{"b=flag"}, {"a=" + good}, {{"a", "u", "tok-from-file"}, {"b", "v", "flag"}}},
      {{"a=flag"}, {"a=" + good}, {}, R"(--slot-token-file "a": slot "a" has a token already)"},
      {{},
       {"a=" + good, "a=" + good},
       {},
       R"(--slot-token-file "a": slot "a" has a token already)"},
      {{},
       {"a=" + missing},
       {},
       R"(--slot-token-file "a": open )" + missing + ": no such file or directory"},
      {{}, {"a=" + empty}, {}, R"(--slot-token-file "a": )" + empty + " is empty"},
      {{},
       {"a=" + open},
       {},
       R"(--slot-token-file "a": )" + open +
           " is open to other users (mode 0644): allow only its owner "
           "(chmod 600)"},
      {{}, {"a"}, {}, R"(invalid --slot-token-file "": expected name=PATH)"},
      {{}, {"c=" + good}, {}, R"(--slot-token-file "c": no --slot named "c")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.files));
    // Both apply functions change the slots in place, so each case needs a fresh pair; otherwise a
    // token from one case would make the next fail with "has a token already".
    auto slots = parseSlotFlags({"a=u", "b=v"});
    ASSERT_TRUE(slots);
    ASSERT_TRUE(applySlotTokens(*slots, c.tokens));
    Status s = applySlotTokenFiles(*slots, c.files);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.wantErr);
      EXPECT_EQ(s.error().message().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*slots, c.want);
  }

  // The credentials file fills only the slots that have no token yet.
  auto slots = parseSlotFlags({"a=u", "b=v", "c=w"});
  ASSERT_TRUE(applySlotTokens(*slots, {"b=flag"}));
  // One entry for each outcome: "a" has no token yet and takes tok-a, "b" keeps the one from its
  // flag, and "c" has an entry whose token is empty, so nothing is filled in.
  const CredentialsMap creds = {{"a", {"tok-a", "user-a", "", ""}},
                                {"b", {"tok-b", "user-b", "", ""}},
                                {"c", {"", "", "mx", "@c:x"}}};
  // The result names just the slots that were filled, so neither "b" nor "c" is in it.
  EXPECT_EQ(applyCredentialTokens(*slots, creds), std::vector<std::string>{"a"});
  EXPECT_EQ(*slots,
            (std::vector<SlotConfig>{{"a", "u", "tok-a"}, {"b", "v", "flag"}, {"c", "w", ""}}));
}

TEST(DispatcherEvent, ParsesWhatTheRelayPostsAndRefusesTheRest) {
  // The literal is cut in pieces because "\xff" must be a real byte, and inside a raw string it
  // would be four characters. That byte is not valid UTF-8 and is read as U+FFFD rather than
  // failing the event. The members "workflow" and "x" are unknown and skipped, nested content
  // included.
  auto ev = parseWakeupEvent(
      R"({"event":"issue_comment","repo":"o/r","issue":42,"title":"T","user":"u","comment":"c\u00e9 )"
      "\xff"
      R"(",)"
      R"("branch":"b","status":"s","matrix_room_id":"!r","matrix_source":true,"workflow":"ci.yml","x":{"deep":[1]}})");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(*ev, (wakeupEvent{"issue_comment", "o/r", 42, "T", "u", "c\u00e9 \uFFFD", "b", "s",
                              "!r", true}));
  // Written back in declaration order, empty members left out.
  EXPECT_EQ(
      json::encode(toJSON(*ev)),
      R"({"event":"issue_comment","repo":"o/r","issue":42,"title":"T","user":"u","comment":"cé �",)"
      R"("branch":"b","status":"s","matrix_room_id":"!r","matrix_source":true})");
  // "event" and "repo" are written even when empty; the other members disappear at their zero
  // value.
  EXPECT_EQ(json::encode(toJSON(wakeupEvent{})), R"({"event":"","repo":""})");
  // A null member counts as absent and leaves the default, whereas a value of the wrong type fails
  // the whole event.
  EXPECT_EQ(*parseWakeupEvent(R"({"issue":null,"user":null})"), wakeupEvent{});

  // Types are strict: 12.0 is refused for "issue" although it is a whole number, and "true" in
  // quotes is not a boolean. Text after the object, a missing brace and a stray byte outside a
  // string are refused too; replacement with U+FFFD applies only within strings.
  for (std::string bad : {"", "nope", "[]", "null", "\"x\"", R"({"issue":"12"})",
                          R"({"issue":1.5})", R"({"issue":12.0})", R"({"matrix_source":"true"})",
                          R"({"event":1})", R"({"event":"x"} {})", "{\"event\":\"x\"", "\xff{}"}) {
    EXPECT_FALSE(parseWakeupEvent(bad)) << bad;
  }
  // Nesting 20000 levels deep must come back as an ordinary error; a parser that recursed once for
  // each level without a limit could run out of stack and end the process.
  EXPECT_FALSE(parseWakeupEvent(std::string(20000, '[') + std::string(20000, ']')));
}

// The intent is the rest of the command's line, trimmed, or the next line if that is empty. The
// first valid command wins, and rejected look-alikes before it are passed over: in
// "path/claude-code and then /claude real one" the search goes on to the second.
TEST(DispatcherEvent, ClaudeCommands) {
  struct Case {
    std::string text;
    bool found;
    std::string intent;
    bool stop = false;
  };
  // Stop is set only when the whole intent is "stop" or "cancel" in either case, so "/claude stop
  // now" is an ordinary request. Trimming covers Unicode spaces as well, such as U+3000 and
  // U+2003.
  const std::vector<Case> cases = {
      {"please /Claude fix the flaky test\nand more /claude later", true, "fix the flaky test"},
      {"/claude", true, ""},
      // The command's own line is empty: the next line is taken.
      {"/CLAUDE   \r\n second line\nthird", true, "second line"},
      {"/claude \n\n", true, ""},
      {"/claude STOP", true, "STOP", true},
      {"/claude cancel ", true, "cancel", true},
      {"/claude stop now", true, "stop now"},
      // Only a whole word: not followed by a letter, digit, '_' or '-', and not preceded by
      // a letter, digit, '_', '-', '.' or '/' (a path or a URL).
      {"x/claudette", false, ""},
      {"see notes/claudette-notes.md", false, ""},
      {"try /claude-code first", false, ""},
      {"/claude_x", false, ""},
      {"/Claude2 go", false, ""},
      {"https://example.com/claude fix", false, ""},
      {"a.b/claude fix", false, ""},
      {"dir_/claude fix", false, ""},
      {"pre-/claude fix", false, ""},
      {"x9/claude fix", false, ""},
      {"//claude fix", false, ""},
      {"/claude/x fix", true, "/x fix"},
      {"/claude. fix it", true, ". fix it"},
      {"/claude: fix it", true, ": fix it"},
      {"(/claude fix it)", true, "fix it)"},
      {"@bot,/claude fix", true, "fix"},
      {"\"/claude fix\"", true, "fix\""},
      {"\t/claude fix", true, "fix"},
      {"path/claude-code and then /claude real one", true, "real one"},
      {"/claudette\n/claude second line", true, "second line"},
      {"\u00a0/claude\u3000do it\u2003\n", true, "do it"},
      {"no command here / claude", false, ""},
      {"", false, ""},
      {"/clau", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cmd = parseClaudeCommand(c.text);
    ASSERT_EQ(cmd.has_value(), c.found);
    // Without a command there is no value to dereference, and the intent and stop columns mean
    // nothing for such a case.
    if (!cmd) continue;
    EXPECT_EQ(cmd->intent, c.intent);
    EXPECT_EQ(cmd->stop, c.stop);
  }

  // Chat differs from forge comments: the command must open the message, leading whitespace aside,
  // and the intent is everything after it, later lines included. An empty intent becomes a fixed
  // placeholder text, and "stop" gets no special treatment here.
  EXPECT_EQ(parseMatrixCommand("  !Claude please look at\nthe failing build \n"),
            "please look at\nthe failing build");
  EXPECT_EQ(parseMatrixCommand("!claude"), "(no specific instructions)");
  EXPECT_EQ(parseMatrixCommand("!claude stop"), "stop");
  EXPECT_EQ(parseMatrixCommand("hello"), std::nullopt);
  EXPECT_EQ(parseMatrixCommand("please !claude"), std::nullopt);
}

TEST(DispatcherJSON, AnswersAndStateFileBytes) {
  // Sets every persisted member, so each must show up in the output, while the idle slot below
  // shows which ones vanish at zero. The token is set in order to prove that it is never written.
  slotState busy;
  busy.Config = {"korvo-slot-2", "http://127.0.0.1:20000", "secret-token"};
  busy.Status = slotStatus::busy;
  busy.AssignedIssue = 42;
  busy.AssignedRepo = "o/r";
  // The fields are Unix seconds, nanoseconds and the zone offset in seconds. 1700000000 is
  // 22:13:20 UTC on 2023-11-14, so with 3600 it prints as 23:13:20.5+01:00, trailing zeros of the
  // fraction dropped.
  busy.AssignedAt = gotext::Time{1700000000, 500000000, 3600};
  busy.OpenedPR = 15;
  slotState idle;
  idle.Config = {"korvo-slot-1", "http://127.0.0.1:19999", ""};
  std::map<std::string, slotState> slots{{"korvo-slot-2", busy}, {"korvo-slot-1", idle}};

  // The slots come out in name order because the map is sorted, though the busy one was put in
  // first. An unset time is still written, as year 1, and the token appears nowhere in "Config".
  EXPECT_EQ(
      encodeSlotsAnswer(slots, 1),
      R"({"queue_length":1,"slots":{"korvo-slot-1":{"Config":{"Name":"korvo-slot-1","URL":"http://127.0.0.1:19999"},)"
      R"("status":"free","assigned_at":"0001-01-01T00:00:00Z"},"korvo-slot-2":{"Config":{"Name":"korvo-slot-2",)"
      R"("URL":"http://127.0.0.1:20000"},"status":"busy","assigned_issue":42,"assigned_repo":"o/r",)"
      R"("assigned_at":"2023-11-14T23:13:20.5+01:00","opened_pr":15}}})"
      "\n");

  std::vector<queuedWork> queue{
      {{"issue_comment", "o/r", 7, "", "bob", "/claude <b>"}, "<b>"},
      {{"matrix_message", "", 0, "", "@x:h", "hi", "", "", "!r", true}, "hi"}};
  // An empty queue is an empty array in this answer, but null in the state file below.
  EXPECT_EQ(encodeQueueAnswer({}), "[]\n");
  EXPECT_EQ(
      encodeQueueAnswer(queue),
      R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":7,"user":"bob","comment":"/claude \u003cb\u003e"},)"
      R"("intent":"\u003cb\u003e"},{"evt":{"event":"matrix_message","repo":"","user":"@x:h","comment":"hi",)"
      R"("matrix_room_id":"!r","matrix_source":true},"intent":"hi"}])"
      "\n");

  // The state file leaves out "Config" altogether: neither URLs nor tokens reach the disk, and
  // after a restart they have to come from the configuration again.
  EXPECT_EQ(encodeState(slots, {}), R"({
  "slots": {
    "korvo-slot-1": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    },
    "korvo-slot-2": {
      "status": "busy",
      "assigned_issue": 42,
      "assigned_repo": "o/r",
      "assigned_at": "2023-11-14T23:13:20.5+01:00",
      "opened_pr": 15
    }
  },
  "queue": null
})");
  EXPECT_EQ(encodeState({}, {queue[0]}), R"({
  "slots": {},
  "queue": [
    {
      "evt": {
        "event": "issue_comment",
        "repo": "o/r",
        "issue": 7,
        "user": "bob",
        "comment": "/claude \u003cb\u003e"
      },
      "intent": "\u003cb\u003e"
    }
  ]
})");
  // Here the members are in alphabetical order, unlike an encoded event, which puts "repo" before
  // "issue".
  EXPECT_EQ(stopMessage("o/r", 42), R"({"event":"stop","issue":42,"repo":"o/r"})");
}

// The file is written from pieces encoded once each; it must read exactly as the whole tree
// encoded at once, whatever the texts hold.
TEST(DispatcherJSON, StateFilePiecesGiveTheWholeTreeBytes) {
  slotState busy;
  busy.Config = {"korvo-slot-2", "http://127.0.0.1:20000", "secret-token"};
  busy.Status = slotStatus::busy;
  busy.AssignedIssue = 42;
  busy.AssignedRepo = "o/r";
  busy.AssignedAt = gotext::Time{1700000000, 123456789, -18000};
  // Texts picked to upset a writer that indents finished pieces: line breaks followed by spaces,
  // quotes, a backslash, U+2028, an invalid byte, and an entry that is empty throughout. A line
  // break inside a text must stay an escape and never be indented as if it were layout.
  const std::vector<queuedWork> entries = {
      {{"issue_comment", "o/r", 7, "T", "bob", "/claude a\nb\r\n\tc"}, "a"},
      {{"matrix_message", "", 0, "Matrix message from @x:h", "@x:h", "line 1\n  line 2", "", "",
        "!r:h", true},
       "line 1\n  line 2"},
      {{"issue_comment", "o/r", 9, "", "", "<&> \"q\" \\ \u2028 \xff caf\u00e9"}, ""},
      {{}, ""},
  };
  // Takes the first n entries for n from 0 to 4, each with no slot, one slot and two, 15
  // combinations in all. This covers the places where separators and empty containers are easy to
  // get wrong.
  for (size_t n = 0; n <= entries.size(); ++n) {
    for (const auto& slots : std::vector<std::map<std::string, slotState>>{
             {}, {{"korvo-slot-2", busy}}, {{"a", slotState{}}, {"korvo-slot-2", busy}}}) {
      const std::vector<queuedWork> queue(entries.begin(), entries.begin() + n);
      // ordered_json keeps insertion order; the library's default type would sort the keys, and
      // the comparison would then fail on order alone.
      nlohmann::ordered_json tree;
      nlohmann::ordered_json byName = nlohmann::ordered_json::object();
      for (const auto& [name, s] : slots) {
        // The slot's persisted members are its /slots members without "Config".
        nlohmann::ordered_json j =
            nlohmann::ordered_json::parse(encodeSlotsAnswer({{name, s}}, 0))["slots"][name];
        j.erase("Config");
        byName[name] = j;
      }
      tree["slots"] = byName;
      nlohmann::ordered_json q = nlohmann::ordered_json::array();
      for (const queuedWork& w : queue) {
        q.push_back(nlohmann::ordered_json{{"evt", toJSON(w.Evt)}, {"intent", w.Intent}});
      }
      // An empty queue must become null to match encodeState, so the array built above is dropped
      // when it has no entries.
      tree["queue"] = queue.empty() ? nlohmann::ordered_json(nullptr) : q;
      SCOPED_TRACE(::testing::Message() << n << " entries, " << slots.size() << " slots");
      EXPECT_EQ(encodeState(slots, queue), json::encodeIndented(tree, 2));
    }
  }
}

TEST(DispatcherJSON, BroadcastPayload) {
  // "event" is added only when the member is absent; a value already there stays, even null. Keys
  // come out sorted.
  EXPECT_EQ(*broadcastPayload(R"({"message":"hi"})"), R"({"event":"broadcast","message":"hi"})");
  // Numbers pass through a double, which holds about 17 significant digits: 12345678901234567890
  // comes back as 12345678901234567000, and 1e21 is written as 1e+21.
  EXPECT_EQ(
      *broadcastPayload(R"({"z":1,"event":"restart","a":[12345678901234567890,1e21,0.5,-3]})"),
      R"({"a":[12345678901234567000,1e+21,0.5,-3],"event":"restart","z":1})");
  EXPECT_EQ(*broadcastPayload(R"({"event":null})"), R"({"event":null})");
  // Only a single JSON object is accepted, since there is nowhere to add "event" in an array or a
  // scalar.
  for (std::string bad : {"[1]", "null", "\"x\"", "1", "{", "{} x"}) {
    EXPECT_FALSE(broadcastPayload(bad)) << bad;
  }
}

// ---- State file ----

class DispatcherState : public DispatcherTest {};

TEST_F(DispatcherState, SaveWritesACompleteSnapshotThroughTheCompanionFile) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()}, statePath());
  // Fixes the mask so that the mode checked below does not depend on who runs the test: 022 takes
  // write permission from group and others, which gives 0644. The mask belongs to the whole
  // process, so it has to cover background work until waitForTasks returns.
  const mode_t old = ::umask(022);
  ASSERT_EQ(d->dispatchIssue("fix it", comment(42, "")), Outcome::assigned);
  // The file must not be read before this: dispatchIssue may return while its save is still under
  // way.
  d->waitForTasks();
  ::umask(old);
  EXPECT_EQ(stateFileContent(), R"({
  "slots": {
    "korvo-slot-1": {
      "status": "busy",
      "assigned_issue": 42,
      "assigned_repo": "o/r",
      "assigned_at": "2023-11-14T23:13:20.5+01:00"
    }
  },
  "queue": null
})");
  struct stat st {};
  ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The companion file is renamed onto the state file, so a reader sees either the old content or
  // the new, and no leftover may remain.
  EXPECT_FALSE(std::filesystem::exists(statePath() + ".tmp"));
}

// Saves asked for while another is written are covered by one later write together:
// whichever write covers it, saveAndWait returns only once its caller's change is in the
// file.
KORVO_LABEL_TEST(concurrency, DispatcherState, ConcurrentSavesEachFindTheirChangeInTheFile);
TEST_F(DispatcherState, ConcurrentSavesEachFindTheirChangeInTheFile) {
  constexpr int kThreads = 6, kRounds = 40;
  std::vector<SlotConfig> slots;
  for (int t = 0; t < kThreads; ++t) {
    slots.push_back({fmt::format("s{}", t), testing::deadURL(), ""});
  }
  auto d = make(slots, statePath());
  // Each thread writes only its own element and the main thread reads them after the join, so no
  // lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; everything else captured by
    // reference lives until after the join.
    threads.emplace_back([&, t] {
      const std::string name = fmt::format("s{}", t);
      for (int i = 1; i <= kRounds && failures[t].empty(); ++i) {
        d->slotOpenedPR(name, i);
        // The order is the point: change memory, wait for a save, then read. Only this thread
        // changes its slot, so the file must hold exactly i, even if another thread's save has
        // replaced it in the meantime. Returning after a write that began before the change would
        // show i - 1.
        d->saveAndWait();
        const std::string text = stateFileContent();
        auto v = json::parse(text);
        // The default 0 stands for a missing member and can never match, since rounds start at 1.
        if (!v || (*v)["slots"][name].value("opened_pr", 0) != i) {
          failures[t] = fmt::format("round {}: {}", i, text);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST_F(DispatcherState, FailedSavesAreLoggedAndLeaveTheFileAsItWas) {
  FakeSlot s1("korvo-slot-1");
  // Write fails: the directory does not exist.
  {
    // The log is read once d has gone out of scope, with no waitForTasks in between, so this
    // relies on the save being finished by then.
    auto d = make({s1.config()}, (dir.path() / "missing" / "state.json").string());
    d->slotFree("korvo-slot-1");
  }
  EXPECT_TRUE(log.has("dispatcher: save: write failed: open " + dir.path().string() +
                      "/missing/state.json.tmp: no such file or directory"));

  // Rename fails: the state file's path is a non-empty directory.
  const auto target = dir.path() / "busy";
  // A file cannot be renamed onto a directory, so the write of the companion file succeeds and
  // only the second step fails.
  std::filesystem::create_directories(target / "inner");
  {
    auto d = make({s1.config()}, target.string());
    d->slotFree("korvo-slot-1");
  }
  EXPECT_TRUE(log.has("dispatcher: save: rename failed: rename " + target.string() + ".tmp " +
                      target.string() + ": is a directory"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(std::filesystem::is_directory(target / "inner"));
  // After a failed rename the companion file is removed, so failures do not pile up leftovers.
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
}

TEST_F(DispatcherState, EmptyPathDisablesPersistence) {
  FakeSlot s1("korvo-slot-1");
  // Makes the empty temporary directory the current one, so that a file written under a relative
  // name, for example a bare ".tmp", would be caught by the emptiness check.
  ScopedChdir here(dir.path());
  auto d = make({s1.config()}, "");
  d->load();
  d->slotFree("korvo-slot-1");
  d->waitForTasks();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The single line shows that load and save are skipped silently, rather than tried and reported
  // as failures.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"dispatcher: slot korvo-slot-1 marked free"});
}

TEST_F(DispatcherState, LoadRestoresBusySlotsOnlyWhenTheirListenerAnswers) {
  FakeSlot alive("korvo-slot-1");
  FakeSlot impostor("korvo-slot-2");
  // This listener is up and answers 200, but under another slot's name. An answer alone is not
  // enough to restore a slot: its identity must match as well.
  impostor.healthz(200, R"({"slot":"korvo-slot-9"})");
  // One slot for each path through load: slot 1 is confirmed, slot 2 has the wrong identity, slot
  // 3 has no listener, slot 4 is free and needs no check, and "gone" is not configured. The queue
  // holds two entries to show that their order survives.
  const std::string state = R"({
  "slots": {
    "korvo-slot-1": {"status": "busy", "assigned_issue": 42, "assigned_repo": "o/r",
                     "assigned_at": "2025-03-01T14:05:09.25Z", "opened_pr": 3},
    "korvo-slot-2": {"status": "busy", "assigned_issue": 7, "assigned_repo": "o/r",
                     "assigned_at": "2025-03-01T14:05:09Z", "opened_pr": 15},
    "korvo-slot-3": {"status": "busy", "assigned_issue": 8, "assigned_at": "2025-03-01T14:05:09Z"},
    "korvo-slot-4": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z", "opened_pr": 4},
    "gone": {"status": "busy", "assigned_issue": 1, "assigned_at": "2025-03-01T14:05:09Z"}
  },
  "queue": [{"evt": {"event": "issue_comment", "repo": "o/r", "issue": 9}, "intent": "first"},
            {"evt": {"event": "matrix_message", "repo": "", "matrix_source": true}, "intent": "second"}]
})";
  ASSERT_TRUE(files::writeFileAtomic(statePath(), state));
  auto d = make({alive.config(),
                 impostor.config(),
                 {"korvo-slot-3", testing::deadURL(), ""},
                 {"korvo-slot-4", testing::deadURL(), ""}},
                statePath());
  d->load();

  auto slots = d->slotsSnapshot();
  EXPECT_EQ(slots["korvo-slot-1"].Status, slotStatus::busy);
  EXPECT_EQ(slots["korvo-slot-1"].AssignedIssue, 42);
  EXPECT_EQ(gotext::formatRFC3339Nano(slots["korvo-slot-1"].AssignedAt), "2025-03-01T14:05:09.25Z");
  EXPECT_EQ(slots["korvo-slot-1"].OpenedPR, 3);
  EXPECT_EQ(slots["korvo-slot-2"].Status, slotStatus::free);
  EXPECT_EQ(slots["korvo-slot-2"].AssignedIssue, 0);
  // Marking the slot free clears its assignment but keeps its pull request number; slot 4 likewise
  // keeps its number 4.
  EXPECT_EQ(slots["korvo-slot-2"].OpenedPR, 15);
  EXPECT_EQ(slots["korvo-slot-3"].Status, slotStatus::free);
  EXPECT_EQ(slots["korvo-slot-4"].OpenedPR, 4);
  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].Intent, "first");
  EXPECT_EQ(queue[1].Intent, "second");
  // Unknown and busy slots each leave a line, the free slot leaves none, and the queue comes last.
  // A failed health check says why, so a wrong identity can be told from a dead listener.
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          R"(dispatcher: load: ignoring state for unknown slot "gone")",
          "dispatcher: load: restored slot korvo-slot-1 busy (issue=42 repo=o/r)",
          "dispatcher: load: slot korvo-slot-2 was busy (issue=7) but healthz failed "
          "(identity mismatch: expected \"korvo-slot-2\", got \"korvo-slot-9\") — marking free",
          "dispatcher: load: slot korvo-slot-3 was busy (issue=8) but healthz failed "
          "(healthz unreachable: Get \"http://127.0.0.1:1/healthz\": connect: connection "
          "refused) — marking free",
          "dispatcher: load: restored 2 queued items",
      }));
  // Loading saves nothing.
  EXPECT_EQ(stateFileContent(), state);
}

TEST_F(DispatcherState, UnreadableOrBrokenFilesAreLoggedAndLeftInPlace) {
  FakeSlot s1("korvo-slot-1");
  struct Case {
    std::string content;
    std::string wantLine;
  };
  // Truncated text, text that is not JSON, valid JSON with an unreadable time, and a member of the
  // wrong type. In the third case the status "busy" is readable, yet nothing of the file may be
  // applied.
  const std::vector<Case> cases = {
      {"{\"slots\": ", "dispatcher: load: unmarshal failed: unexpected end of JSON input"},
      {"garbage",
       "dispatcher: load: unmarshal failed: invalid character 'g' looking for "
       "beginning of value"},
      {R"({"slots":{"korvo-slot-1":{"status":"busy","assigned_at":"yesterday"}}})",
       R"(dispatcher: load: unmarshal failed: parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"queue":{"evt":1}})",
       R"(dispatcher: load: unmarshal failed: json: cannot unmarshal object into field "queue" of type array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(files::writeFileAtomic(statePath(), c.content));
    // Each case gets its own log, so the dispatcher is built directly instead of through make();
    // with a shared log the single-line comparison would fail from the second case on.
    testing::CapturedLog caught;
    DispatcherOptions o;
    o.slots = {s1.config()};
    o.commenter = forge;
    o.stateFile = statePath();
    o.logger = &caught.logger();
    Dispatcher d(o);
    d.load();
    EXPECT_EQ(caught.lines(), std::vector<std::string>{c.wantLine});
    EXPECT_EQ(d.slotsSnapshot().at("korvo-slot-1").Status, slotStatus::free);
    // The broken file stays byte for byte as it was, so it can still be inspected or repaired by
    // hand.
    EXPECT_EQ(stateFileContent(), c.content);
  }

  // A directory cannot be read; a missing file is no news.
  auto d = make({s1.config()}, dir.path().string());
  d->load();
  // A missing file is the normal state of a first start, so this load adds nothing, and the log
  // holds only the line about the directory.
  auto missing = make({s1.config()}, statePath() + ".none");
  missing->load();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"dispatcher: load: read failed: read " +
                                                  dir.path().string() + ": is a directory"});
}

// ---- Forge ----

TEST(DispatcherForge, HTTPCommenterRequestsAndErrors) {
  testing::FakeServer forge;
  forge.on("POST", "/api/v1/repos/o/r/issues/42/comments", {201, R"({"id":1})"});
  forge.on("POST", "/api/v1/repos/o/r/issues/43/comments", {403, "  forbidden\n"});
  // The user name contains a space, which must be encoded as %20 to stay within one path segment.
  forge.on("GET", "/api/v1/repos/o/r/collaborators/al%20ice/permission",
           {200, R"({"permission":"write","role_name":"write"})"});
  forge.on("GET", "/api/v1/repos/o/r/collaborators/bob/permission",
           {404, "{\"message\":\"no\"}\n"});
  // Status 200 with a body of the wrong shape must be reported as an error, not taken for a user
  // without permission.
  forge.on("GET", "/api/v1/repos/o/r/collaborators/carol/permission", {200, "[]"});
  auto client = std::make_shared<const http::Client>(std::chrono::seconds(10));
  HTTPCommenter c(forge.url(), "default-token", client);
  // withToken returns a separate commenter and leaves c as it was; the Authorization headers
  // checked below show each using its own token.
  auto slot = c.withToken("slot-token");

  ASSERT_TRUE(slot->PostComment("o/r", 42, "Picked up by **s** — <go> & \"done\""));
  auto err = c.PostComment("o/r", 43, "x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Forgejo returned HTTP 403: forbidden");
  EXPECT_EQ(*c.permission("o/r", "al ice"), "write");
  EXPECT_EQ(c.permission("o/r", "bob").error().message(),
            "Forgejo returned HTTP 404: {\"message\":\"no\"}");
  EXPECT_EQ(c.permission("o/r", "carol").error().message(),
            "reading permission: json: cannot unmarshal array into value of type object");

  // The repository comes from the event; one that is not owner/name never reaches a path.
  const std::string hostile = "a/b/issues/1/comments?x=";
  const std::string refused =
      "invalid repo \"a/b/issues/1/comments?x=\": expected owner/name "
      "made of letters, digits, \"-\", \"_\" and \".\"";
  EXPECT_EQ(slot->PostComment(hostile, 2, "x").error().message(), refused);
  EXPECT_EQ(c.permission(hostile, "bob").error().message(), refused);

  auto seen = forge.requests();
  // Two comments and three permission lookups; the two calls with the refused repository must not
  // have sent a request.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].body, R"({"body":"Picked up by **s** — \u003cgo\u003e \u0026 \"done\""})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "token slot-token");
  EXPECT_EQ(seen[1].header("Authorization"), "token default-token");
  EXPECT_EQ(seen[2].header("Authorization"), "token default-token");

  HTTPCommenter down("http://127.0.0.1:1", "t", client);
  EXPECT_EQ(down.PostComment("o/r", 1, "x").error().message(),
            "Post \"http://127.0.0.1:1/api/v1/repos/o/r/issues/1/comments\": connect: connection "
            "refused");
}

// The calls of living status comments: the new comment's id, edits and reads of it, and
// the answers that mean the comment is gone.
TEST(DispatcherForge, HTTPCommenterEditsComments) {
  testing::FakeServer forge;
  forge.on("POST", "/api/v1/repos/o/r/issues/42/comments", {201, R"({"id":77,"body":"x"})"});
  // The comment has been created but its id cannot be read. createComment then succeeds with 0,
  // because an error would suggest that nothing was posted.
  forge.on("POST", "/api/v1/repos/o/r/issues/43/comments", {201, "not json"});
  forge.on("PATCH", "/api/v1/repos/o/r/issues/comments/77", {200, R"({"id":77})"});
  forge.on("GET", "/api/v1/repos/o/r/issues/comments/77", {200, R"({"id":77,"body":"a\nb"})"});
  // The status doubles as the comment id, so comment 404 answers with 404, and the check below can
  // loop over the same numbers.
  for (int status : {403, 404, 410}) {
    const std::string path = fmt::format("/api/v1/repos/o/r/issues/comments/{}", status);
    forge.on("PATCH", path, {status, "{}"});
    forge.on("GET", path, {status, "{}"});
  }
  forge.on("PATCH", "/api/v1/repos/o/r/issues/comments/500", {500, " down\n"});
  forge.on("GET", "/api/v1/repos/o/r/issues/comments/500", {500, " down\n"});
  auto client = std::make_shared<const http::Client>(std::chrono::seconds(10));
  // The HTTPCommenter is a temporary that is gone after this statement, so what withToken returns
  // must not depend on it.
  auto c = HTTPCommenter(forge.url(), "default-token", client).withToken("slot-token");

  EXPECT_EQ(*c->createComment("o/r", 42, "hi"), 77);
  EXPECT_EQ(*c->createComment("o/r", 43, "hi"), 0);
  EXPECT_EQ(*c->editComment("o/r", 77, "<new>"), ForgejoCommenter::Comment::there);
  EXPECT_EQ(*c->commentBody("o/r", 77), "a\nb");
  // Gone is a successful result with its own value, Comment::gone or an empty optional, so a
  // caller can tell it from a failure such as the 500 below, which remains an error.
  for (int64_t id : {403, 404, 410}) {
    EXPECT_EQ(*c->editComment("o/r", id, "x"), ForgejoCommenter::Comment::gone) << id;
    EXPECT_EQ(*c->commentBody("o/r", id), std::nullopt) << id;
  }
  EXPECT_EQ(c->editComment("o/r", 500, "x").error().message(), "Forgejo returned HTTP 500: down");
  EXPECT_EQ(c->commentBody("o/r", 500).error().message(), "Forgejo returned HTTP 500: down");
  EXPECT_FALSE(c->editComment("a/b/../c", 1, "x"));

  // The listing of reconciliation: since in UTC, the thread from the URL of each.
  forge.on("GET", "/api/v1/repos/o/r/issues/comments",
           {200, R"([{"id":5,"issue_url":"https://f/o/r/issues/12","user":{"login":"ann"},)"
                 R"("body":"/claude x","created_at":"2024-03-05T09:05:00+01:00",)"
                 R"("updated_at":"2024-03-05T09:06:00+01:00"},)"
                 R"({"id":6,"issue_url":"","pull_request_url":"https://f/o/r/pulls/13"}])"});
  forge.on("GET", "/api/v1/repos/o/r/issues/12", {200, R"({"number":12,"title":"Flaky"})"});
  HTTPCommenter lister(forge.url(), "default-token", client);
  auto listed = lister.listComments("o/r", gotext::Time{1700000000, 500000000, 3600}, 2, 50);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, 5);
  EXPECT_EQ((*listed)[0].Issue, 12);
  EXPECT_EQ((*listed)[0].User, "ann");
  EXPECT_EQ(gotext::formatRFC3339Nano((*listed)[0].Updated), "2024-03-05T09:06:00+01:00");
  EXPECT_EQ((*listed)[1].Issue, 13);
  // Has to come before issueTitle, which sends a request of its own and would then be the last.
  // The time given at +01:00 is sent as 22:13:20.5Z, with its colons encoded as %3A.
  EXPECT_EQ(forge.requests().back().query, "since=2023-11-14T22%3A13%3A20.5Z&page=2&limit=50");
  EXPECT_EQ(*lister.issueTitle("o/r", 12), "Flaky");

  auto seen = forge.requests();
  ASSERT_GE(seen.size(), 4u);
  // Index 2 is the edit of comment 77, after the two creations.
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].body, R"({"body":"\u003cnew\u003e"})");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].header("Authorization"), "token slot-token");
}

// Adds the sources from weakest to strongest, so each step shows the new one overriding those
// before it: file, then environment, then flag. With none of them the result is an empty string,
// not an error.
TEST(DispatcherForge, MatrixBotToken) {
  TempDir home;
  std::filesystem::create_directories(home.path() / ".config/korvo");
  MapEnvironment env{{"HOME", home.path().string()}};
  EXPECT_EQ(resolveMatrixBotToken("", env), "");
  std::ofstream(home.path() / ".config/korvo/matrix-bot-token") << "  from-file\n";
  EXPECT_EQ(resolveMatrixBotToken("", env), "from-file");
  env.set("MATRIX_BOT_TOKEN", "from-env");
  EXPECT_EQ(resolveMatrixBotToken("", env), "from-env");
  EXPECT_EQ(resolveMatrixBotToken("from-flag", env), "from-flag");
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

// The dispatcher's refresh as `dispatcher run` makes it, with the relay call in this process.
void refresh(std::stop_token stop, std::chrono::milliseconds every, const std::string& relay,
             const agentRegistration& reg, Logger& log, std::chrono::milliseconds limit) {
  using Step = service::Registration::Step;
  // The lambda holds references to this function's arguments. That works because service::every is
  // called on this same thread, so they outlive every call made through r.
  service::Registration r = dispatcherRegistration(relay, reg, log, [&](const std::string& method) {
    return relayCall(method, relay + "/register", reg, limit);
  });
  // The outcome of each POST is reported whether it succeeded or not, so a failed refresh leaves a
  // log line and the loop carries on.
  service::every(stop, every, [&] { r.report(Step::refreshed, r.call("POST")); });
}

TEST(DispatcherRelay, RefreshRepostsTheRecordUntilStopped) {
  testing::FakeServer relay;
  int calls = 0;
  // Guards the counter, since the handler runs for the fake server and not on the test's own
  // thread.
  std::mutex mu;
  relay.on("POST", "/register", [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    // Fails the first request only, so the log must show one failure followed by a success.
    return ++calls == 1 ? testing::FakeResponse(500, "try later", "text/plain")
                        : testing::FakeResponse(201);
  });
  testing::CapturedLog log;
  const agentRegistration reg{"o/r", 0, "", "http://192.0.2.10:18081/wakeup"};
  {
    // At the end of the block the jthread requests a stop and then joins. Only after that is the
    // log complete; when waitForRequests returns, the second answer may not have been logged yet.
    std::jthread refresher([&](std::stop_token stop) {
      refresh(stop, std::chrono::milliseconds(20), relay.url(), reg, log.logger(),
              std::chrono::seconds(10));
    });
    ASSERT_TRUE(relay.waitForRequests(2, std::chrono::seconds(10)));
  }
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "dispatcher: relay re-register failed: relay returned HTTP 500: try later");
  EXPECT_EQ(lines[1], "dispatcher: relay registration refreshed relay=" + relay.url() +
                          " url=http://192.0.2.10:18081/wakeup");
  // Further refreshes may fit in before the stop, so every recorded request is checked instead of
  // a fixed number. Issue 0 and the empty member are left out of the body.
  for (const auto& r : relay.requests()) {
    EXPECT_EQ(r.body, R"({"repo":"o/r","url":"http://192.0.2.10:18081/wakeup"})");
  }

  // A long interval ends at once when stopped.
  const auto start = std::chrono::steady_clock::now();
  {
    std::jthread refresher([&](std::stop_token stop) {
      // With twelve hours between refreshes, the block can end in time only if the stop request
      // interrupts the wait itself.
      refresh(stop, std::chrono::hours(12), relay.url(), reg, log.logger(),
              std::chrono::seconds(10));
    });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A refresh that the relay never answers gives up at the limit, and the next one still
// comes.
TEST(DispatcherRelay, AHangingRefreshDoesNotStopLaterOnes) {
  testing::FakeServer relay;
  int calls = 0;
  std::mutex mu;
  relay.on("POST", "/register", [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    // The first answer is held back for an hour, far beyond the limit of 300 ms, so the client has
    // to give up on its own.
    return ++calls == 1 ? testing::FakeResponse(201, "", "text/plain", {}, std::chrono::hours(1))
                        : testing::FakeResponse(201);
  });
  testing::CapturedLog log;
  const agentRegistration reg{"o/r", 0, "", "http://192.0.2.10:18081/wakeup"};
  {
    std::jthread refresher([&](std::stop_token stop) {
      refresh(stop, std::chrono::milliseconds(20), relay.url(), reg, log.logger(),
              std::chrono::milliseconds(300));
    });
    // Refreshes run one after another on a single thread, so a second request proves that the
    // hanging one was abandoned.
    ASSERT_TRUE(relay.waitForRequests(2, std::chrono::seconds(20)));
  }
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "dispatcher: relay re-register failed: Post \"" + relay.url() +
                          "/register\": request timed out after 300ms");
}

}  // namespace
}  // namespace korvo
