// The Matrix messaging commands: matrix-send, matrix-read and matrix-rooms, each a few direct
// Client-Server API calls with the token that resolveMatrixToken finds.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/error.h"
#include "toolkit/json_output.h"

namespace korvo {

// The room as one URL path segment: letters, digits, "-_.~" and "$&+:=@" stay, every other
// byte (among them "!" and "#") becomes %XX.
std::string escapeRoom(std::string_view room);

// The room ID for a room argument: an alias (#alias:server) is looked up in the room
// directory, because the homeserver accepts only room IDs in room paths; anything else is
// taken as a room ID.
Result<std::string> resolveRoomArgument(const std::string& homeserver, const std::string& token,
                                        const std::string& room);

// Sends text as an m.text message and prints the new event's ID on a line to out. The
// transaction ID is the clock's wall time in nanoseconds.
Status matrixSendMessage(const std::string& homeserver, const std::string& token,
                         const std::string& room, const std::string& text, std::ostream& out,
                         Clock& clock);
// One message of a room as matrix-read shows it.
struct matrixMessage {
  std::string eventID;
  std::string sender;
  std::string body;
  std::string msgtype;
  int64_t originServerTS = 0;  // milliseconds since the Unix epoch
};
// The limit most recent m.room.message events of the room, oldest first; an event whose
// content is not an object with a text body is left out.
Result<std::vector<matrixMessage>> matrixMessages(const std::string& homeserver,
                                                  const std::string& token, const std::string& room,
                                                  int64_t limit);
// Prints the limit most recent messages of the room to out, oldest first, as
// "[HH:MM:SS] sender: body".
Status matrixGetMessages(const std::string& homeserver, const std::string& token,
                         const std::string& room, int64_t limit, std::ostream& out);
// The joined rooms' IDs, in the order the homeserver gave them.
Result<std::vector<std::string>> matrixJoinedRooms(const std::string& homeserver,
                                                   const std::string& token);
struct matrixRoom {
  std::string roomID;
  std::string name;
};
// The JSON records of matrix-read --json and matrix-rooms --json.
const jsonRecord<matrixMessage>& matrixMessageJson();
const jsonRecord<matrixRoom>& matrixRoomJson();
// Prints each joined room to out, with its name after two spaces when it has one.
Status matrixListRoomsTo(std::ostream& out, const std::string& homeserver,
                         const std::string& token);
// The room's name; "" when it has none or anything fails.
std::string matrixRoomName(const std::string& homeserver, const std::string& token,
                           const std::string& roomID);

// Adds matrix-send, matrix-read and matrix-rooms to root; env gives the default homeserver.
void addMatrixCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
