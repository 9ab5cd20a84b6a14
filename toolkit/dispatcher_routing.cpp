// Event intake and routing: which slot gets a request, the dispatch message, the identity
// check, and the acknowledgement comments.
#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/json.h"
#include "toolkit/dispatcher.h"

namespace korvo {

// Routes on the exact event type text; the comment id matters only to issue comments. The bool
// from handleIssueComment is dropped here. The unknown type is quoted before logging because it
// comes from the sender: a newline in it is written as an escape and cannot start a second log
// line.
void Dispatcher::handleEvent(const wakeupEvent& ev, int64_t commentID) {
  if (ev.Event == "issue_comment") {
    handleIssueComment(ev, commentID);
  } else if (ev.Event == "matrix_message") {
    handleMatrixMessage(ev);
  } else if (ev.Event == "pull_request_closed") {
    handlePullRequestClosed(ev);
  } else if (ev.Event == "action_run") {
    logger().logf("dispatcher: action_run event repo={} branch={} status={} (no action)", ev.Repo,
                  ev.Branch, ev.Status);
  } else {
    logger().logf("dispatcher: ignoring event type {}", gotext::quote(ev.Event));
  }
}

// Refuses unless the forge answers with a level at or above the wanted one: a failed lookup
// refuses just as a low level does. Each refusal is recorded and logged, and the commenter gets no
// comment back.
bool Dispatcher::commenterAllowed(const wakeupEvent& ev) {
  const std::string& want = options_.commenterPermission;
  // With "none" the check is off and the forge is not asked at all.
  if (want == "none") return true;
  // A missing permission source becomes an ordinary error, so it takes the same refusing path as a
  // forge failure.
  Result<std::string> have = options_.permissions
                                 ? options_.permissions->permission(ev.Repo, ev.User)
                                 : fail("no forge to ask");
  if (!have) {
    recordRequest("refused", ev, "", "");
    logger().logf(
        "dispatcher: refused /claude from user={} issue={} repo={}: permission check "
        "failed: {}",
        ev.User, ev.Issue, ev.Repo, have.error().message());
    return false;
  }
  if (!permissionAtLeast(*have, want)) {
    recordRequest("refused", ev, "", "");
    logger().logf(
        "dispatcher: refused /claude from user={} issue={} repo={}: permission {} is "
        "below {}",
        ev.User, ev.Issue, ev.Repo, gotext::quote(*have), gotext::quote(want));
    return false;
  }
  return true;
}

// Returns false when the comment holds no command or was already acted on, and true once the
// command was dealt with, a refusal included. The claim comes before the permission check, so a
// refused comment stays claimed and is not asked about again.
bool Dispatcher::handleIssueComment(const wakeupEvent& ev, int64_t commentID) {
  std::optional<claudeCommand> cmd = parseClaudeCommand(ev.Comment);
  if (!cmd) return false;
  // An id of 0 skips the claim, so such a comment is routed each time it is delivered.
  if (options_.reconcile && commentID != 0) {
    {
      // Checking and claiming happen under one lock, so a webhook and a sweep bringing the same id
      // cannot both win. The block ends before the wait for the disk, which would otherwise hold
      // up other requests.
      std::lock_guard lock(mu_);
      if (!claimCommentLocked(commentID)) {
        logger().logf("dispatcher: ignoring comment {} on issue={} repo={}: already acted on",
                      commentID, ev.Issue, ev.Repo);
        return false;
      }
    }
    // On disk before anything is done: after a crash from here on, the comment is not
    // acted on again (at most once).
    saveAndWait();
  }
  // Asked before the dispatcher lock is taken: the forge may be slow.
  if (!commenterAllowed(ev)) return true;
  if (cmd->stop) {
    constexpr std::string_view kStopping = "Stopping work on this issue.";
    bool acked = false;
    // stopSlotForIssue reports through acked whether the stopping text has already reached the
    // issue. The comment below is posted only when it has not, which includes the case where no
    // slot was working on the issue.
    const bool stopped = stopSlotForIssue(ev.Repo, ev.Issue, kStopping, &acked);
    recordRequest(stopped ? "stopped" : "nothing-to-stop", ev, "", "");
    if (!acked) {
      postAck(options_.commenter, ev.Repo, ev.Issue, std::string(kStopping),
              "post stop-ack comment");
    }
    return true;
  }
  dispatchIssue(cmd->intent.empty() ? std::string(kDefaultIntent) : cmd->intent, ev);
  return true;
}

void Dispatcher::handleMatrixMessage(const wakeupEvent& ev) {
  // Text of only blanks counts as no instructions and gets the default intent, as a bare command
  // does.
  std::string intent(gotext::trimSpace(ev.Comment));
  if (intent.empty()) intent = kDefaultIntent;
  logger().logf("dispatcher: matrix_message room={} user={} intent={}", ev.MatrixRoomID, ev.User,
                gotext::quote(intent));
  dispatchIssue(intent, ev);
}

// Builds the event a chat command stands for and skips handleEvent. Repo and Issue are left unset,
// so the room is what tells one chat request from another when slots and queue entries are
// matched.
void Dispatcher::matrixCallback(const std::string& room, const std::string& sender,
                                const std::string& body) {
  std::optional<std::string> text = parseMatrixCommand(body);
  if (!text) return;
  wakeupEvent ev;
  ev.Event = "matrix_message";
  ev.Title = "Matrix message from " + sender;
  ev.User = sender;
  ev.Comment = *text;
  ev.MatrixRoomID = room;
  ev.MatrixSource = true;
  handleMatrixMessage(ev);
}

// Builds the JSON body a slot receives. Tokens are left out when empty instead of being sent as
// empty strings. The result can hold the slot's token and the bot token, which matters to anyone
// who wants to log it.
std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const wakeupEvent& ev) const {
  // nlohmann::json keeps its members sorted by key, as the message wants.
  nlohmann::json j;
  j["dispatcher_url"] = options_.selfURL;
  j["event"] = "dispatch";
  // The last --slot of a name is the one in force; configurations never change.
  std::string token;
  for (const SlotConfig& cfg : options_.slots) {
    if (cfg.Name == slotName) token = cfg.Token;
  }
  if (!token.empty()) j["forgejo_token"] = token;
  j["intent"] = intent;
  j["issue"] = ev.Issue;
  // The room id decides this, not ev.MatrixSource: an event that has a room but leaves that flag
  // unset still goes out with matrix_source true.
  if (!ev.MatrixRoomID.empty()) {
    if (!options_.matrixBotToken.empty()) j["matrix_bot_token"] = options_.matrixBotToken;
    j["matrix_room_id"] = ev.MatrixRoomID;
    j["matrix_source"] = true;
  }
  j["repo"] = ev.Repo;
  j["title"] = ev.Title;
  j["user"] = ev.User;
  return json::encode(j);
}

// Runs checkIdentity and books the answer: liveness hears of success and failure alike, the
// counter of failures only. checkIdentity itself books nothing.
Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
  Status ok = checkIdentity(slot);
  liveness_->answered(slot.Name, options_.now(), ok);
  if (!ok) metrics_->slotCallsFailed.at("identity").inc();
  return ok;
}

// Checks in order that the slot can be reached, that the status is exactly 200 (a 204 fails), and
// that the name it reports, if any, is the configured one. The stop token is handed to the
// request.
Status Dispatcher::checkIdentity(const SlotConfig& slot, std::stop_token stop) const {
  http::Request req;
  req.url = slot.URL + "/healthz";
  req.stop = std::move(stop);
  auto res = slotClient_.send(req);
  if (!res) {
    return fail(Error::withCause("healthz unreachable: " + res.error().message(), res.error()));
  }
  if (res->status != 200) return fail(fmt::format("healthz returned {}", res->status));
  // A listener that does not report its identity is accepted.
  auto v = json::parse(res->body);
  if (!v) return {};
  std::string reported;
  // A missing, empty or non-string name counts as not reported: {"slot":5} passes. Names are
  // compared exactly, so "Korvo-Slot-1" does not match "korvo-slot-1".
  if (!json::get(*v, "slot", reported) || reported.empty() || reported == slot.Name) return {};
  return fail(fmt::format("identity mismatch: expected {}, got {}", gotext::quote(slot.Name),
                          gotext::quote(reported)));
}

// The signature covers the method, URL and body, so the very same url and body must be sent. If
// signing fails the slot was not called, and neither liveness nor the failure counter is touched.
Status Dispatcher::postToSlot(const SlotConfig& slot, const std::string& body) const {
  const std::string url = slot.URL + "/wakeup";
  auto signature = wire_.sign("POST", url, body);
  if (!signature) return fail(signature.error());
  Status ok;
  auto res = slotClient_.post(url, "application/json", body, *signature);
  if (!res) {
    ok = fail(res.error());
  } else if (res->status >= 300) {
    // The slot's own words go into the error, trimmed: a 503 with "  busy booting\n" reads "slot
    // returned HTTP 503: busy booting".
    ok = fail(Error::status(res->status, fmt::format("slot returned HTTP {}: {}", res->status,
                                                     gotext::trimSpace(res->body))));
  }
  liveness_->answered(slot.Name, options_.now(), ok);
  if (!ok) metrics_->slotCallsFailed.at("post").inc();
  return ok;
}

// Needs mu_ held. Tries the free slots in map order and assigns the first that passes the identity
// check and accepts the message. State changes only after the post succeeded, so a failing slot
// stays free with nothing to undo. Null means that no slot was free or that each free one failed;
// the caller then queues the request.
slotState* Dispatcher::assignFreeSlotLocked(const std::string& intent, const wakeupEvent& ev) {
  for (auto& [name, s] : slots_) {
    if (s.Status != slotStatus::free) continue;
    if (auto ok = verifySlotIdentity(s.Config); !ok) {
      logger().logf("dispatcher: slot {} identity check failed: {}", name, ok.error().message());
      continue;
    }
    if (auto ok = postToSlot(s.Config, dispatchMsg(intent, name, ev)); !ok) {
      logger().logf("dispatcher: slot {} unreachable: {}", name, ok.error().message());
      continue;
    }
    s.assign(ev, options_.now());
    return &s;
  }
  return nullptr;
}

// Tries in turn the slot busy with the same work, the free slot that opened this pull request, any
// free slot, and the queue. The first two do not fall through: if the chosen slot fails, the
// request is dropped. The choice and the acknowledgement are settled under the lock; saving and
// posting come after it.
Outcome Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& ev) {
  Outcome outcome = Outcome::dropped;
  std::string slotName;
  size_t queueLength = 0;
  ackPlan ack;
  {
    // Held across every call to a slot, so that two requests are never routed at once.
    std::lock_guard lock(mu_);
    slotState* followUp = nullptr;
    for (auto& [name, s] : slots_) {
      if (s.busyWith(ev)) {
        followUp = &s;
        break;
      }
    }
    slotState* prOwner = nullptr;
    // OpenedPR is 0 on a slot without a pull request, so a request with issue 0, such as a chat
    // message, would otherwise match any of those.
    if (!followUp && ev.Issue != 0) {
      for (auto& [name, s] : slots_) {
        if (s.Status == slotStatus::free && s.OpenedPR == ev.Issue) {
          prOwner = &s;
          break;
        }
      }
    }

    slotState* took = nullptr;  // the slot that took the request
    if (followUp) {
      slotName = followUp->Config.Name;
      // No identity check here, only the post. On failure the outcome stays dropped and the slot
      // stays busy with its work.
      if (auto ok = postToSlot(followUp->Config, dispatchMsg(intent, slotName, ev)); ok) {
        outcome = Outcome::followUp;
        took = followUp;
      } else {
        logger().logf("dispatcher: sticky slot {} unreachable: {}", slotName, ok.error().message());
      }
    } else if (prOwner) {
      slotName = prOwner->Config.Name;
      if (auto ok = verifySlotIdentity(prOwner->Config); !ok) {
        logger().logf("dispatcher: PR-owner slot {} identity check failed: {}", slotName,
                      ok.error().message());
      } else if (auto posted = postToSlot(prOwner->Config, dispatchMsg(intent, slotName, ev));
                 !posted) {
        logger().logf("dispatcher: PR-owner slot {} unreachable: {}", slotName,
                      posted.error().message());
      } else {
        prOwner->assign(ev, options_.now());
        // The slot is now busy with this issue, so the next comment reaches it as a follow-up and
        // the ownership mark has done its work.
        prOwner->OpenedPR = 0;
        outcome = Outcome::prOwner;
        took = prOwner;
      }
    } else if (slotState* s = assignFreeSlotLocked(intent, ev)) {
      slotName = s->Config.Name;
      outcome = Outcome::assigned;
      took = s;
    } else {
      outcome = Outcome::queued;
      queueEntry* entry = nullptr;
      // Ends at the matching entry or at the old queue size, which is where push_back puts the new
      // one: with two entries and no match it is 2, the index of the third.
      size_t index = 0;
      for (; index < queue_.size(); ++index) {
        if (sameWork(queue_[index].work.Evt, ev)) {
          entry = &queue_[index];
          // Replaced in place: it keeps its place and its time in the queue, and its living
          // comment stays with the work.
          *entry = queued({ev, intent, entry->work.QueuedAt}, std::move(entry->comment));
          outcome = Outcome::updated;
          break;
        }
      }
      if (outcome == Outcome::queued) {
        queue_.push_back(queued({ev, intent, options_.now()}));
        entry = &queue_.back();
      }
      queueLength = queue_.size();
      ack.commenter = options_.commenter;
      if (outcome == Outcome::queued) {
        ack.text =
            "All slots are currently busy — your request has been queued and will be picked "
            "up when one becomes available.";
        ack.failureLine = "post queued-ack comment";
      } else {
        ack.text = "Your request is already queued — updated the intent to: " + intent;
        ack.failureLine = "post queue-update-ack comment";
      }
      // Runs after the queue was changed, so that the position shown counts the new entry.
      takeAckLocked(entry->comment, "", ev.Repo, ev.Issue, ack, queuedStatusLocked(index));
      // The queue's length is part of every position shown.
      if (outcome == Outcome::queued) refreshQueuePositionsLocked();
    }
    // Null when the request was queued or dropped. A slot that took it acknowledges through its
    // own commenter, while queue comments use the dispatcher's.
    if (took) {
      ack.commenter = commenterForSlot(slotName);
      switch (outcome) {
        case Outcome::followUp:
          ack.text = fmt::format("**{}** received your follow-up: {}", slotName, intent);
          ack.failureLine = "post follow-up ack comment";
          break;
        case Outcome::prOwner:
          ack.failureLine = "post PR-owner ack comment";
          break;
        default:
          ack.failureLine = "post ack comment";
          break;
      }
      if (outcome != Outcome::followUp) {
        ack.text = fmt::format("Picked up by **{}** — I'll get started on: {}", slotName, intent);
      }
      takeAckLocked(took->Comment, slotName, ev.Repo, ev.Issue, ack, slotStatusLocked(*took));
    }
  }
  recordRequest(outcomeName(outcome), ev, intent, slotName);
  // A dropped request is recorded above but changed no slot or queue entry, so there is nothing to
  // save or acknowledge.
  if (outcome == Outcome::dropped) return outcome;
  save();

  // Logged before the acknowledgement is posted, so a failing comment shows up on the line after
  // its outcome and does not alter it.
  switch (outcome) {
    case Outcome::followUp:
      logger().logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}",
                    ev.Issue, ev.Repo, slotName);
      break;
    case Outcome::prOwner:
      logger().logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                    ev.Issue, ev.Repo, slotName);
      break;
    case Outcome::assigned:
      logger().logf("dispatcher: assigned issue={} repo={} to slot={}", ev.Issue, ev.Repo,
                    slotName);
      break;
    case Outcome::queued:
      logger().logf("dispatcher: queued issue={} repo={} (queue len={})", ev.Issue, ev.Repo,
                    queueLength);
      break;
    case Outcome::updated:
      logger().logf("dispatcher: updated queued intent for issue={} repo={}", ev.Issue, ev.Repo);
      break;
    case Outcome::dropped:
      break;
  }
  // Matrix requests have no issue to comment on.
  postPlannedAck(ack, ev.Repo, ev.Issue);
  return outcome;
}

}  // namespace korvo
