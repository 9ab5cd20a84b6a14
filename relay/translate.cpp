/*
 * Turns a forge's webhook into one event record and encodes it as JSON. readForgeHeaders finds the
 * event and type, shapeOf maps them to a shape, and the shape's path list picks the needed members
 * from the body. A function for that shape then copies the picked values into a relayEvent by
 * position, so a path list and its reader must keep the same order. The repository is checked
 * last, which means an action nobody acts on is ignored even when the payload names no repository.
 */
#include "relay/translate.h"

#include <charconv>

#include "platform/json.h"

namespace korvo::relay {

namespace {

using json::memberPath;
using json::picked;

// "ci.yml" of ".gitea/workflows/ci.yml" (and of "ci.yml@refs/heads/main").
std::string workflowFile(std::string_view path) {
  // The ref has to go first, because it holds slashes itself: searching "ci.yml@refs/heads/main"
  // for the last slash would yield "main". Without an '@', find returns npos and substr keeps the
  // whole path.
  path = path.substr(0, path.find('@'));
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  return std::string(path);
}

// The translators build their records through here, so none can leave without a repository.
translation record(relayEvent ev) {
  if (ev.record.Repo.empty()) {
    return {translation::Kind::invalid, {}, "the payload names no repository", {}};
  }
  return {translation::Kind::record, std::move(ev), {}, {}};
}

// The members each kind of webhook reads, picked in one pass over the body (payloads vary
// between forges and versions: a member missing or of another type reads as empty). The
// first path is always the root, which must be an object.
enum class shape { comment, pullRequest, actionRun, workflowRun, other };

// The lists are built on first use and live until the program ends, so a reference to them stays
// valid. Add a new path at the end of its list; one in the middle shifts the indices its reader
// uses.
const std::vector<memberPath>& pathsOf(shape s) {
  static const std::vector<memberPath> comment = {{},
                                                  {"action"},
                                                  {"repository", "full_name"},
                                                  {"issue", "number"},
                                                  {"issue", "title"},
                                                  {"comment", "user", "login"},
                                                  {"sender", "login"},
                                                  {"comment", "body"},
                                                  {"comment", "id"}};
  static const std::vector<memberPath> pullRequest = {{},
                                                      {"action"},
                                                      {"repository", "full_name"},
                                                      {"number"},
                                                      {"pull_request", "title"},
                                                      {"sender", "login"},
                                                      {"pull_request", "head", "ref"},
                                                      {"pull_request", "merged"}};
  // Everything sits under "run" here, the repository included, and there is no action to test.
  static const std::vector<memberPath> actionRun = {{},
                                                    {"run", "repository", "full_name"},
                                                    {"run", "prettyref"},
                                                    {"run", "event_payload"},
                                                    {"run", "status"},
                                                    {"run", "workflow_id"},
                                                    {"run", "title"},
                                                    {"run", "trigger_user", "login"}};
  // The repository and the workflow path are each picked from two places, since workflowRun falls
  // back to the second when the first is empty.
  static const std::vector<memberPath> workflowRun = {{},
                                                      {"action"},
                                                      {"repository", "full_name"},
                                                      {"workflow_run", "repository", "full_name"},
                                                      {"workflow_run", "head_branch"},
                                                      {"workflow_run", "conclusion"},
                                                      {"workflow", "path"},
                                                      {"workflow_run", "path"},
                                                      {"workflow_run", "display_title"},
                                                      {"sender", "login"}};
  // Needs the repository only to name it in the ignored result.
  static const std::vector<memberPath> other = {{}, {"repository", "full_name"}};
  switch (s) {
    case shape::comment:
      return comment;
    case shape::pullRequest:
      return pullRequest;
    case shape::actionRun:
      return actionRun;
    case shape::workflowRun:
      return workflowRun;
    case shape::other:
      break;
  }
  return other;
}

// Comments, pull requests and workflow runs need a fitting event and type together: "pull_request"
// with type "pull_request_review_approved" is other. An action run is recognised by either one.
shape shapeOf(std::string_view event, std::string_view type) {
  if (event == "issue_comment" && (type == "issue_comment" || type == "pull_request_comment")) {
    return shape::comment;
  }
  if (event == "pull_request" && type == "pull_request") return shape::pullRequest;
  for (std::string_view name : {"action_run_success", "action_run_failure"}) {
    // Event "action_run" with type "action_run_failure" is accepted through its type, while
    // "action_run_recover" equals neither name and ends as other.
    if (event == name || type == name) return shape::actionRun;
  }
  if (event == "workflow_run" && type == "workflow_run") return shape::workflowRun;
  return shape::other;
}

translation ignored(std::string repo = {}) {
  return {translation::Kind::ignored, {}, {}, std::move(repo)};
}

translation comment(const std::vector<picked>& p) {
  // Edits and deletions stop here, before any field is copied.
  if (p[1].str() != "created") return ignored(p[2].str());
  relayEvent ev;
  ev.record.Event = "issue_comment";
  ev.record.Repo = p[2].str();
  ev.record.Issue = p[3].num();
  ev.record.Title = p[4].str();
  ev.record.User = p[5].str();
  // Some payloads give no login under comment.user; the sender stands in for it.
  if (ev.record.User.empty()) ev.record.User = p[6].str();
  ev.record.Comment = p[7].str();
  ev.CommentID = p[8].num();
  return record(std::move(ev));
}

translation pullRequestClosed(const std::vector<picked>& p) {
  if (p[1].str() != "closed") return ignored(p[2].str());
  relayEvent ev;
  ev.record.Event = "pull_request_closed";
  ev.record.Repo = p[2].str();
  ev.record.Issue = p[3].num();
  ev.record.Title = p[4].str();
  ev.record.User = p[5].str();
  ev.record.Branch = p[6].str();
  // Only a JSON boolean true counts as merged. A missing member or the string "true" gives
  // "closed".
  ev.record.Status = p[7].kind == picked::Kind::boolean && p[7].boolean ? "merged" : "closed";
  return record(std::move(ev));
}

// Forgejo's action run notifications.
translation actionRun(const std::vector<picked>& p) {
  relayEvent ev;
  ev.record.Event = "action_run";
  ev.record.Repo = p[1].str();
  const std::string& prettyref = p[2].str();
  int64_t issue = 0;
  // "#12" is the pull request 12 and anything else a branch name. A lone "#" has no digits and
  // stays a branch name.
  if (prettyref.size() > 1 && prettyref[0] == '#') {
    const char* first = prettyref.data() + 1;
    const char* last = prettyref.data() + prettyref.size();
    auto [end, ec] = std::from_chars(first, last, issue);
    // The whole rest must be a number that fits. "#12x" stops before the x, an overflow sets ec,
    // and "#-5" parses but is negative; all three fall back to 0 and are kept as branch names
    // below.
    if (ec != std::errc() || end != last || issue < 0) issue = 0;
  }
  if (issue > 0) {
    ev.record.Issue = issue;
    // The run of a pull request names its branch only in the triggering event's payload.
    static const std::vector<memberPath> branch = {{"pull_request", "head", "ref"}};
    // The payload is JSON inside a string, so it takes a second pick. If it does not parse, the
    // branch stays empty and the record still goes out with its issue.
    if (auto inner = json::pick(p[3].str(), branch)) ev.record.Branch = (*inner)[0].str();
  } else {
    ev.record.Branch = prettyref;
  }
  ev.record.Status = p[4].str();
  ev.Workflow = p[5].str();
  ev.record.Title = p[6].str();
  ev.record.User = p[7].str();
  return record(std::move(ev));
}

// Gitea's workflow run notifications.
translation workflowRun(const std::vector<picked>& p) {
  // A run still in progress is ignored; the status below comes from the conclusion.
  if (p[1].str() != "completed") return ignored(p[2].str());
  relayEvent ev;
  // The same event name as in actionRun, so readers handle both forges' runs alike.
  ev.record.Event = "action_run";
  ev.record.Repo = p[2].str();
  if (ev.record.Repo.empty()) ev.record.Repo = p[3].str();
  ev.record.Branch = p[4].str();
  ev.record.Status = p[5].str();
  std::string path = p[6].str();
  if (path.empty()) path = p[7].str();
  ev.Workflow = workflowFile(path);
  ev.record.Title = p[8].str();
  ev.record.User = p[9].str();
  return record(std::move(ev));
}

}  // namespace

// ordered_json keeps insertion order, which puts the two added members behind those of the record.
std::string encodeEvent(const relayEvent& ev) {
  nlohmann::ordered_json j = toJSON(ev.record);
  if (ev.CommentID != 0) j["comment_id"] = ev.CommentID;
  if (!ev.Workflow.empty()) j["workflow"] = ev.Workflow;
  return korvo::json::encode(j);
}

forgeHeaders readForgeHeaders(std::span<const http::HeaderView> headers) {
  forgeHeaders out;
  // The order of this list decides, not the order of the headers: with both X-Gitea-Event and
  // X-Forgejo-Event present, Forgejo's wins.
  for (std::string_view family : {"X-Forgejo-", "X-Gitea-", "X-Gogs-"}) {
    std::string name(family);
    std::string_view event = http::headerValue(headers, name + "Event");
    // An empty event header counts as missing, and the next family is tried.
    if (event.empty()) continue;
    out.event = event;
    out.type = http::headerValue(headers, name + "Event-Type");
    if (out.type.empty()) out.type = out.event;
    break;
  }
  // Looked up apart from the family chosen above, so the delivery may come from another family
  // than the event.
  out.delivery = http::headerValue(headers, "X-Forgejo-Delivery");
  if (out.delivery.empty()) out.delivery = http::headerValue(headers, "X-Gitea-Delivery");
  return out;
}

Result<translation> translateWebhook(std::string_view event, std::string_view type,
                                     std::string_view body) {
  const shape kind = shapeOf(event, type);
  // Runs for events of shape other too, so a body that is not JSON is an error even when its event
  // would be ignored.
  auto p = json::pick(body, pathsOf(kind));
  if (!p) return fail(p.error());
  // Index 0 is the root path. Without this check, an array would read as an object with all
  // members empty and be reported as ignored or as lacking a repository.
  if ((*p)[0].kind != picked::Kind::object) {
    return translation{translation::Kind::invalid, {}, "the payload is no object", {}};
  }
  switch (kind) {
    case shape::comment:
      return comment(*p);
    case shape::pullRequest:
      return pullRequestClosed(*p);
    case shape::actionRun:
      return actionRun(*p);
    case shape::workflowRun:
      return workflowRun(*p);
    case shape::other:
      break;
  }
  return ignored((*p)[1].str());
}

}  // namespace korvo::relay
