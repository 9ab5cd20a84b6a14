/*
 * Tests the Matrix client, the sync response parser and the sync loop against a fake HTTP server
 * running inside the test process. The loop tests script a chain of since tokens: the answer to
 * one token names the next, and a token without an answer leaves the loop idling. Seeing the
 * request for the last token therefore tells a test that the loop has moved past the batch before
 * it, so the test can stop the run and compare delivered messages and log lines. This relies on
 * the loop handling a batch before it asks for the next one.
 */
#include "toolkit/matrix_sync.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_server.h"
#include "tests/labels.h"
#include "tests/matrix_sync_run.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::Delivered;
using ::testing::ElementsAre;
using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::SyncerRun;

constexpr const char* kSyncPath = "/_matrix/client/v3/sync";
constexpr const char* kWhoamiPath = "/_matrix/client/v3/account/whoami";

// Gives the raw value of the first matching parameter, with percent escapes left in, so tokens
// scripted for the fake homeserver should need no escaping. From "since=s1&timeout=8000" the key
// "since" gives "s1". A missing key and an empty value both give "", which is how a request
// without a since parameter finds the answer scripted for "".
std::string queryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  // The bound includes the end so that an empty query still takes one harmless turn. After the
  // last pair pos becomes size + 1, which ends the loop.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    // Matching the key together with its "=" keeps "since" from matching a longer name that merely
    // begins the same way.
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    pos = amp + 1;
  }
  return {};
}

// A homeserver whose sync answers depend on the since token: "" is the initial sync, and a
// token with no scripted answer is an idle long poll that ends, shortened, with no news.
class FakeHomeserver {
 public:
  // The handler keeps a pointer to this object and looks the token up afresh on each request. An
  // answer scripted while a run is going therefore takes effect from the next request with that
  // token.
  FakeHomeserver() {
    server.on("GET", kSyncPath, [this](const RecordedRequest& r) {
      std::string since = queryValue(r.query, "since");
      std::lock_guard lock(mu_);
      auto it = answers_.find(since);
      if (it != answers_.end()) return it->second;
      // The answer hands back the token it was asked with: "s2" gets next_batch "s2" and no rooms.
      // The loop then keeps asking for "s2" and delivers nothing until the test scripts an answer
      // for it or stops the run.
      return FakeResponse(200, R"({"next_batch":")" + since + R"("})", "application/json", {},
                          20ms);
    });
  }

  // Replaces an earlier answer for the same token, which the retry test uses to turn a failing
  // "s1" into a working one. The lock is shared with the handler, since tests call this while
  // requests are being served.
  void onSync(const std::string& since, FakeResponse answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(since, std::move(answer));
  }

  // The since values of the sync requests so far, in order ("-" for the initial sync).
  std::vector<std::string> sinces() const {
    std::vector<std::string> out;
    // The server also records whoami and join requests, so the list is filtered by path before
    // tokens are read.
    for (const RecordedRequest& r : server.requests()) {
      if (r.path != kSyncPath) continue;
      std::string since = queryValue(r.query, "since");
      out.push_back(since.empty() ? "-" : since);
    }
    return out;
  }

  // Waits until a sync with this since token has been asked for.
  bool waitForSync(const std::string& since, std::chrono::milliseconds timeout = 10s) const {
    // The token is compared with what sinces() returns, so the initial sync would have to be
    // awaited as "-" and not as "".
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (size_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      auto s = sinces();
      if (std::find(s.begin(), s.end(), since) != s.end()) return true;
      // Waits for one request more than are recorded now, but for 50ms at the most. A request that
      // slips in between the sinces() call and this count is thus found on the next turn instead
      // of being waited past.
      server.waitForRequests(server.requests().size() + 1, 50ms);
    }
    return false;
  }

  FakeServer server;

 private:
  std::mutex mu_;
  std::map<std::string, FakeResponse> answers_;
};

// The two slashes added to the server's URL make each run built here depend on the client trimming
// them, because the fake server's paths are registered with a single leading slash. The run is
// returned as a temporary, so SyncerRun need not be movable.
SyncerRun fakeRun(const FakeHomeserver& hs, std::string mxid, bool watchAll,
                  std::vector<std::string> allowed = {},
                  std::function<void(matrixSyncer&)> configure = {}) {
  return SyncerRun(matrixSyncClient(hs.server.url() + "//", "tok"), std::move(mxid), watchAll,
                   std::move(allowed), std::move(configure));
}

// The content is pasted in as raw JSON, so a test can send a string or a number where an object is
// usual. The sender and type are put between quotes unescaped and must hold no quotes or
// backslashes.
std::string message(const std::string& sender, const std::string& content,
                    const std::string& type = "m.room.message") {
  return R"({"type":")" + type + R"(","sender":")" + sender + R"(","content":)" + content + "}";
}
// The body is not escaped either. text("@a:srv", "m") gives an m.room.message event whose content
// is {"msgtype":"m.text","body":"m"}.
std::string text(const std::string& sender, const std::string& body) {
  return message(sender, R"({"msgtype":"m.text","body":")" + body + R"("})");
}
// Each value in joined is a room's events already joined with commas, and an empty string gives a
// room with an empty timeline. The map writes rooms in key order, so "!bad:srv" comes before
// "!ok:srv" however the test lists them, while invites keep the order given.
std::string batch(const std::string& next, const std::map<std::string, std::string>& joined,
                  const std::vector<std::string>& invites = {}) {
  std::string out = R"({"next_batch":")" + next + R"(","rooms":{"join":{)";
  bool first = true;
  for (const auto& [room, events] : joined) {
    if (!first) out += ",";
    first = false;
    out += "\"" + room + R"(":{"timeline":{"events":[)" + events + "]}}";
  }
  out += R"(},"invite":{)";
  for (size_t i = 0; i < invites.size(); ++i) {
    if (i) out += ",";
    out += "\"" + invites[i] + R"(":{"invite_state":{"events":[]}})";
  }
  // The three braces close the invite object, the rooms object and the document.
  return out + "}}}";
}

// The base URL ends in three slashes to show that they are trimmed. The room ID has to arrive as
// one path segment, so "!room:srv/x" becomes "%21room:srv%2Fx"; an unescaped slash would split it
// in two.
TEST(MatrixSyncClient, RequestsCarryTokenQueryAndEscapedRoom) {
  FakeServer hs;
  hs.on("GET", kWhoamiPath, {200, R"({"user_id":"@bot:srv","device_id":"D"})"});
  hs.on("GET", kSyncPath, {200, R"({"next_batch":"s9"})"});
  hs.on("POST", "/_matrix/client/v3/join/%21room:srv%2Fx", {200, R"({"room_id":"!room:srv/x"})"});
  matrixSyncClient client(hs.url() + "///", "secret");

  auto who = client.whoami();
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, "@bot:srv");
  ASSERT_TRUE(client.sync(""));
  // This token has characters that need escaping in a query: the space is sent as "+" and the "&"
  // as "%26". A bare "&" would end the value after "s 1".
  auto resp = client.sync("s 1&x");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->nextBatch, "s9");
  ASSERT_TRUE(client.joinRoom("!room:srv/x"));

  auto seen = hs.requests();
  // The indexes below follow the call order: 0 is whoami, 1 the initial sync, 2 the sync with a
  // token and 3 the join. The count is asserted first so that a lost request ends the test before
  // the list is indexed.
  ASSERT_EQ(seen.size(), 4u);
  for (const RecordedRequest& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer secret");
  EXPECT_EQ(seen[0].header("Content-Type"), "");
  EXPECT_EQ(seen[1].query, "timeout=8000");
  EXPECT_EQ(seen[2].query, "since=s+1%26x&timeout=8000");
  EXPECT_EQ(seen[3].body, "{}");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
}

// An HTTP error names the method, path and status and then the reply's body with the surrounding
// whitespace removed. Callers and the log line tests match these texts whole, so a change of
// wording shows up here first.
TEST(MatrixSyncClient, Errors) {
  FakeServer hs;
  hs.on("GET", kWhoamiPath, {401, "  {\"errcode\":\"M_UNKNOWN_TOKEN\"}\n"});
  hs.on("GET", kSyncPath, {200, R"({"next_batch":5})"});
  hs.on("POST", "/_matrix/client/v3/join/%21r", {403, R"({"errcode":"M_FORBIDDEN"})"});
  matrixSyncClient client(hs.url(), "t");

  EXPECT_EQ(
      client.whoami().error().message(),
      R"(Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: {"errcode":"M_UNKNOWN_TOKEN"})");
  EXPECT_EQ(
      client.sync("").error().message(),
      R"(parsing sync response: json: cannot unmarshal number into field "next_batch" of type string)");
  EXPECT_EQ(client.joinRoom("!r").error().message(),
            R"(Matrix POST /_matrix/client/v3/join/%21r: HTTP 403: {"errcode":"M_FORBIDDEN"})");

  // Registering the same method and path again replaces the earlier reply, so one server and one
  // client serve both rounds.
  hs.on("GET", kWhoamiPath, {200, "<html>"});
  EXPECT_EQ(client.whoami().error().message(),
            "invalid character '<' looking for beginning of value");
  hs.on("GET", kSyncPath, {200, "{"});
  EXPECT_EQ(client.sync("").error().message(),
            "parsing sync response: unexpected end of JSON input");

  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once and the transport error's text can be compared.
  matrixSyncClient down("http://127.0.0.1:1", "t");
  EXPECT_EQ(down.whoami().error().message(),
            "Get \"http://127.0.0.1:1/_matrix/client/v3/account/whoami\": connect: connection "
            "refused");
}

// Only the parts the loop needs are checked for their type. The number under "leave" is ignored, a
// room without a timeline gives an empty list, and an event without content has null content. An
// array as content is kept as it came, leaving its meaning to the loop.
TEST(MatrixSyncResponse, ReadsRoomsAndKeepsContentRaw) {
  auto resp = parseSyncResponse(R"({"next_batch":"n","rooms":{"join":{
      "!a":{"timeline":{"events":[{"type":"m.room.message","sender":"@u:s","content":[1]},
                                  {"type":"m.room.member","sender":"@v:s"}]}},
      "!b":{"state":{}}},
    "invite":{"!i":{}},"leave":{"!l":5}},"account_data":{}})");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->nextBatch, "n");
  ASSERT_EQ(resp->join.size(), 2u);
  ASSERT_EQ(resp->join["!a"].size(), 2u);
  EXPECT_EQ(resp->join["!a"][0].content, nlohmann::json::parse("[1]"));
  EXPECT_TRUE(resp->join["!a"][1].content.is_null());
  EXPECT_TRUE(resp->join["!b"].empty());
  EXPECT_THAT(resp->invite, ElementsAre("!i"));

  // Inside the parts that are read, a wrong type fails the whole response: a number as the event
  // type, or an array where the joined rooms should be an object.
  EXPECT_FALSE(
      parseSyncResponse(R"({"rooms":{"join":{"!a":{"timeline":{"events":[{"type":1}]}}}}})"));
  EXPECT_FALSE(parseSyncResponse(R"({"rooms":{"join":[]}})"));
}

// The empty user ID makes the run ask whoami for it. Both invites wait in the initial sync, and
// the refused one comes first, so the join of "!ok:srv" shows that a failed join does not end the
// start.
TEST(MatrixSyncer, StartsFromWhoamiAndAcceptsPendingInvites) {
  FakeHomeserver hs;
  hs.server.expect("GET", kWhoamiPath, {200, R"({"user_id":"@bot:srv"})"});
  hs.server.expect("POST", "/_matrix/client/v3/join/%21ok:srv", {200, R"({"room_id":"!ok:srv"})"});
  hs.server.expect("POST", "/_matrix/client/v3/join/%21bad:srv",
                   {403, R"({"errcode":"M_FORBIDDEN","error":"no"})"});
  hs.onSync("", {200, batch("s1", {{"!old:srv", text("@alice:srv", "before start")}},
                            {"!bad:srv", "!ok:srv"})});
  // All three rooms bring a message, but the run does not watch all rooms. "!old:srv" is followed
  // because the initial sync listed it as joined, and "!ok:srv" because its join succeeded.
  hs.onSync("s1", {200, batch("s2", {{"!old:srv", text("@alice:srv", "in old")},
                                     {"!ok:srv", text("@alice:srv", "in invited")},
                                     {"!bad:srv", text("@alice:srv", "in refused")}})});
  SyncerRun run = fakeRun(hs, "", /*watchAll=*/false);
  run.start();
  ASSERT_TRUE(hs.waitForSync("s2"));
  ASSERT_TRUE(run.stop());

  EXPECT_EQ(run.syncer().mxid(), "@bot:srv");
  EXPECT_THAT(run.lines(), ElementsAre("matrix sync: running as @bot:srv",
                                       "matrix sync: accepting pending invite to !bad:srv",
                                       "matrix sync: join !bad:srv failed: Matrix POST "
                                       "/_matrix/client/v3/join/%21bad:srv: HTTP 403: "
                                       R"({"errcode":"M_FORBIDDEN","error":"no"})",
                                       "matrix sync: accepting pending invite to !ok:srv",
                                       "matrix sync: initial sync complete, entering loop"));
  // Nothing from the initial sync is replayed; the refused room is not followed.
  EXPECT_THAT(run.delivered(), ElementsAre(Delivered{"!ok:srv", "@alice:srv", "in invited"},
                                           Delivered{"!old:srv", "@alice:srv", "in old"}));
  EXPECT_EQ(hs.sinces(), (std::vector<std::string>{"-", "s1", "s2"}));
}

// Each case breaks one step of the start and expects the error to begin with that step's name. The
// run ends by itself, so the test takes result() without calling stop().
TEST(MatrixSyncer, StartFailures) {
  struct Case {
    std::string name;
    FakeResponse whoami;
    FakeResponse initial;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"whoami refused",
       {401, "{\"errcode\":\"M_UNKNOWN_TOKEN\"}\n"},
       {200, "{}"},
       R"(whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: {"errcode":"M_UNKNOWN_TOKEN"})"},
      {"initial sync fails",
       {200, R"({"user_id":"@b:s"})"},
       {500, " boom "},
       "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 500: boom"},
      {"initial sync unreadable",
       {200, R"({"user_id":"@b:s"})"},
       {200, "[]"},
       "initial sync: parsing sync response: json: cannot unmarshal array into value of type "
       "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new homeserver for each case keeps scripted replies from carrying over into the next.
    FakeHomeserver hs;
    hs.server.on("GET", kWhoamiPath, c.whoami);
    hs.onSync("", c.initial);
    SyncerRun run = fakeRun(hs, "", true);
    run.start();
    Status s = run.result();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.wantErr);
  }
}

TEST(MatrixSyncer, PassesOnlyPlainTextFromOthersInFollowedRooms) {
  FakeHomeserver hs;
  // Each event but two fails one rule: own message, notice, empty body, content that is no object,
  // body that is no string, missing msgtype, other event type, sender from another server. The
  // wanted messages stand on both sides of the foreign one, which shows that a dropped event does
  // not end the batch.
  const std::string events =
      text("@bot:srv", "own") + "," +
      message("@alice:srv", R"({"msgtype":"m.notice","body":"notice"})") + "," +
      text("@alice:srv", "") + "," + message("@alice:srv", R"("not an object")") + "," +
      message("@alice:srv", R"({"msgtype":"m.text","body":7})") + "," +
      message("@alice:srv", R"({"body":"no msgtype"})") + "," +
      message("@alice:srv", R"({"msgtype":"m.text","body":"x"})", "m.room.topic") + "," +
      text("@alice:srv", "first") + "," + text("@eve:elsewhere.org", "from another server") + "," +
      text("@bob:srv", "second");
  // An empty timeline in the initial sync is enough for "!a:srv" to be followed. "!later:srv"
  // first appears in the next batch, without an invite, so its message must not get through.
  hs.onSync("", {200, batch("s1", {{"!a:srv", ""}})});
  hs.onSync("s1",
            {200, batch("s2", {{"!a:srv", events}, {"!later:srv", text("@alice:srv", "x")}})});
  SyncerRun run = fakeRun(hs, "@bot:srv", false);
  run.start();
  ASSERT_TRUE(hs.waitForSync("s2"));
  ASSERT_TRUE(run.stop());

  EXPECT_THAT(run.delivered(), ElementsAre(Delivered{"!a:srv", "@alice:srv", "first"},
                                           Delivered{"!a:srv", "@bob:srv", "second"}));
  auto lines = run.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "matrix sync: dropping message from unlisted sender @eve:elsewhere.org"),
            1);
  // The three lines are the two of the start and the one for the foreign sender, so the other
  // rejected events leave no line.
  EXPECT_EQ(lines.size(), 3u);
}

TEST(MatrixSyncer, AddRoomFollowsARoomJoinedElsewhere) {
  FakeHomeserver hs;
  hs.onSync("", {200, batch("s1", {})});
  hs.onSync("s1", {200, batch("s2", {{"!new:srv", text("@alice:srv", "unseen")}})});
  SyncerRun run = fakeRun(hs, "@bot:srv", false);
  run.start();
  ASSERT_TRUE(hs.waitForSync("s2"));
  // The order matters: "s2" has no answer yet, so the loop idles while the room is added, and the
  // message scripted afterwards finds it followed. The "unseen" one came in an earlier batch and
  // is not delivered later.
  run.syncer().AddRoom("!new:srv");
  run.syncer().AddRoom("");
  EXPECT_TRUE(run.syncer().shouldProcess("!new:srv"));
  EXPECT_FALSE(run.syncer().shouldProcess(""));
  hs.onSync("s2", {200, batch("s3", {{"!new:srv", text("@alice:srv", "seen")}})});
  ASSERT_TRUE(hs.waitForSync("s3"));
  ASSERT_TRUE(run.stop());
  EXPECT_THAT(run.delivered(), ElementsAre(Delivered{"!new:srv", "@alice:srv", "seen"}));
}

// Calls senderAllowed directly on a syncer that is not started. Without a list, the sender's
// server must equal the bot's own as a whole, port included: neither a parent domain nor a longer
// name that begins the same is enough. A bot ID without a server allows no one, not even "@a:",
// whose server part is just as empty.
TEST(MatrixSyncer, SenderRules) {
  struct Case {
    std::string name;
    std::string mxid;
    std::vector<std::string> allowed;
    std::vector<std::pair<std::string, bool>> senders;
  };
  const std::vector<Case> cases = {
      {"own server by default",
       "@bot:matrix.example.org",
       {},
       {{"@alice:matrix.example.org", true},
        {"@alice:example.org", false},
        {"@alice:matrix.example.org.evil", false},
        {"@mallory:evil.org", false},
        {"no-colon", false}}},
      {"server with a port", "@bot:srv:8448", {}, {{"@a:srv:8448", true}, {"@a:srv", false}}},
      {"own user ID without a server allows no one", "bot", {}, {{"@a:", false}, {"x", false}}},
      {"explicit list replaces the default",
       "@bot:srv",
       {"@friend:other.org"},
       {{"@friend:other.org", true}, {"@alice:srv", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    matrixSyncer s(matrixSyncClient("http://127.0.0.1:1", "t"), c.mxid, true, c.allowed, {});
    for (const auto& [sender, want] : c.senders) EXPECT_EQ(s.senderAllowed(sender), want) << sender;
  }
}

TEST(MatrixSyncer, AllowListDropsOthersWithALine) {
  FakeHomeserver hs;
  hs.onSync("", {200, batch("s1", {})});
  hs.onSync("s1", {200, batch("s2", {{"!r:srv", text("@alice:srv", "local but unlisted") + "," +
                                                    text("@friend:other.org", "listed")}})});
  SyncerRun run = fakeRun(hs, "@bot:srv", true, {"@friend:other.org"});
  run.start();
  ASSERT_TRUE(hs.waitForSync("s2"));
  ASSERT_TRUE(run.stop());
  EXPECT_THAT(run.delivered(), ElementsAre(Delivered{"!r:srv", "@friend:other.org", "listed"}));
  // The run has stopped, so no further line is awaited and a zero timeout only looks through those
  // already logged.
  EXPECT_TRUE(
      run.waitForLine("matrix sync: dropping message from unlisted sender @alice:srv", 0ms));
}

TEST(MatrixSyncer, InvitesInTheLoopAreJoinedAndFollowed) {
  FakeHomeserver hs;
  hs.server.expect("POST", "/_matrix/client/v3/join/%21inv:srv", {200, "{}"});
  hs.onSync("", {200, batch("s1", {})});
  // The invite and the room's first message share one batch, so the message gets through only if
  // the invite is handled first. The join reply "{}" names no room, so the ID has to come from the
  // invite.
  hs.onSync("s1", {200, batch("s2", {{"!inv:srv", text("@alice:srv", "hello")}}, {"!inv:srv"})});
  SyncerRun run = fakeRun(hs, "@bot:srv", false);
  run.start();
  ASSERT_TRUE(hs.waitForSync("s2"));
  ASSERT_TRUE(run.stop());
  EXPECT_TRUE(run.waitForLine("matrix sync: accepting invite to !inv:srv", 0ms));
  EXPECT_THAT(run.delivered(), ElementsAre(Delivered{"!inv:srv", "@alice:srv", "hello"}));
}

TEST(MatrixSyncer, SyncErrorIsRetriedWithTheSameSinceToken) {
  FakeHomeserver hs;
  hs.onSync("", {200, batch("s1", {})});
  hs.onSync("s1", {502, "bad gateway\n"});
  // The short delay keeps the test quick and also appears in the expected log line as "30ms".
  SyncerRun run = fakeRun(hs, "@bot:srv", true, {},
                          [](matrixSyncer& s) { s.retryDelay = std::chrono::milliseconds(30); });
  run.start();
  ASSERT_TRUE(run.waitForLine(
      "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 502: bad gateway — "
      "retrying in 30ms"));
  hs.onSync("s1", {200, batch("s2", {{"!r:srv", text("@alice:srv", "after the outage")}})});
  ASSERT_TRUE(hs.waitForSync("s2"));
  ASSERT_TRUE(run.stop());
  auto sinces = hs.sinces();
  ASSERT_GE(sinces.size(), 4u);
  // Several retries may happen before the new answer is in place, so only the first three tokens
  // are fixed. The repeated "s1" shows that a failed sync does not move the token on, which would
  // lose that batch.
  EXPECT_EQ(std::vector<std::string>(sinces.begin(), sinces.begin() + 3),
            (std::vector<std::string>{"-", "s1", "s1"}));
  EXPECT_THAT(run.delivered(), ElementsAre(Delivered{"!r:srv", "@alice:srv", "after the outage"}));
}

TEST(MatrixSyncer, StopDuringTheRetryWaitEndsRunAtOnce) {
  FakeHomeserver hs;
  hs.onSync("", {200, batch("s1", {})});
  SyncerRun run = fakeRun(hs, "@bot:srv", true);
  run.start();
  ASSERT_TRUE(hs.waitForSync("s1"));
  // Replaces the handler that looks up tokens, so the next poll fails whatever token it carries.
  hs.server.on("GET", kSyncPath, FakeResponse(500, "down"));
  ASSERT_TRUE(run.waitForLine(
      "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: down — retrying in "
      "5s"));
  // The clock starts once the error line has been logged, with the 5-second wait ahead, so a quick
  // stop shows that the wait is cut short.
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.stop());
  // Well inside the 5-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

KORVO_LABEL_SUITE(concurrency, MatrixSyncerConcurrency);

TEST(MatrixSyncerConcurrency, AddRoomWhileRunning) {
  FakeHomeserver hs;
  hs.onSync("", {200, batch("s0", {})});
  // Builds the chain s0 to s20, each answer naming the next token. Rooms take turns by i % 4, so
  // the answer to "s5" carries a message for "!r1:srv".
  for (int i = 0; i < 20; ++i) {
    hs.onSync(fmt::format("s{}", i),
              {200, batch(fmt::format("s{}", i + 1),
                          {{fmt::format("!r{}:srv", i % 4), text("@a:srv", "m")}})});
  }
  SyncerRun run = fakeRun(hs, "@bot:srv", false);
  run.start();
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&run, t] {
      for (int i = 0; i < 50; ++i) {
        run.syncer().AddRoom(fmt::format("!r{}:srv", t));
        (void)run.syncer().shouldProcess("!r0:srv");
      }
    });
  }
  // The threads use run by reference and must have ended before it is stopped and destroyed.
  for (auto& a : adders) a.join();
  ASSERT_TRUE(hs.waitForSync("s20"));
  ASSERT_TRUE(run.stop());
  for (int t = 0; t < 4; ++t)
    EXPECT_TRUE(run.syncer().shouldProcess("!r" + std::to_string(t) + ":srv"));
  // How many of the 20 messages get through depends on which rooms were added in time, so no exact
  // count can be expected.
  EXPECT_FALSE(run.delivered().empty());
}

KORVO_LABEL_SUITE(concurrency, MatrixSyncTaskConcurrency);

// The services' form of the loop: stopping does not wait for the long poll in flight, and no
// callback runs once stop() has returned, even when that poll then brings a message.
TEST(MatrixSyncTaskConcurrency, StopDoesNotWaitForTheSyncInFlight) {
  FakeHomeserver hs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> answered{false};
  hs.server.on("GET", kSyncPath, [&answered, released](const RecordedRequest& r) {
    if (queryValue(r.query, "since").empty()) return FakeResponse(200, batch("s1", {}));
    // Holds the second poll open until the test releases it. The limit lets the handler return
    // even if that does not happen.
    released.wait_for(20s);
    answered = true;
    return FakeResponse(200, batch("s2", {{"!r:srv", text("@a:srv", "late")}}));
  });

  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  // The callbacks hold this until the loop's thread has ended and dropped them.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> aliveWatch = alive;
  matrixSyncTask::Callbacks callbacks;
  callbacks.onMessage = [&mu, &seen, alive](const std::string&, const std::string&,
                                            const std::string& body) {
    std::lock_guard lock(mu);
    seen.push_back(body);
  };
  callbacks.logf = [&mu, &seen, alive](std::string_view line) {
    std::lock_guard lock(mu);
    seen.emplace_back(line);
  };
  // Drops the test's own reference, leaving only those inside the callbacks. With it kept,
  // aliveWatch would not expire and the wait below would run its full length.
  alive.reset();
  auto task =
      std::make_unique<matrixSyncTask>(matrixSyncClient(hs.server.url(), "tok"), "@bot:srv", true,
                                       std::vector<std::string>{}, std::move(callbacks));
  ASSERT_TRUE(hs.waitForSync("s1"));
  task.reset();
  // The handler sets this flag just before it answers, so false here shows that the task was
  // destroyed while the poll was still held.
  EXPECT_FALSE(answered.load());
  release.set_value();
  // Waits up to 1000 times 10ms for the callbacks to be released. They refer to mu and seen, which
  // must not go out of scope before that.
  for (int i = 0; i < 1000 && !aliveWatch.expired(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(aliveWatch.expired());
  std::lock_guard lock(mu);
  // The body "late" is absent although its batch was answered after the release.
  EXPECT_THAT(seen, ElementsAre("matrix sync: running as @bot:srv",
                                "matrix sync: initial sync complete, entering loop"));
}

TEST(MatrixSyncTask, ReportsALoopThatCannotStart) {
  FakeHomeserver hs;
  hs.server.on("GET", kWhoamiPath, FakeResponse(401, R"({"errcode":"M_UNKNOWN_TOKEN"})"));
  // Declared before the task, so it is destroyed after it and the callback's reference stays
  // valid. A promise takes one value only, so a second onExit call would throw.
  std::promise<std::string> exited;
  matrixSyncTask::Callbacks callbacks;
  callbacks.onExit = [&exited](const Error& err) { exited.set_value(err.message()); };
  matrixSyncTask task(matrixSyncClient(hs.server.url(), "tok"), "", true, {}, std::move(callbacks));
  auto message = exited.get_future();
  // The wait with a limit comes first because get() alone would block forever if the loop did not
  // report.
  ASSERT_EQ(message.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(
      message.get(),
      R"(whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: {"errcode":"M_UNKNOWN_TOKEN"})");
}

}  // namespace
}  // namespace korvo
