// The Matrix commands and the sync loop against a real homeserver (Synapse, started by
// scripts/test through scripts/synapse).
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/korvo_cli.h"
#include "tests/matrix_sync_run.h"
#include "tests/synapse.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::Delivered;
using ::testing::ElementsAre;
using testing::KorvoResult;
using testing::lastLine;
using testing::MatrixAccount;
using testing::SynapseTest;
using testing::SyncerRun;

// Unique per run and process, since the passes of scripts/test share one server.
std::string unique(const std::string& stem) {
  // The counter lives as long as the process and the process ID tells runs apart, so two calls
  // never give the same name: in process 4711, unique("team") gives "team-4711-0" and then
  // "team-4711-1".
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", stem, ::getpid(), n++);
}

// Times of day vary; "[HH:MM:SS]" becomes "[T]".
std::string withoutTimes(std::string out) {
  // Replaces every match in the text, not just the one at the start of each line, so a message
  // body holding such a time would change too. "[09:15:02] @a: hi" becomes "[T] @a: hi".
  RE2::GlobalReplace(&out, R"(\[\d\d:\d\d:\d\d\])", "[T]");
  return out;
}

// Runs the command-line program as a chosen account against the fixture's homeserver. Account and
// server reach the program through its environment, so the tests' argument lists hold just the
// command itself.
class MatrixCommandsSynapse : public SynapseTest {
 protected:
  // Of the account, the token alone is passed on; the mxid plays no part, which lets a test hand
  // in a made-up account. HOME names a directory that should not exist, so settings in the home of
  // whoever runs the tests are not picked up through it.
  KorvoResult korvo(const MatrixAccount& as, std::vector<std::string> args,
                    std::optional<std::string> input = std::nullopt) {
    return testing::runKorvo({std::move(args),
                              {{"MATRIX_TOKEN", as.token},
                               {"KORVO_MATRIX_HOMESERVER", hs().url},
                               {"HOME", "/nonexistent"}},
                              "/",
                              std::move(input)});
  }
};

TEST_F(MatrixCommandsSynapse, SendThenReadRoundTrip) {
  MatrixAccount alice = account("alice");
  auto room = hs().createRoom(alice, nlohmann::json::object());  // no name
  ASSERT_TRUE(room) << room.error().message();

  // The newline on standard input is part of the message: it comes back as an empty line in the
  // plain listing and as "hi\n" in the JSON.
  KorvoResult sent = korvo(alice, {"matrix-send", *room, "--stdin"}, "hi\n");
  ASSERT_EQ(sent.status, 0) << sent.err;
  // A full match, so standard output must be one event ID and its newline, with nothing else
  // around it.
  EXPECT_TRUE(RE2::FullMatch(sent.out, R"(\$\S+\n)")) << sent.out;
  EXPECT_EQ(sent.err, "");
  // Overwrites sent, so the event ID compared further down is that of the second message.
  sent = korvo(alice, {"matrix-send", *room, "--body", "second <b>&"});
  ASSERT_EQ(sent.status, 0) << sent.err;

  KorvoResult read = korvo(alice, {"matrix-read", *room});
  ASSERT_EQ(read.status, 0) << read.err;
  // Each message is followed by a newline of the listing's own. The first body already ends in
  // one, hence the empty line between the two.
  EXPECT_EQ(withoutTimes(read.out),
            fmt::format("[T] {0}: hi\n\n[T] {0}: second <b>&\n", alice.mxid));

  // The newest only.
  read = korvo(alice, {"matrix-read", *room, "--limit", "1"});
  EXPECT_EQ(withoutTimes(read.out), fmt::format("[T] {}: second <b>&\n", alice.mxid));

  // As JSON: the same messages, oldest first, with the event IDs that matrix-send printed.
  read = korvo(alice, {"matrix-read", *room, "--json"});
  ASSERT_EQ(read.status, 0) << read.err;
  auto messages = nlohmann::json::parse(read.out);
  ASSERT_EQ(messages.size(), 2u) << read.out;
  // The printed ID still carries its newline, so one is added to the JSON value before comparing.
  EXPECT_EQ(messages[1]["event_id"].get<std::string>() + "\n", sent.out);
  EXPECT_EQ(messages[0]["body"], "hi\n");
  EXPECT_EQ(messages[1]["sender"], alice.mxid);
  EXPECT_EQ(messages[1]["msgtype"], "m.text");
  EXPECT_TRUE(messages[1]["origin_server_ts"].is_number_integer());
  read = korvo(alice, {"matrix-read", *room, "--json=body"});
  EXPECT_EQ(read.out, "[{\"body\":\"hi\\n\"},{\"body\":\"second \\u003cb\\u003e\\u0026\"}]\n");
}

TEST_F(MatrixCommandsSynapse, AliasesAreLookedUpInTheDirectory) {
  MatrixAccount alice = account("alice");
  // Aliases are unique across a homeserver, so a fixed name would be refused on a second pass
  // against the same server.
  std::string local = unique("team");
  auto room = hs().createRoom(alice, {{"room_alias_name", local}, {"name", "Team"}});
  ASSERT_TRUE(room) << room.error().message();
  std::string alias = "#" + local + ":" + hs().serverName;

  KorvoResult sent = korvo(alice, {"matrix-send", alias, "--body", "by alias"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  KorvoResult read = korvo(alice, {"matrix-read", alias});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(withoutTimes(read.out), fmt::format("[T] {}: by alias\n", alice.mxid));
  // The same room by its ID.
  EXPECT_EQ(korvo(alice, {"matrix-read", *room}).out, read.out);

  KorvoResult missing = korvo(alice, {"matrix-send", "#nowhere:" + hs().serverName, "--body", "x"});
  EXPECT_EQ(missing.status, 1);
  // Checks just the start of the last line, because the server's own answer follows the status
  // code.
  EXPECT_THAT(lastLine(missing.err),
              ::testing::StartsWith("resolving room alias #nowhere:" + hs().serverName +
                                    ": Matrix returned HTTP 404: "));
}

TEST_F(MatrixCommandsSynapse, RefusalsAreReportedWithTheServersAnswer) {
  MatrixAccount alice = account("alice");
  MatrixAccount bob = account("bob");
  auto room = hs().createRoom(alice, nlohmann::json::object());
  ASSERT_TRUE(room);
  // Bob was neither invited nor joined, and a room created without options is private, so the
  // server refuses both his read and his send.
  KorvoResult read = korvo(bob, {"matrix-read", *room});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.out, "");
  EXPECT_THAT(lastLine(read.err), ::testing::StartsWith("Matrix returned HTTP 403: {\"errcode\":"));
  KorvoResult sent = korvo(bob, {"matrix-send", *room, "--body", "let me in"});
  EXPECT_THAT(lastLine(sent.err), ::testing::StartsWith("Matrix returned HTTP 403: "));

  // An account with no ID and an invalid token; the helper passes on nothing but the token.
  KorvoResult badToken = korvo({"", "not-a-token"}, {"matrix-rooms"});
  EXPECT_EQ(badToken.status, 1);
  EXPECT_THAT(lastLine(badToken.err),
              ::testing::StartsWith("Matrix returned HTTP 401: {\"errcode\":\"M_UNKNOWN_TOKEN\""));
}

TEST_F(MatrixCommandsSynapse, RoomsListsJoinedRoomsWithTheirNames) {
  MatrixAccount bob = account("bob");
  auto named = hs().createRoom(bob, {{"name", "Build Status"}});
  auto nameless = hs().createRoom(bob, nlohmann::json::object());
  ASSERT_TRUE(named && nameless);
  KorvoResult rooms = korvo(bob, {"matrix-rooms"});
  ASSERT_EQ(rooms.status, 0) << rooms.err;
  EXPECT_NE(rooms.out.find(*named + "  Build Status\n"), std::string::npos) << rooms.out;
  EXPECT_NE(rooms.out.find(*nameless + "\n"), std::string::npos) << rooms.out;
  // A room without a name must end right after its ID. Finding the ID followed by a space would
  // mean that the separator was printed with an empty name behind it.
  EXPECT_EQ(rooms.out.find(*nameless + " "), std::string::npos) << rooms.out;

  rooms = korvo(bob, {"matrix-rooms", "--json"});
  ASSERT_EQ(rooms.status, 0) << rooms.err;
  auto list = nlohmann::json::parse(rooms.out);
  // Searches for the whole object, so an extra or missing field fails the test while the order of
  // the rooms is left open.
  EXPECT_NE(std::find(list.begin(), list.end(),
                      nlohmann::json{{"room_id", *named}, {"name", "Build Status"}}),
            list.end())
      << rooms.out;
  EXPECT_NE(
      std::find(list.begin(), list.end(), nlohmann::json{{"room_id", *nameless}, {"name", ""}}),
      list.end())
      << rooms.out;
}

// Runs the sync loop itself rather than the commands. A test starts the loop, speaks in rooms
// through the server and then compares what was delivered; TearDown ends the loop.
class MatrixSyncSynapse : public SynapseTest {
 protected:
  // Returns after the initial sync has been logged, so what a test says next meets a running loop.
  // The returned pointer does not own the run: run_ does, and a second call would replace it.
  SyncerRun* startLoop(const MatrixAccount& as, std::string mxid, bool watchAll,
                       std::vector<std::string> allowed = {}) {
    run_ = std::make_unique<SyncerRun>(matrixSyncClient(hs().url + "/", as.token), std::move(mxid),
                                       watchAll, std::move(allowed));
    run_->start();
    EXPECT_TRUE(run_->waitForLine("matrix sync: initial sync complete, entering loop"));
    return run_.get();
  }
  // A room of alice's that member has joined.
  std::string sharedRoom(const MatrixAccount& alice, const MatrixAccount& member) {
    auto room = hs().createRoom(alice, {{"invite", {member.mxid}}});
    EXPECT_TRUE(room) << room.error().message();
    EXPECT_TRUE(hs().join(member, *room));
    return *room;
  }
  // A failed ASSERT here leaves this helper, not the calling test, which goes on with the failure
  // recorded.
  void say(const MatrixAccount& from, const std::string& room, const std::string& body,
           const std::string& msgtype = "m.text") {
    auto sent = hs().send(from, room, body, msgtype);
    ASSERT_TRUE(sent) << sent.error().message();
  }
  void TearDown() override {
    // Null when a test ended before it started a loop.
    if (run_) {
      EXPECT_TRUE(run_->stop());
    }
  }

  std::unique_ptr<SyncerRun> run_;
};

TEST_F(MatrixSyncSynapse, AcceptsAnInvitationAndPassesOnPlainTextFromOthers) {
  MatrixAccount bot = account("dispatcher");
  MatrixAccount alice = account("alice");
  // As the dispatcher runs it: own ID learned from the server, every room watched.
  SyncerRun* run = startLoop(bot, "", true);
  EXPECT_EQ(run->syncer().mxid(), bot.mxid);
  EXPECT_EQ(run->lines().front(), "matrix sync: running as " + bot.mxid);

  auto room = hs().createRoom(alice, {{"invite", {bot.mxid}}});
  ASSERT_TRUE(room) << room.error().message();
  EXPECT_TRUE(run->waitForLine("matrix sync: accepting invite to " + *room));
  // The log line announces the attempt to join, not its success. The bot must be a member before
  // it can speak in the room below.
  ASSERT_TRUE(hs().waitForJoin(alice, *room, bot.mxid));

  // The message that should get through is sent last. Once it has arrived, the two before it have
  // had their turn, and the exact list shows that neither was delivered.
  say(bot, *room, "my own words");
  say(alice, *room, "a notice", "m.notice");
  say(alice, *room, "!claude please look");
  ASSERT_TRUE(run->waitForBody("!claude please look"));
  EXPECT_THAT(run->delivered(), ElementsAre(Delivered{*room, alice.mxid, "!claude please look"}));
}

TEST_F(MatrixSyncSynapse, FollowsItsRoomsAndRoomsItIsToldAbout) {
  MatrixAccount slot = account("slot1");
  MatrixAccount alice = account("alice");
  std::string mine = sharedRoom(alice, slot);
  // As a listener runs it: own ID from the credentials, only its own rooms.
  SyncerRun* run = startLoop(slot, slot.mxid, false);
  // Joined by another client of the account, without an invitation the loop would accept.
  auto later = hs().createRoom(alice, {{"preset", "public_chat"}});
  ASSERT_TRUE(later) << later.error().message();
  // The public_chat preset lets anyone join, so this works without an invitation.
  ASSERT_TRUE(hs().join(slot, *later));

  // Sent ahead of "one" and before AddRoom. The final list must lack it, so adding a room does not
  // bring back what was said there earlier.
  say(alice, *later, "not yet followed");
  say(alice, mine, "one");
  ASSERT_TRUE(run->waitForBody("one"));
  // Called while the loop is running, so the room is taken up without a restart.
  run->syncer().AddRoom(*later);
  say(alice, *later, "two");
  ASSERT_TRUE(run->waitForBody("two"));
  EXPECT_THAT(run->delivered(), ElementsAre(Delivered{mine, alice.mxid, "one"},
                                            Delivered{*later, alice.mxid, "two"}));
}

TEST_F(MatrixSyncSynapse, AllowListDropsOtherSenders) {
  MatrixAccount slot = account("slot2");
  MatrixAccount alice = account("alice");
  MatrixAccount bob = account("bob");
  std::string room = sharedRoom(alice, slot);
  ASSERT_TRUE(hs().invite(alice, room, bob.mxid));
  ASSERT_TRUE(hs().join(bob, room));
  SyncerRun* run = startLoop(slot, slot.mxid, false, {bob.mxid});
  // Alice speaks first, so Bob's delivered message marks the point by which hers must have been
  // dropped. Having created the room does not exempt her from the list.
  say(alice, room, "from alice");
  say(bob, room, "from bob");
  ASSERT_TRUE(run->waitForBody("from bob"));
  EXPECT_THAT(run->delivered(), ElementsAre(Delivered{room, bob.mxid, "from bob"}));
  // No waiting: the drop must already be logged by the time Bob's later message is through.
  EXPECT_TRUE(
      run->waitForLine("matrix sync: dropping message from unlisted sender " + alice.mxid, 0ms));
}

TEST_F(MatrixSyncSynapse, SurvivesAHomeserverRestart) {
  MatrixAccount slot = account("slot1");
  MatrixAccount alice = account("alice");
  std::string room = sharedRoom(alice, slot);
  SyncerRun* run = startLoop(slot, slot.mxid, false);
  say(alice, room, "before");
  ASSERT_TRUE(run->waitForBody("before"));

  ASSERT_TRUE(hs().restart());
  say(alice, room, "after");
  // The loop retries every 5 seconds with the since token it had.
  ASSERT_TRUE(run->waitForBody("after", 40s));
  // The exact list also shows that the restart made the loop neither repeat "before" nor lose
  // "after".
  EXPECT_THAT(run->delivered(), ElementsAre(Delivered{room, alice.mxid, "before"},
                                            Delivered{room, alice.mxid, "after"}));
  // Proves that the loop really ran into the outage. Only the prefix is compared, as the rest
  // depends on how the connection failed.
  EXPECT_TRUE(run->waitForLinePrefix("matrix sync: sync error: ", 0ms));
}

}  // namespace
}  // namespace korvo
