#include "relay/delivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/captured_log.h"
#include "tests/dispatcher_fixture.h"
#include "tests/fake_server.h"
#include "tests/gate.h"
#include "tests/korvo_process.h"
#include "tests/labels.h"
#include "tests/loopback_server.h"
#include "tests/silent_listener.h"
#include "tests/temp_dir.h"
#include "tests/wakeup_fixture.h"
#include "tests/webhooks.h"

namespace korvo::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;

// Retry delays of a few milliseconds and no jitter: no test waits for real retry periods.
deliveryOptions quickOptions() {
  deliveryOptions o;
  // Doubled per retry: 2, 4, 8 and 16 ms, so five attempts wait 30 ms in all.
  o.retryBase = 2ms;
  // Long enough that a request held by a gate does not time out while the test looks around.
  o.requestTimeout = 30s;
  // No probe comes due during a test unless it sets a shorter interval.
  o.deadProbeInterval = 1h;
  o.jitter = [] { return 1.0; };
  return o;
}

class harness {
 public:
  explicit harness(deliveryOptions options = quickOptions()) {
    engine = std::make_unique<deliveryEngine>(std::move(options), journal, metrics, log_.logger());
  }
  ~harness() { engine.reset(); }

  // One event for the URLs, with its journal entry; the body names it.
  void send(const std::vector<std::string>& urls, const std::string& body) {
    journalEntry entry;
    entry.delivery = "d-" + body;
    entry.verdict = "accepted";
    for (const std::string& u : urls) entry.targets.push_back({u});
    auto ev = std::make_shared<outgoing>();
    ev->delivery = entry.delivery;
    ev->body = body;
    // The entry comes first, because the engine updates it by this ID from its first attempt on.
    ev->journalID = journal.add(entry);
    // A failed ASSERT here only leaves send(); the test itself goes on.
    ASSERT_TRUE(engine->enqueue(ev, urls));
  }

  std::string logText() const { return log_.text(); }
  std::string metricsText() const { return metrics.render({}); }

  // Waits until the metrics show n finished deliveries with the outcome.
  bool waitFinished(std::string_view outcome, int n, std::chrono::milliseconds limit = 20s) {
    // The closing newline keeps a count of 1 from matching 10. The match is exact, so n must be a
    // count that comes to rest: one that is passed between two looks is missed.
    const std::string want =
        fmt::format("korvo_relay_deliveries_total{{outcome=\"{}\"}} {}\n", outcome, n);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (metricsText().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  deliveryJournal journal;
  relayMetrics metrics;
  std::unique_ptr<deliveryEngine> engine;

 private:
  testing::CapturedLog log_;
};

// One entry per request, so a retried event shows up once for each attempt.
std::vector<std::string> bodies(const FakeServer& s) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : s.requests()) out.push_back(r.body);
  return out;
}

KORVO_LABEL_SUITE(concurrency, RelayDeliveryConcurrent);

TEST(RelayDeliveryConcurrent, OrderPerTargetWithRetries) {
  FakeServer flaky, steady;
  std::atomic<int> calls{0};
  flaky.on("POST", "/wakeup", [&](const RecordedRequest&) {
    return FakeResponse{++calls == 1 ? 500 : 200, "", "text/plain"};
  });
  steady.on("POST", "/wakeup", FakeResponse{200});
  harness h;
  const std::vector<std::string> urls = {flaky.url() + "/wakeup", steady.url() + "/wakeup"};
  for (std::string b : {"1", "2", "3", "4", "5"}) h.send(urls, b);
  ASSERT_TRUE(h.waitFinished("ok", 10));

  // The first event is tried again before the second goes out.
  EXPECT_EQ(bodies(flaky), (std::vector<std::string>{"1", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(bodies(steady), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  RecordedRequest first = steady.requests()[0];
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("X-Korvo-Delivery"), "d-1");
  EXPECT_EQ(first.header("X-Korvo-Signature"), "");

  const std::string journal = h.journal.render();
  EXPECT_THAT(journal, HasSubstr(R"({"url":")" + urls[0] +
                                 R"(","outcome":"ok","attempts":2,"status":200})"));
  EXPECT_THAT(h.logText(), HasSubstr("relay: url=" + urls[0] + " attempts=2 status=200 took="));
  EXPECT_THAT(h.metricsText(), HasSubstr("korvo_relay_delivery_seconds_count 10\n"));
  EXPECT_EQ(h.engine->info(urls[0])->state, targetState::ok);
  EXPECT_EQ(h.engine->info(urls[0])->queued, 0u);
}

TEST(RelayDeliveryConcurrent, AHangingTargetDelaysNobodyElse) {
  FakeServer hanging, steady;
  testing::Gate g;
  hanging.on("POST", "/wakeup", g.hold());
  steady.on("POST", "/wakeup", FakeResponse{200});
  harness h;
  const std::string stuck = hanging.url() + "/wakeup";
  for (std::string b : {"1", "2", "3"}) h.send({stuck, steady.url() + "/wakeup"}, b);
  // All three reach the other target while the first request to this one still hangs.
  ASSERT_TRUE(h.waitFinished("ok", 3));
  EXPECT_EQ(bodies(steady), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(hanging.requests().size(), 1u);
  EXPECT_EQ(h.engine->info(stuck)->queued, 3u);
  g.open();
  ASSERT_TRUE(h.waitFinished("ok", 6));
  EXPECT_EQ(bodies(hanging), (std::vector<std::string>{"1", "2", "3"}));
}

// Twice as many targets that never answer as the engine once had workers, beside one that
// answers: every event reaches it while all the others still hang, over one connection.
TEST(RelayDeliveryConcurrent, ManyHangingTargetsDelayNobodyElse) {
  testing::SilentListener silent(512);
  FakeServer steady;
  steady.on("POST", "/wakeup", FakeResponse{200});
  harness h;
  std::vector<std::string> urls;
  for (int i = 0; i < 64; ++i) urls.push_back(fmt::format("{}/hang/{}", silent.url(), i));
  urls.push_back(steady.url() + "/wakeup");
  for (std::string b : {"1", "2", "3", "4", "5"}) h.send(urls, b);
  ASSERT_TRUE(h.waitFinished("ok", 5));
  EXPECT_EQ(bodies(steady), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(h.engine->info(urls[i])->queued, 5u);
  std::set<std::string> connections;
  for (const RecordedRequest& r : steady.requests()) connections.insert(r.remoteAddr);
  EXPECT_EQ(connections.size(), 1u);
}

TEST(RelayDeliveryConcurrent, StatusesThatAreRetriedAndThoseThatAreNot) {
  struct Case {
    int status;
    int attempts;
  };
  for (const Case& c : std::vector<Case>{{400, 1},
                                         {404, 1},
                                         {301, 1},  // redirects are not followed
                                         {408, 5},
                                         {429, 5},
                                         {500, 5},
                                         {503, 5}}) {
    SCOPED_TRACE(c.status);
    FakeServer target;
    target.on("POST", "/w", FakeResponse{c.status, "nope", "text/plain", {{"Location", "/x"}}});
    harness h;
    h.send({target.url() + "/w"}, "1");
    ASSERT_TRUE(h.waitFinished("failed", 1));
    EXPECT_EQ(target.requests().size(), static_cast<size_t>(c.attempts));
    EXPECT_THAT(h.journal.render(),
                HasSubstr(fmt::format(R"("outcome":"failed","attempts":{},"status":{})", c.attempts,
                                      c.status)));
    EXPECT_THAT(h.logText(), HasSubstr(fmt::format("attempts={} status={}", c.attempts, c.status)));
    EXPECT_THAT(h.logText(), HasSubstr("error=\"HTTP " + std::to_string(c.status) + ": nope\""));
  }

  // Nobody listening: a transport error, retried like a 5xx.
  const std::string refused = fmt::format("http://127.0.0.1:{}/w", testing::freePort());
  harness h;
  h.send({refused}, "1");
  ASSERT_TRUE(h.waitFinished("failed", 1));
  EXPECT_THAT(h.journal.render(), HasSubstr(R"("outcome":"failed","attempts":5})"));
  EXPECT_THAT(h.logText(), HasSubstr("attempts=5 status=none"));
  EXPECT_THAT(h.logText(), HasSubstr("connect: connection refused"));
  EXPECT_EQ(h.engine->info(refused)->state, targetState::ok);  // one failed event is not yet dead
  EXPECT_THAT(h.engine->info(refused)->lastError, HasSubstr("connection refused"));

  // An answer that takes longer than the time limit is a failed attempt too.
  FakeServer slow;
  slow.on("POST", "/w", FakeResponse{200, "", "text/plain", {}, 10s});
  deliveryOptions o = quickOptions();
  o.requestTimeout = 50ms;
  o.maxAttempts = 2;
  harness t(o);
  t.send({slow.url() + "/w"}, "1");
  ASSERT_TRUE(t.waitFinished("failed", 1));
  EXPECT_EQ(slow.requests().size(), 2u);
  EXPECT_THAT(t.logText(), HasSubstr("request timed out after 50ms"));
}

TEST(RelayDeliveryConcurrent, DeadTargetKeepsOnlyTheNewestEventAndComesBack) {
  FakeServer target;
  std::atomic<bool> up{false};
  target.on("POST", "/w", [&](const RecordedRequest&) {
    return FakeResponse{up ? 200 : 503, "", "text/plain"};
  });
  deliveryOptions o = quickOptions();
  o.deadProbeInterval = 50ms;
  harness h(o);
  const std::string url = target.url() + "/w";
  h.engine->registered(url, {});
  for (std::string b : {"1", "2", "3"}) h.send({url}, b);
  ASSERT_TRUE(h.waitFinished("failed", 3));
  EXPECT_EQ(target.requests().size(), 15u);  // five attempts each
  EXPECT_EQ(h.engine->info(url)->state, targetState::dead);
  EXPECT_EQ(h.engine->deadTargets(), 1u);
  EXPECT_THAT(h.logText(), HasSubstr("relay: target " + url + " is dead after 3 failed events"));

  // While dead, each probe gets one attempt, and a failed probe is dropped.
  h.send({url}, "4");
  ASSERT_TRUE(h.waitFinished("dropped", 1));
  EXPECT_EQ(target.requests().size(), 16u);
  EXPECT_THAT(h.metricsText(), HasSubstr("korvo_relay_dropped_total{reason=\"dead\"} 1\n"));

  // A success revives it: the probe counts as delivered.
  up = true;
  h.send({url}, "5");
  ASSERT_TRUE(h.waitFinished("ok", 1));
  EXPECT_EQ(h.engine->info(url)->state, targetState::ok);
  EXPECT_EQ(bodies(target).back(), "5");
}

TEST(RelayDeliveryConcurrent, DeadTargetDropsWaitingAndNewerEventsAndRevivesOnRegistration) {
  FakeServer target;
  std::atomic<bool> up{false};
  target.on("POST", "/w", [&](const RecordedRequest&) {
    return up ? FakeResponse{200} : FakeResponse{503, "", "text/plain"};
  });
  harness h;  // probes an hour apart: only a registration brings it back
  const std::string url = target.url() + "/w";
  h.engine->registered(url, {});
  for (std::string b : {"1", "2", "3", "4", "5"}) h.send({url}, b);
  // Three failed events make it dead; the two still waiting are dropped.
  ASSERT_TRUE(h.waitFinished("failed", 3));
  ASSERT_TRUE(h.waitFinished("dropped", 2));
  EXPECT_EQ(h.engine->info(url)->state, targetState::dead);
  // Of the new events only the newest is kept, as the probe.
  for (std::string b : {"6", "7", "8"}) h.send({url}, b);
  EXPECT_TRUE(h.waitFinished("dropped", 4));
  EXPECT_EQ(h.engine->info(url)->queued, 1u);
  EXPECT_THAT(h.metricsText(), HasSubstr("korvo_relay_dropped_total{reason=\"dead\"} 4\n"));

  up = true;
  h.engine->registered(url, {});
  ASSERT_TRUE(h.waitFinished("ok", 1));
  EXPECT_EQ(bodies(target).back(), "8");
  EXPECT_EQ(h.engine->info(url)->state, targetState::ok);
  EXPECT_EQ(target.requests().size(), 16u);
}

TEST(RelayDeliveryConcurrent, FullQueueDropsTheOldestWaiting) {
  FakeServer target;
  testing::Gate g;
  target.on("POST", "/w", g.hold());
  harness h;
  const std::string url = target.url() + "/w";
  h.send({url}, "0");
  ASSERT_TRUE(target.waitForRequests(1, 10s));
  for (int i = 1; i <= 259; ++i) h.send({url}, std::to_string(i));
  EXPECT_EQ(h.engine->info(url)->queued, 257u);  // the one in flight and 256 waiting
  EXPECT_THAT(h.metricsText(), HasSubstr("korvo_relay_dropped_total{reason=\"queue-full\"} 3\n"));
  g.open();
  ASSERT_TRUE(h.waitFinished("ok", 257));
  std::vector<std::string> got = bodies(target);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[0], "0");
  EXPECT_EQ(got[1], "4");
  EXPECT_EQ(got.back(), "259");
  EXPECT_THAT(h.journal.render(),
              HasSubstr(R"({"url":")" + url + R"(","outcome":"dropped","attempts":0})"));
}

TEST(RelayDeliveryConcurrent, SignedDeliveriesAndCheckedAddresses) {
  FakeServer target;
  target.on("POST", "/w", FakeResponse{200});
  deliveryOptions o = quickOptions();
  o.wire = wire::SharedSecret("shared", [] { return int64_t{1700000000}; });
  harness h(o);
  // The host name is never looked up: the delivery goes to the address checked for it.
  const std::string named = fmt::format("http://target.invalid:{}/w", target.port());
  h.engine->registered(named, {*parseIP("127.0.0.1")});
  const std::string body = R"({"event":"issue_comment","repo":"o/r"})";
  h.send({named}, body);
  ASSERT_TRUE(h.waitFinished("ok", 1));
  RecordedRequest r = target.requests().at(0);
  EXPECT_EQ(r.header("X-Korvo-Timestamp"), "1700000000");
  EXPECT_EQ(r.header("X-Korvo-Signature"),
            "v2=" + testing::opensslHmac("shared", "1700000000\n" + r.header("X-Korvo-Nonce") +
                                                       "\nPOST\n/w\n" + body));
  EXPECT_EQ(r.header("Host"), fmt::format("target.invalid:{}", target.port()));

  // A name checked to several addresses is tried at each in turn: nothing listens on this
  // port at ::1 (where localhost often points first), so the next one is reached.
  const std::string both = fmt::format("http://both.invalid:{}/w", target.port());
  h.engine->registered(both, {*parseIP("::1"), *parseIP("127.0.0.1")});
  h.send({both}, body);
  ASSERT_TRUE(h.waitFinished("ok", 2)) << h.logText();
  EXPECT_EQ(target.requests().back().header("Host"), fmt::format("both.invalid:{}", target.port()));

  // A host checked only now, outside the allowed ranges: given up at once.
  deliveryOptions narrow = quickOptions();
  narrow.allowTarget = *AllowList::parse({"10.0.0.0/8"}, "--allow-target");
  harness n(narrow);
  n.send({fmt::format("http://localhost:{}/w", target.port())}, body);
  ASSERT_TRUE(n.waitFinished("failed", 1));
  EXPECT_THAT(n.logText(), HasSubstr("localhost resolves to "));
  EXPECT_EQ(target.requests().size(), 2u);

  // A name that does not resolve may resolve later: it is tried like any failed attempt. A
  // label of 64 characters fails in the resolver itself, so no lookup leaves this machine.
  const std::string unresolvable = std::string(64, 'a') + ".invalid";
  n.send({"http://" + unresolvable + "/w"}, body);
  ASSERT_TRUE(n.waitFinished("failed", 2));
  EXPECT_THAT(n.logText(), HasSubstr("attempts=5 status=none"));
  EXPECT_THAT(n.logText(), HasSubstr("lookup " + unresolvable + ": no such host"));
}

// What the relay signs with the shared secret, the dispatcher's and a listener's /wakeup take;
// signed with another secret, both refuse it at once (a 401 is not tried again).
TEST(RelayDeliveryConcurrent, TheServicesTakeWhatItSignsWithTheirSecret) {
  testing::CapturedLog dispatcherLog;
  DispatcherOptions options;
  options.selfURL = "http://192.0.2.10:18081";
  options.commenter = std::make_shared<testing::FakeForge>();
  options.commenterPermission = "none";
  options.sharedSecret = "wire";
  options.logger = &dispatcherLog.logger();
  Dispatcher dispatcher(std::move(options));
  testing::LoopbackServer server([&](http::Server& s) { dispatcher.Router(s); });
  testing::ListenerServer listener("korvo-slot-1", {}, {}, nullptr, wire::SharedSecret("wire"));

  const std::vector<std::string> urls = {fmt::format("http://127.0.0.1:{}/wakeup", server.port()),
                                         listener.url() + "/wakeup"};
  const std::string body =
      R"({"event":"action_run","repo":"o/r","branch":"main","status":"success"})";
  deliveryOptions same = quickOptions();
  same.wire = wire::SharedSecret("wire");
  harness h(same);
  h.send(urls, body);
  ASSERT_TRUE(h.waitFinished("ok", 2)) << h.logText();
  EXPECT_EQ(listener.log(), "WAKEUP " + body + "\n");
  EXPECT_TRUE(dispatcherLog.has(
      "dispatcher: action_run event repo=o/r branch=main status=success (no action)"));

  deliveryOptions other = quickOptions();
  other.wire = wire::SharedSecret("other");
  harness refused(other);
  refused.send(urls, body);
  ASSERT_TRUE(refused.waitFinished("failed", 2)) << refused.logText();
  for (const std::string& url : urls) {
    EXPECT_THAT(refused.logText(), HasSubstr("relay: url=" + url + " attempts=1 status=401"));
  }
  EXPECT_EQ(listener.log(), "WAKEUP " + body + "\n");
  EXPECT_EQ(dispatcherLog.lines().size(), 1u);
}

TEST(RelayDeliveryConcurrent, DrainGivesUpAtItsTimeAndCutsWhatIsInFlight) {
  FakeServer target, steady;
  testing::Gate g;
  target.on("POST", "/w", g.hold());
  steady.on("POST", "/w", FakeResponse{200});
  harness h;
  h.send({target.url() + "/w", steady.url() + "/w"}, "1");
  h.send({target.url() + "/w"}, "2");
  ASSERT_TRUE(target.waitForRequests(1, 10s));
  ASSERT_TRUE(h.waitFinished("ok", 1));
  EXPECT_FALSE(h.engine->drain(100ms));
  auto late = std::make_shared<outgoing>();
  EXPECT_FALSE(h.engine->enqueue(late, {steady.url() + "/w"}));

  harness idle;
  EXPECT_TRUE(idle.engine->drain(5s));
}

}  // namespace
}  // namespace korvo::relay
