// `korvo dispatcher status`: the dispatcher's GET /status as tables for people, as one JSON
// document, or watched.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/http_client.h"
#include "toolkit/dispatcher.h"
#include "toolkit/service.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

// Time limit of one GET /status.
constexpr std::chrono::seconds kStatusCallLimit{10};

// The numbers in this text are copies: the 3 probes repeat slotLiveness::kUnreachableAfter and the
// 2 seconds repeat the "2s" given to the watch flag below, so a change to either belongs here too.
constexpr std::string_view kStatusLong =
    R"HELP(Show what the dispatcher's slots are doing and what waits in its queue.

Reads GET /status of the dispatcher and prints a table of slots (name; state: free,
busy, unreachable when its listener failed 3 probes in a row, long-running when busy
for longer than the dispatcher's --long-running; the work; since when; the pull
request it opened; the listener's last answer), a table of the queue (position, age,
work, requester, intent) and a line of totals.

--json prints the status document as it came. --watch fetches it every 2 seconds
(--watch=5s for another period): on a terminal the tables are redrawn; otherwise, or
with --json, one JSON line is printed each time the status changes.

Examples:
  korvo dispatcher status
  korvo dispatcher status --json
  korvo dispatcher status --watch=10s --dispatcher http://10.0.0.5:18081)HELP";

// text cut to at most max bytes at a UTF-8 boundary, "..." marking a cut.
std::string cutToFit(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // With no room for a rune and the dots, only dots remain. This also keeps max - 3 below from
  // wrapping around, as size_t is unsigned.
  if (max <= 3) return std::string(max, '.');
  size_t end = 0;
  while (end < text.size()) {
    const size_t size = static_cast<size_t>(gotext::decodeRune(text.substr(end)).size);
    // Stops before the rune that would pass max - 3, so the dots still fit: 12 ASCII bytes with
    // max 10 keep 7 and add "...".
    if (end + size > max - 3) break;
    end += size;
  }
  return std::string(text.substr(0, end)) + "...";
}

// One line of text per row, whitespace (newlines of an error message, say) as spaces.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

// The repository wins over the room: "o/r" with issue 7 gives "o/r#7", with issue 0 just "o/r".
// The room counts only when there is no repository, and "-" stands for neither.
std::string workText(std::string_view repo, int64_t issue, std::string_view room) {
  if (!repo.empty()) return issue != 0 ? fmt::format("{}#{}", repo, issue) : std::string(repo);
  if (!room.empty()) return fmt::format("chat {}", room);
  return "-";
}

// The zero time means the event never happened and shows as "-", not as an enormous age.
std::string age(const gotext::Time& now, const gotext::Time& then) {
  if (gotext::isZero(then)) return "-";
  return shortDuration(gotext::sub(now, then));
}

// Rows padded to the widest cell of each column; the last column is cut to fit width.
std::string table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows, size_t width) {
  std::vector<size_t> widths;
  for (const std::string& h : header) widths.push_back(h.size());
  for (const auto& row : rows) {
    // The last column is left out because it is cut, not padded. widths has one entry per header
    // cell, so a row must not have more cells than the header.
    for (size_t i = 0; i + 1 < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  size_t lead = 0;
  for (size_t i = 0; i + 1 < widths.size(); ++i) lead += widths[i] + 2;
  // The last column gets what the others leave, but never less than its own header. With lead 50
  // and an 11-byte header, width 80 gives 30; width 55 gives 11, and lines may then run past the
  // width. Comparing before subtracting keeps width - lead from wrapping.
  const size_t last = width > lead + header.back().size() ? width - lead : header.back().size();
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i + 1 < cells.size(); ++i) out += gotext::padRight(cells[i], widths[i] + 2);
    out += cutToFit(cells.back(), last);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(header);
  out += std::string(std::min(width, lead + last), '-') + "\n";
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace

std::string renderStatusTable(const statusView& view, size_t width) {
  // Ages count from the moment the dispatcher made the document, so a local clock that differs
  // from the dispatcher's does not distort them.
  const gotext::Time& now = view.generatedAt;
  std::vector<std::vector<std::string>> slots;
  for (const statusSlot& s : view.slots) {
    // Tested on status, not state: an unreachable or long-running slot still has status "busy",
    // and its work and start time must stay visible.
    const bool busy = s.status == "busy";
    std::string answer = "-";
    if (!s.lastAnswer.empty()) {
      answer = oneLine(s.lastAnswer);
      // The count shows from the first failed probe on, before the state turns unreachable, as in
      // "timeout (2 failed probes), 45s ago".
      if (s.probeFailures > 0) answer += fmt::format(" ({} failed probes)", s.probeFailures);
      answer += ", " + age(now, s.lastAnswerAt) + " ago";
    }
    slots.push_back({s.name, s.state, busy ? workText(s.assignedRepo, s.assignedIssue, "") : "-",
                     busy ? age(now, s.assignedAt) : "-",
                     s.openedPR != 0 ? fmt::format("#{}", s.openedPR) : "-", answer});
  }
  std::vector<std::vector<std::string>> queue;
  for (const statusQueued& q : view.queue) {
    queue.push_back({std::to_string(q.position), age(now, q.queuedAt),
                     workText(q.evt.Repo, q.evt.Issue, q.evt.MatrixRoomID),
                     q.evt.User.empty() ? "-" : oneLine(q.evt.User), oneLine(q.intent)});
  }
  const statusTotals& t = view.totals;
  return table({"SLOT", "STATE", "WORK", "SINCE", "PR", "LAST ANSWER"}, slots, width) + "\n" +
         table({"POS", "AGE", "WORK", "REQUESTER", "INTENT"}, queue, width) + "\n" +
         fmt::format("{} slots: {} free, {} busy, {} unreachable, {} long-running; {} queued\n",
                     t.slots, t.free, t.busy, t.unreachable, t.longRunning, t.queued);
}

namespace {

// Both forms of one answer: the text is what JSON output prints, the parsed view feeds the tables
// and the comparison between fetches.
struct fetched {
  std::string body;
  statusView view;
};

Result<fetched> fetchStatus(const std::string& base) {
  static const http::Client client(kStatusCallLimit);
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto res = client.get(std::string(trimmed) + "/status");
  if (!res) return failWrap("reading dispatcher status", res.error());
  if (res->status >= 300) {
    return fail(
        fmt::format("dispatcher returned HTTP {}: {}", res->status, gotext::trimSpace(res->body)));
  }
  auto view = parseStatus(res->body);
  if (!view) return failWrap("reading dispatcher status", view.error());
  // The body is kept as received, not encoded again from the view, so members that parseStatus
  // ignores still reach the reader. The newline added if absent keeps successive documents on
  // separate lines.
  std::string body = res->body;
  if (!body.ends_with('\n')) body += '\n';
  return fetched{std::move(body), std::move(*view)};
}

// What counts as a change between two fetches: everything but the times that move without
// anything happening (when the document was made, when a listener last answered).
statusView changeKey(statusView v) {
  // queuedAt and assignedAt stay in the comparison because they move only when work does. A new
  // answer text or probe count is a change as well.
  v.generatedAt = {};
  for (statusSlot& s : v.slots) s.lastAnswerAt = {};
  return v;
}

}  // namespace

// A watch of zero means a single fetch, whose failure becomes the command's own. In a watch,
// failed fetches are only shown and the result is success once it stops.
Status runDispatcherStatus(const dispatcherStatusOptions& o, std::ostream& out, std::ostream& err,
                           std::stop_token stop) {
  if (o.watch.count() < 0) {
    return fail(
        fmt::format("invalid --watch {}: must not be negative", gotext::formatDuration(o.watch)));
  }
  if (o.watch.count() == 0) {
    auto got = fetchStatus(o.dispatcherURL);
    if (!got) return fail(got.error());
    if (o.json) {
      out << got->body;
    } else {
      out << renderStatusTable(got->view, o.width);
    }
    return {};
  }

  const bool redraw = o.terminal && !o.json;
  // Empty until the first successful fetch, which is therefore printed whatever it holds. Failures
  // leave it alone, so a status unchanged across an outage is not printed again.
  std::optional<statusView> last;
  std::string lastError;
  auto tick = [&] {
    auto got = fetchStatus(o.dispatcherURL);
    if (redraw) {
      // Home, clear, then the whole frame at once.
      out << "\x1b[H\x1b[2J"
          << (got ? renderStatusTable(got->view, o.width) : got.error().message() + "\n")
          << fmt::format("\nevery {}; Ctrl-C to stop\n", gotext::formatDuration(o.watch))
          << std::flush;
    } else if (!got) {
      // One warning per run of failures; the watch goes on.
      if (got.error().message() != lastError) err << "warning: " << got.error().message() << "\n";
      lastError = got.error().message();
    } else {
      // A success ends the run of failures, so the same error is warned about again if it returns
      // later.
      lastError.clear();
      statusView key = changeKey(got->view);
      if (!last || *last != key) {
        // Flushed at once, so a program reading a pipe sees the change when it happens and not
        // when a buffer fills.
        out << got->body << std::flush;
        last = std::move(key);
      }
    }
  };
  tick();
  if (!stop.stop_requested()) service::every(stop, o.watch, tick);
  return {};
}

void addDispatcherStatusCommand(cli::Command& group) {
  struct flags {
    std::string dispatcher = settings::localDispatcherURL();
    bool json = false;
    std::chrono::nanoseconds watch{0};
  };
  // Shared because the flags and the action use it after this function has returned; the action's
  // copy keeps alive the storage that the raw flag pointers refer to.
  auto f = std::make_shared<flags>();
  group.add("status", "Show the dispatcher's slots, queue and recent requests")
      .setLong(std::string(kStatusLong))
      .setArgs(cli::ArgRule::none())
      .stringFlag("dispatcher", &f->dispatcher, "dispatcher base URL")
      .boolFlag("json", &f->json, "print the status as one JSON document")
      .optionalDurationFlag("watch", &f->watch, "2s", "duration",
                            "fetch the status every interval (2s alone): redraw on a terminal, "
                            "else print one JSON line per change")
      .setAction([f](cli::Context& ctx, const cli::Invocation&) -> Status {
        dispatcherStatusOptions o;
        o.dispatcherURL = f->dispatcher;
        o.json = f->json;
        o.watch = f->watch;
        o.terminal = ::isatty(STDOUT_FILENO) == 1;
        winsize ws{};
        // A terminal may report zero columns. Then, as when output is not a terminal or the call
        // fails, the default width of the options stands.
        if (o.terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
          o.width = ws.ws_col;
        }
        return runDispatcherStatus(o, ctx.out, ctx.err);
      });
}

}  // namespace korvo
