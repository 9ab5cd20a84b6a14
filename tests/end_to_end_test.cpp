// One request through the real services: a "/claude" comment posted to `dispatcher run` reaches
// the `agent wakeup` listener of a slot as a WAKEUP line, and `agent done` in that slot's
// worktree frees the slot again.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "tests/fake_server.h"
#include "tests/korvo_cli.h"
#include "tests/korvo_process.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeServer;
using testing::KorvoProcess;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until pred holds or 20 seconds pass.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(EndToEnd, ClaudeCommentReachesTheSlotAndDoneFreesIt) {
  TempDir root;
  const int n = testing::freeSlotNumber();
  const std::string slot = fmt::format("korvo-slot-{}", n);
  const int slotPort = 19998 + n;
  const fs::path slotDir = root.path() / slot;
  fs::create_directories(slotDir);
  // The listener's default log file; removed before and after.
  const fs::path log = "/tmp/wakeup-" + slot + ".log";
  fs::remove(log);
  struct RemoveLog {
    fs::path p;
    ~RemoveLog() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } removeLog{log};

  FakeServer relay;
  relay.on("POST", "/register", FakeResponse{200, ""});
  relay.on("DELETE", "/register", FakeResponse{200, ""});
  FakeServer forge;
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           FakeResponse(200, R"({"permission":"write"})"));
  forge.on("POST", "/api/v1/repos/o/r/issues/7/comments", FakeResponse(201, "{}"));
  const std::vector<std::pair<std::string, std::string>> env = {{"HOME", root.path().string()}};

  // Only --relay: slot, port and log file come from the worktree's name.
  KorvoProcess listener({"agent", "wakeup", "--all", "--relay", relay.url()}, slotDir.string(),
                        env);
  ASSERT_TRUE(listener.waitForStderr(fmt::format("wakeup listener ready on :{}", slotPort)))
      << listener.err();

  const int port = testing::freePort();
  KorvoProcess dispatcher({"dispatcher", "run", "--port", std::to_string(port), "--repo", "o/r",
                           "--slot", fmt::format("{}=http://127.0.0.1:{}", slot, slotPort),
                           "--relay", relay.url(), "--forgejo-url", forge.url(), "--forgejo-token",
                           "forge-token", "--state-file", (root.path() / "state.json").string()},
                          root.path().string(), env);
  ASSERT_TRUE(dispatcher.waitForStderr(fmt::format("dispatcher: listening on :{}", port)))
      << dispatcher.err();

  http::Client client(20s);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // The listener may still be binding its port; the dispatcher queues the request then, so
  // wait for the slot to answer first.
  ASSERT_TRUE(eventually([&] {
    auto r = client.get(fmt::format("http://127.0.0.1:{}/healthz", slotPort));
    return r && r->status == 200;
  }));

  http::Request wake;
  wake.method = "POST";
  wake.url = base + "/wakeup";
  wake.body = R"({"event":"issue_comment","repo":"o/r","issue":7,"title":"Flaky test",)"
              R"("user":"alice","comment":"/claude fix the flaky test"})";
  auto res = client.send(wake);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200) << res->body;

  ASSERT_TRUE(eventually([&] { return readFile(log).find("WAKEUP ") != std::string::npos; }))
      << listener.err();
  const std::string line = readFile(log);
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  const auto msg = nlohmann::json::parse(line.substr(line.find("WAKEUP ") + 7));
  EXPECT_EQ(msg.value("event", ""), "dispatch");
  EXPECT_EQ(msg.value("issue", 0), 7);
  EXPECT_EQ(msg.value("repo", ""), "o/r");
  EXPECT_EQ(msg.value("intent", ""), "fix the flaky test");

  auto slots = nlohmann::json::parse(client.get(base + "/slots")->body);
  EXPECT_EQ(slots["slots"][slot]["status"], "busy") << slots.dump();
  EXPECT_EQ(slots["slots"][slot]["assigned_issue"], 7);

  auto done =
      testing::runKorvo({{"agent", "done", "--dispatcher-url", base}, env, slotDir.string()});
  EXPECT_EQ(done.status, 0) << done.err;
  slots = nlohmann::json::parse(client.get(base + "/slots")->body);
  EXPECT_EQ(slots["slots"][slot]["status"], "free") << slots.dump();

  dispatcher.signal(SIGTERM);
  listener.signal(SIGTERM);
  EXPECT_EQ(dispatcher.wait(), 0) << dispatcher.err();
  EXPECT_EQ(listener.wait(), 0) << listener.err();
}

}  // namespace
}  // namespace korvo
