#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/labels.h"

#include "toolkit/agent.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  pendingQueue::TimePoint t{std::chrono::hours(1000)};
  pendingQueue::Clock fn() {
    return [this] { return t; };
  }
};

std::vector<std::string> all(std::deque<std::string> d) {
  return {d.begin(), d.end()};
}

TEST(PendingQueue, KeepsEventsWhileIdleAndDropsThemForTheTTLAfterADrain) {
  FakeClock clock;
  pendingQueue q(10min, clock.fn());

  // Never drained: everything is kept, bytes as they came, JSON or not.
  q.Enqueue(R"({"event":"a"})");
  q.Enqueue("not json \xff");
  q.Enqueue(R"({"event":"c"})");
  EXPECT_EQ(all(q.Drain()),
            (std::vector<std::string>{R"({"event":"a"})", "not json \xff", R"({"event":"c"})"}));
  EXPECT_TRUE(q.Drain().empty());

  // The window runs from the last drain, its end included.
  const auto drainedAt = clock.t;
  clock.t = drainedAt + 5min;
  q.Enqueue("at 5 min");
  clock.t = drainedAt + 10min;
  q.Enqueue("at exactly 10 min");
  clock.t = drainedAt + 10min + 1ns;
  q.Enqueue("one nanosecond later");
  clock.t += 1h;
  q.Enqueue("an hour later");
  EXPECT_EQ(all(q.Drain()), (std::vector<std::string>{"one nanosecond later", "an hour later"}));

  // A drain that finds nothing opens a new window all the same.
  clock.t += 11min;
  EXPECT_TRUE(q.Drain().empty());
  clock.t += 9min;
  q.Enqueue("inside the new window");
  EXPECT_TRUE(q.Drain().empty());
}

KORVO_LABEL_TEST(concurrency, PendingQueue, ConcurrentEnqueuesAndDrainsLoseAndDuplicateNothing);
TEST(PendingQueue, ConcurrentEnqueuesAndDrainsLoseAndDuplicateNothing) {
  // Every reading of this clock is later than the one before, so with a zero TTL the queue
  // is always idle again by the next enqueue: every event must come out exactly once.
  std::atomic<int64_t> ticks{0};
  pendingQueue q(0ns, [&] { return pendingQueue::TimePoint(std::chrono::nanoseconds(++ticks)); });
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<bool> producing{true};
  std::vector<std::string> drained;
  std::thread drainer([&] {
    while (producing.load()) {
      for (std::string& e : q.Drain()) drained.push_back(std::move(e));
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) q.Enqueue(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& p : producers) p.join();
  producing.store(false);
  drainer.join();
  for (std::string& e : q.Drain()) drained.push_back(std::move(e));

  ASSERT_EQ(drained.size(), static_cast<size_t>(kThreads * kEach));
  // Each producer's events come out in its own order.
  std::vector<int> next(kThreads, 0);
  for (const std::string& e : drained) {
    int t = std::stoi(e.substr(0, e.find(':')));
    EXPECT_EQ(std::stoi(e.substr(e.find(':') + 1)), next[t]++) << e;
  }
}

// Nobody reads /pending while a sender keeps posting: the listener keeps the newest events
// within its limits instead of growing until the machine ends it.
TEST(PendingQueue, NeverDrainedItKeepsTheNewestWithinTheDefaultLimits) {
  pendingQueue q(10min);
  for (int i = 0; i <= 10000; ++i) q.Enqueue(std::to_string(i));
  std::deque<std::string> kept = q.Drain();
  ASSERT_EQ(kept.size(), 10000u);
  EXPECT_EQ(kept.front(), "1");
  EXPECT_EQ(kept.back(), "10000");

  // 64 MiB of events of 1 MiB, the largest /wakeup takes: one more pushes the oldest out.
  pendingQueue big(0ns);
  std::string mib(1 << 20, 'x');
  for (char c = 0; c <= 64; ++c) {
    mib[0] = c;
    big.Enqueue(mib);
  }
  kept = big.Drain();
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front()[0], 1);
}

TEST(PendingQueue, TheOldestGoFirstAndEachRunOfDropsIsReportedOnce) {
  struct Case {
    std::string name;
    pendingQueue::Limits limits;
    std::vector<std::string> events;
    std::vector<std::string> kept;
    std::vector<uint64_t> reports;  // the totals told, one per run
  };
  const std::vector<Case> cases = {
      {"within", {3, 100}, {"a", "b", "c"}, {"a", "b", "c"}, {}},
      {"by count", {2, 100}, {"a", "b", "c", "d"}, {"c", "d"}, {1}},
      {"by bytes", {10, 6}, {"aaa", "bb", "c", "dddd"}, {"c", "dddd"}, {2}},
      // A few small ones give way to a large one, which fits exactly.
      {"large after small", {10, 6}, {"a", "b", "cccccc"}, {"cccccc"}, {2}},
      // Larger than the byte limit alone: dropped itself, the others stay.
      {"too large", {10, 4}, {"a", "bbbbb", "c"}, {"a", "c"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> reports;
    pendingQueue q(0ns, std::chrono::steady_clock::now, c.limits,
                   [&](uint64_t n) { reports.push_back(n); });
    for (const std::string& e : c.events) q.Enqueue(e);
    EXPECT_EQ(all(q.Drain()), c.kept);
    EXPECT_EQ(reports, c.reports);
  }

  // A drain ends a run: the next drop starts another, told with the total so far.
  std::vector<uint64_t> reports;
  pendingQueue q(0ns, std::chrono::steady_clock::now, {1, 100},
                 [&](uint64_t n) { reports.push_back(n); });
  for (const char* e : {"a", "b", "c"}) q.Enqueue(e);
  EXPECT_EQ(all(q.Drain()), std::vector<std::string>{"c"});
  for (const char* e : {"d", "e"}) q.Enqueue(e);
  EXPECT_EQ(all(q.Drain()), std::vector<std::string>{"e"});
  EXPECT_EQ(reports, (std::vector<uint64_t>{1, 3}));
}

}  // namespace
}  // namespace korvo
