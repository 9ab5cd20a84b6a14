// The pending queue behind the listener's /pending endpoint.
#include "toolkit/agent.h"

namespace korvo {

pendingQueue::pendingQueue(std::chrono::nanoseconds ttl, Clock now, Limits limits,
                           DropReport onDrop)
    : ttl(ttl), now(std::move(now)), limits(limits), onDrop(std::move(onDrop)) {}

void pendingQueue::Enqueue(std::string_view event) {
  std::optional<uint64_t> report;
  {
    std::lock_guard lock(mu);
    if (lastDrain && now() - *lastDrain <= ttl) return;
    const uint64_t before = dropped;
    if (event.size() > limits.bytes || limits.events == 0) {
      // Never kept: room for it would cost every other event.
      ++dropped;
    } else {
      while (events.size() >= limits.events || bytes + event.size() > limits.bytes) {
        bytes -= events.front().size();
        events.pop_front();
        ++dropped;
      }
      // A copy of exactly the event's size: request buffers are larger and reused.
      events.emplace_back(event);
      bytes += event.size();
    }
    if (dropped != before && !dropping) {
      dropping = true;
      report = dropped;
    }
  }
  if (report && onDrop) onDrop(*report);
}

std::deque<std::string> pendingQueue::Drain() {
  std::deque<std::string> taken;
  std::lock_guard lock(mu);
  taken.swap(events);
  bytes = 0;
  dropping = false;
  lastDrain = now();
  return taken;
}

size_t pendingQueue::Size() {
  std::lock_guard lock(mu);
  return events.size();
}

}  // namespace korvo
