// Ownership of a file descriptor: the one owner closes it, on every path.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvo {

// Holds at most one descriptor and closes it when it goes, is reset, or is assigned over.
// A descriptor moved out with release() is the caller's to close.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor held (if any) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

  // Closes now and gives close's errno (0 on success), for a file whose last write is only
  // known to have landed when close succeeds.
  int close() {
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvo
