// A logger whose output a test reads back.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/gotext.h"
#include "platform/log.h"

namespace korvo::testing {

// Every line a logger writes, read back from an in-memory file; each line has the same time.
class CapturedLog {
 public:
  CapturedLog() : fd_(::memfd_create("captured-log", 0)), logger_(fd_, clock) {}
  ~CapturedLog() { ::close(fd_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // 2023-11-14T23:13:20+01:00, for every line.
  static gotext::Time clock() { return gotext::Time{1700000000, 0, 3600}; }
  static constexpr std::string_view kPrefix = "2023/11/14 23:13:20 ";

  Logger& logger() { return logger_; }

  // Everything written so far, as written.
  std::string text() const {
    std::string all;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return all;
  }
  // The lines written, without their time prefix (a line without it is kept whole).
  std::vector<std::string> lines() const {
    const std::string all = text();
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      std::string line = all.substr(start, nl - start);
      if (line.starts_with(kPrefix)) line.erase(0, kPrefix.size());
      out.push_back(std::move(line));
      start = nl + 1;
    }
    return out;
  }
  // The last n lines (fewer when fewer were written).
  std::vector<std::string> last(size_t n) const {
    std::vector<std::string> all = lines();
    if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
    return all;
  }
  bool has(const std::string& line) const {
    for (const std::string& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  int fd_;
  Logger logger_;
};

}  // namespace korvo::testing
