// Reconciliation (`dispatcher run --reconcile`): forges never send a webhook twice, so a
// "/claude" comment made while the relay or the dispatcher was down, or whose delivery
// failed, is found again by sweeping the repository's comments, and routed as if its
// webhook had arrived. The ids of the comments acted on keep any comment from being acted
// on twice, whichever of the sweep and the webhook comes first.
#include <fmt/format.h>

#include "toolkit/dispatcher.h"
#include "toolkit/dispatcher_status.h"

namespace korvo {

namespace {

// Comments are listed from the newest one seen less this much: the forge orders a listing
// by creation, and a comment written as a sweep lists may show up only in the next one.
constexpr int64_t kMarginSeconds = 5 * 60;
// The bound of one sweep: what is left over, the next sweep lists.
constexpr int kPageSize = 50;
constexpr int kMaxPages = 20;
// The ids of this many comments acted on are kept, far more than a margin's worth.
constexpr size_t kActedKept = 500;

gotext::Time laterOf(const gotext::Time& a, const gotext::Time& b) {
  return gotext::before(a, b) ? b : a;
}

}  // namespace

bool Dispatcher::claimCommentLocked(int64_t id) {
  if (!actedIDs_.insert(id).second) return false;
  acted_.push_back(id);
  while (acted_.size() > kActedKept) {
    actedIDs_.erase(acted_.front());
    acted_.pop_front();
  }
  return true;
}

nlohmann::ordered_json Dispatcher::reconcileStateLocked() const {
  if (!options_.reconcile) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!gotext::isZero(newestEvent_)) j["newest_event_at"] = gotext::formatRFC3339Nano(newestEvent_);
  if (!acted_.empty()) j["acted_comments"] = acted_;
  return j;
}

void Dispatcher::stopSweeps() {
  sweepStop_.request_stop();
}

void Dispatcher::startReconcile() {
  startTask([this] { (void)reconcileOnce(); });
}

Status Dispatcher::reconcileOnce() {
  std::lock_guard sweeping(sweepMu_);
  const std::stop_token stop = sweepStop_.get_token();
  if (stop.stop_requested()) return {};
  const auto failed = [&](const Error& e) -> Status {
    logger().logf("dispatcher: reconcile: sweep failed: {}", e.message());
    return fail(e);
  };
  if (!options_.comments) return failed(Error("no forge to ask"));
  gotext::Time since;
  bool first;
  {
    std::lock_guard lock(mu_);
    // Nothing seen yet: from now on. The requests of the margin before now were answered,
    // or not, by whoever ran then; they are taken as acted on, so that no later sweep acts
    // on them a second time.
    first = gotext::isZero(newestEvent_);
    if (first) newestEvent_ = gotext::toUTC(options_.now());
    since = newestEvent_;
    // After a sweep cut short, the next goes on from its last comment: with the margin it
    // could read the same pages again and again.
    if (!sweepCutShort_) since.unixSeconds -= kMarginSeconds;
  }
  gotext::Time newest = since;
  gotext::Time lastCreated = since;
  bool complete = false;
  int routed = 0;
  for (int page = 1; page <= kMaxPages && !complete; ++page) {
    // Stopped: where the next sweep starts stays as it was.
    if (stop.stop_requested()) return {};
    auto list = options_.comments->listComments(options_.repo, since, page, kPageSize);
    if (!list) return failed(list.error());
    complete = list->size() < static_cast<size_t>(kPageSize);
    for (const forgeComment& c : *list) {
      if (stop.stop_requested()) return {};
      newest = laterOf(newest, c.Updated);
      lastCreated = laterOf(lastCreated, c.Created);
      // Created before the window and edited since: its creation was seen, by a sweep or
      // its webhook, and an edit is no request (the relay ignores edits too).
      if (gotext::before(c.Created, since)) continue;
      if (!parseClaudeCommand(c.Body)) continue;
      {
        std::lock_guard lock(mu_);
        if (first) claimCommentLocked(c.ID);
        if (first || actedIDs_.contains(c.ID)) continue;
      }
      auto title = options_.comments->issueTitle(options_.repo, c.Issue);
      if (!title) return failed(title.error());
      wakeupEvent ev;
      ev.Event = "issue_comment";
      ev.Repo = options_.repo;
      ev.Issue = c.Issue;
      ev.Title = *title;
      ev.User = c.User;
      ev.Comment = c.Body;
      logger().logf(
          "dispatcher: reconcile: comment {} on issue={} repo={} was never delivered; routing it",
          c.ID, c.Issue, options_.repo);
      if (handleIssueComment(ev, c.ID)) {
        ++routed;
        metrics_->reconciled.inc();
      }
    }
  }
  bool moved;
  {
    std::lock_guard lock(mu_);
    // A sweep cut short by its bound has seen every comment created up to its last one; the
    // rest, created later, are listed by the next sweep.
    const gotext::Time was = newestEvent_;
    newestEvent_ = laterOf(newestEvent_, complete ? newest : lastCreated);
    sweepCutShort_ = !complete;
    moved = first || !(was == newestEvent_);
  }
  if (moved) save();
  if (routed > 0) logger().logf("dispatcher: reconcile: routed {} comments", routed);
  return {};
}

}  // namespace korvo
