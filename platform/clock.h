// The time sources of a command run, behind one interface so that tests move time by hand:
// the wall clock for timestamps and generated IDs, the monotonic clock for deadlines, and the
// pause between polls.
#pragma once

#include <chrono>

namespace korvo {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: may jump when the system time is set.
  virtual std::chrono::system_clock::time_point now() = 0;
  // Never goes back; measure deadlines and intervals with it.
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  // Returns after d has passed on the monotonic clock; at once for zero or less.
  virtual void sleep(std::chrono::nanoseconds d) = 0;
};

// The system's clocks. Stateless and thread-safe.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point monotonic() override;
  void sleep(std::chrono::nanoseconds d) override;
};

// The one SystemClock of the process.
Clock& systemClock();

}  // namespace korvo
