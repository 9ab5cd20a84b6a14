// Runs a matrixSyncer on a thread of its own for a test and records what it hands over and
// what it logs.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/matrix_sync.h"

namespace korvo::testing {

// The defaulted comparison covers all three fields, which lets ElementsAre match whole deliveries,
// so a right body from the wrong room or sender still fails.
struct Delivered {
  std::string room, sender, body;
  bool operator==(const Delivered&) const = default;
};
// gtest finds this through the argument's namespace and uses it to print readable values when a
// comparison fails.
inline std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << "{" << d.room << " " << d.sender << " " << d.body << "}";
}

class SyncerRun {
 public:
  // Both callbacks are in place before start() creates the thread, so the loop does not run
  // without them. configure comes last and can therefore replace logf or change other settings.
  SyncerRun(matrixSyncClient client, std::string mxid, bool watchAll,
            std::vector<std::string> allowed = {},
            std::function<void(matrixSyncer&)> configure = {})
      : syncer_(
            std::move(client), std::move(mxid), watchAll, allowed,
            [this](const std::string& room, const std::string& sender, const std::string& body) {
              std::lock_guard lock(mu_);
              delivered_.push_back({room, sender, body});
              cv_.notify_all();
            }) {
    syncer_.logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    if (configure) configure(syncer_);
  }
  // The loop's thread must have ended before the members go, because its callbacks lock mu_ and
  // write to the vectors.
  ~SyncerRun() { (void)stop(); }
  SyncerRun(const SyncerRun&) = delete;
  SyncerRun& operator=(const SyncerRun&) = delete;

  void start() {
    // launch::async forces a thread of its own. With the default policy Run could be deferred
    // until someone asks for the result, and the waits below would time out.
    result_ = std::async(std::launch::async, [this] { return syncer_.Run(stop_.get_token()); });
  }
  // Requests stop and gives Run's result. A request in flight runs to its end (the sync
  // client's 30-second limit at most).
  Status stop() {
    // The future is invalid before start() and again once its result has been taken. That makes a
    // second stop() harmless, such as the destructor's after a test has already stopped the loop.
    if (!result_.valid()) return {};
    stop_.request_stop();
    if (result_.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not end after stop";
      std::abort();  // its thread would outlive the test
    }
    return result_.get();
  }
  // Run's result when it ends by itself.
  Status result() {
    // Needs a start() before it and takes the result, so it can be called once per run. A later
    // stop() then returns success at once.
    if (result_.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not end";
      std::abort();
    }
    return result_.get();
  }

  bool waitForLine(const std::string& line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Searches everything logged since the start, so a line that came before the call counts too.
    // With a timeout of 0 ms this is a plain check.
    return waitUntil(timeout,
                     [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  bool waitForLinePrefix(const std::string& prefix,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitUntil(timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
    });
  }
  bool waitForBody(const std::string& body,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitUntil(timeout, [&] {
      return std::any_of(delivered_.begin(), delivered_.end(),
                         [&](const Delivered& d) { return d.body == body; });
    });
  }

  std::vector<std::string> lines() {
    // Returns a copy made under the lock, so the caller can look through it while the loop goes on
    // logging.
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<Delivered> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  matrixSyncer& syncer() { return syncer_; }

 private:
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held: once at the start, again after a wake-up and a last time
    // at the timeout. It must not call lines() or delivered(), which lock the same mutex.
    return cv_.wait_for(lock, timeout, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;    // guarded by mu_
  std::vector<Delivered> delivered_;  // guarded by mu_
  // Declared after the mutex, the condition variable and the vectors that its callbacks use, so it
  // is built after them and destroyed before them.
  matrixSyncer syncer_;
  std::stop_source stop_;
  std::future<Status> result_;
};

}  // namespace korvo::testing
