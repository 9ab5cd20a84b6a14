/*
 * Remembers recent events with the outcome at each target, and counts webhooks, deliveries and
 * drops, all in memory. An event enters through add(), whose returned ID travels with it so that
 * update() can later record how each target fared. The journal renders as JSON and the metrics in
 * the Prometheus text format. Journal and metrics each have their own mutex, so neither waits for
 * the other.
 */
#include "relay/journal.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace korvo::relay {

std::string_view outcomeText(deliveryOutcome o) {
  switch (o) {
    case deliveryOutcome::pending:
      return "pending";
    case deliveryOutcome::ok:
      return "ok";
    case deliveryOutcome::failed:
      return "failed";
    case deliveryOutcome::dropped:
      return "dropped";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // when a new one is not handled.
  return "pending";
}

std::string_view reasonText(dropReason r) {
  return r == dropReason::dead ? "dead" : "queue-full";
}

// IDs are consecutive and firstID_ belongs to the oldest entry, so no entry stores its own. With
// capacity 3 and IDs 1 to 3 held, a fourth entry pushes out ID 1, firstID_ becomes 2, and 2 + 3 -
// 1 returns 4.
uint64_t deliveryJournal::add(journalEntry entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) {
    entries_.pop_front();
    ++firstID_;
  }
  return firstID_ + entries_.size() - 1;
}

void deliveryJournal::update(uint64_t id, std::string_view url, deliveryOutcome outcome,
                             int attempts, int status) {
  std::lock_guard lock(mu_);
  // An event may wait in a queue longer than its entry stays here; its result is then ignored.
  // With firstID_ 2 and three entries, IDs 2 to 4 pass, and ID 3 is at index 1.
  if (id < firstID_ || id - firstID_ >= entries_.size()) return;
  for (journalTarget& t : entries_[id - firstID_].targets) {
    // Only the first target with this URL is updated; an unknown URL changes nothing.
    if (t.url != url) continue;
    t.outcome = outcome;
    t.attempts = attempts;
    // Zero means no answer came, so a status recorded earlier stays.
    if (status != 0) t.status = status;
    return;
  }
}

std::string deliveryJournal::render() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  {
    // The lock covers only the copying, newest entry first; encoding runs after its release, so
    // add() and update() need not wait for it.
    std::lock_guard lock(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      nlohmann::ordered_json j;
      if (!it->delivery.empty()) j["delivery"] = it->delivery;
      j["received_at"] = gotext::formatRFC3339Nano(it->receivedAt);
      if (!it->event.empty()) j["event"] = it->event;
      if (!it->type.empty()) j["type"] = it->type;
      if (!it->repo.empty()) j["repo"] = it->repo;
      j["verdict"] = it->verdict;
      nlohmann::ordered_json targets = nlohmann::ordered_json::array();
      for (const journalTarget& t : it->targets) {
        nlohmann::ordered_json tj;
        tj["url"] = t.url;
        tj["outcome"] = outcomeText(t.outcome);
        tj["attempts"] = t.attempts;
        if (t.status != 0) tj["status"] = t.status;
        targets.push_back(std::move(tj));
      }
      j["targets"] = std::move(targets);
      list.push_back(std::move(j));
    }
  }
  nlohmann::ordered_json doc;
  doc["deliveries"] = std::move(list);
  return json::encode(doc) + "\n";
}

void relayMetrics::webhook(std::string_view event, std::string_view verdict) {
  std::lock_guard lock(mu_);
  std::pair<std::string, std::string> key{std::string(event), std::string(verdict)};
  if (!webhooks_.contains(key)) {
    // The event header is the sender's to choose; refused senders must not grow the series
    // without bound.
    std::set<std::string_view> events;
    // The keys are pairs, so one event may appear under several verdicts; the set counts it once.
    for (const auto& [k, n] : webhooks_) events.insert(k.first);
    // An event already seen keeps its name with a new verdict, even at the limit. "other" comes on
    // top, so there are at most kMaxEventLabels + 1 event labels.
    if (!events.contains(event) && events.size() >= kMaxEventLabels) key.first = "other";
  }
  ++webhooks_[key];
}

void relayMetrics::delivery(deliveryOutcome outcome) {
  std::lock_guard lock(mu_);
  // The enumerator's value is the index, so the array needs a slot for each outcome.
  ++deliveries_[static_cast<size_t>(outcome)];
}

void relayMetrics::dropped(dropReason reason) {
  std::lock_guard lock(mu_);
  ++dropped_[static_cast<size_t>(reason)];
}

void relayMetrics::deliveredAfter(double seconds) {
  latency_.observe(seconds);
}

std::string relayMetrics::render(const gauges& g) const {
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  // Held to the end, so that the counters guarded by it all show the same moment; the gauges are
  // the caller's own snapshot.
  std::lock_guard lock(mu_);
  line("# HELP korvo_relay_webhooks_total Webhooks received, by the forge's event and verdict.");
  line("# TYPE korvo_relay_webhooks_total counter");
  for (const auto& [key, n] : webhooks_) {
    // A quote, backslash or newline in a label value would break the line format, hence the
    // escaping.
    line(fmt::format("korvo_relay_webhooks_total{{event=\"{}\",verdict=\"{}\"}} {}",
                     metrics::escapeLabelValue(key.first), metrics::escapeLabelValue(key.second),
                     n));
  }
  line("# HELP korvo_relay_deliveries_total Finished deliveries of one event to one target.");
  line("# TYPE korvo_relay_deliveries_total counter");
  // A fixed list, so outcomes still at zero are shown too; pending is left out because it is not a
  // finished delivery.
  for (deliveryOutcome o :
       {deliveryOutcome::dropped, deliveryOutcome::failed, deliveryOutcome::ok}) {
    line(fmt::format("korvo_relay_deliveries_total{{outcome=\"{}\"}} {}", outcomeText(o),
                     deliveries_[static_cast<size_t>(o)]));
  }
  line("# HELP korvo_relay_delivery_seconds From enqueue to the answer of a delivered event.");
  line("# TYPE korvo_relay_delivery_seconds histogram");
  metrics::appendHistogram(out, "korvo_relay_delivery_seconds", latency_);
  line("# HELP korvo_relay_queue_depth Events waiting or in flight for a target.");
  line("# TYPE korvo_relay_queue_depth gauge");
  for (const auto& [url, n] : g.queueDepth) {
    line(
        fmt::format("korvo_relay_queue_depth{{url=\"{}\"}} {}", metrics::escapeLabelValue(url), n));
  }
  line("# HELP korvo_relay_queued Events waiting or in flight, over all targets.");
  line("# TYPE korvo_relay_queued gauge");
  line(fmt::format("korvo_relay_queued {}", g.queued));
  line("# HELP korvo_relay_registrations Live registrations.");
  line("# TYPE korvo_relay_registrations gauge");
  line(fmt::format("korvo_relay_registrations {}", g.registrations));
  line("# HELP korvo_relay_targets_dead Targets whose last three events failed.");
  line("# TYPE korvo_relay_targets_dead gauge");
  line(fmt::format("korvo_relay_targets_dead {}", g.targetsDead));
  line("# HELP korvo_relay_dropped_total Events dropped before delivery, by reason.");
  line("# TYPE korvo_relay_dropped_total counter");
  for (dropReason r : {dropReason::dead, dropReason::queueFull}) {
    line(fmt::format("korvo_relay_dropped_total{{reason=\"{}\"}} {}", reasonText(r),
                     dropped_[static_cast<size_t>(r)]));
  }
  return out;
}

}  // namespace korvo::relay
