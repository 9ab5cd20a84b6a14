// One request through the real services: a "/claude" comment posted to `dispatcher run` reaches
// the `agent wakeup` listener of a slot as a WAKEUP line, and `agent done` in that slot's
// worktree frees the slot again; with a shared secret, only signed requests are taken.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "tests/eventually.h"
#include "tests/fake_relay.h"
#include "tests/fake_server.h"
#include "tests/korvo_cli.h"
#include "tests/korvo_process.h"
#include "tests/temp_dir.h"
#include "toolkit/wire.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::KorvoProcess;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A slot's listener started in its worktree and a dispatcher for that slot, both as a user
// starts them, against a fake relay and a fake forge that lets alice summon agents on o/r.
class Services {
 public:
  // env: more variables for every korvo process.
  explicit Services(std::vector<std::pair<std::string, std::string>> env = {})
      : env_(std::move(env)) {
    env_.emplace_back("HOME", root_.path().string());
    forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
             FakeResponse(200, R"({"permission":"write"})"));
    forge.on("POST", "/api/v1/repos/o/r/issues/7/comments", FakeResponse(201, "{}"));
    fs::create_directories(slotDir);
    // The listener's default log file; removed before and after.
    fs::remove(log);
  }
  ~Services() {
    dispatcher.reset();
    listener.reset();
    std::error_code ec;
    fs::remove(log, ec);
  }

  // Starts both and waits until the slot answers.
  void start() {
    // Only --relay: slot, port and log file come from the worktree's name.
    listener = std::make_unique<KorvoProcess>(
        std::vector<std::string>{"agent", "wakeup", "--all", "--relay", relay.url()},
        slotDir.string(), env_);
    ASSERT_TRUE(listener->waitForStderr(fmt::format("wakeup listener ready on :{}", slotPort)))
        << listener->err();

    port = testing::freePort();
    dispatcher = std::make_unique<KorvoProcess>(
        std::vector<std::string>{
            "dispatcher", "run", "--port", std::to_string(port), "--repo", "o/r", "--slot",
            fmt::format("{}=http://127.0.0.1:{}", slot, slotPort), "--relay", relay.url(),
            "--forgejo-url", forge.url(), "--forgejo-token", "forge-token", "--state-file",
            (root_.path() / "state.json").string()},
        root_.path().string(), env_);
    ASSERT_TRUE(dispatcher->waitForStderr(fmt::format("dispatcher: listening on :{}", port)))
        << dispatcher->err();
    base = fmt::format("http://127.0.0.1:{}", port);
    // The listener may still be binding its port; the dispatcher queues the request then, so
    // wait for the slot to answer first.
    ASSERT_TRUE(eventually([&] {
      auto r = client.get(fmt::format("http://127.0.0.1:{}/healthz", slotPort));
      return r && r->status == 200;
    }));
  }

  std::string slotURL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", slotPort, path);
  }
  nlohmann::json slotState() const {
    auto r = client.get(base + "/slots");
    if (!r) return nlohmann::json();
    return nlohmann::json::parse(r->body)["slots"][slot];
  }
  testing::KorvoResult korvo(std::vector<std::string> args) const {
    return testing::runKorvo({std::move(args), env_, slotDir.string()});
  }
  // Stops both with SIGTERM; each ends with status 0.
  void stop() {
    dispatcher->signal(SIGTERM);
    listener->signal(SIGTERM);
    EXPECT_EQ(dispatcher->wait(), 0) << dispatcher->err();
    EXPECT_EQ(listener->wait(), 0) << listener->err();
  }

 private:
  TempDir root_;
  std::vector<std::pair<std::string, std::string>> env_;

 public:
  const int n = testing::freeSlotNumber();
  const std::string slot = fmt::format("korvo-slot-{}", n);
  const int slotPort = 19998 + n;
  const fs::path slotDir = root_.path() / slot;
  const fs::path log = "/tmp/wakeup-" + slot + ".log";
  testing::FakeRelay relay;
  FakeServer forge;
  std::unique_ptr<KorvoProcess> listener, dispatcher;
  int port = 0;
  std::string base;  // the dispatcher's
  http::Client client{20s};
};

const std::string kComment =
    R"({"event":"issue_comment","repo":"o/r","issue":7,"title":"Flaky test",)"
    R"("user":"alice","comment":"/claude fix the flaky test"})";

TEST(EndToEnd, ClaudeCommentReachesTheSlotAndDoneFreesIt) {
  Services s;
  ASSERT_NO_FATAL_FAILURE(s.start());

  auto res = s.client.post(s.base + "/wakeup", "application/json", kComment);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200) << res->body;

  ASSERT_TRUE(eventually([&] { return readFile(s.log).find("WAKEUP ") != std::string::npos; }))
      << s.listener->err();
  const std::string line = readFile(s.log);
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  const auto msg = nlohmann::json::parse(line.substr(line.find("WAKEUP ") + 7));
  EXPECT_EQ(msg.value("event", ""), "dispatch");
  EXPECT_EQ(msg.value("issue", 0), 7);
  EXPECT_EQ(msg.value("repo", ""), "o/r");
  EXPECT_EQ(msg.value("intent", ""), "fix the flaky test");

  EXPECT_EQ(s.slotState()["status"], "busy") << s.slotState().dump();
  EXPECT_EQ(s.slotState()["assigned_issue"], 7);

  auto done = s.korvo({"agent", "done", "--dispatcher-url", s.base});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(s.slotState()["status"], "free") << s.slotState().dump();

  s.stop();
}

// With KORVO_SHARED_SECRET every hop between the programs is signed and checked: a signed
// comment reaches the slot through the dispatcher, `agent done` and `dispatcher broadcast` are
// taken, and unsigned POSTs to either service are refused without a trace.
TEST(EndToEnd, WithASharedSecretOnlySignedRequestsAreTaken) {
  const std::string secret = "wire-s3cret";
  Services s({{"KORVO_SHARED_SECRET", secret}});
  ASSERT_NO_FATAL_FAILURE(s.start());
  EXPECT_THAT(s.dispatcher->err(),
              HasSubstr("dispatcher: POSTs must be signed with KORVO_SHARED_SECRET\n"));
  EXPECT_THAT(s.listener->err(),
              HasSubstr("POSTs to /wakeup must be signed with KORVO_SHARED_SECRET\n"));

  struct Refused {
    std::string url, body;
  };
  for (const Refused& r : std::vector<Refused>{
           {s.base + "/wakeup", kComment},
           {s.base + "/slot/free", fmt::format(R"({{"slot":"{}"}})", s.slot)},
           {s.base + "/slot/opened-pr", fmt::format(R"({{"slot":"{}","pr":7}})", s.slot)},
           {s.base + "/broadcast", R"({"message":"hi"})"},
           {s.slotURL("/wakeup"), R"({"event":"dispatch"})"},
       }) {
    auto res = s.client.post(r.url, "application/json", r.body);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 401) << r.url;
    EXPECT_EQ(res->body, "bad signature\n") << r.url;
  }
  EXPECT_EQ(s.slotState()["status"], "free");
  EXPECT_FALSE(s.slotState().contains("opened_pr"));
  EXPECT_EQ(readFile(s.log), "");
  // The read-only endpoints stay open.
  EXPECT_EQ(s.client.get(s.base + "/queue").value().status, 200);
  EXPECT_EQ(s.client.get(s.slotURL("/pending")).value().body, "[]\n");

  // Signed as the relay signs, now.
  auto signature = wire::SharedSecret(secret).sign("POST", s.base + "/wakeup", kComment);
  ASSERT_TRUE(signature) << signature.error().message();
  http::Headers headers = *signature;
  headers.emplace_back("Content-Type", "application/json");
  auto res = s.client.send(http::Request{"POST", s.base + "/wakeup", headers, kComment});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(eventually([&] { return readFile(s.log).find("\"dispatch\"") != std::string::npos; }))
      << s.dispatcher->err();
  EXPECT_EQ(s.slotState()["status"], "busy");

  auto opened = s.korvo({"agent", "opened-pr", "9", "--dispatcher-url", s.base});
  EXPECT_EQ(opened.status, 0) << opened.err;
  auto done = s.korvo({"agent", "done", "--dispatcher-url", s.base});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(s.slotState()["status"], "free");
  EXPECT_EQ(s.slotState()["opened_pr"], 9);

  auto broadcast = s.korvo(
      {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(s.port), "--message", "hi"});
  EXPECT_EQ(broadcast.status, 0) << broadcast.err;
  EXPECT_EQ(broadcast.out, "{\"failed\":0,\"sent\":1}\n");
  const std::string lines = readFile(s.log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_THAT(lines, HasSubstr(R"(WAKEUP {"event":"broadcast","message":"hi"})"));

  // A client without the secret gets the dispatcher's answer.
  auto unsigned_ =
      testing::runKorvo({{"agent", "done", "--slot", s.slot, "--dispatcher-url", s.base}});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_THAT(unsigned_.err, HasSubstr("notifying dispatcher: HTTP 401: bad signature\n"));

  s.stop();
}

}  // namespace
}  // namespace korvo
