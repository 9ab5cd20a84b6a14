// Holds the threads that enter it (handlers, fake peers' responders) until the test opens
// it; the test can wait until a number of them have arrived. Destruction opens it, and no
// thread waits longer than 30 s in any case, so a failing test cannot hang on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/fake_server.h"

namespace korvo::testing {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }

  // Waits here until open().
  void enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  // A fake server's answer that first waits here.
  FakeServer::Responder hold(FakeResponse answer = FakeResponse{200}) {
    return [this, answer](const RecordedRequest&) {
      enter();
      return answer;
    };
  }
  // Until n threads have entered (open or not); false after 5 s.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= n; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

}  // namespace korvo::testing
