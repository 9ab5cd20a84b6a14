/*
 * Writes timestamped lines to a file descriptor and provides one logger shared by the process.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>

namespace korvo {

void Logger::print(std::string_view message) {
  std::string line = gotext::logPrefix(clock_());
  line.append(message);
  // The prefix keeps line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

Logger& standardLogger() {
  static Logger logger;
  return logger;
}

}  // namespace korvo
