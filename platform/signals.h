// Delivery of SIGINT and SIGTERM to a waiting task, as the services need for a clean stop.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/error.h"

namespace korvo {

// After start(), SIGINT and SIGTERM no longer end the process: each is recorded and handed
// to wait(). The handler only writes the signal number to a pipe, so it is async-signal-safe
// and works whichever thread the kernel picks, including threads created before start().
// One watcher may be started in a process at a time; wait() may be called from any thread.
class SignalWatcher {
 public:
  SignalWatcher() = default;
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // Restores the dispositions that start() replaced.
  ~SignalWatcher();

  // Installs the handlers for SIGINT, SIGTERM and, with Hangup::watch, SIGHUP (which then
  // no longer ends the process either). Fails when another watcher is active or the system
  // refuses.
  enum class Hangup { ignore, watch };
  Status start(Hangup hangup = Hangup::ignore);

  // Blocks until SIGINT or SIGTERM arrives and gives its number (signals that arrived
  // earlier, since start(), are given first, one per call). Gives nullopt when stop is
  // requested through the token, or when timeout passes (waitFor).
  std::optional<int> wait(std::stop_token stop = {});
  std::optional<int> waitFor(std::chrono::milliseconds timeout, std::stop_token stop = {});

 private:
  std::optional<int> waitUntil(std::optional<std::chrono::steady_clock::time_point> deadline,
                               std::stop_token stop);

  bool started_ = false;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  bool hup_ = false;
};

// How a long-running service stops on SIGINT and SIGTERM. The first signal runs `stop` on a
// thread of its own, since it may take its time (a graceful server shutdown); any signal
// after it runs `abandon`, which is to end the process at once, whatever the shutdown is
// still waiting for. Create it after the watcher's start(), on a thread that keeps the stop
// signals blocked (BlockedStopSignals), and keep it until the service's last wait is over.
// With `hangup`, the watcher must watch SIGHUP too: each one that comes before the stop
// runs `hangup` on the watching thread; later ones are dropped, and none counts as a stop.
class ServiceStop {
 public:
  ServiceStop(SignalWatcher& signals, std::function<void()> stop, std::function<void()> abandon,
              std::function<void()> hangup = nullptr);
  // Stops watching (a later signal is dropped) and waits for a stop in progress.
  ~ServiceStop();
  ServiceStop(const ServiceStop&) = delete;
  ServiceStop& operator=(const ServiceStop&) = delete;

  // Takes the service back from the signals: waits until a stop in progress has returned,
  // and from now on any signal runs `abandon`, never `stop`. Gives whether `stop` ran.
  bool settle();

 private:
  std::function<void()> stop_;
  std::function<void()> abandon_;
  std::function<void()> hangup_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool settled_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_: the first signal came and stop_ was started
  bool stopped_ = false;   // guarded by mu_: stop_ returned
  std::thread stopper_;    // set under mu_ by the watcher; joined after the watcher
  std::jthread watcher_;
};

// SIGINT and SIGTERM (and SIGHUP, for a service that watches it) blocked in the calling
// thread (and the threads it starts) for the object's life. A service keeps them off every
// thread but the one that waits for them: a handler that lands on a thread in a system call
// that restarts can be held up behind it (ThreadSanitizer defers handlers so), and with it
// the clean stop.
class BlockedStopSignals {
 public:
  using Hangup = SignalWatcher::Hangup;
  explicit BlockedStopSignals(Hangup hangup = Hangup::ignore) {
    pthread_sigmask(SIG_BLOCK, &set(hangup), &old_);
  }
  ~BlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

  static void unblockThisThread(Hangup hangup = Hangup::ignore) {
    pthread_sigmask(SIG_UNBLOCK, &set(hangup), nullptr);
  }

 private:
  static const sigset_t& set(Hangup hangup) {
    static const auto make = [](bool hup) {
      sigset_t v;
      sigemptyset(&v);
      sigaddset(&v, SIGINT);
      sigaddset(&v, SIGTERM);
      if (hup) sigaddset(&v, SIGHUP);
      return v;
    };
    static const sigset_t stop = make(false);
    static const sigset_t withHup = make(true);
    return hangup == Hangup::watch ? withHup : stop;
  }
  sigset_t old_{};
};

}  // namespace korvo
