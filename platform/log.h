// A logger like Go's standard logger: every message becomes one line
// "YYYY/MM/DD HH:MM:SS message\n" in local time.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/gotext.h"

namespace korvo {

class Logger {
 public:
  using Clock = std::function<gotext::Time()>;

  // Writes to fd, which must outlive the logger; the clock gives each line's time (its own
  // offset is used, so gotext::now gives the local wall clock).
  explicit Logger(int fd = 2, Clock clock = gotext::now) : fd_(fd), clock_(std::move(clock)) {}

  // Thread-safe. Each line reaches fd with a single write(2) (continued only if the system
  // writes less), under a lock, so concurrent lines never interleave. A message that ends in
  // a newline gets no second one. Write errors are ignored, as Go's logger does.
  void print(std::string_view message);

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  const int fd_;
  const Clock clock_;
  std::mutex mu_;  // makes whole lines, one at a time
};

// The process's logger on standard error.
Logger& standardLogger();

}  // namespace korvo
