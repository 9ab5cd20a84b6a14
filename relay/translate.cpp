#include "relay/translate.h"

#include <charconv>

#include "platform/json.h"

namespace korvo::relay {

namespace {

using Json = nlohmann::json;

// The member at the path when every step is an object and the last is of the wanted kind;
// anything else reads as empty (payloads vary between forges and versions).
const Json* at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string text(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* m = at(v, path);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

int64_t integer(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* m = at(v, path);
  if (!m) return 0;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned()) return 0;  // beyond int64
  return 0;
}

bool boolean(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* m = at(v, path);
  return m && m->is_boolean() && m->get<bool>();
}

// "ci.yml" of ".gitea/workflows/ci.yml" (and of "ci.yml@refs/heads/main").
std::string workflowFile(std::string_view path) {
  path = path.substr(0, path.find('@'));
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  return std::string(path);
}

translation record(relayEvent ev) {
  if (ev.record.Repo.empty()) {
    return {translation::Kind::invalid, {}, "the payload names no repository"};
  }
  return {translation::Kind::record, std::move(ev), {}};
}

translation ignored() {
  return {translation::Kind::ignored, {}, {}};
}

translation comment(const Json& p) {
  if (text(p, {"action"}) != "created") return ignored();
  relayEvent ev;
  ev.record.Event = "issue_comment";
  ev.record.Repo = text(p, {"repository", "full_name"});
  ev.record.Issue = integer(p, {"issue", "number"});
  ev.record.Title = text(p, {"issue", "title"});
  ev.record.User = text(p, {"comment", "user", "login"});
  if (ev.record.User.empty()) ev.record.User = text(p, {"sender", "login"});
  ev.record.Comment = text(p, {"comment", "body"});
  ev.CommentID = integer(p, {"comment", "id"});
  return record(std::move(ev));
}

translation pullRequestClosed(const Json& p) {
  if (text(p, {"action"}) != "closed") return ignored();
  relayEvent ev;
  ev.record.Event = "pull_request_closed";
  ev.record.Repo = text(p, {"repository", "full_name"});
  ev.record.Issue = integer(p, {"number"});
  ev.record.Title = text(p, {"pull_request", "title"});
  ev.record.User = text(p, {"sender", "login"});
  ev.record.Branch = text(p, {"pull_request", "head", "ref"});
  ev.record.Status = boolean(p, {"pull_request", "merged"}) ? "merged" : "closed";
  return record(std::move(ev));
}

// Forgejo's action run notifications.
translation actionRun(const Json& p) {
  relayEvent ev;
  ev.record.Event = "action_run";
  ev.record.Repo = text(p, {"run", "repository", "full_name"});
  const std::string prettyref = text(p, {"run", "prettyref"});
  int64_t issue = 0;
  if (prettyref.size() > 1 && prettyref[0] == '#') {
    const char* first = prettyref.data() + 1;
    const char* last = prettyref.data() + prettyref.size();
    auto [end, ec] = std::from_chars(first, last, issue);
    if (ec != std::errc() || end != last || issue < 0) issue = 0;
  }
  if (issue > 0) {
    ev.record.Issue = issue;
    // The run of a pull request names its branch only in the triggering event's payload.
    if (auto inner = korvo::json::parse(text(p, {"run", "event_payload"}))) {
      ev.record.Branch = text(*inner, {"pull_request", "head", "ref"});
    }
  } else {
    ev.record.Branch = prettyref;
  }
  ev.record.Status = text(p, {"run", "status"});
  ev.Workflow = text(p, {"run", "workflow_id"});
  ev.record.Title = text(p, {"run", "title"});
  ev.record.User = text(p, {"run", "trigger_user", "login"});
  return record(std::move(ev));
}

// Gitea's workflow run notifications.
translation workflowRun(const Json& p) {
  if (text(p, {"action"}) != "completed") return ignored();
  relayEvent ev;
  ev.record.Event = "action_run";
  ev.record.Repo = text(p, {"repository", "full_name"});
  if (ev.record.Repo.empty()) ev.record.Repo = text(p, {"workflow_run", "repository", "full_name"});
  ev.record.Branch = text(p, {"workflow_run", "head_branch"});
  ev.record.Status = text(p, {"workflow_run", "conclusion"});
  std::string path = text(p, {"workflow", "path"});
  if (path.empty()) path = text(p, {"workflow_run", "path"});
  ev.Workflow = workflowFile(path);
  ev.record.Title = text(p, {"workflow_run", "display_title"});
  ev.record.User = text(p, {"sender", "login"});
  return record(std::move(ev));
}

}  // namespace

std::string encodeEvent(const relayEvent& ev) {
  nlohmann::ordered_json j = toJSON(ev.record);
  if (ev.CommentID != 0) j["comment_id"] = ev.CommentID;
  if (!ev.Workflow.empty()) j["workflow"] = ev.Workflow;
  return korvo::json::encode(j);
}

forgeHeaders readForgeHeaders(std::span<const http::HeaderView> headers) {
  forgeHeaders out;
  for (std::string_view family : {"X-Forgejo-", "X-Gitea-", "X-Gogs-"}) {
    std::string name(family);
    std::string_view event = http::headerValue(headers, name + "Event");
    if (event.empty()) continue;
    out.event = event;
    out.type = http::headerValue(headers, name + "Event-Type");
    if (out.type.empty()) out.type = out.event;
    break;
  }
  out.delivery = http::headerValue(headers, "X-Forgejo-Delivery");
  if (out.delivery.empty()) out.delivery = http::headerValue(headers, "X-Gitea-Delivery");
  return out;
}

translation translateWebhook(std::string_view event, std::string_view type,
                             const nlohmann::json& payload) {
  if (!payload.is_object()) return {translation::Kind::invalid, {}, "the payload is no object"};
  if (event == "issue_comment" && (type == "issue_comment" || type == "pull_request_comment")) {
    return comment(payload);
  }
  if (event == "pull_request" && type == "pull_request") return pullRequestClosed(payload);
  for (std::string_view name : {"action_run_success", "action_run_failure"}) {
    if (event == name || type == name) return actionRun(payload);
  }
  if (event == "workflow_run" && type == "workflow_run") return workflowRun(payload);
  return ignored();
}

}  // namespace korvo::relay
