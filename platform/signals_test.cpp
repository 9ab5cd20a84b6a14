#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/labels.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

TEST(SignalWatcher, HandsSignalsToTheWaiterInsteadOfEndingTheProcess) {
  SignalWatcher watcher;
  ASSERT_TRUE(watcher.start().has_value());

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(watcher.wait(), SIGTERM);

  // Raised on another thread while this one waits.
  std::thread raiser([] {
    std::this_thread::sleep_for(20ms);
    kill(getpid(), SIGINT);
  });
  EXPECT_EQ(watcher.wait(), SIGINT);
  raiser.join();

  // Signals that arrived before the wait are kept, one per call.
  raise(SIGINT);
  raise(SIGTERM);
  EXPECT_EQ(watcher.waitFor(5s), SIGINT);
  EXPECT_EQ(watcher.waitFor(5s), SIGTERM);
  EXPECT_EQ(watcher.waitFor(10ms), std::nullopt);
}

TEST(SignalWatcher, WatchesHangupOnlyWhenAsked) {
  struct sigaction before {};
  sigaction(SIGHUP, nullptr, &before);
  {
    SignalWatcher watcher;
    ASSERT_TRUE(watcher.start(SignalWatcher::Hangup::watch).has_value());
    raise(SIGHUP);
    EXPECT_EQ(watcher.waitFor(5s), SIGHUP);
  }
  struct sigaction after {};
  sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  {
    SignalWatcher watcher;
    ASSERT_TRUE(watcher.start().has_value());
    sigaction(SIGHUP, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

TEST(SignalWatcher, StopsWaitingOnRequest) {
  SignalWatcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  std::optional<int> got = 0;
  std::jthread waiter([&](std::stop_token stop) { got = watcher.wait(stop); });
  std::this_thread::sleep_for(20ms);
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(watcher.wait(stopped.get_token()), std::nullopt);
}

TEST(SignalWatcher, OneAtATimeAndRestoresTheOldDispositions) {
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  {
    SignalWatcher first;
    ASSERT_TRUE(first.start().has_value());
    raise(SIGTERM);  // left unread: a later watcher must not see it
    SignalWatcher second;
    auto s = second.start();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "another signal watcher is active");
  }
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  SignalWatcher again;
  ASSERT_TRUE(again.start().has_value());
  EXPECT_EQ(again.waitFor(10ms), std::nullopt);
}

KORVO_LABEL_TEST(concurrency, ServiceStop, ConcurrentSignalsStopOnceThenAbandon);
TEST(ServiceStop, ConcurrentSignalsStopOnceThenAbandon) {
  SignalWatcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  BlockedStopSignals blocked;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, abandoned = false;  // guarded by mu
  int stops = 0;                            // guarded by mu
  const auto countStop = [&] {
    std::lock_guard lock(mu);
    ++stops;
    cv.notify_all();
  };
  const auto abandon = [&] {
    std::lock_guard lock(mu);
    abandoned = true;
    cv.notify_all();
  };
  // Signals are sent once the watcher thread is up: ThreadSanitizer can lose one that is
  // pending while a thread unblocks it at its start (a service is signalled long after).
  const auto letItStart = [] { std::this_thread::sleep_for(50ms); };
  {
    ServiceStop stop(
        watcher,
        [&] {
          countStop();
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        },
        abandon);
    letItStart();
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGINT);
    {
      // The stop runs and takes its time; the second signal abandons it meanwhile.
      std::unique_lock lock(mu);
      const bool both = cv.wait_for(lock, 10s, [&] { return stops == 1 && abandoned; });
      release = true;
      cv.notify_all();
      EXPECT_TRUE(both);
    }
    EXPECT_TRUE(stop.settle());
  }

  // Settled before any signal: none runs the stop, the first abandons.
  abandoned = false;
  {
    ServiceStop stop(watcher, countStop, abandon);
    EXPECT_FALSE(stop.settle());
    letItStart();
    kill(getpid(), SIGTERM);
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return abandoned; }));
  }

  // Ended without a signal: nothing runs.
  {
    ServiceStop stop(watcher, countStop, [] { FAIL(); });
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace korvo
