#include "toolkit/matrix.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "toolkit/credentials.h"
#include "toolkit/json_output.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

// Given to the client of one request, not to a whole command: sending to an alias makes two
// requests, and each gets the full 15 seconds.
constexpr std::chrono::seconds kRequestLimit(15);
// Shorter than kRequestLimit because matrix-rooms makes one name lookup per room, one after
// another, and can do without the answer.
constexpr std::chrono::seconds kRoomNameLimit(10);

std::string baseURL(std::string homeserver) {
  while (!homeserver.empty() && homeserver.back() == '/') homeserver.pop_back();
  return homeserver;
}

http::Headers authorization(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// One request with a client of its own; a status of 300 or more is an error.
Result<std::string> call(http::Request req, std::chrono::seconds limit) {
  auto resp = http::Client(limit).send(req);
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(Error::status(resp->status, fmt::format("Matrix returned HTTP {}: {}", resp->status,
                                                        gotext::trimSpace(resp->body))));
  }
  return std::move(resp->body);
}

Result<std::string> get(const std::string& url, const std::string& token) {
  return call({"GET", url, authorization(token), std::nullopt}, kRequestLimit);
}

// Valid JSON that is not an object, such as [], is already an error here, so callers can go
// straight to reading named fields.
Result<nlohmann::json> parseResponse(const std::string& body) {
  auto doc = json::parse(body);
  if (!doc) return failWrap("parsing response", doc.error());
  if (auto s = json::requireObject(*doc); !s) return failWrap("parsing response", s.error());
  return doc;
}

struct matrixMessageEvent {
  std::string eventID;
  std::string sender;
  std::string type;
  int64_t originServerTS = 0;
  nlohmann::json content;
};

Result<std::vector<matrixMessageEvent>> parseChunk(const nlohmann::json& doc) {
  nlohmann::json chunk;
  if (auto s = json::get(doc, "chunk", chunk); !s) return fail(s.error());
  std::vector<matrixMessageEvent> events;
  if (chunk.is_null()) return events;
  if (!chunk.is_array()) {
    return fail(fmt::format("json: cannot unmarshal {} into field \"chunk\" of type array",
                            chunk.type_name()));
  }
  for (const nlohmann::json& item : chunk) {
    matrixMessageEvent ev;
    if (auto s = json::Reader(item)
                     .get("event_id", ev.eventID)
                     .get("sender", ev.sender)
                     .get("type", ev.type)
                     .get("origin_server_ts", ev.originServerTS)
                     .get("content", ev.content)
                     .status();
        !s)
      return fail(s.error());
    events.push_back(std::move(ev));
  }
  return events;
}

constexpr const char* kTokenOrder = R"(Token resolution order:
  1. MATRIX_TOKEN environment variable
  2. ~/.config/korvo/credentials.json for the current slot
  3. MATRIX_BOT_TOKEN environment variable (legacy))";

// Built when asked for: a static text made with fmt::format would run in every korvo process.
std::string sendLong() {
  return fmt::format(R"(Send a text message to a Matrix room via the Client-Server API.

The room is given as an internal room ID (!roomid:server) or as an alias
(#alias:server); an alias is looked up in the room directory first.

{}

Examples:
  korvo matrix-send '!abc123:zembric.dev' --body "CI is green on main"
  cat report.md | korvo matrix-send '#team:zembric.dev' --stdin)",
                     kTokenOrder);
}

std::string readLong() {
  return fmt::format(
      R"(Fetch and print recent messages from a Matrix room in chronological order.

Each message is printed as "[HH:MM:SS] sender: body" in local time. The room is an
internal room ID (!roomid:server) or an alias (#alias:server).

{}

Examples:
  korvo matrix-read '!abc123:zembric.dev'
  korvo matrix-read '#team:zembric.dev' --limit 100)",
      kTokenOrder);
}

std::string roomsLong() {
  return fmt::format(
      R"(List all Matrix rooms the current identity has joined, with room names where available.

{}

Examples:
  korvo matrix-rooms
  korvo matrix-rooms --homeserver https://matrix.example.org)",
      kTokenOrder);
}

}  // namespace

// Works byte by byte, so UTF-8 text comes out as one %XX group per byte: "é" becomes "%C3%A9". A
// "%" is escaped as well, so escaping a room twice changes it; pass the raw room.
std::string escapeRoom(std::string_view room) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: where char is signed, a byte from 0x80 up would be negative and c
  // >> 4 would index before the start of kHex.
  for (unsigned char c : room) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: "!" is 0x21 and gives "%21", "/" is 0x2F and gives "%2F", so a
      // slash in the room cannot start a new path segment.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> resolveRoomArgument(const std::string& homeserver, const std::string& token,
                                        const std::string& room) {
  // Anything without a leading "#" is returned without a request or a check of its form; a
  // mistyped ID shows up only as the server's error on the later call.
  if (!room.starts_with('#')) return room;
  auto context = fmt::format("resolving room alias {}", room);
  // The escaping matters most here: a raw "#" would start the URL's fragment. "#team:zembric.dev"
  // goes out as "%23team:zembric.dev".
  auto body =
      get(baseURL(homeserver) + "/_matrix/client/v3/directory/room/" + escapeRoom(room), token);
  if (!body) return failWrap(context, body.error());
  auto doc = parseResponse(*body);
  if (!doc) return failWrap(context, doc.error());
  std::string roomID;
  if (auto s = json::get(*doc, "room_id", roomID); !s)
    return failWrap(context, Error::wrap("parsing response", s.error()));
  // An empty ID would leave an empty segment in the room paths built from it, so it stops here
  // with the alias named in the error.
  if (roomID.empty()) return fail(context + ": no room ID in the response");
  return roomID;
}

Status matrixSendMessage(const std::string& homeserver, const std::string& token,
                         const std::string& room, const std::string& text, std::ostream& out,
                         Clock& clock) {
  auto roomID = resolveRoomArgument(homeserver, token, room);
  if (!roomID) return fail(roomID.error());
  // Each run sends at most one message, so the clock gives a fresh transaction ID.
  const auto txn =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  nlohmann::ordered_json msg;
  msg["body"] = text;
  msg["msgtype"] = "m.text";
  http::Request req{"PUT",
                    fmt::format("{}/_matrix/client/v3/rooms/{}/send/m.room.message/{}",
                                baseURL(homeserver), escapeRoom(*roomID), txn),
                    authorization(token), json::encode(msg)};
  req.headers.emplace_back("Content-Type", "application/json");
  auto body = call(std::move(req), kRequestLimit);
  if (!body) return fail(body.error());
  auto doc = parseResponse(*body);
  if (!doc) return fail(doc.error());
  std::string eventID;
  if (auto s = json::get(*doc, "event_id", eventID); !s)
    return failWrap("parsing response", s.error());
  out << eventID << "\n";
  return {};
}

Result<std::vector<matrixMessage>> matrixMessages(const std::string& homeserver,
                                                  const std::string& token, const std::string& room,
                                                  int64_t limit) {
  auto roomID = resolveRoomArgument(homeserver, token, room);
  if (!roomID) return fail(roomID.error());
  auto body = get(fmt::format("{}/_matrix/client/v3/rooms/{}/messages?dir=b&limit={}",
                              baseURL(homeserver), escapeRoom(*roomID), limit),
                  token);
  if (!body) return fail(body.error());
  auto doc = parseResponse(*body);
  if (!doc) return fail(doc.error());
  auto events = parseChunk(*doc);
  if (!events) return failWrap("parsing response", events.error());
  // The server gives the newest first.
  std::reverse(events->begin(), events->end());
  std::vector<matrixMessage> out;
  for (const matrixMessageEvent& ev : *events) {
    if (ev.type != "m.room.message") continue;
    matrixMessage m{ev.eventID, ev.sender, "", "", ev.originServerTS};
    if (!json::Reader(ev.content).get("body", m.body).status()) continue;
    // A msgtype that is not text leaves the message as it is, without one.
    if (!json::get(ev.content, "msgtype", m.msgtype)) m.msgtype.clear();
    out.push_back(std::move(m));
  }
  return out;
}

Status matrixGetMessages(const std::string& homeserver, const std::string& token,
                         const std::string& room, int64_t limit, std::ostream& out) {
  auto messages = matrixMessages(homeserver, token, room, limit);
  if (!messages) return fail(messages.error());
  for (const matrixMessage& m : *messages) {
    out << fmt::format("[{}] {}: {}\n", gotext::clockTime(gotext::fromUnixMillis(m.originServerTS)),
                       m.sender, m.body);
  }
  return {};
}

std::string matrixRoomName(const std::string& homeserver, const std::string& token,
                           const std::string& roomID) {
  auto resp = http::Client(kRoomNameLimit)
                  .get(baseURL(homeserver) + "/_matrix/client/v3/rooms/" + escapeRoom(roomID) +
                           "/state/m.room.name/",
                       authorization(token));
  // A room without a name answers 404, which is an ordinary case here; a failed request gets the
  // same empty result.
  if (!resp || resp->status != 200) return {};
  auto doc = json::parse(resp->body);
  std::string name;
  if (!doc || !json::Reader(*doc).get("name", name).status()) return {};
  return name;
}

Result<std::vector<std::string>> matrixJoinedRooms(const std::string& homeserver,
                                                   const std::string& token) {
  auto body = get(baseURL(homeserver) + "/_matrix/client/v3/joined_rooms", token);
  if (!body) return fail(body.error());
  auto doc = parseResponse(*body);
  if (!doc) return fail(doc.error());
  std::vector<std::string> rooms;
  if (auto s = json::get(*doc, "joined_rooms", rooms); !s)
    return failWrap("parsing response", s.error());
  return rooms;
}

Status matrixListRoomsTo(std::ostream& out, const std::string& homeserver,
                         const std::string& token) {
  auto rooms = matrixJoinedRooms(homeserver, token);
  if (!rooms) return fail(rooms.error());
  for (const std::string& room : *rooms) {
    std::string name = matrixRoomName(homeserver, token, room);
    if (name.empty()) {
      out << room << "\n";
    } else {
      out << room << "  " << name << "\n";
    }
    out.flush();
  }
  return {};
}

const jsonRecord<matrixMessage>& matrixMessageJson() {
  static const jsonRecord<matrixMessage> record =
      jsonRecord<matrixMessage>()
          .field("event_id", [](const matrixMessage& m) { return m.eventID; })
          .field("sender", [](const matrixMessage& m) { return m.sender; })
          .field("msgtype", [](const matrixMessage& m) { return m.msgtype; })
          .field("body", [](const matrixMessage& m) { return m.body; })
          .field("origin_server_ts", [](const matrixMessage& m) { return m.originServerTS; })
          .field("time", [](const matrixMessage& m) {
            return gotext::formatRFC3339Nano(gotext::fromUnixMillis(m.originServerTS));
          });
  return record;
}

const jsonRecord<matrixRoom>& matrixRoomJson() {
  static const jsonRecord<matrixRoom> record =
      jsonRecord<matrixRoom>()
          .field("room_id", [](const matrixRoom& r) { return r.roomID; })
          .field("name", [](const matrixRoom& r) { return r.name; });
  return record;
}

namespace {

struct matrixSendFlags {
  std::string homeserver;
  std::string body;
  bool readStdin = false;
};

Status runMatrixSend(const matrixSendFlags& flags, const std::string& room, cli::Context& ctx) {
  if (flags.readStdin && !flags.body.empty()) {
    return fail("--body and --stdin are mutually exclusive");
  }
  std::string text = flags.body;
  if (flags.readStdin) {
    text.assign(std::istreambuf_iterator<char>(ctx.in), std::istreambuf_iterator<char>());
    if (ctx.in.bad())
      return failWrap("reading stdin", Error("read /dev/stdin: input/output error"));
  }
  if (text.empty()) return fail("message body is empty; use --body or --stdin");
  auto token = resolveMatrixToken(ctx.env);
  if (!token) return fail(token.error());
  return matrixSendMessage(flags.homeserver, *token, room, text, ctx.out, ctx.clock);
}

}  // namespace

void addMatrixCommands(cli::Command& root, const Environment& env) {
  const std::string homeserver = settings::matrixHomeserver(env);
  constexpr const char* kHomeserverHelp = "Matrix homeserver base URL";

  auto send = std::make_shared<matrixSendFlags>();
  send->homeserver = homeserver;
  root.add("matrix-send <room-id>", "Send a message to a Matrix room")
      .setLong(sendLong())
      .setArgs(cli::ArgRule::exactly(1))
      .stringFlag("homeserver", &send->homeserver, kHomeserverHelp)
      .stringFlag("body", &send->body, "message body text")
      .boolFlag("stdin", &send->readStdin, "read message body from stdin")
      .setAction([send](cli::Context& ctx, const cli::Invocation& inv) {
        return runMatrixSend(*send, inv.args[0], ctx);
      });

  struct readFlags {
    std::string homeserver;
    int64_t limit = 50;
    std::shared_ptr<jsonOutput> json;
  };
  auto read = std::make_shared<readFlags>();
  read->homeserver = homeserver;
  cli::Command& readCmd =
      root.add("matrix-read <room-id>", "Read recent messages from a Matrix room")
          .setLong(readLong())
          .setArgs(cli::ArgRule::exactly(1))
          .stringFlag("homeserver", &read->homeserver, kHomeserverHelp)
          .intFlag("limit", &read->limit, "number of messages to fetch");
  read->json = jsonOutput::addFlag(readCmd, matrixMessageJson().names());
  readCmd.setAction([read](cli::Context& ctx, const cli::Invocation& inv) -> Status {
    if (auto s = read->json->check(inv); !s) return s;
    auto token = resolveMatrixToken(ctx.env);
    if (!token) return fail(token.error());
    if (!read->json->on()) {
      return matrixGetMessages(read->homeserver, *token, inv.args[0], read->limit, ctx.out);
    }
    auto messages = matrixMessages(read->homeserver, *token, inv.args[0], read->limit);
    if (!messages) return fail(messages.error());
    read->json->writeList(ctx.out, matrixMessageJson(), *messages);
    return {};
  });

  struct roomsFlags {
    std::string homeserver;
    std::shared_ptr<jsonOutput> json;
  };
  auto rooms = std::make_shared<roomsFlags>();
  rooms->homeserver = homeserver;
  cli::Command& roomsCmd = root.add("matrix-rooms", "List Matrix rooms the bot has joined")
                               .setLong(roomsLong())
                               .setArgs(cli::ArgRule::none())
                               .stringFlag("homeserver", &rooms->homeserver, kHomeserverHelp);
  rooms->json = jsonOutput::addFlag(roomsCmd, matrixRoomJson().names());
  roomsCmd.setAction([rooms](cli::Context& ctx, const cli::Invocation& inv) -> Status {
    if (auto s = rooms->json->check(inv); !s) return s;
    auto token = resolveMatrixToken(ctx.env);
    if (!token) return fail(token.error());
    if (!rooms->json->on()) return matrixListRoomsTo(ctx.out, rooms->homeserver, *token);
    auto joined = matrixJoinedRooms(rooms->homeserver, *token);
    if (!joined) return fail(joined.error());
    std::vector<matrixRoom> list;
    // The name costs a request per room: only when it is asked for.
    for (const std::string& id : *joined) {
      list.push_back({id, rooms->json->wants("name") ? matrixRoomName(rooms->homeserver, *token, id)
                                                     : std::string()});
    }
    rooms->json->writeList(ctx.out, matrixRoomJson(), list);
    return {};
  });
}

}  // namespace korvo
