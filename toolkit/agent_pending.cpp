// The pending queue behind the listener's /pending endpoint.
#include "toolkit/agent.h"

namespace korvo {

pendingQueue::pendingQueue(std::chrono::nanoseconds ttl, Clock now)
    : ttl(ttl), now(std::move(now)) {}

void pendingQueue::Enqueue(std::string_view event) {
  std::lock_guard lock(mu);
  if (!lastDrain || now() - *lastDrain > ttl) {
    // A copy of exactly the event's size: request buffers are larger and reused.
    events.emplace_back(event);
  }
}

std::deque<std::string> pendingQueue::Drain() {
  std::deque<std::string> taken;
  std::lock_guard lock(mu);
  taken.swap(events);
  lastDrain = now();
  return taken;
}

size_t pendingQueue::Size() {
  std::lock_guard lock(mu);
  return events.size();
}

}  // namespace korvo
