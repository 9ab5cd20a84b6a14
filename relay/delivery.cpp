/*
 * Delivers queued events to their target URLs by HTTP POST, one event at a time per target, with
 * retries and with slow probes for targets that keep failing. push makes an event current, launch
 * prepares its request or asks for a name lookup first, and the outcome reaches settle, which
 * retries, finishes or drops the event before startNext takes the next one. A timer thread
 * relaunches what is due and a second thread resolves names. Target state is guarded by mu_, and
 * the private steps expect it to be held; prepared requests gather in starting_ until startAll
 * sends them.
 */
#include "relay/delivery.h"

#include <algorithm>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/url.h"
#include "toolkit/wire.h"

namespace korvo::relay {

namespace {

// Each thread has its own generator, so drawing a factor needs no lock.
double defaultJitter() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.2)(gen);
}

// These statuses may pass with time. Others outside 2xx, such as 404 or a redirect, fail the event
// at the first attempt.
bool retryableStatus(int status) {
  return status == 408 || status == 429 || status >= 500;
}

}  // namespace

deliveryEngine::deliveryEngine(deliveryOptions options, deliveryJournal& journal,
                               relayMetrics& metrics, Logger& log)
    : options_(std::move(options)),
      journal_(journal),
      metrics_(metrics),
      log_(log),
      client_(std::make_unique<http::MultiClient>()) {
  // The threads start in the body, not the initializer list, because they use the mutex, the
  // condition variables and the target map at once.
  timerThread_ = std::thread([this] { timers(); });
  lookupThread_ = std::thread([this] { lookups(); });
}

// The order matters. stopping_ keeps launch from starting anything new, the cancel makes running
// requests answer, and the wait lets those answers and any running lookup finish while the engine
// still exists. Only then can the client go and the threads be joined.
deliveryEngine::~deliveryEngine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  timer_.notify_all();
  lookup_.notify_all();
  client_->cancelAll();
  {
    std::unique_lock lock(mu_);
    quiet_.wait(lock, [&] { return inFlight_ == 0; });
  }
  client_.reset();
  timerThread_.join();
  lookupThread_.join();
}

// Finds or creates the target. Targets are held by pointer, so their addresses stay the same while
// the map grows; lookups and request callbacks rely on that. A URL that does not parse leaves host
// empty, which launch turns into a failed event.
deliveryEngine::target& deliveryEngine::targetFor(const std::string& url) {
  auto it = targets_.find(url);
  if (it == targets_.end()) {
    auto t = std::make_unique<target>();
    t->url = url;
    t->id = nextID_++;
    if (auto u = parseURL(url)) {
      t->host = u->hostname();
      t->literal = parseIP(t->host).has_value();
    }
    it = targets_.emplace(url, std::move(t)).first;
  }
  return *it->second;
}

void deliveryEngine::registered(const std::string& url, std::vector<IPAddress> addresses) {
  std::lock_guard lock(mu_);
  target& t = targetFor(url);
  t.registered = true;
  // An empty list means nothing newly checked, so addresses already known are kept.
  if (!addresses.empty()) t.addresses = std::move(addresses);
  if (!t.dead) return;
  t.dead = false;
  t.failedInRow = 0;
  t.lastError.clear();
  // Registering again revives a dead target, so its waiting probe goes out now instead of at its
  // due time. An attempt already in flight is judged as an ordinary one, because settle reads dead
  // only when the attempt ends.
  if (t.current && t.step == phase::probeWait) {
    t.attempts = 0;
    launch(t);
    startAll();
  }
}

void deliveryEngine::retain(const std::vector<std::string>& urls) {
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  for (auto& [url, t] : targets_) {
    if (std::find(urls.begin(), urls.end(), url) != urls.end()) continue;
    t->registered = false;
    // A target with an attempt or a lookup running is settled by it first.
    if (t->dead && (t->step == phase::probeWait || t->step == phase::idle)) {
      while (!t->waiting.empty()) {
        auto ev = t->waiting.front();
        t->waiting.pop_front();
        drop(*t, *ev, dropReason::dead);
      }
      if (t->current) {
        auto ev = std::move(t->current);
        drop(*t, *ev, dropReason::dead);
      }
      t->step = phase::idle;
    }
    // Collected first and erased after the loop, since erasing here would invalidate the
    // iteration. A live target that still has events stays until startNext finds its queue empty.
    if (t->step == phase::idle && t->waiting.empty()) gone.push_back(url);
  }
  for (const std::string& url : gone) forget(url);
  quiet_.notify_all();
}

void deliveryEngine::forget(const std::string& url) {
  targets_.erase(url);
}

// False means that no target got the event. The targets share one event, and their requests are
// started together after the loop.
bool deliveryEngine::enqueue(const std::shared_ptr<const outgoing>& event,
                             const std::vector<std::string>& urls) {
  std::lock_guard lock(mu_);
  if (draining_ || stopping_) return false;
  for (const std::string& url : urls) push(targetFor(url), event);
  startAll();
  return true;
}

void deliveryEngine::wait(target& t, phase step, Clock::time_point due) {
  t.step = step;
  t.due = due;
  // The timer thread may be asleep until a later time than this one, so it has to work out its
  // wait again.
  timer_.notify_one();
}

void deliveryEngine::push(target& t, const std::shared_ptr<const outgoing>& event) {
  if (t.dead) {
    // Only the newest event is kept, as the next probe.
    if (t.current && t.step == phase::probeWait) {
      auto old = std::move(t.current);
      drop(t, *old, dropReason::dead);
      t.current = event;
      t.attempts = 0;
      return;
    }
    // A dead target without a current event holds this one until nextProbe, which may already have
    // passed; the timer then sends it at once.
    if (!t.current) {
      t.current = event;
      t.attempts = 0;
      wait(t, phase::probeWait, t.nextProbe);
      return;
    }
    // A probe is running, so the event has to wait, and it replaces older ones: at most one event
    // waits behind a dead target's probe.
    while (!t.waiting.empty()) {
      auto old = t.waiting.front();
      t.waiting.pop_front();
      drop(t, *old, dropReason::dead);
    }
    t.waiting.push_back(event);
    return;
  }
  if (!t.current) {
    t.current = event;
    t.attempts = 0;
    launch(t);
    return;
  }
  // The oldest waiting event makes room, and the current one does not count. With a limit of 3 and
  // A, B, C waiting, a new D drops A and leaves B, C, D.
  if (t.waiting.size() >= options_.queueLimit) {
    auto old = t.waiting.front();
    t.waiting.pop_front();
    drop(t, *old, dropReason::queueFull);
  }
  t.waiting.push_back(event);
}

// Needs t.current to be set. It ends with a request in starting_, a lookup queued, or the event
// settled on the spot. Settling may launch the next event from within, or forget the target, so
// callers must not use t afterwards.
void deliveryEngine::launch(target& t) {
  const Clock::time_point now = Clock::now();
  // Past the drain's time nothing starts; the timers leave it be.
  if (stopping_ || (draining_ && now >= drainDeadline_)) {
    t.step = phase::backoff;
    t.due = now;
    return;
  }
  if (t.addresses.empty()) {
    if (t.host.empty()) {
      settle(t, {0, fmt::format("invalid url {}", gotext::quote(t.url)), false});
      return;
    }
    if (!t.literal) {
      // A name not checked at registration is checked now, off this thread.
      t.step = phase::lookup;
      // A lookup counts as in flight from the moment it is queued, so drain and the destructor
      // wait for it as they do for a request.
      ++inFlight_;
      lookups_.push_back(&t);
      lookup_.notify_one();
      return;
    }
    // A literal address needs no lookup, but it must still lie in the allowed ranges.
    const IPAddress ip = *parseIP(t.host);
    if (!options_.allowTarget.contains(ip)) {
      settle(t, {0, fmt::format("{} is outside --allow-target", t.host), false});
      return;
    }
    t.addresses = {ip};
  }

  const outgoing& event = *t.current;
  http::Request req;
  req.method = "POST";
  req.url = t.url;
  req.body = event.body;
  req.headers = {{"Content-Type", "application/json"}, {"X-Korvo-Delivery", event.delivery}};
  auto signature = options_.wire.sign("POST", t.url, event.body);
  if (!signature) {
    settle(t, {0, signature.error().message(), false});
    return;
  }
  req.headers.insert(req.headers.end(), signature->begin(), signature->end());
  // An IP literal is reached as written; a name at the addresses that were checked for it.
  if (!t.literal) {
    for (const IPAddress& a : t.addresses) req.connectAddresses.push_back(a.text());
  }
  // A redirect could lead to an address that was never checked against --allow-target.
  req.followRedirects = false;
  // While draining, no attempt outlives the drain.
  const auto limit =
      draining_ ? std::min(options_.requestTimeout,
                           std::chrono::ceil<std::chrono::milliseconds>(drainDeadline_ - now))
                : options_.requestTimeout;
  // The drain time left was rounded up above, so 0.3 ms becomes 1 ms and not 0.
  req.connectTimeout = std::min(options_.connectTimeout, limit);
  t.step = phase::inFlight;
  ++inFlight_;
  // The raw pointer stays valid until the answer: retain erases only idle targets, and startNext
  // forgets one only when it has no current event.
  target* tp = &t;
  starting_.push_back({std::move(req), limit,
                       [this, tp](Result<http::Response> res) { answered(*tp, std::move(res)); },
                       t.id});
}

void deliveryEngine::startAll() {
  if (!starting_.empty()) client_->start(std::exchange(starting_, {}));
}

// Without a response the failure is always retryable; with one, the status decides. The error
// keeps at most 200 bytes of the body.
void deliveryEngine::answered(target& t, Result<http::Response> res) {
  attemptResult r;
  if (!res) {
    r.error = res.error().message();
    r.retryable = true;
  } else {
    r.status = res->status;
    if (res->status < 200 || res->status >= 300) {
      std::string_view body = gotext::trimSpace(res->body);
      r.error = fmt::format("HTTP {}: {}", res->status, body.substr(0, 200));
      r.retryable = retryableStatus(res->status);
    }
  }
  std::lock_guard lock(mu_);
  --inFlight_;
  settle(t, std::move(r));
  startAll();
  // Notified after settle, which may have launched the next event and raised inFlight_ again.
  quiet_.notify_all();
}

std::optional<deliveryEngine::Clock::time_point> deliveryEngine::earliestDue() const {
  std::optional<Clock::time_point> first;
  for (const auto& [url, t] : targets_) {
    if (t->step != phase::backoff && t->step != phase::probeWait) continue;
    if (!first || t->due < *first) first = t->due;
  }
  return first;
}

void deliveryEngine::timers() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    const Clock::time_point now = Clock::now();
    const bool pastDeadline = draining_ && now >= drainDeadline_;
    if (!pastDeadline) {
      // The due targets are listed before launching, because a launch can end in forget and erase
      // from the map being walked.
      std::vector<target*> due;
      for (auto& [url, t] : targets_) {
        if ((t->step == phase::backoff || t->step == phase::probeWait) && t->due <= now) {
          due.push_back(t.get());
        }
      }
      // Launching one target never removes another.
      for (target* t : due) launch(*t);
      startAll();
    }
    std::optional<Clock::time_point> next = earliestDue();
    // Past the drain's deadline, due times no longer count. Waiting on them would make this loop
    // spin, since launch leaves refused targets due at once.
    if (pastDeadline || !next) {
      timer_.wait(lock);
    } else if (*next > Clock::now()) {
      timer_.wait_until(lock, *next);
    }
  }
}

void deliveryEngine::lookups() {
  std::unique_lock lock(mu_);
  for (;;) {
    lookup_.wait(lock, [&] { return stopping_ || !lookups_.empty(); });
    if (stopping_) {
      // Queued lookups that never ran were already counted in flight, so they are taken off here;
      // otherwise the destructor would wait forever.
      inFlight_ -= static_cast<int>(lookups_.size());
      lookups_.clear();
      quiet_.notify_all();
      return;
    }
    target* t = lookups_.front();
    lookups_.pop_front();
    const std::string host = t->host;
    // Resolving a name can take long, so the lock is released meanwhile. The target can't be
    // erased, because its phase is lookup and it has a current event.
    lock.unlock();
    auto checked = checkedAddresses(host, options_.allowTarget);
    lock.lock();
    --inFlight_;
    if (!checked) {
      // A failed lookup may pass later; an address outside the allowed ranges will not.
      const bool retryable = checked.error().kind() == ErrorKind::nameLookup;
      settle(*t, {0, checked.error().message(), retryable});
    } else {
      t->addresses = std::move(*checked);
      launch(*t);
    }
    startAll();
    quiet_.notify_all();
  }
}

// Doubles the base with each attempt: with a base of 1s, attempt 3 gives 1 << 2 = 4, so 4s, or
// 3.2s to 4.8s with the default jitter. The exponent stops at 20 to keep the shift in range.
std::chrono::nanoseconds deliveryEngine::retryDelay(int attempts) const {
  const double factor = options_.jitter ? options_.jitter() : defaultJitter();
  const auto base = std::chrono::duration<double, std::nano>(options_.retryBase) *
                    static_cast<double>(1 << std::min(attempts - 1, 20));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base * factor);
}

void deliveryEngine::settle(target& t, attemptResult r) {
  ++t.attempts;
  // An attempt without a response has status 0 and leaves the last real status in place for the
  // final log line.
  if (r.status != 0) t.lastStatus = r.status;
  const bool ok = r.error.empty();
  // Read before a success clears dead below.
  const bool probe = t.dead;
  journal_.update(t.current->journalID, t.url, ok ? deliveryOutcome::ok : deliveryOutcome::pending,
                  t.attempts, r.status);
  if (ok) {
    t.lastError.clear();
    t.retrying = false;
    t.dead = false;
    t.failedInRow = 0;
    finish(t, deliveryOutcome::ok);
    return;
  }
  t.lastError = r.error;
  // nextProbe is moved on before startNext, which uses it to schedule an event that arrived during
  // the probe.
  if (probe) {
    // A dead target's probe gets one attempt.
    t.nextProbe = Clock::now() + options_.deadProbeInterval;
    log_.logf("relay: url={} probe failed: {}", t.url, r.error);
    auto ev = std::move(t.current);
    t.step = phase::idle;
    drop(t, *ev, dropReason::dead, t.attempts);
    startNext(t);
    return;
  }
  if (r.retryable && t.attempts < options_.maxAttempts) {
    t.retrying = true;
    wait(t, phase::backoff,
         Clock::now() + std::chrono::duration_cast<Clock::duration>(retryDelay(t.attempts)));
    return;
  }
  t.retrying = false;
  // Counts events, not attempts: an event that fails after several retries adds one.
  ++t.failedInRow;
  finish(t, deliveryOutcome::failed);
}

void deliveryEngine::finish(target& t, deliveryOutcome outcome) {
  const outgoing& ev = *t.current;
  const auto took = Clock::now() - ev.enqueuedAt;
  journal_.update(ev.journalID, t.url, outcome, t.attempts, t.lastStatus);
  std::string line =
      fmt::format("relay: url={} attempts={} status={} took={}", t.url, t.attempts,
                  t.lastStatus == 0 ? std::string("none") : std::to_string(t.lastStatus),
                  gotext::formatDuration(took));
  if (outcome != deliveryOutcome::ok) line += " error=" + gotext::quote(t.lastError);
  log_.print(line);
  // Counted last: whoever sees the count finds the journal and the log line written.
  metrics_.delivery(outcome);
  if (outcome == deliveryOutcome::ok) {
    metrics_.deliveredAfter(std::chrono::duration<double>(took).count());
  }
  // ev refers into t.current, so this must come after its last use.
  t.current.reset();
  t.lastStatus = 0;
  t.step = phase::idle;
  // Goes before startNext, so that the waiting events are dropped instead of being launched at a
  // target just found dead.
  if (outcome == deliveryOutcome::failed && t.failedInRow >= options_.deadAfter) becomeDead(t);
  startNext(t);
}

void deliveryEngine::drop(target& t, const outgoing& event, dropReason reason, int attempts) {
  journal_.update(event.journalID, t.url, deliveryOutcome::dropped, attempts, 0);
  metrics_.delivery(deliveryOutcome::dropped);
  metrics_.dropped(reason);
}

void deliveryEngine::becomeDead(target& t) {
  t.dead = true;
  t.nextProbe = Clock::now() + options_.deadProbeInterval;
  log_.logf("relay: target {} is dead after {} failed events; probing every {}", t.url,
            t.failedInRow, gotext::formatDuration(options_.deadProbeInterval));
  // The next event to come is the first probe.
  while (!t.waiting.empty()) {
    auto ev = t.waiting.front();
    t.waiting.pop_front();
    drop(t, *ev, dropReason::dead);
  }
}

void deliveryEngine::startNext(target& t) {
  if (t.current || t.waiting.empty()) {
    // An unregistered target goes once its last event is done. t is destroyed here, so nothing may
    // touch it after this.
    if (!t.current && !t.registered) forget(t.url);
    return;
  }
  t.current = t.waiting.front();
  t.waiting.pop_front();
  t.attempts = 0;
  if (t.dead) {
    wait(t, phase::probeWait, t.nextProbe);
  } else {
    launch(t);
  }
}

std::string_view stateText(targetState s) {
  return s == targetState::dead ? "dead" : s == targetState::retrying ? "retrying" : "ok";
}

std::optional<targetInfo> deliveryEngine::info(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = targets_.find(url);
  if (it == targets_.end()) return std::nullopt;
  const target& t = *it->second;
  targetInfo out;
  // Dead takes precedence over retrying.
  out.state = t.dead ? targetState::dead : t.retrying ? targetState::retrying : targetState::ok;
  out.queued = t.waiting.size() + (t.current ? 1 : 0);
  out.lastError = t.lastError;
  return out;
}

std::vector<std::pair<std::string, size_t>> deliveryEngine::queueDepths() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& [url, t] : targets_) {
    out.emplace_back(url, t->waiting.size() + (t->current ? 1 : 0));
  }
  return out;
}

size_t deliveryEngine::deadTargets() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(targets_.begin(), targets_.end(),
                                           [](const auto& kv) { return kv.second->dead; }));
}

// Dead targets are passed over, since their next probe may lie beyond any drain; a probe already
// running still counts through inFlight_.
bool deliveryEngine::quiet() const {
  if (inFlight_ > 0) return false;
  for (const auto& [url, t] : targets_) {
    if (t->dead) continue;
    if (t->current || !t->waiting.empty()) return false;
  }
  return true;
}

bool deliveryEngine::drain(std::chrono::milliseconds maxWait) {
  std::unique_lock lock(mu_);
  draining_ = true;
  drainDeadline_ = Clock::now() + maxWait;
  timer_.notify_all();
  // Retries that fall due before the deadline still run. The result is false if a live target
  // still had events when time ran out.
  const bool done = quiet_.wait_until(lock, drainDeadline_, [&] { return quiet(); });
  // Attempts still in flight are cut, and waited for, so that nothing touches the journal
  // after the caller moves on. Past the deadline nothing new starts.
  lock.unlock();
  client_->cancelAll();
  lock.lock();
  // The client can't cancel a running name lookup, so this wait may go on past maxWait.
  quiet_.wait(lock, [&] { return inFlight_ == 0; });
  return done;
}

}  // namespace korvo::relay
