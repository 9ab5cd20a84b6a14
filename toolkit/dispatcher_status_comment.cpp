// Living status comments (`dispatcher run --status-comment`): a request's first
// acknowledgement is posted as always; from then on the acknowledgements of its work, and a
// status line below them, reach the person as edits of that one comment. Edits are sent by
// one task, after the dispatcher lock, the latest for each comment only, so a slow or
// refusing forge never holds routing up.
#include <fmt/format.h>

#include "toolkit/dispatcher.h"

namespace korvo {

namespace {

// Queue positions are kept current for the entries this close to the front; the others
// show theirs as of the last edit, until they get this close.
constexpr size_t kPositionsKept = 10;

std::string prLink(std::string_view url, int64_t pr) {
  return fmt::format("[#{}]({})", pr, url);
}

}  // namespace

std::string queuedStatus(size_t position, size_t length) {
  return fmt::format("**Status:** queued — position {} of {}", position, length);
}

std::string pickedUpStatus(std::string_view slot) {
  return fmt::format("**Status:** picked up by **{}**", slot);
}

std::string pullRequestStatus(std::string_view slot, int64_t pr, std::string_view url) {
  return fmt::format("**Status:** **{}** opened pull request {}", slot, prLink(url, pr));
}

std::string doneStatus(std::string_view slot, int64_t pr, std::string_view url) {
  if (pr == 0) return fmt::format("**Status:** done — **{}** has finished", slot);
  return fmt::format("**Status:** done — **{}** has finished; pull request {}", slot,
                     prLink(url, pr));
}

std::string stoppedStatus(std::string_view slot) {
  return fmt::format("**Status:** stopped — **{}** was stopped", slot);
}

std::string statusCommentBody(std::string_view text, std::string_view status) {
  if (text.empty()) return std::string(status);
  return fmt::format("{}\n\n{}", text, status);
}

std::string Dispatcher::prURL(const std::string& repo, int64_t pr) const {
  std::string_view base = options_.forgeURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/{}/pulls/{}", base, repo, pr);
}

std::string Dispatcher::slotStatusLocked(const slotState& s) const {
  if (s.Comment.PR != 0) {
    return pullRequestStatus(s.Config.Name, s.Comment.PR, prURL(s.AssignedRepo, s.Comment.PR));
  }
  return pickedUpStatus(s.Config.Name);
}

std::string Dispatcher::queuedStatusLocked(size_t i) const {
  return queuedStatus(i + 1, queue_.size());
}

statusComment Dispatcher::restoredStatusLocked(const statusComment& stored) {
  if (!options_.statusComment || stored.ID == 0) return {};
  statusComment c;
  c.ID = stored.ID;
  c.By = stored.By;
  c.Key = ++lastStatusKey_;
  return c;
}

void Dispatcher::takeAckLocked(statusComment& c, const std::string& by, const std::string& repo,
                               int64_t issue, ackPlan& plan, std::string status) {
  if (!options_.statusComment || repo.empty()) return;
  if (c.Key != 0) {
    c.Text = plan.text;
    askStatusEditLocked(c, repo, issue, std::move(status));
    plan.edited = true;
    return;
  }
  c = statusComment{};
  c.Key = ++lastStatusKey_;
  c.Posting = true;
  c.By = by;
  c.Text = plan.text;
  plan.living = c.Key;
}

void Dispatcher::askStatusEditLocked(const statusComment& c, const std::string& repo, int64_t issue,
                                     std::string status) {
  if (!options_.statusComment || c.Key == 0 || repo.empty()) return;
  auto [it, added] = statusEdits_.try_emplace(c.Key);
  it->second = {c, repo, issue, std::move(status)};
  // One waiting for its first post joins the order when the post is back.
  if (added && !c.Posting) statusOrder_.push_back(c.Key);
  if (!editor_.joinable()) {
    editor_ = std::jthread([this](std::stop_token stop) { statusEditor(stop); });
  }
  statusCv_.notify_all();
}

void Dispatcher::refreshQueuePositionsLocked() {
  for (size_t i = 0; i < queue_.size() && i < kPositionsKept; ++i) {
    const queueEntry& e = queue_[i];
    askStatusEditLocked(e.comment, e.work.Evt.Repo, e.work.Evt.Issue, queuedStatusLocked(i));
  }
}

Dispatcher::statusPlace Dispatcher::findStatusLocked(uint64_t key) {
  statusPlace place;
  if (key == 0) return place;
  for (auto& [name, s] : slots_) {
    if (s.Comment.Key == key) {
      place.comment = &s.Comment;
      place.slot = &s;
      return place;
    }
  }
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i].comment.Key == key) {
      place.comment = &queue_[i].comment;
      place.queueIndex = i;
      return place;
    }
  }
  return place;
}

void Dispatcher::postPlannedAck(const ackPlan& plan, const std::string& repo, int64_t issue) {
  if (repo.empty() || plan.edited) return;
  if (plan.living == 0) {
    postAck(plan.commenter, repo, issue, plan.text, plan.failureLine);
    return;
  }
  Result<int64_t> id = plan.commenter ? plan.commenter->createComment(repo, issue, plan.text)
                                      : Result<int64_t>(fail("no forge to post to"));
  if (!id) logger().logf("dispatcher: {} failed: {}", plan.failureLine, id.error().message());
  const int64_t posted = id ? *id : 0;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    statusPlace place = findStatusLocked(plan.living);
    if (place.comment) {
      place.comment->Posting = false;
      place.comment->ID = posted;
      changed = posted != 0;
      if (changed && place.queueIndex) {
        queueEntry& e = queue_[*place.queueIndex];
        e = queued(std::move(e.work), std::move(e.comment));
      }
    }
    auto waiting = statusEdits_.find(plan.living);
    if (waiting != statusEdits_.end()) {
      // The work moved on meanwhile: that edit goes out now, on the comment just posted.
      waiting->second.comment.Posting = false;
      waiting->second.comment.ID = posted;
      statusOrder_.push_back(plan.living);
      statusCv_.notify_all();
    } else if (place.comment) {
      // The acknowledgement went out as always; the status line follows in an edit.
      askStatusEditLocked(
          *place.comment, repo, issue,
          place.slot ? slotStatusLocked(*place.slot) : queuedStatusLocked(*place.queueIndex));
    }
  }
  if (changed) save();
}

void Dispatcher::statusEditor(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    statusCv_.wait(lock, stop, [&] { return !statusOrder_.empty(); });
    // At the end what is left is dropped: the work's next step shows it again.
    if (stop.stop_requested()) return;
    const uint64_t key = statusOrder_.front();
    statusOrder_.pop_front();
    auto node = statusEdits_.extract(key);
    statusSending_ = true;
    lock.unlock();
    sendStatusEdit(std::move(node.mapped()));
    lock.lock();
    statusSending_ = false;
    statusCv_.notify_all();
  }
}

void Dispatcher::sendStatusEdit(statusEdit e) {
  const std::shared_ptr<ForgejoCommenter> commenter =
      e.comment.By.empty() ? options_.commenter : commenterForSlot(e.comment.By);
  if (!commenter) return;
  const auto failed = [&](std::string_view what, const Error& err) {
    logger().logf("dispatcher: status comment {} on issue={} repo={}: {} failed: {}", e.comment.ID,
                  e.issue, e.repo, what, err.message());
  };
  int64_t id = e.comment.ID;
  std::string text = e.comment.Text;
  if (id != 0 && text.empty()) {
    // Restored from the state file: the acknowledgement above the status is the comment's
    // own first line.
    auto body = commenter->commentBody(e.repo, id);
    if (!body) return failed("reading", body.error());
    if (!*body) {
      id = 0;
    } else {
      text = (*body)->substr(0, (*body)->find('\n'));
    }
  }
  const std::string body = statusCommentBody(text, e.status);
  if (id != 0) {
    auto edited = commenter->editComment(e.repo, id, body);
    if (!edited) return failed("edit", edited.error());
    if (*edited == ForgejoCommenter::Comment::gone) {
      logger().logf(
          "dispatcher: status comment {} on issue={} repo={} is gone or locked; posting a new "
          "one",
          id, e.issue, e.repo);
      id = 0;
    }
  }
  if (id == 0) {
    auto created = commenter->createComment(e.repo, e.issue, body);
    if (!created) return failed("post", created.error());
    id = *created;
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    statusPlace place = findStatusLocked(e.comment.Key);
    if (place.comment) {
      changed = place.comment->ID != id;
      place.comment->ID = id;
      if (place.comment->Text.empty()) place.comment->Text = text;
      if (changed && place.queueIndex) {
        queueEntry& q = queue_[*place.queueIndex];
        q = queued(std::move(q.work), std::move(q.comment));
      }
    }
    // An edit asked for meanwhile goes to the same comment.
    if (auto next = statusEdits_.find(e.comment.Key); next != statusEdits_.end()) {
      next->second.comment.ID = id;
      if (next->second.comment.Text.empty()) next->second.comment.Text = text;
    }
  }
  if (changed) save();
}

}  // namespace korvo
