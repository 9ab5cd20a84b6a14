// Event intake and routing: which slot gets a request, the dispatch message, the identity
// check, and the acknowledgement comments.
#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/json.h"
#include "toolkit/dispatcher.h"

namespace korvo {

void Dispatcher::handleEvent(const wakeupEvent& ev) {
  if (ev.Event == "issue_comment") {
    handleIssueComment(ev);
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

bool Dispatcher::commenterAllowed(const wakeupEvent& ev) {
  const std::string& want = options_.commenterPermission;
  if (want == "none") return true;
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

void Dispatcher::handleIssueComment(const wakeupEvent& ev) {
  std::optional<claudeCommand> cmd = parseClaudeCommand(ev.Comment);
  if (!cmd) return;
  // Asked before the dispatcher lock is taken: the forge may be slow.
  if (!commenterAllowed(ev)) return;
  if (cmd->stop) {
    const bool stopped = stopSlotForIssue(ev.Repo, ev.Issue);
    recordRequest(stopped ? "stopped" : "nothing-to-stop", ev, "", "");
    postAck(options_.commenter, ev.Repo, ev.Issue, "Stopping work on this issue.",
            "post stop-ack comment");
    return;
  }
  dispatchIssue(cmd->intent.empty() ? std::string(kDefaultIntent) : cmd->intent, ev);
}

void Dispatcher::handleMatrixMessage(const wakeupEvent& ev) {
  std::string intent(gotext::trimSpace(ev.Comment));
  if (intent.empty()) intent = kDefaultIntent;
  logger().logf("dispatcher: matrix_message room={} user={} intent={}", ev.MatrixRoomID, ev.User,
                gotext::quote(intent));
  dispatchIssue(intent, ev);
}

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

Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
  Status ok = checkIdentity(slot);
  liveness_->answered(slot.Name, options_.now(), ok);
  if (!ok) metrics_->slotCallsFailed.at("identity").inc();
  return ok;
}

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
  if (!json::get(*v, "slot", reported) || reported.empty() || reported == slot.Name) return {};
  return fail(fmt::format("identity mismatch: expected {}, got {}", gotext::quote(slot.Name),
                          gotext::quote(reported)));
}

Status Dispatcher::postToSlot(const SlotConfig& slot, const std::string& body) const {
  const std::string url = slot.URL + "/wakeup";
  auto signature = wire_.sign("POST", url, body);
  if (!signature) return fail(signature.error());
  Status ok;
  auto res = slotClient_.post(url, "application/json", body, *signature);
  if (!res) {
    ok = fail(res.error());
  } else if (res->status >= 300) {
    ok = fail(Error::status(res->status, fmt::format("slot returned HTTP {}: {}", res->status,
                                                     gotext::trimSpace(res->body))));
  }
  liveness_->answered(slot.Name, options_.now(), ok);
  if (!ok) metrics_->slotCallsFailed.at("post").inc();
  return ok;
}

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

Outcome Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& ev) {
  Outcome outcome = Outcome::dropped;
  std::string slotName;
  size_t queueLength = 0;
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
    if (!followUp && ev.Issue != 0) {
      for (auto& [name, s] : slots_) {
        if (s.Status == slotStatus::free && s.OpenedPR == ev.Issue) {
          prOwner = &s;
          break;
        }
      }
    }

    if (followUp) {
      slotName = followUp->Config.Name;
      if (auto ok = postToSlot(followUp->Config, dispatchMsg(intent, slotName, ev)); ok) {
        outcome = Outcome::followUp;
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
        prOwner->OpenedPR = 0;
        outcome = Outcome::prOwner;
      }
    } else if (slotState* s = assignFreeSlotLocked(intent, ev)) {
      slotName = s->Config.Name;
      outcome = Outcome::assigned;
    } else {
      outcome = Outcome::queued;
      for (queueEntry& e : queue_) {
        if (sameWork(e.work.Evt, ev)) {
          // Replaced in place: it keeps its place and its time in the queue.
          e = queued({ev, intent, e.work.QueuedAt});
          outcome = Outcome::updated;
          break;
        }
      }
      if (outcome == Outcome::queued) queue_.push_back(queued({ev, intent, options_.now()}));
      queueLength = queue_.size();
    }
  }
  recordRequest(outcomeName(outcome), ev, intent, slotName);
  if (outcome == Outcome::dropped) return outcome;
  save();

  // Matrix requests have no issue to comment on.
  const bool comment = !ev.Repo.empty();
  const std::string pickedUp =
      fmt::format("Picked up by **{}** — I'll get started on: {}", slotName, intent);
  switch (outcome) {
    case Outcome::followUp:
      logger().logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}",
                    ev.Issue, ev.Repo, slotName);
      if (comment) {
        postAck(commenterForSlot(slotName), ev.Repo, ev.Issue,
                fmt::format("**{}** received your follow-up: {}", slotName, intent),
                "post follow-up ack comment");
      }
      break;
    case Outcome::prOwner:
      logger().logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                    ev.Issue, ev.Repo, slotName);
      if (comment) {
        postAck(commenterForSlot(slotName), ev.Repo, ev.Issue, pickedUp,
                "post PR-owner ack comment");
      }
      break;
    case Outcome::assigned:
      logger().logf("dispatcher: assigned issue={} repo={} to slot={}", ev.Issue, ev.Repo,
                    slotName);
      if (comment) {
        postAck(commenterForSlot(slotName), ev.Repo, ev.Issue, pickedUp, "post ack comment");
      }
      break;
    case Outcome::queued:
      logger().logf("dispatcher: queued issue={} repo={} (queue len={})", ev.Issue, ev.Repo,
                    queueLength);
      if (comment) {
        postAck(options_.commenter, ev.Repo, ev.Issue,
                "All slots are currently busy — your request has been queued and will be "
                "picked up when one becomes available.",
                "post queued-ack comment");
      }
      break;
    case Outcome::updated:
      logger().logf("dispatcher: updated queued intent for issue={} repo={}", ev.Issue, ev.Repo);
      if (comment) {
        postAck(options_.commenter, ev.Repo, ev.Issue,
                "Your request is already queued — updated the intent to: " + intent,
                "post queue-update-ack comment");
      }
      break;
    case Outcome::dropped:
      break;
  }
  return outcome;
}

}  // namespace korvo
