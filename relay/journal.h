// What the relay did lately, for its operator: the last webhooks with their verdicts and
// the fate of each delivery (/deliveries), and the counters of /metrics.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gotext.h"
#include "platform/metrics.h"

namespace korvo::relay {

// Where one event's delivery to one target stands.
enum class deliveryOutcome { pending, ok, failed, dropped };
// Why an event was dropped before its delivery.
enum class dropReason { dead, queueFull };
// Their texts in /deliveries, /metrics and the log: "pending", "ok", "failed", "dropped";
// "dead", "queue-full".
std::string_view outcomeText(deliveryOutcome o);
std::string_view reasonText(dropReason r);

struct journalTarget {
  std::string url;
  deliveryOutcome outcome = deliveryOutcome::pending;
  int attempts = 0;
  int status = 0;  // of the last answer; 0 when none came
};

struct journalEntry {
  std::string delivery;
  gotext::Time receivedAt;
  std::string event, type, repo, verdict;
  std::vector<journalTarget> targets;
};

// The last webhooks, refused ones included; thread-safe.
class deliveryJournal {
 public:
  explicit deliveryJournal(size_t capacity = 500) : capacity_(capacity) {}

  // Keeps the entry, dropping the oldest beyond the capacity; its id for update().
  uint64_t add(journalEntry entry);
  // Updates the target of an entry; nothing when the entry has gone since.
  void update(uint64_t id, std::string_view url, deliveryOutcome outcome, int attempts, int status);
  // {"deliveries":[...]}, newest first, times in RFC 3339.
  std::string render() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<journalEntry> entries_;  // guarded by mu_; oldest first
  uint64_t firstID_ = 0;              // guarded by mu_; the id of entries_.front()
};

// The counters and the delivery-time histogram; gauges come from their owners at render.
class relayMetrics {
 public:
  void webhook(std::string_view event, std::string_view verdict);
  // A finished delivery: ok, failed or dropped.
  void delivery(deliveryOutcome outcome);
  void dropped(dropReason reason);
  void deliveredAfter(double seconds);

  struct gauges {
    std::vector<std::pair<std::string, size_t>> queueDepth;  // url, events waiting
    size_t queued = 0;                                       // over all targets
    size_t registrations = 0;
    size_t targetsDead = 0;
  };
  // The Prometheus text format.
  std::string render(const gauges& g) const;

 private:
  static constexpr size_t kMaxEventLabels = 64;

  metrics::Histogram latency_{{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}};
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, uint64_t> webhooks_;  // guarded by mu_
  uint64_t deliveries_[4] = {};                                       // guarded by mu_; by outcome
  uint64_t dropped_[2] = {};                                          // guarded by mu_; by reason
};

}  // namespace korvo::relay
