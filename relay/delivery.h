// Deliveries: one FIFO queue per target URL with one event in flight, retries with growing
// delays, and the dead state. Every attempt runs side by side with the others on one
// libcurl multi handle (platform/http_multi), over a connection to its target that stays
// open between events, so a target that hangs or answers late holds up only its own queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/http_multi.h"
#include "platform/log.h"
#include "platform/netaddr.h"
#include "relay/journal.h"
#include "toolkit/wire.h"

namespace korvo::relay {

struct deliveryOptions {
  std::chrono::milliseconds retryBase{1000};  // later delays double it
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds deadProbeInterval{60000};
  int maxAttempts = 5;
  size_t queueLimit = 256;  // waiting events per target, the one in flight not counted
  int deadAfter = 3;        // failed events in a row that make a target dead
  // Signs each delivery when on (KORVO_SHARED_SECRET).
  wire::SharedSecret wire;
  // Where a target must resolve into when its address was not checked at registration.
  AllowList allowTarget = AllowList::privateRanges();
  // The factor of one retry delay; by default uniform in [0.8, 1.2].
  std::function<double()> jitter;
};

// One event on its way to its targets.
struct outgoing {
  std::string delivery;  // the forge's delivery ID; may be empty
  std::string body;      // the event record's JSON
  uint64_t journalID = 0;
  std::chrono::steady_clock::time_point enqueuedAt = std::chrono::steady_clock::now();
};

enum class targetState { ok, retrying, dead };
// "ok", "retrying" or "dead", as /registrations shows it.
std::string_view stateText(targetState s);

struct targetInfo {
  targetState state = targetState::ok;
  size_t queued = 0;  // waiting plus the one in flight
  std::string lastError;
};

class deliveryEngine {
 public:
  // journal, metrics and log must outlive the engine.
  deliveryEngine(deliveryOptions options, deliveryJournal& journal, relayMetrics& metrics,
                 Logger& log);
  // Stops without draining: attempts in flight are cut.
  ~deliveryEngine();
  deliveryEngine(const deliveryEngine&) = delete;
  deliveryEngine& operator=(const deliveryEngine&) = delete;

  // A registration names url: the target exists from now on, delivers to the addresses
  // given, tried in order (none: it checks the host at its first delivery), and a dead one
  // comes back.
  void registered(const std::string& url, std::vector<IPAddress> addresses);
  // The URLs that registrations still name; other targets go once their queue is empty,
  // and a dead one at once.
  void retain(const std::vector<std::string>& urls);

  // Queues the event for each URL. False once draining has begun.
  bool enqueue(const std::shared_ptr<const outgoing>& event, const std::vector<std::string>& urls);

  std::optional<targetInfo> info(const std::string& url) const;
  // Queued events per target, by URL.
  std::vector<std::pair<std::string, size_t>> queueDepths() const;
  size_t deadTargets() const;

  // Stops taking events and waits until every queue is empty (dead targets' probes aside)
  // or the time is up; attempts in flight are cut at that time. True when all were done.
  bool drain(std::chrono::milliseconds maxWait);

 private:
  using Clock = std::chrono::steady_clock;
  // idle: nothing to send; lookup: its host is being checked; inFlight: an attempt runs;
  // backoff and probeWait: waiting until due.
  enum class phase { idle, lookup, inFlight, backoff, probeWait };
  struct target {
    std::string url;
    uint64_t id = 0;   // the client's channel: one thread, and its connection, per target
    std::string host;  // of the URL; an IP literal is reached as written
    bool literal = false;
    std::vector<IPAddress> addresses;  // checked; tried in order
    bool registered = true;
    std::deque<std::shared_ptr<const outgoing>> waiting;
    std::shared_ptr<const outgoing> current;
    phase step = phase::idle;
    int attempts = 0;       // of current
    int lastStatus = 0;     // of current's last answer
    Clock::time_point due;  // backoff and probeWait: when to try
    bool dead = false;
    bool retrying = false;
    int failedInRow = 0;
    Clock::time_point nextProbe;
    std::string lastError;
  };
  struct attemptResult {
    int status = 0;  // 0: no answer
    std::string error;
    bool retryable = false;
  };

  // Under mu_.
  target& targetFor(const std::string& url);
  void push(target& t, const std::shared_ptr<const outgoing>& event);
  // Readies t's current event to be sent at the next startAll(), or has its host checked
  // first.
  void launch(target& t);
  // Hands what launch() readied to the client at once.
  void startAll();
  void settle(target& t, attemptResult r);
  void finish(target& t, deliveryOutcome outcome);
  void drop(target& t, const outgoing& event, dropReason reason, int attempts = 0);
  void becomeDead(target& t);
  void startNext(target& t);
  void wait(target& t, phase step, Clock::time_point due);
  void forget(const std::string& url);
  bool quiet() const;
  std::optional<Clock::time_point> earliestDue() const;
  std::chrono::nanoseconds retryDelay(int attempts) const;

  // The answer of an attempt, on the client's thread.
  void answered(target& t, Result<http::Response> res);
  // Starts targets whose wait is over; the timer thread.
  void timers();
  // Checks the hosts of targets that need it, one at a time; the lookup thread.
  void lookups();

  const deliveryOptions options_;
  deliveryJournal& journal_;
  relayMetrics& metrics_;
  Logger& log_;

  mutable std::mutex mu_;
  std::condition_variable timer_;                           // a due time changed, or stopping
  std::condition_variable lookup_;                          // lookups_ grew, or stopping
  std::condition_variable quiet_;                           // an attempt or queue finished
  std::map<std::string, std::unique_ptr<target>> targets_;  // guarded by mu_
  std::deque<target*> lookups_;                             // guarded by mu_
  std::vector<http::MultiClient::Job> starting_;            // guarded by mu_
  int inFlight_ = 0;                                        // guarded by mu_; attempts and lookups
  uint64_t nextID_ = 0;                                     // guarded by mu_
  bool draining_ = false;                                   // guarded by mu_
  bool stopping_ = false;                                   // guarded by mu_
  Clock::time_point drainDeadline_;                         // guarded by mu_
  std::unique_ptr<http::MultiClient> client_;
  std::thread timerThread_, lookupThread_;
};

}  // namespace korvo::relay
