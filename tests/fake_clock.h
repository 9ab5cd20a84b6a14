// A clock for tests that moves only when told to or when the code under test sleeps; every
// sleep is recorded. Not thread-safe: for code that reads the clock on the test's thread.
#pragma once

#include <chrono>
#include <vector>

#include "platform/clock.h"

namespace korvo::fakes {

class FakeClock final : public Clock {
 public:
  // 2023-11-14T22:13:20Z on the wall clock; the monotonic clock starts at its epoch.
  FakeClock()
      : FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))) {}
  explicit FakeClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

  std::chrono::system_clock::time_point now() override { return wall_; }
  std::chrono::steady_clock::time_point monotonic() override { return mono_; }
  // Records d (zero and negative pauses too) and moves both clocks by it when positive.
  void sleep(std::chrono::nanoseconds d) override {
    sleeps_.push_back(d);
    if (d > std::chrono::nanoseconds::zero()) advance(d);
  }

  // Moves both clocks forward, as time spent working.
  void advance(std::chrono::nanoseconds d) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Sets the wall clock alone, as an administrator setting the time does.
  void setWall(std::chrono::system_clock::time_point t) { wall_ = t; }

  const std::vector<std::chrono::nanoseconds>& sleeps() const { return sleeps_; }

 private:
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_{};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace korvo::fakes
