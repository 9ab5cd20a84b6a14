/*
 * Fills a buffer with kernel random bytes, looping because getrandom may give fewer than asked or
 * be interrupted by a signal.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace korvo {

Status randomBytes(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("getrandom", "", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace korvo
