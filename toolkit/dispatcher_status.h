// The operator's view of the dispatcher: what its own calls and probes learnt of each slot's
// listener, the last routed requests, its metrics, and the status document that GET /status
// serves, `dispatcher status` reads and GET /status.html renders. All of it lives in memory
// only; the state file never holds any of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/gotext.h"
#include "platform/metrics.h"
#include "toolkit/dispatcher_event.h"

namespace korvo {

struct slotState;
struct queuedWork;

// What the dispatcher heard from each slot's listener: the last answer to any call, and the
// probes of a busy slot. Thread-safe; its lock is taken after the dispatcher lock, never
// before it.
class slotLiveness {
 public:
  // Failed probes in a row that make a busy slot unreachable.
  static constexpr int kUnreachableAfter = 3;

  struct entry {
    std::string answer;       // "ok", or the error of the last call
    gotext::Time answeredAt;  // the zero time before the first call
    int probeFailures = 0;    // in a row, during the current assignment
    bool unreachable = false;
    gotext::Time assignment;  // AssignedAt of the assignment the probes belong to
  };
  enum class change { none, unreachable, reachable };

  // Any call to the slot's listener (identity check, post, probe) and how it went.
  void answered(const std::string& slot, const gotext::Time& at, const Status& result);
  // A probe of a slot that was busy with the assignment made at `assignment`: a new
  // assignment starts from no failures. Tells when the slot became unreachable or answers
  // again.
  change probed(const std::string& slot, const gotext::Time& assignment, const gotext::Time& at,
                const Status& result);
  // Forgets the probe record of every slot not in busy (their assignments ended); silent.
  void keepProbesOf(const std::vector<std::string>& busy);
  std::map<std::string, entry> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, entry> slots_;  // guarded by mu_
};

// One routed request as the status shows it.
struct routedRequest {
  gotext::Time at;
  // assigned, follow-up, pr-owner, queued, queue-updated, dropped, refused (the outcomes
  // that /metrics counts); drained (a queued request handed to a slot); stopped and
  // nothing-to-stop (a "/claude stop" that freed a slot or found none).
  std::string outcome;
  std::string repo;
  int64_t issue = 0;
  std::string user;
  std::string slot;  // "" when no slot took part
  std::string intent;
  std::string matrixRoomID;

  bool operator==(const routedRequest&) const = default;
};

// The last requests, newest first. Thread-safe.
class recentRequests {
 public:
  static constexpr size_t kCapacity = 50;
  void add(routedRequest r);
  std::vector<routedRequest> newestFirst() const;

 private:
  mutable std::mutex mu_;
  std::deque<routedRequest> entries_;  // guarded by mu_; newest first
};

// The dispatcher's series on GET /metrics. The gauges (queue length, slots by state) are
// added by the dispatcher, which reads them from its status snapshot. A new counter is one
// line here, `metrics::Counter& x = registry.counter("korvo_dispatcher_x_total", "...");`,
// and x.inc() where it happens.
struct dispatcherMetrics {
  // The outcome label values of requests_total.
  static const std::vector<std::string>& outcomes();

  metrics::Registry registry;
  metrics::CounterFamily& requests =
      registry.counters("korvo_dispatcher_requests_total",
                        "Routed \"/claude\" and chat requests, by outcome.", "outcome", outcomes());
  metrics::CounterFamily& slotCallsFailed =
      registry.counters("korvo_dispatcher_slot_calls_failed_total",
                        "Calls to slot listeners that failed: identity checks, posts and probes.",
                        "call", {"identity", "post", "probe"});
  metrics::Counter& acksFailed = registry.counter(
      "korvo_dispatcher_acks_failed_total", "Acknowledgement comments the forge did not take.");
  metrics::Histogram& queueWait = registry.histogram(
      "korvo_dispatcher_queue_wait_seconds", "From a request's queueing to its hand-out to a slot.",
      {1, 10, 60, 300, 900, 1800, 3600, 7200, 14400, 28800, 86400});
  metrics::Histogram& busyTime = registry.histogram(
      "korvo_dispatcher_busy_seconds", "How long a slot was busy with a request that finished.",
      {60, 300, 900, 1800, 3600, 7200, 14400, 28800, 86400});
  metrics::Counter& matrixSyncErrors = registry.counter(
      "korvo_dispatcher_matrix_sync_errors_total", "Failed syncs of the embedded Matrix loop.");
  // Not zero: webhooks were lost.
  metrics::Counter& reconciled = registry.counter(
      "korvo_dispatcher_reconciled_comments_total",
      "\"/claude\" comments whose webhook never arrived, found and routed by --reconcile.");
  // 1 while the relay holds the registration (the last register or refresh succeeded).
  std::atomic<int> relayRegistered{0};
};

// ---- The status document ----

struct statusSlot {
  std::string name, url;
  std::string status;  // "free" or "busy", as /slots
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  gotext::Time assignedAt;
  int64_t openedPR = 0;
  // free, busy, unreachable or long-running: a busy slot that failed its last probes is
  // unreachable, one busy for longer than --long-running is long-running.
  std::string state;
  int probeFailures = 0;
  std::string lastAnswer;  // "" before the first call
  gotext::Time lastAnswerAt;
  std::string link;    // the assigned issue on the forge; "" when none
  std::string prLink;  // the opened pull request on the forge; "" when none

  bool operator==(const statusSlot&) const = default;
};

struct statusQueued {
  int position = 0;  // 1 for the oldest
  wakeupEvent evt;
  std::string intent;
  gotext::Time queuedAt;
  std::string link;

  bool operator==(const statusQueued&) const = default;
};

struct statusRecent {
  routedRequest request;
  std::string link;

  bool operator==(const statusRecent&) const = default;
};

struct statusTotals {
  int slots = 0, free = 0, busy = 0, unreachable = 0, longRunning = 0;
  size_t queued = 0;

  bool operator==(const statusTotals&) const = default;
};

struct statusView {
  gotext::Time generatedAt;
  std::vector<statusSlot> slots;  // by name
  std::vector<statusQueued> queue;
  std::vector<statusRecent> recent;  // newest first
  statusTotals totals;

  bool operator==(const statusView&) const = default;
};

// Everything the view is made of, as the dispatcher holds it.
struct statusInputs {
  const std::map<std::string, slotState>& slots;
  const std::vector<queuedWork>& queue;
  std::map<std::string, slotLiveness::entry> liveness;
  std::vector<routedRequest> recent;
  gotext::Time now;
  std::chrono::nanoseconds longRunning;
  std::string forgeURL;
};
statusView makeStatusView(const statusInputs& in);

// "<forge>/<owner>/<name>/issues/<n>" (or "/pulls/<n>"); "" without a forge URL, a number or
// a repository of the owner/name form.
std::string forgeLink(std::string_view forgeURL, std::string_view repo, int64_t number,
                      bool pull = false);

// An age for people, coarser as it grows: "45s", "12m", "2h13m", "3d4h"; "0s" below zero.
std::string shortDuration(std::chrono::nanoseconds d);

// The GET /status answer: one compact JSON object and a newline. queueJSON, when given, is
// written as its "queue" instead of view.queue: encodeStatusQueue's text.
std::string encodeStatus(const statusView& view, const std::string* queueJSON = nullptr);
// The "queue" member of the answer for a queue, oldest first.
std::string encodeStatusQueue(const std::vector<queuedWork>& queue, std::string_view forgeURL);
// Reads a /status answer; members it does not know are ignored.
Result<statusView> parseStatus(std::string_view text);

// The GET /status.html page: the view as one HTML document that reloads itself every
// refreshSeconds; every text from outside is escaped.
std::string renderStatusPage(const statusView& view, int refreshSeconds);
// Text for HTML content and attribute values: & < > " ' written as entities.
std::string htmlEscape(std::string_view text);

}  // namespace korvo
