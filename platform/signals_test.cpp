#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvo
