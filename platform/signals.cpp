#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/fd.h"

namespace korvo {

namespace {

// The self-pipe lives as long as the process: closing it could race with a handler that
// is running on another thread at that moment.
std::atomic<int> gWriteFd{-1};
int gReadFd = -1;
std::mutex gMu;        // guards gReadFd creation and gActive
bool gActive = false;  // a watcher is started

// An atomic built on a lock could deadlock when the handler interrupts the thread holding that
// lock.
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free load");

extern "C" void onSignal(int sig) {
  // write() may change errno, and the interrupted code may be just about to read its own.
  const int saved = errno;
  const int fd = gWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    // A full pipe drops the signal; hundreds are already waiting then.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Status SignalWatcher::start(Hangup hangup) {
  if (started_) return fail("signal watcher already started");
  std::lock_guard lock(gMu);
  if (gActive) return fail("another signal watcher is active");
  if (gReadFd < 0) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::fromErrno("pipe", "", errno));
    gReadFd = p[0];
    gWriteFd.store(p[1]);
  }
  // Signals from an earlier watcher are not this one's.
  unsigned char buf[64];
  // Ends when the non-blocking read finds the pipe empty. It must run before the handlers are
  // installed, or it would discard this watcher's own signals.
  while (::read(gReadFd, buf, sizeof buf) > 0) {
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, &oldInt_) != 0 || sigaction(SIGTERM, &sa, &oldTerm_) != 0 ||
      (hangup == Hangup::watch && sigaction(SIGHUP, &sa, &oldHup_) != 0)) {
    const int err = errno;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    return fail(Error::fromErrno("sigaction", "", err));
  }
  hup_ = hangup == Hangup::watch;
  gActive = true;
  started_ = true;
  return {};
}

SignalWatcher::~SignalWatcher() {
  if (!started_) return;
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  if (hup_) sigaction(SIGHUP, &oldHup_, nullptr);
  // gActive clears after the dispositions are back; otherwise a new watcher could save onSignal as
  // its "old" handler.
  std::lock_guard lock(gMu);
  gActive = false;
}

std::optional<int> SignalWatcher::wait(std::stop_token stop) {
  return waitUntil(std::nullopt, std::move(stop));
}

std::optional<int> SignalWatcher::waitFor(std::chrono::milliseconds timeout, std::stop_token stop) {
  return waitUntil(std::chrono::steady_clock::now() + timeout, std::move(stop));
}

std::optional<int> SignalWatcher::waitUntil(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
  if (!started_ || stop.stop_requested()) return std::nullopt;
  // An eventfd of this call's own, so that waiters with different tokens never take each
  // other's wake-up. Without one, the token is polled every 100 ms instead.
  const UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wakeFd = wake.get();
  std::optional<int> result;
  {
    std::stop_callback onStop(stop, [wakeFd] {
      const uint64_t one = 1;
      if (wakeFd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
      }
    });
    for (;;) {
      unsigned char sig = 0;
      if (::read(gReadFd, &sig, 1) == 1) {
        result = sig;
        break;
      }
      if (stop.stop_requested()) break;
      int timeoutMs = wakeFd >= 0 ? -1 : 100;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (timeoutMs < 0 || left.count() < timeoutMs) {
          timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
        }
      }
      pollfd fds[2] = {{gReadFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR) break;
    }
  }
  return result;
}

ServiceStop::ServiceStop(SignalWatcher& signals, std::function<void()> stop,
                         std::function<void()> abandon, std::function<void()> hangup)
    : stop_(std::move(stop)), abandon_(std::move(abandon)), hangup_(std::move(hangup)) {
  watcher_ = std::jthread([this, &signals](std::stop_token token) {
    using Hangup = SignalWatcher::Hangup;
    BlockedStopSignals::unblockThisThread(hangup_ ? Hangup::watch : Hangup::ignore);
    // The next signal that asks to stop; nullopt when the watching ends. A hangup before
    // the service began to stop is handed on; later ones are dropped.
    const auto nextStop = [&]() -> std::optional<int> {
      for (;;) {
        std::optional<int> sig = signals.wait(token);
        if (!sig || *sig != SIGHUP) return sig;
        bool ended;
        {
          std::lock_guard lock(mu_);
          ended = settled_ || stopping_;
        }
        if (!ended && hangup_) hangup_();
      }
    };
    if (!nextStop()) return;
    bool started = false;
    {
      std::lock_guard lock(mu_);
      if (!settled_) {
        stopping_ = started = true;
        stopper_ = std::thread([this] {
          // The signals stay with the watcher.
          BlockedStopSignals blocked(SignalWatcher::Hangup::watch);
          stop_();
          std::lock_guard done(mu_);
          stopped_ = true;
          cv_.notify_all();
        });
      }
    }
    if (!started || nextStop()) abandon_();
  });
}

ServiceStop::~ServiceStop() {
  // The watcher is joined first because it assigns stopper_; only then is testing stopper_ free of
  // a race.
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  if (stopper_.joinable()) stopper_.join();
}

bool ServiceStop::settle() {
  std::unique_lock lock(mu_);
  // mu_ decides the race with a first signal: either stopping_ is already set and the wait below
  // lasts until stop_ returns, or the watcher finds settled_ and never starts it.
  settled_ = true;
  cv_.wait(lock, [this] { return !stopping_ || stopped_; });
  return stopping_;
}

}  // namespace korvo
