#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/json.h"
#include "tests/dispatcher_fixture.h"
#include "tests/labels.h"
#include "toolkit/dispatcher.h"

namespace korvo {
namespace {

using testing::DispatcherTest;
using testing::FakeSlot;
using Lines = std::vector<std::string>;

// A dispatcher served on a free loopback port.
class DispatcherHTTP : public DispatcherTest {
 protected:
  void serve(std::vector<SlotConfig> slots, std::string stateFile = "") {
    d_ = make(std::move(slots), std::move(stateFile));
    serveOnLoopback(*d_);
  }
  std::string url(std::string_view path) const { return servedURL(path); }
  http::Response call(std::string method, std::string_view path, std::optional<std::string> body) {
    http::Request req;
    req.method = std::move(method);
    req.url = url(path);
    req.body = std::move(body);
    if (req.body) req.headers = {{"Content-Type", "application/json"}};
    auto res = client_.send(req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::Response{};
  }

  http::Client client_{std::chrono::seconds(30)};
  std::unique_ptr<Dispatcher> d_;
};

TEST_F(DispatcherHTTP, RoutesMethodsAndReadOnlyAnswers) {
  FakeSlot s1("korvo-slot-1");
  serve({s1.config("never-shown")});
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string type = "text/plain; charset=utf-8";
  };
  const std::vector<Case> cases = {
      {"GET", "/wakeup", 405, "method not allowed\n"},
      {"POST", "/slots", 405, "method not allowed\n"},
      {"DELETE", "/queue", 405, "method not allowed\n"},
      {"GET", "/slot/free", 405, "method not allowed\n"},
      {"PUT", "/slot/opened-pr", 405, "method not allowed\n"},
      {"GET", "/broadcast", 405, "method not allowed\n"},
      {"POST", "/status", 405, "method not allowed\n"},
      {"POST", "/status.html", 405, "method not allowed\n"},
      {"PUT", "/metrics", 405, "method not allowed\n"},
      {"GET", "/status/", 404, "404 page not found\n"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/slots/", 404, "404 page not found\n"},
      {"GET", "/healthz", 200, "", ""},
      {"DELETE", "/healthz", 200, "", ""},
      {"POST", "/healthz", 200, "", ""},
      {"GET", "/queue", 200, "[]\n", "application/json"},
      {"GET", "/slots", 200,
       R"({"queue_length":0,"slots":{"korvo-slot-1":{"Config":{"Name":"korvo-slot-1","URL":")" +
           s1.config().URL + R"("},"status":"free","assigned_at":"0001-01-01T00:00:00Z"}}})" + "\n",
       "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res =
        call(c.method, c.path, c.method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(res.header("Content-Type"), c.type);
    }
  }
}

TEST_F(DispatcherHTTP, BadInputGetsItsAnswerAndChangesNothing) {
  FakeSlot s1("korvo-slot-1");
  serve({s1.config()}, statePath());
  const std::string bigComment =
      R"({"event":"issue_comment","repo":"o/r","issue":1,"comment":"/claude )" +
      std::string(70000, 'x') + R"("})";
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/wakeup", "", 400, "invalid JSON\n"},
      {"/wakeup", "not json", 400, "invalid JSON\n"},
      {"/wakeup", "[1,2]", 400, "invalid JSON\n"},
      {"/wakeup", "null", 400, "invalid JSON\n"},
      {"/wakeup", R"({"event":"issue_comment","repo":"o/r","issue":"12","comment":"/claude x"})",
       400, "invalid JSON\n"},
      {"/wakeup", R"({"event":"issue_comment","matrix_source":1,"comment":"/claude x"})", 400,
       "invalid JSON\n"},
      {"/wakeup", bigComment, 400, "invalid JSON\n"},
      {"/wakeup", std::string(60000, '['), 400, "invalid JSON\n"},
      {"/wakeup", "{\"event\":\"issue_comment\"\xff}", 400, "invalid JSON\n"},
      {"/broadcast", "[1]", 400, "invalid JSON\n"},
      {"/broadcast", "null", 400, "invalid JSON\n"},
      {"/broadcast", R"({"message":")" + std::string(70000, 'x') + R"("})", 400, "invalid JSON\n"},
      {"/broadcast", std::string(30000, '{'), 400, "invalid JSON\n"},
      {"/slot/free", "", 400, "slot is required\n"},
      {"/slot/free", "null", 400, "slot is required\n"},
      {"/slot/free", R"({"slot":""})", 400, "slot is required\n"},
      {"/slot/free", R"({"slot":5})", 400, "slot is required\n"},
      {"/slot/free", R"({"slot":"korvo-slot-9"})", 404, "unknown slot\n"},
      {"/slot/free", R"({"slot":"KORVO-SLOT-1"})", 404, "unknown slot\n"},
      {"/slot/opened-pr", R"({"slot":"korvo-slot-1"})", 400, "slot and pr are required\n"},
      {"/slot/opened-pr", R"({"slot":"korvo-slot-1","pr":0})", 400, "slot and pr are required\n"},
      {"/slot/opened-pr", R"({"slot":"korvo-slot-1","pr":-3})", 400, "slot and pr are required\n"},
      {"/slot/opened-pr", R"({"slot":"korvo-slot-1","pr":"15"})", 400,
       "slot and pr are required\n"},
      {"/slot/opened-pr", R"({"slot":"korvo-slot-1","pr":1.5})", 400, "slot and pr are required\n"},
      {"/slot/opened-pr", R"({"pr":15})", 400, "slot and pr are required\n"},
      {"/slot/opened-pr", R"({"slot":"nope","pr":15})", 404, "unknown slot\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
    auto res = call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  EXPECT_TRUE(s1.server().requests().empty());
  EXPECT_TRUE(forge->comments().empty());
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
  d_->waitForTasks();
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  // The service still serves.
  EXPECT_EQ(call("GET", "/healthz", std::nullopt).status, 200);
}

TEST_F(DispatcherHTTP, NoticesAndWakeupsAreAnsweredAfterTheirWork) {
  FakeSlot s1("korvo-slot-1");
  serve({s1.config()}, statePath());
  // A valid body with invalid UTF-8 in a text is read with U+FFFD in its place.
  auto res = call("POST", "/wakeup",
                  "{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":3,\"user\":\"u\","
                  "\"comment\":\"/claude fix \xff it\",\"extra\":[1,{}]}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // Nothing waits for background tasks here: the slot's wakeup and the forge comment must already
  // exist when the response arrives.
  ASSERT_EQ(s1.wakeups().size(), 1u);
  EXPECT_NE(s1.wakeups()[0].find("\"intent\":\"fix \uFFFD it\""), std::string::npos);
  ASSERT_EQ(forge->comments().size(), 1u);

  res = call("POST", "/slot/opened-pr", R"({"slot":"korvo-slot-1","pr":15,"x":true})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // Text after the first complete JSON value is ignored. The drain this notice starts finds an
  // empty queue and logs nothing, so the exact log comparison below is not disturbed by its
  // timing.
  res = call("POST", "/slot/free", R"({"slot":"korvo-slot-1"} trailing)");
  EXPECT_EQ(res.status, 200);
  auto slots = call("GET", "/slots", std::nullopt);
  // Freeing a slot resets its assignment but keeps the recorded pull request number.
  EXPECT_NE(
      slots.body.find(R"("status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":15)"),
      std::string::npos)
      << slots.body;
  EXPECT_EQ(log.lines(), (Lines{"dispatcher: assigned issue=3 repo=o/r to slot=korvo-slot-1",
                                "dispatcher: slot korvo-slot-1 recorded opened PR #15",
                                "dispatcher: slot korvo-slot-1 marked free"}));
}

TEST_F(DispatcherHTTP, BroadcastReachesEverySlotAndCountsFailures) {
  FakeSlot s1("korvo-slot-1");
  FakeSlot s3("korvo-slot-3");
  s3.wakeup(500, "no");
  serve({s1.config(), {"korvo-slot-2", testing::deadURL(), ""}, s3.config()});
  d_->dispatchIssue("busy too", comment(1, ""));

  auto res = call("POST", "/broadcast", R"({"message":"hi","n":5})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"failed\":2,\"sent\":1}\n");
  EXPECT_EQ(s1.wakeups().back(), R"({"event":"broadcast","message":"hi","n":5})");
  EXPECT_EQ(s3.wakeups().back(), R"({"event":"broadcast","message":"hi","n":5})");
  EXPECT_EQ(log.last(3),
            (Lines{"dispatcher: broadcast to slot korvo-slot-2 failed: Post "
                   "\"http://127.0.0.1:1/wakeup\": connect: connection refused",
                   "dispatcher: broadcast to slot korvo-slot-3 failed: slot returned HTTP 500: no",
                   "dispatcher: broadcast sent=1 failed=2"}));
  call("POST", "/broadcast", R"({"event":"restart"})");
  EXPECT_EQ(s1.wakeups().back(), R"({"event":"restart"})");
  // Nothing changed in the slots.
  EXPECT_EQ(d_->slotsSnapshot()["korvo-slot-1"].Status, slotStatus::busy);
}

// An agent slot that checks it is never handed new work while it holds some, and reports
// itself free a moment after each request, as `korvo agent done` would.
class AgentSlot {
 public:
  // The dispatcher's URL comes as a function because the slots must exist, with their own URLs,
  // before the dispatcher can be configured and given a port. The health answer carries this
  // slot's name so that the dispatcher's identity check passes.
  AgentSlot(std::string name, std::function<std::string()> dispatcherURL)
      : name_(std::move(name)), dispatcherURL_(std::move(dispatcherURL)) {
    server_.on("GET", "/healthz", testing::FakeResponse(200, R"({"slot":")" + name_ + R"("})"));
    server_.on("POST", "/wakeup", [this](const testing::RecordedRequest& r) {
      auto v = json::parse(r.body);
      int64_t issue = 0;
      std::string event;
      if (v) json::Reader(*v).get("issue", issue).get("event", event);
      std::lock_guard lock(mu_);
      // Other events, and bodies that do not parse, are acknowledged without touching the slot's
      // state.
      if (event != "dispatch") return testing::FakeResponse(200);
      // Zero means idle, which works because the test numbers its issues from 1. The same issue
      // arriving twice is not counted here, but shows up as a duplicate in received_.
      if (busyWith_ != 0 && busyWith_ != issue) ++doubleAssignments_;
      busyWith_ = issue;
      received_.push_back(issue);
      // The notice has to come from another thread. A queue drain holds the dispatcher's mutex
      // while it waits for this answer, and slotFree() needs that mutex, so reporting from inside
      // the handler would block both sides.
      agents_.emplace_back([this] { finish(); });
      return testing::FakeResponse(202);
    });
  }
  ~AgentSlot() { join(); }

  // Threads are swapped out under the lock but joined without it, since finish() takes mu_ itself.
  // The loop repeats because a finished agent's free notice may bring new work, and with it
  // another thread, during the join.
  void join() {
    for (;;) {
      std::vector<std::thread> agents;
      {
        std::lock_guard lock(mu_);
        agents.swap(agents_);
      }
      if (agents.empty()) return;
      for (std::thread& t : agents) t.join();
    }
  }
  SlotConfig config() const { return {name_, server_.url(), ""}; }
  std::vector<int64_t> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  int doubleAssignments() const {
    std::lock_guard lock(mu_);
    return doubleAssignments_;
  }

 private:
  void finish() {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    {
      // Cleared before the notice is sent: the dispatcher may hand over the next issue before the
      // notice is answered, and that would otherwise count as a double assignment.
      std::lock_guard lock(mu_);
      busyWith_ = 0;
    }
    http::Client client(std::chrono::seconds(60));
    auto res = client.post(dispatcherURL_() + "/slot/free", "application/json",
                           R"({"slot":")" + name_ + R"("})");
    if (!res || res->status != 200) {
      std::lock_guard lock(mu_);
      ++doubleAssignments_;  // counted as a failure of the run
    }
  }

  std::string name_;
  std::function<std::string()> dispatcherURL_;
  mutable std::mutex mu_;
  int64_t busyWith_ = 0;             // guarded by mu_
  std::vector<int64_t> received_;    // guarded by mu_
  int doubleAssignments_ = 0;        // guarded by mu_
  std::vector<std::thread> agents_;  // guarded by mu_
  // Declared last, so it is destroyed before the mutex and lists its handler uses.
  testing::FakeServer server_;
};

KORVO_LABEL_TEST(concurrency, DispatcherHTTP,
                 ConcurrentRequestsNeverShareASlotNorLoseAQueuedRequest);
TEST_F(DispatcherHTTP, ConcurrentRequestsNeverShareASlotNorLoseAQueuedRequest) {
  constexpr int kClients = 6, kPerClient = 6, kIssues = kClients * kPerClient;
  auto base = [this] { return url(""); };
  std::vector<std::unique_ptr<AgentSlot>> agents;
  std::vector<SlotConfig> configs;
  for (int i = 1; i <= 3; ++i) {
    agents.push_back(std::make_unique<AgentSlot>(fmt::format("korvo-slot-{}", i), base));
    configs.push_back(agents.back()->config());
  }
  serve(configs, statePath());

  std::atomic<bool> polling = true;
  std::thread reader([&] {
    while (polling) {
      call("GET", "/slots", std::nullopt);
      call("GET", "/queue", std::nullopt);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < kPerClient; ++k) {
        const int issue = 1 + c * kPerClient + k;
        auto res = call("POST", "/wakeup",
                        fmt::format(R"({{"event":"issue_comment","repo":"o/r","issue":{},)"
                                    R"("user":"u","comment":"/claude work on {}"}})",
                                    issue, issue));
        EXPECT_EQ(res.status, 200);
      }
    });
  }
  for (std::thread& t : clients) t.join();

  // Every request is eventually handed out, each exactly once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto handedOut = [&] {
    size_t n = 0;
    for (const auto& a : agents) n += a->received().size();
    return n;
  };
  while (handedOut() < kIssues && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  polling = false;
  reader.join();
  for (const auto& a : agents) a->join();
  d_->waitForTasks();

  std::multiset<int64_t> all;
  for (const auto& a : agents) {
    EXPECT_EQ(a->doubleAssignments(), 0);
    for (int64_t issue : a->received()) all.insert(issue);
  }
  std::multiset<int64_t> want;
  for (int i = 1; i <= kIssues; ++i) want.insert(i);
  EXPECT_EQ(all, want);
  EXPECT_TRUE(d_->queueSnapshot().empty());
  for (const auto& [name, s] : d_->slotsSnapshot()) EXPECT_EQ(s.Status, slotStatus::free) << name;
}

}  // namespace
}  // namespace korvo
