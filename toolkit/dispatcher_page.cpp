// GET /status.html: the status view as one small server-rendered page, without scripts.
// Every text that came from outside (intents, titles, user names, repositories, answers of
// slots) goes through htmlEscape, so markup in a comment shows as text.
#include <fmt/format.h>

#include "toolkit/dispatcher_status.h"

namespace korvo {

// Covers both kinds of quote as well, so the result fits in element text and in a quoted
// attribute. Each value must pass through exactly once: a second pass would escape the ampersands
// of the first, and readers would see the entities themselves.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The work a row refers to: "owner/name#42" linked to the forge when there is a link, the
// Matrix room of a chat request, or "-".
std::string work(std::string_view repo, int64_t issue, std::string_view room,
                 std::string_view link) {
  // Gathered as plain text and escaped once on return. The result is HTML, so callers insert it as
  // it is.
  std::string text;
  if (!repo.empty()) {
    // Issue 0 means that there is none: "o/r" with 42 gives "o/r#42", with 0 just "o/r".
    text = issue != 0 ? fmt::format("{}#{}", repo, issue) : std::string(repo);
  } else if (!room.empty()) {
    // The room counts only when there is no repository.
    text = fmt::format("chat {}", room);
  } else {
    return "-";
  }
  if (link.empty()) return htmlEscape(text);
  return fmt::format("<a href=\"{}\">{}</a>", htmlEscape(link), htmlEscape(text));
}

std::string ago(const gotext::Time& now, const gotext::Time& then) {
  // A zero time means not recorded; subtracting it would show an age of some two thousand years.
  if (gotext::isZero(then)) return "-";
  return shortDuration(gotext::sub(now, then));
}

// The class names here must equal the state strings of the slots, which renderStatusPage writes as
// the class of the State cell.
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin-bottom:1.5em}"
    "th,td{text-align:left;padding:.25em .8em;border-bottom:1px solid #ddd;vertical-align:top}"
    "th{background:#f4f4f4}"
    ".free{color:#2a7}.busy{color:#27c}.unreachable{color:#c22;font-weight:bold}"
    ".long-running{color:#c80;font-weight:bold}"
    "td.text{max-width:40em;overflow-wrap:anywhere}";

}  // namespace

// Ages are measured from view.generatedAt and not from the clock, so they agree with the "As of"
// time, and the same view gives the same page.
std::string renderStatusPage(const statusView& view, int refreshSeconds) {
  const gotext::Time& now = view.generatedAt;
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The page has no scripts, so the browser is told to reload it after this many seconds.
  out += fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">\n", refreshSeconds);
  out += "<title>korvo dispatcher</title>\n";
  out += fmt::format("<style>{}</style>\n</head>\n<body>\n", kStyle);
  out += "<h1>korvo dispatcher</h1>\n";
  const statusTotals& t = view.totals;
  out += fmt::format(
      "<p id=\"totals\">{} slots: {} free, {} busy, {} unreachable, {} long-running; {} queued. "
      "As of {}.</p>\n",
      t.slots, t.free, t.busy, t.unreachable, t.longRunning, t.queued,
      htmlEscape(gotext::formatRFC3339Nano(now)));

  out +=
      "<h2>Slots</h2>\n<table id=\"slots\">\n<tr><th>Slot</th><th>State</th><th>Work</th>"
      "<th>Since</th><th>Pull request</th><th>Last answer</th></tr>\n";
  for (const statusSlot& s : view.slots) {
    // Work and Since follow status, while the State cell shows state; a busy slot displayed under
    // another state, such as long-running, thus still shows its work.
    const bool busy = s.status == "busy";
    std::string pr = "-";
    // Shown for free slots too, since a free notice keeps the number; 0 means none is recorded.
    if (s.openedPR != 0) {
      // Only a "#" and a number, so this text needs no escaping, unlike the link.
      const std::string text = fmt::format("#{}", s.openedPR);
      pr = s.prLink.empty() ? text
                            : fmt::format("<a href=\"{}\">{}</a>", htmlEscape(s.prLink), text);
    }
    std::string answer = "-";
    if (!s.lastAnswer.empty()) {
      answer = fmt::format("{} ({} ago)", htmlEscape(s.lastAnswer), ago(now, s.lastAnswerAt));
    }
    // The work, pr and answer values are finished HTML by now; escaping them here would show their
    // tags as text.
    out += fmt::format(
        "<tr><td>{}</td><td class=\"{}\">{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td class=\"text\">{}</td></tr>\n",
        htmlEscape(s.name), htmlEscape(s.state), htmlEscape(s.state),
        busy ? work(s.assignedRepo, s.assignedIssue, "", s.link) : "-",
        busy ? ago(now, s.assignedAt) : "-", pr, answer);
  }
  out += "</table>\n";

  out += fmt::format("<h2>Queue ({})</h2>\n", view.queue.size());
  out +=
      "<table id=\"queue\">\n<tr><th>#</th><th>Age</th><th>Work</th><th>Requester</th>"
      "<th>Intent</th></tr>\n";
  for (const statusQueued& q : view.queue) {
    // The room is passed along so that a chat request, which has no repository, shows as "chat"
    // and its room instead of "-".
    out += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td class=\"text\">{}</td></tr>\n",
        q.position, ago(now, q.queuedAt), work(q.evt.Repo, q.evt.Issue, q.evt.MatrixRoomID, q.link),
        htmlEscape(q.evt.User), htmlEscape(q.intent));
  }
  out += "</table>\n";

  out +=
      "<h2>Recent requests</h2>\n<table id=\"recent\">\n<tr><th>When</th><th>Outcome</th>"
      "<th>Work</th><th>Slot</th><th>Requester</th><th>Intent</th></tr>\n";
  for (const statusRecent& e : view.recent) {
    const routedRequest& r = e.request;
    // A request that was given no slot has an empty slot name and gets "-" in that column.
    out += fmt::format(
        "<tr><td>{} ago</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td class=\"text\">{}</td></tr>\n",
        ago(now, r.at), htmlEscape(r.outcome), work(r.repo, r.issue, r.matrixRoomID, e.link),
        r.slot.empty() ? "-" : htmlEscape(r.slot), htmlEscape(r.user), htmlEscape(r.intent));
  }
  out += "</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace korvo
