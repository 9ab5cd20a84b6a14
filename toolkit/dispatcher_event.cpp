/*
 * Converts wakeup events from and to JSON and finds agent commands in human text. Incoming bytes
 * go through parseWakeupEvent, which parses them and leaves the member checks to
 * wakeupEventFromJSON; toJSON goes the other way. Both command readers compare their marker
 * through hasPrefixFold, but a forge comment is searched throughout while a chat message must
 * start with the marker. Nothing is shared between calls, so they can run in any order and on
 * several threads.
 */
#include "toolkit/dispatcher_event.h"

#include "platform/gotext.h"
#include "platform/json.h"

namespace korvo {

namespace {

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether s begins with the lower-case ASCII word, letters compared without regard to case.
bool hasPrefixFold(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lowerASCII(s[i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

Result<wakeupEvent> wakeupEventFromJSON(const nlohmann::json& v) {
  wakeupEvent ev;
  json::Reader r(v);
  // The reads are chained and checked once at the end; if one failed, the partly filled event is
  // dropped and only the error is returned.
  r.get("event", ev.Event)
      .get("repo", ev.Repo)
      .get("issue", ev.Issue)
      .get("title", ev.Title)
      .get("user", ev.User)
      .get("comment", ev.Comment)
      .get("branch", ev.Branch)
      .get("status", ev.Status)
      .get("matrix_room_id", ev.MatrixRoomID)
      .get("matrix_source", ev.MatrixSource);
  if (!r.status()) return fail(r.status().error());
  return ev;
}

Result<wakeupEvent> parseWakeupEvent(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(v.error());
  return wakeupEventFromJSON(*v);
}

// "event" and "repo" are written even when empty. The rest can be left out without loss, because
// the reader gives a missing member the same empty, 0 or false value.
nlohmann::ordered_json toJSON(const wakeupEvent& ev) {
  nlohmann::ordered_json j;
  j["event"] = ev.Event;
  j["repo"] = ev.Repo;
  if (ev.Issue != 0) j["issue"] = ev.Issue;
  if (!ev.Title.empty()) j["title"] = ev.Title;
  if (!ev.User.empty()) j["user"] = ev.User;
  if (!ev.Comment.empty()) j["comment"] = ev.Comment;
  if (!ev.Branch.empty()) j["branch"] = ev.Branch;
  if (!ev.Status.empty()) j["status"] = ev.Status;
  if (!ev.MatrixRoomID.empty()) j["matrix_room_id"] = ev.MatrixRoomID;
  if (ev.MatrixSource) j["matrix_source"] = true;
  return j;
}

std::optional<claudeCommand> parseClaudeCommand(std::string_view text) {
  static constexpr std::string_view kMarker = "/claude";
  // Characters that make "/claude" part of a longer word: after it, a name such as
  // claude-code or /claudette; before it, a path or a URL.
  const auto wordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  size_t at = std::string_view::npos;
  // A rejected match does not end the search. In "see src/claude, then /claude fix" the first
  // slash fails because of the "c" before it, and the second one gives the intent "fix".
  for (size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) {
    if (!hasPrefixFold(text.substr(i), kMarker)) continue;
    const size_t end = i + kMarker.size();
    // The size test lets a marker at the very end of the text count. Other punctuation may follow,
    // so "/claude: fix" is a command with the intent ": fix".
    if (end < text.size() && wordChar(text[end])) continue;
    if (i > 0 && (wordChar(text[i - 1]) || text[i - 1] == '.' || text[i - 1] == '/')) continue;
    at = i;
    break;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = gotext::trimSpace(text.substr(at + kMarker.size()));
  // Without a line break find returns npos and substr keeps everything. The second trim removes
  // what stood before the break: "/claude fix it\r\nthanks" gives "fix it".
  rest = gotext::trimSpace(rest.substr(0, rest.find('\n')));
  claudeCommand cmd{std::string(rest), false};
  std::string lower;
  for (char c : rest) lower += lowerASCII(c);
  // The whole intent has to match: "STOP" stops the agent, while "stop the build" is an ordinary
  // request.
  cmd.stop = lower == "stop" || lower == "cancel";
  return cmd;
}

std::optional<std::string> parseMatrixCommand(std::string_view body) {
  static constexpr std::string_view kMarker = "!claude";
  body = gotext::trimSpace(body);
  if (!hasPrefixFold(body, kMarker)) return std::nullopt;
  std::string_view rest = gotext::trimSpace(body.substr(kMarker.size()));
  // A returned text is therefore never empty, whereas parseClaudeCommand leaves an empty intent
  // for its caller to handle.
  if (rest.empty()) return std::string(kDefaultIntent);
  return std::string(rest);
}

}  // namespace korvo
