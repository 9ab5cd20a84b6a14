#include "toolkit/service.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/signals.h"
#include "tests/labels.h"

namespace korvo::service {
namespace {

using namespace std::chrono_literals;
using Step = Registration::Step;

// Sends sig to this process from a thread that takes it at once, as a signal from outside
// would reach the signal thread. (A signal left pending while every thread blocks it can be
// lost under ThreadSanitizer when a thread unblocks it.)
void signalNow(int sig) {
  std::thread([sig] {
    BlockedStopSignals::unblockThisThread(SignalWatcher::Hangup::watch);
    raise(sig);
  }).join();
}

// A service whose every step only records itself, with hooks a test sets to act at a step.
class FakeService {
 public:
  FakeService() {
    d.prepare = [this] { return step("prepare", prepareResult); };
    d.bind = [this] { return step("bind", bindResult); };
    d.install = [this] { record("install"); };
    Registration r;
    r.refreshEvery = 1ms;
    r.call = [this](const std::string& method) -> Status {
      const int n = method == "POST" ? ++posts_ : 0;
      record(method);
      if (onCall) onCall(method, n);
      record(method + " done");
      return method == "POST" && n == 1 ? registerResult : Status{};
    };
    r.report = [this](Step s, const Status&) {
      record(s == Step::registered  ? "registered"
             : s == Step::refreshed ? "refreshed"
                                    : "deregistered");
    };
    d.registration = std::move(r);
    d.start = [this] { record("start"); };
    d.ready = [this] { record("ready"); };
    d.serve = [this]() -> Status {
      record("serve");
      if (!serveResult) return serveResult;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopped_; });
      return {};
    };
    d.stop = [this] {
      record("stop");
      if (onStop) onStop();
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    };
    d.abandon = [this] { record("abandon"); };
    d.exit = [this] { record("exit"); };
    d.stopped = [this] { record("stopped"); };
    d.finish = [this](const Status& served) {
      record(served ? "finish" : "finish: " + served.error().message());
    };
  }

  Status step(const std::string& name, const Status& result) {
    record(name);
    return result;
  }
  void record(const std::string& what) {
    std::lock_guard lock(mu_);
    trace_.push_back(what);
    cv_.notify_all();
  }
  // Waits until the trace holds what.
  bool waitFor(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, 10s, [&] { return std::find(trace_.begin(), trace_.end(), what) != trace_.end(); });
  }
  std::vector<std::string> trace() {
    std::lock_guard lock(mu_);
    return trace_;
  }
  // The trace without the refreshes, which come as time allows, and without the names given.
  std::vector<std::string> without(const std::vector<std::string>& names = {}) {
    std::vector<std::string> out;
    bool registered = false;
    for (const std::string& e : trace()) {
      if (e == "refreshed" || (registered && e.starts_with("POST"))) continue;
      if (std::find(names.begin(), names.end(), e) != names.end()) continue;
      registered = registered || e == "registered";
      out.push_back(e);
    }
    return out;
  }

  Description d;
  Status prepareResult, bindResult, registerResult, serveResult;
  std::function<void(const std::string& method, int post)> onCall;
  std::function<void()> onStop;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> trace_;  // guarded by mu_
  bool stopped_ = false;            // guarded by mu_
  int posts_ = 0;                   // only the refresher thread calls after the start
};

const std::vector<std::string> kCleanRun = {
    "prepare", "bind", "install", "POST",   "POST done",   "registered",   "start", "ready",
    "serve",   "stop", "stopped", "DELETE", "DELETE done", "deregistered", "finish"};

KORVO_LABEL_SUITE(concurrency, ServiceLifecycle);

TEST(ServiceLifecycle, ASignalStopsServingThenTheRefresherEndsBeforeTheDeregistration) {
  FakeService svc;
  // The third POST (the second refresh) is in flight when the signal comes.
  svc.onCall = [&](const std::string&, int post) {
    if (post != 3) return;
    EXPECT_TRUE(svc.waitFor("serve"));
    signalNow(SIGTERM);
    // Serving has ended and the refresher is being joined while this refresh still runs.
    EXPECT_TRUE(svc.waitFor("stopped"));
    std::this_thread::sleep_for(50ms);
  };
  EXPECT_TRUE(run(svc.d).has_value());
  EXPECT_EQ(svc.without(), kCleanRun);
  const std::vector<std::string> t = svc.trace();
  const auto del = std::find(t.begin(), t.end(), "DELETE");
  EXPECT_EQ(std::count(t.begin(), t.end(), "POST"), std::count(t.begin(), t.end(), "POST done"));
  EXPECT_EQ(std::find(del, t.end(), "POST done"), t.end()) << "a refresh ended after the DELETE";
  EXPECT_GE(std::count(t.begin(), del, "refreshed"), 2);
}

// Signals held from the first step on: one that comes while the service starts (here while
// it registers) is acted on once serving begins, and the stop is clean.
TEST(ServiceLifecycle, ASignalDuringStartUpEndsInACleanStop) {
  FakeService svc;
  svc.d.registration->refreshEvery = 1h;
  svc.onCall = [](const std::string& method, int post) {
    if (method == "POST" && post == 1) signalNow(SIGINT);
  };
  EXPECT_TRUE(run(svc.d).has_value());
  // The stop may come before the ready line or the serving: only its place after the start
  // and before the end is fixed.
  const std::vector<std::string> t = svc.trace();
  EXPECT_EQ(std::count(t.begin(), t.end(), "stop"), 1);
  EXPECT_LT(std::find(t.begin(), t.end(), "start"), std::find(t.begin(), t.end(), "stop"));
  EXPECT_LT(std::find(t.begin(), t.end(), "stop"), std::find(t.begin(), t.end(), "stopped"));
  std::vector<std::string> want = kCleanRun;
  std::erase(want, "stop");
  EXPECT_EQ(svc.without({"stop"}), want);
}

TEST(ServiceLifecycle, ASecondSignalOrOneDuringTheEndExitsAtOnce) {
  struct Case {
    std::string name;
    bool duringStop;  // else during the deregistration
  };
  for (const Case& c : std::vector<Case>{{"during the stop", true}, {"at the end", false}}) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.d.registration->refreshEvery = 1h;
    svc.d.ready = [&] {
      svc.record("ready");
      signalNow(SIGTERM);
    };
    if (c.duringStop) {
      // The stop hangs (a shutdown waiting for its requests) until the second signal.
      svc.onStop = [&] {
        signalNow(SIGINT);
        EXPECT_TRUE(svc.waitFor("exit"));
      };
    } else {
      svc.onCall = [&](const std::string& method, int) {
        if (method != "DELETE") return;
        signalNow(SIGINT);
        EXPECT_TRUE(svc.waitFor("exit"));
      };
    }
    EXPECT_TRUE(run(svc.d).has_value());
    const std::vector<std::string> t = svc.trace();
    // Between the step's start and its end: the abandon, then the exit.
    const auto step = std::find(t.begin(), t.end(), c.duringStop ? "stop" : "DELETE");
    const auto abandon = std::find(step, t.end(), "abandon");
    ASSERT_NE(abandon, t.end());
    EXPECT_EQ(*(abandon + 1), "exit");
    EXPECT_LT(abandon, std::find(step, t.end(), c.duringStop ? "stopped" : "DELETE done"));
    EXPECT_EQ(std::count(t.begin(), t.end(), "stop"), 1);
  }
}

TEST(ServiceLifecycle, AFailedStepEndsTheRunAndNothingIsLeftRegistered) {
  struct Case {
    std::string name;
    Status FakeService::*result;
    std::string wantError;
    std::vector<std::string> wantTrace;
  };
  const std::vector<Case> cases = {
      {"prepare", &FakeService::prepareResult, "no state", {"prepare"}},
      // A port that another process holds: nothing is registered.
      {"bind",
       &FakeService::bindResult,
       "listen tcp 0.0.0.0:1: bind: address already in use",
       {"prepare", "bind"}},
      {"register",
       &FakeService::registerResult,
       "registering with relay: relay returned HTTP 403: not you",
       {"prepare", "bind", "install", "POST", "POST done"}},
      // Serving that fails without a signal still deregisters, and its error is the result.
      {"serve",
       &FakeService::serveResult,
       "accept: too many open files",
       {"prepare", "bind", "install", "POST", "POST done", "registered", "start", "ready", "serve",
        "stopped", "DELETE", "DELETE done", "deregistered", "finish: accept: too many open files"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.d.registration->refreshEvery = 1h;
    const std::string inner =
        c.name == "register" ? "relay returned HTTP 403: not you" : c.wantError;
    svc.*c.result = fail(inner);
    Status s = run(svc.d);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.wantError);
    EXPECT_EQ(svc.trace(), c.wantTrace);
  }
}

TEST(ServiceLifecycle, HangupsReachTheirHookUntilTheStopBegins) {
  FakeService svc;
  svc.d.registration.reset();
  svc.d.hangup = [&] { svc.record("hangup"); };
  svc.d.ready = [&] {
    signalNow(SIGHUP);
    ASSERT_TRUE(svc.waitFor("hangup"));
    signalNow(SIGHUP);
    signalNow(SIGTERM);
  };
  svc.onStop = [&] { signalNow(SIGHUP); };
  EXPECT_TRUE(run(svc.d).has_value());
  const std::vector<std::string> t = svc.trace();
  EXPECT_EQ(std::count(t.begin(), t.end(), "hangup"), 2);
  EXPECT_EQ(std::count(t.begin(), t.end(), "abandon"), 0);
  EXPECT_EQ(t.back(), "finish");
}

// Calls keep to the times start + k * interval: a call that overruns skips the times it
// missed instead of being followed at once by the calls it owes.
TEST(ServiceEvery, AnOverrunSkipsTheMissedTimes) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::time_point> calls;
  std::stop_source stop;
  every(stop.get_token(), 50ms, [&] {
    calls.push_back(std::chrono::steady_clock::now());
    if (calls.size() == 1) std::this_thread::sleep_for(120ms);
    if (calls.size() == 2) stop.request_stop();
  });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[0] - t0, 50ms);
  // The first ends at 170 ms: 100 and 150 ms are missed, and the next is at 200 ms, not at
  // once.
  EXPECT_GE(calls[1] - t0, 200ms);
}

}  // namespace
}  // namespace korvo::service
