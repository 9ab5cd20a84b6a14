// Slot lifecycle: slot notices, stops, and the draining of the queue into freed slots.
#include <fmt/format.h>

#include "toolkit/dispatcher.h"

namespace korvo {

Dispatcher::Notice Dispatcher::slotFree(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return Notice::unknownSlot;
    slotState& s = it->second;
    askStatusEditLocked(s.Comment, s.AssignedRepo, s.AssignedIssue,
                        doneStatus(name, s.Comment.PR, prURL(s.AssignedRepo, s.Comment.PR)));
    observeBusyTime(s);
    s.release(gotext::zeroTime());
  }
  save();
  logger().logf("dispatcher: slot {} marked free", name);
  startDrain();
  return Notice::accepted;
}

Dispatcher::Notice Dispatcher::slotOpenedPR(const std::string& name, int64_t pr) {
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return Notice::unknownSlot;
    slotState& s = it->second;
    s.OpenedPR = pr;
    if (s.Status == slotStatus::busy && s.Comment.Key != 0) {
      s.Comment.PR = pr;
      askStatusEditLocked(s.Comment, s.AssignedRepo, s.AssignedIssue, slotStatusLocked(s));
    }
  }
  save();
  logger().logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
  return Notice::accepted;
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& ev) {
  logger().logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", ev.Issue, ev.Status,
                ev.Repo);
  stopSlotForIssue(ev.Repo, ev.Issue);
}

bool Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue, std::string_view ack,
                                  bool* acked) {
  const std::string msg = stopMessage(repo, issue);
  bool freed = false;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, s] : slots_) {
      if (s.Status != slotStatus::busy || s.AssignedRepo != repo || s.AssignedIssue != issue)
        continue;
      // The slot is freed whether or not its listener takes the stop message.
      if (auto ok = postToSlot(s.Config, msg); !ok) {
        logger().logf("dispatcher: stop signal to slot {} failed: {}", name, ok.error().message());
      }
      if (s.Comment.Key != 0 && options_.statusComment) {
        if (!ack.empty()) s.Comment.Text = ack;
        if (acked) *acked = !ack.empty();
        askStatusEditLocked(s.Comment, repo, issue, stoppedStatus(name));
      }
      observeBusyTime(s);
      s.release(s.AssignedAt);
      s.OpenedPR = 0;
      logger().logf("dispatcher: slot {} marked free after stop", name);
      freed = true;
      break;
    }
  }
  if (!freed) {
    logger().logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return false;
  }
  save();
  startDrain();
  return true;
}

void Dispatcher::startDrain() {
  startTask([this] { tryDrainQueue(); });
}

void Dispatcher::tryDrainQueue() {
  while (drainOne()) {
  }
}

bool Dispatcher::drainOne() {
  queuedWork work;
  std::string slotName;
  ackPlan ack;
  {
    // Held from choosing the slot until it is busy or the entry is back in the queue, so no
    // routing and no other drain can take the same slot or the same entry meanwhile.
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    work = queue_.front().work;
    for (auto& [name, s] : slots_) {
      if (s.Status != slotStatus::free) continue;
      // A free slot whose listener is down must not hold the queue up while another free
      // slot could take the request: try each in turn.
      if (auto ok = verifySlotIdentity(s.Config); !ok) {
        logger().logf("dispatcher: queue drain: slot {} identity check failed: {}", name,
                      ok.error().message());
        continue;
      }
      if (auto ok = postToSlot(s.Config, dispatchMsg(work.Intent, name, work.Evt)); !ok) {
        logger().logf("dispatcher: queue drain: slot {} unreachable: {}", name,
                      ok.error().message());
        continue;
      }
      s.assign(work.Evt, options_.now());
      // The work's living comment moves with it, and tells the person.
      s.Comment = std::move(queue_.front().comment);
      ack.commenter = commenterForSlot(name);
      ack.text = fmt::format("Picked up by **{}** — I'll get started on: {}", name, work.Intent);
      ack.failureLine = "post queue-drain ack";
      takeAckLocked(s.Comment, name, work.Evt.Repo, work.Evt.Issue, ack, slotStatusLocked(s));
      slotName = name;
      break;
    }
    if (slotName.empty()) return false;
    queue_.pop_front();
    refreshQueuePositionsLocked();
  }
  if (!gotext::isZero(work.QueuedAt)) {
    metrics_->queueWait.observe(
        std::chrono::duration<double>(gotext::sub(options_.now(), work.QueuedAt)).count());
  }
  recordRequest("drained", work.Evt, work.Intent, slotName);
  save();
  logger().logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.Evt.Issue,
                work.Evt.Repo, slotName);
  // Work without a repository (Matrix requests) gets no comment.
  postPlannedAck(ack, work.Evt.Repo, work.Evt.Issue);
  return true;
}

}  // namespace korvo
