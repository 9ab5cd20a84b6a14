#include "platform/clock.h"

#include <thread>

namespace korvo {

std::chrono::system_clock::time_point SystemClock::now() {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::monotonic() {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleep(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace korvo
