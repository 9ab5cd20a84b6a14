// The Matrix loops of both services, end to end: `korvo dispatcher run` and `korvo agent
// wakeup` as processes against the real homeserver that scripts/test starts, with fake
// slots and a fake relay on loopback.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "tests/eventually.h"
#include "tests/fake_relay.h"
#include "tests/fake_server.h"
#include "tests/korvo_cli.h"
#include "tests/korvo_process.h"
#include "tests/labels.h"
#include "tests/synapse.h"
#include "tests/temp_dir.h"
#include "toolkit/agent.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;
using testing::KorvoProcess;
using testing::MatrixAccount;
using testing::RecordedRequest;
using testing::SynapseTest;

std::vector<std::string> bodiesTo(const FakeServer& s, const std::string& path) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : s.requests()) {
    if (r.path == path) out.push_back(r.body);
  }
  return out;
}

constexpr const char* kLoopReady = "matrix sync: initial sync complete, entering loop";

class MatrixServicesSynapse : public SynapseTest {
 protected:
  void SetUp() override {
    SynapseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    slot_.on("GET", "/healthz", FakeResponse(200, R"({"slot":"korvo-slot-1","status":"ok"})"));
    slot_.on("POST", "/wakeup", FakeResponse(200, "", "text/plain"));
  }

  // The dispatcher with only its slot, a sync token and the homeserver given (and the forge
  // flags it cannot start without), its loop past the initial sync.
  std::unique_ptr<KorvoProcess> startDispatcher(const MatrixAccount& bot,
                                                std::vector<std::string> extra = {},
                                                std::string slotFlag = "") {
    if (slotFlag.empty()) slotFlag = "korvo-slot-1=" + slot_.url();
    if (!lanIP()) {
      ADD_FAILURE() << "no LAN address for the dispatcher";
      return nullptr;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = testing::freePort();
      std::vector<std::string> args = {"dispatcher",
                                       "run",
                                       "--repo",
                                       "o/r",
                                       "--relay",
                                       relay_.url(),
                                       "--port",
                                       std::to_string(port),
                                       "--slot",
                                       slotFlag,
                                       "--forgejo-url",
                                       forge_.url(),
                                       "--forgejo-token",
                                       "forge-token",
                                       "--state-file",
                                       (home_.path() / "state.json").string(),
                                       "--matrix-homeserver",
                                       hs().url + "/",
                                       "--matrix-sync-token",
                                       bot.token};
      args.insert(args.end(), extra.begin(), extra.end());
      auto p = std::make_unique<KorvoProcess>(
          args, home_.path().string(),
          std::vector<std::pair<std::string, std::string>>{{"HOME", home_.path().string()}});
      if (p->waitForStderr(fmt::format("dispatcher: listening on :{}", port)) &&
          p->waitForStderr(kLoopReady)) {
        dispatcherPort_ = port;
        return p;
      }
      if (p->err().find("address already in use") == std::string::npos) {
        ADD_FAILURE() << "dispatcher did not start:\n" << p->err();
        return p;
      }
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
  }

  // Gives slot the Matrix identity of account in the credentials file under HOME.
  void writeCredentials(const std::string& slot, const MatrixAccount& account) {
    ASSERT_TRUE(files::mkdirAll((home_.path() / ".config/korvo").string(), 0700));
    std::ofstream creds(home_.path() / ".config/korvo/credentials.json");
    creds << json::encode(
        nlohmann::json{{slot, {{"matrix_token", account.token}, {"matrix_mxid", account.mxid}}}});
  }

  // A room of alice's with the given members invited; those listed in joined join it.
  std::string room(const MatrixAccount& alice, const std::vector<std::string>& invite,
                   const std::vector<MatrixAccount>& joined = {}) {
    auto id = hs().createRoom(alice, {{"invite", invite}});
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return "";
    for (const MatrixAccount& m : joined) EXPECT_TRUE(hs().join(m, *id));
    return *id;
  }
  void say(const MatrixAccount& from, const std::string& room, const std::string& body) {
    auto sent = hs().send(from, room, body);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // Ends the service with SIGTERM; it must exit 0 without waiting out the long poll of its
  // Matrix loop (up to 8 seconds; the bound leaves room for a loaded machine).
  static void stopPromptly(KorvoProcess& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(6s), 0) << p.err();
  }

  TempDir home_;
  testing::FakeRelay relay_;
  FakeServer forge_, slot_;
  int dispatcherPort_ = 0;  // of the last dispatcher started
};

TEST_F(MatrixServicesSynapse, DispatcherRoutesClaudeMessagesFromItsRoomsToASlot) {
  MatrixAccount bot = account("dispatcher");
  MatrixAccount alice = account("alice");
  auto svc = startDispatcher(bot);
  ASSERT_TRUE(svc && svc->started());

  // A room it is invited to after start: the loop accepts the invitation.
  std::string r = room(alice, {bot.mxid});
  ASSERT_TRUE(hs().waitForJoin(alice, r, bot.mxid)) << svc->err();
  say(alice, r, "hello, no command here");
  say(alice, r, "  !Claude please look at the failing build\n");
  ASSERT_TRUE(eventually([&] { return !bodiesTo(slot_, "/wakeup").empty(); })) << svc->err();

  auto dispatch = json::parse(bodiesTo(slot_, "/wakeup").front());
  ASSERT_TRUE(dispatch);
  EXPECT_EQ((*dispatch)["event"], "dispatch");
  EXPECT_EQ((*dispatch)["intent"], "please look at the failing build");
  EXPECT_EQ((*dispatch)["matrix_room_id"], r);
  EXPECT_EQ((*dispatch)["matrix_source"], true);
  EXPECT_EQ((*dispatch)["user"], alice.mxid);
  EXPECT_EQ((*dispatch)["title"], "Matrix message from " + alice.mxid);
  EXPECT_EQ((*dispatch)["repo"], "");
  EXPECT_EQ((*dispatch)["issue"], 0);
  EXPECT_THAT(svc->err(), ::testing::HasSubstr(fmt::format(
                              "dispatcher: matrix sync started homeserver={}/\n", hs().url)));
  EXPECT_THAT(svc->err(), ::testing::HasSubstr("matrix sync: running as " + bot.mxid + "\n"));
  EXPECT_THAT(svc->err(), ::testing::HasSubstr(fmt::format(
                              R"(dispatcher: matrix_message room={} user={} intent="please look )"
                              R"(at the failing build")",
                              r, alice.mxid)));
  // Matrix requests are acknowledged nowhere on the forge.
  EXPECT_TRUE(forge_.requests().empty());
  EXPECT_EQ(bodiesTo(slot_, "/wakeup").size(), 1u);
  stopPromptly(*svc);
}

// Chat requests carry no issue: while the only slot works for one room's request, another
// room's request waits in the queue, is not handed to that slot as a follow-up, and reaches
// the slot once it is free. Neither is lost.
TEST_F(MatrixServicesSynapse, RequestsFromTwoRoomsGoOneToTheSlotAndOneToTheQueue) {
  MatrixAccount bot = account("dispatcher");
  MatrixAccount alice = account("alice");
  MatrixAccount bob = account("bob");
  auto svc = startDispatcher(bot);
  ASSERT_TRUE(svc && svc->started());
  std::string a = room(alice, {bot.mxid});
  std::string b = room(bob, {bot.mxid});
  ASSERT_TRUE(hs().waitForJoin(alice, a, bot.mxid)) << svc->err();
  ASSERT_TRUE(hs().waitForJoin(bob, b, bot.mxid)) << svc->err();

  say(alice, a, "!claude the request of room a");
  ASSERT_TRUE(eventually([&] { return bodiesTo(slot_, "/wakeup").size() == 1; })) << svc->err();
  say(bob, b, "!claude the request of room b");
  ASSERT_TRUE(svc->waitForStderr("dispatcher: queued issue=0 repo= (queue len=1)")) << svc->err();
  http::Client client(10s);
  auto queue = client.get(fmt::format("http://127.0.0.1:{}/queue", dispatcherPort_));
  ASSERT_TRUE(queue && queue->status == 200);
  auto queued = json::parse(queue->body);
  ASSERT_TRUE(queued && queued->size() == 1) << queue->body;
  EXPECT_EQ((*queued)[0]["evt"]["matrix_room_id"], b);
  EXPECT_EQ((*queued)[0]["intent"], "the request of room b");
  EXPECT_EQ(bodiesTo(slot_, "/wakeup").size(), 1u);

  auto freed = client.post(fmt::format("http://127.0.0.1:{}/slot/free", dispatcherPort_),
                           "application/json", R"({"slot":"korvo-slot-1"})");
  ASSERT_TRUE(freed && freed->status == 200);
  ASSERT_TRUE(eventually([&] { return bodiesTo(slot_, "/wakeup").size() == 2; })) << svc->err();
  std::vector<std::pair<std::string, std::string>> got;
  for (const std::string& body : bodiesTo(slot_, "/wakeup")) {
    auto d = json::parse(body);
    ASSERT_TRUE(d);
    got.emplace_back((*d)["matrix_room_id"], (*d)["intent"]);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{a, "the request of room a"},
                                                                   {b, "the request of room b"}}));
  stopPromptly(*svc);
}

TEST_F(MatrixServicesSynapse, DispatcherIgnoresSendersOffItsAllowList) {
  MatrixAccount bot = account("dispatcher");
  MatrixAccount alice = account("alice");
  MatrixAccount bob = account("bob");
  // Bob is on the dispatcher's own homeserver, which alone would let him in.
  auto svc = startDispatcher(bot, {"--matrix-allow-sender", alice.mxid});
  ASSERT_TRUE(svc && svc->started());
  std::string r = room(alice, {bot.mxid, bob.mxid}, {bob});
  ASSERT_TRUE(hs().waitForJoin(alice, r, bot.mxid)) << svc->err();

  say(bob, r, "!claude do something for bob");
  say(alice, r, "!claude do something for alice");
  ASSERT_TRUE(eventually([&] { return !bodiesTo(slot_, "/wakeup").empty(); })) << svc->err();
  // Bob's message came first in the room, so it has been judged by now.
  auto bodies = bodiesTo(slot_, "/wakeup");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], ::testing::HasSubstr(R"("intent":"do something for alice")"));
  EXPECT_THAT(svc->err(), ::testing::HasSubstr("matrix sync: dropping message from unlisted "
                                               "sender " +
                                               bob.mxid + "\n"));
  stopPromptly(*svc);
}

KORVO_LABEL_TEST(concurrency, MatrixServicesSynapse,
                 ListenerFollowsRoomsNamedByADispatchConcurrently);
TEST_F(MatrixServicesSynapse, ListenerFollowsRoomsNamedByADispatchConcurrently) {
  MatrixAccount slot = account("slot1");
  MatrixAccount alice = account("alice");
  MatrixAccount bob = account("bob");
  const std::string slotName = "korvo-slot-1";
  writeCredentials(slotName, slot);
  const std::string log = (home_.path() / "wakeup.log").string();
  auto logText = [&] {
    auto text = files::readFile(log);
    return text ? *text : std::string();
  };

  std::unique_ptr<KorvoProcess> l;
  int port = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = testing::freePort();
    // --events leaves out matrix_message: Matrix lines are written whatever the filter.
    l = std::make_unique<KorvoProcess>(
        std::vector<std::string>{"agent", "wakeup", "--all", "--relay", relay_.url(), "--url",
                                 "http://127.0.0.1:9/wakeup", "--slot", slotName, "--port",
                                 std::to_string(port), "--log-file", log, "--events", "dispatch",
                                 "--allow-sender", alice.mxid},
        home_.path().string(),
        std::vector<std::pair<std::string, std::string>>{{"HOME", home_.path().string()},
                                                         {"KORVO_MATRIX_HOMESERVER", hs().url}});
    ASSERT_TRUE(l->waitForStderr("wakeup listener ready on :")) << l->err();
    if (eventually([&] {
          return l->err().find(kLoopReady) != std::string::npos ||
                 l->err().find("Error:") != std::string::npos;
        }) &&
        l->err().find("Error:") == std::string::npos) {
      break;
    }
    ASSERT_THAT(l->err(), ::testing::HasSubstr("address already in use"));
  }
  // The loop's own first line may come before or after this one.
  ASSERT_THAT(l->err(),
              ::testing::HasSubstr(fmt::format("matrix sync started as {}\n", slot.mxid)));

  // Invited: the loop joins and follows it. Joined by another client of the account: not
  // followed until a dispatch message names it.
  std::string invited = room(alice, {slot.mxid, bob.mxid}, {bob});
  ASSERT_TRUE(hs().waitForJoin(alice, invited, slot.mxid)) << l->err();
  auto later = hs().createRoom(alice, {{"preset", "public_chat"}});
  ASSERT_TRUE(later) << later.error().message();
  ASSERT_TRUE(hs().join(slot, *later));

  say(alice, *later, "not followed yet");
  say(bob, invited, "bob is not on the allow list");
  say(alice, invited, "sentinel");
  auto line = [&](const std::string& roomID, const std::string& body) {
    return fmt::format(R"(WAKEUP {{"comment":"{}","event":"matrix_message","matrix_room_id":"{}",)"
                       R"("matrix_source":true,"user":"{}"}})"
                       "\n",
                       body, roomID, alice.mxid);
  };
  // Every earlier event of both rooms has been judged once the sentinel is out.
  ASSERT_TRUE(eventually([&] { return logText() == line(invited, "sentinel"); }))
      << logText() << l->err();

  const std::string dispatch = fmt::format(
      R"({{"event":"dispatch","intent":"help","matrix_room_id":"{}","matrix_source":true}})",
      *later);
  auto posted = http::Client(10s).post(fmt::format("http://127.0.0.1:{}/wakeup", port),
                                       "application/json", dispatch);
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 200);
  say(alice, *later, "now followed");
  const std::string want =
      line(invited, "sentinel") + "WAKEUP " + dispatch + "\n" + line(*later, "now followed");
  EXPECT_TRUE(eventually([&] { return logText() == want; })) << logText() << l->err();
  EXPECT_THAT(l->err(), ::testing::HasSubstr("matrix sync: dropping message from unlisted sender " +
                                             bob.mxid + "\n"));

  stopPromptly(*l);
  EXPECT_THAT(l->err(), ::testing::HasSubstr("shutting down...\n"));
  EXPECT_THAT(l->err(), ::testing::EndsWith("deregistered\n"));
}

// The whole way round: "!claude" in a room reaches a real listener in its slot worktree
// through the dispatcher, and the slot answers in the room under its own identity.
KORVO_LABEL_TEST(concurrency, MatrixServicesSynapse,
                 ConcurrentServicesCarryARequestToARealListenerAndTheReplyBack);
TEST_F(MatrixServicesSynapse, ConcurrentServicesCarryARequestToARealListenerAndTheReplyBack) {
  MatrixAccount bot = account("dispatcher");
  MatrixAccount alice = account("alice");
  MatrixAccount slot = account("slot2");
  std::unique_ptr<KorvoProcess> l;
  std::filesystem::path dir, log;
  int n = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    n = testing::freeSlotNumber();
    const std::string slotName = fmt::format("korvo-slot-{}", n);
    dir = home_.path() / fmt::format("w{}", attempt) / slotName;
    std::filesystem::create_directories(dir);
    log = fmt::format("/tmp/wakeup-{}.log", slotName);
    std::filesystem::remove(log);
    writeCredentials(slotName, slot);
    l = std::make_unique<KorvoProcess>(
        std::vector<std::string>{"agent", "wakeup", "--all", "--relay", relay_.url(), "--url",
                                 "http://127.0.0.1:9/wakeup"},
        dir.string(),
        std::vector<std::pair<std::string, std::string>>{{"HOME", home_.path().string()},
                                                         {"KORVO_MATRIX_HOMESERVER", hs().url}});
    if (eventually([&] {
          return l->err().find(kLoopReady) != std::string::npos ||
                 l->err().find("Error:") != std::string::npos;
        }) &&
        l->err().find("Error:") == std::string::npos) {
      break;
    }
    ASSERT_THAT(l->err(), ::testing::HasSubstr("address already in use"));
  }
  struct removeLog {
    std::filesystem::path p;
    ~removeLog() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } cleanup{log};
  auto svc =
      startDispatcher(bot, {}, fmt::format("korvo-slot-{}=http://127.0.0.1:{}", n, 19998 + n));
  ASSERT_TRUE(svc && svc->started());

  std::string r = room(alice, {bot.mxid, slot.mxid});
  ASSERT_TRUE(hs().waitForJoin(alice, r, bot.mxid)) << svc->err();
  ASSERT_TRUE(hs().waitForJoin(alice, r, slot.mxid)) << l->err();
  say(alice, r, "!claude summarise the thread");
  auto logText = [&] {
    auto text = files::readFile(log.string());
    return text ? *text : std::string();
  };
  ASSERT_TRUE(eventually([&] {
    return logText().find(R"("event":"dispatch")") != std::string::npos;
  })) << logText()
      << svc->err();
  EXPECT_THAT(logText(), ::testing::HasSubstr(fmt::format(
                             R"("intent":"summarise the thread","issue":0,"matrix_room_id":"{}",)"
                             R"("matrix_source":true,"repo":"","title":"Matrix message from {}")",
                             r, alice.mxid)));

  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home_.path().string()},
      {"PWD", dir.string()},
      {"KORVO_MATRIX_HOMESERVER", hs().url}};
  auto sent = testing::runKorvo({{"matrix-send", r, "--body", "on it"}, env, dir.string()});
  ASSERT_EQ(sent.status, 0) << sent.err;
  auto read = testing::runKorvo({{"matrix-read", r, "--limit", "5"}, env, dir.string()});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_THAT(read.out, ::testing::HasSubstr(slot.mxid + ": on it\n"));

  stopPromptly(*svc);
  stopPromptly(*l);
}

}  // namespace
}  // namespace korvo
