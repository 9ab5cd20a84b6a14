// The event record that the relay posts to listeners and the dispatcher queues, and the
// reading of "/claude" and "!claude" requests. Pure functions, safe on any input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvo {

// One forge event or chat message. Members a reader does not know are ignored; missing ones
// read as empty, 0 or false.
struct wakeupEvent {
  std::string Event;
  std::string Repo;
  int64_t Issue = 0;  // left out of the JSON when 0
  std::string Title;  // this and the rest: left out when empty (false)
  std::string User;
  std::string Comment;
  std::string Branch;
  std::string Status;
  std::string MatrixRoomID;
  bool MatrixSource = false;

  bool operator==(const wakeupEvent&) const = default;
};

// The text handed to a slot when a request carries none.
inline constexpr std::string_view kDefaultIntent = "(no specific instructions)";

// Reads one whole JSON text as an event. Anything but an object, a member of the wrong type
// (such as "issue": "12") or a syntax error is an error; invalid UTF-8 inside texts becomes
// U+FFFD.
Result<wakeupEvent> parseWakeupEvent(std::string_view body);
Result<wakeupEvent> wakeupEventFromJSON(const nlohmann::json& v);
// The event's JSON object, members in declaration order, empty ones left out.
nlohmann::ordered_json toJSON(const wakeupEvent& ev);

// A "/claude" command found in a forge comment.
struct claudeCommand {
  std::string intent;  // the rest of the command's line, trimmed; may be empty
  bool stop = false;   // the intent was "stop" or "cancel", in any case
};

// The first "/claude" (ASCII case ignored) anywhere in text that is a word of its own, and
// the rest of its line. Not a command: "/claude" followed by an ASCII letter, digit, '_' or
// '-', or preceded by one of those, '.' or '/'.
std::optional<claudeCommand> parseClaudeCommand(std::string_view text);

// The request text of a Matrix message that begins with "!claude" (ASCII case ignored,
// surrounding white space ignored): all of the rest, trimmed, or the default intent.
std::optional<std::string> parseMatrixCommand(std::string_view body);

}  // namespace korvo
