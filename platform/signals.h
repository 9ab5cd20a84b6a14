// Delivery of SIGINT and SIGTERM to a waiting task, as the services need for a clean stop.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <stop_token>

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

  // Installs the handlers. Fails when another watcher is active or the system refuses.
  Status start();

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
};

}  // namespace korvo
