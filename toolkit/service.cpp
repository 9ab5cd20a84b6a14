#include "toolkit/service.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/signals.h"

namespace korvo::service {

void every(std::stop_token stop, std::chrono::nanoseconds interval,
           const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;  // never notified: only time and stop wake it
  Clock::time_point next = Clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    fn();
    next += interval;
    if (const auto late = Clock::now() - next; late >= Clock::duration::zero()) {
      next += (late / interval + 1) * interval;
    }
  }
}

Status run(const Description& d) {
  using Hangup = SignalWatcher::Hangup;
  using Step = Registration::Step;
  const Hangup hangup = d.hangup ? Hangup::watch : Hangup::ignore;

  // Only the signal thread takes the signals: every thread started from here on inherits
  // them blocked, so no handler interrupts an accept or a request's system calls. At the end
  // the mask comes back while the watcher's handler is still installed, so a signal that
  // arrived late is dropped rather than ending the process.
  SignalWatcher signals;
  if (auto s = signals.start(hangup); !s) return s;
  BlockedStopSignals blocked(hangup);

  if (d.prepare) {
    if (auto s = d.prepare(); !s) return s;
  }
  if (auto s = d.bind(); !s) return s;
  if (d.install) d.install();

  const Registration* reg = d.registration ? &*d.registration : nullptr;
  if (reg) {
    Status s = reg->call("POST");
    if (!s) return failWrap("registering with relay", s.error());
    reg->report(Step::registered, s);
  }
  std::vector<std::jthread> tasks;
  if (reg) {
    tasks.emplace_back([reg](std::stop_token stop) {
      every(stop, reg->refreshEvery, [reg] { reg->report(Step::refreshed, reg->call("POST")); });
    });
  }
  for (const Periodic& t : d.tasks) {
    tasks.emplace_back([&t](std::stop_token stop) { every(stop, t.interval, t.fn); });
  }
  if (d.start) d.start();

  Status served;
  bool signalled = false;
  {
    ServiceStop stopper(
        signals, d.stop,
        [&d] {
          if (d.abandon) d.abandon();
          if (d.exit) {
            d.exit();
          } else {
            ::_exit(1);
          }
        },
        d.hangup);
    if (d.ready) d.ready();
    served = d.serve();
    signalled = stopper.settle();
    if (d.stopped) d.stopped();
    for (std::jthread& t : tasks) t.request_stop();
    tasks.clear();
    if (reg) reg->report(Step::deregistered, reg->call("DELETE"));
    if (d.finish) d.finish(served);
  }
  if (!served && !signalled) return served;
  return {};
}

bool holdsRegistration(Registration::Step step, const Status& s) {
  return step != Registration::Step::deregistered && static_cast<bool>(s);
}

}  // namespace korvo::service
