#include "toolkit/matrix_sync.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/signals.h"

namespace korvo {

namespace {

// Longer than the 8-second long poll below, so an idle poll ends with the server's answer and not
// with a client timeout.
constexpr std::chrono::seconds kSyncRequestLimit(30);
constexpr const char* kSyncLongPollMillis = "8000";

// The server part of a user ID: everything after the first ":" ("" when there is none).
std::string_view serverOf(std::string_view userID) {
  // Only the first colon splits, so a port stays with the server: "@bot:srv:8448" gives
  // "srv:8448". The result points into userID and must not outlive it.
  size_t colon = userID.find(':');
  return colon == std::string_view::npos ? std::string_view() : userID.substr(colon + 1);
}

Result<std::vector<matrixRoomEvent>> parseTimeline(const nlohmann::json& room) {
  nlohmann::json timeline;
  if (auto s = json::get(room, "timeline", timeline); !s) return fail(s.error());
  std::vector<matrixRoomEvent> out;
  if (timeline.is_null()) return out;
  nlohmann::json events;
  if (auto s = json::Reader(timeline).get("events", events).status(); !s) return fail(s.error());
  if (events.is_null()) return out;
  if (!events.is_array())
    return fail("json: cannot unmarshal " + std::string(events.type_name()) +
                " into field \"events\" of type array");
  for (const nlohmann::json& ev : events) {
    matrixRoomEvent e;
    if (auto s = json::Reader(ev).get("type", e.type).get("sender", e.sender).status(); !s)
      return fail(s.error());
    // Content is kept raw: a wrong JSON type in type or sender fails the whole response, while odd
    // content costs only its own message, in deliver.
    if (auto s = json::get(ev, "content", e.content); !s) return fail(s.error());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// One malformed room fails the whole response, so the caller gets either the complete batch or an
// error and never a part of it.
Result<matrixSyncResponse> parseSyncResponse(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  matrixSyncResponse resp;
  nlohmann::json rooms;
  if (auto s = json::Reader(*doc).get("next_batch", resp.nextBatch).get("rooms", rooms).status();
      !s)
    return fail(s.error());
  if (rooms.is_null()) return resp;
  nlohmann::json join, invite;
  if (auto s = json::Reader(rooms).get("join", join).get("invite", invite).status(); !s)
    return fail(s.error());
  if (!join.is_null()) {
    if (auto s = json::requireObject(join, "join"); !s) return fail(s.error());
    for (const auto& [roomID, room] : join.items()) {
      if (auto s = json::requireObject(room); !s) return fail(s.error());
      auto events = parseTimeline(room);
      if (!events) return fail(events.error());
      resp.join.emplace(roomID, std::move(*events));
    }
  }
  if (!invite.is_null()) {
    if (auto s = json::requireObject(invite, "invite"); !s) return fail(s.error());
    for (const auto& [roomID, room] : invite.items()) resp.invite.push_back(roomID);
  }
  return resp;
}

matrixSyncClient::matrixSyncClient(std::string homeserver, std::string token)
    : homeserver_(std::move(homeserver)), token_(std::move(token)), http_(kSyncRequestLimit) {
  while (!homeserver_.empty() && homeserver_.back() == '/') homeserver_.pop_back();
}

Result<std::string> matrixSyncClient::doRequest(const std::string& method, const std::string& path,
                                                const std::map<std::string, std::string>& query,
                                                const std::optional<std::string>& body) const {
  http::Request req;
  req.method = method;
  req.url = homeserver_ + path;
  char sep = '?';
  for (const auto& [key, value] : query) {
    req.url += sep;
    req.url += http::queryEscape(key) + "=" + http::queryEscape(value);
    sep = '&';
  }
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = http_.send(req);
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(
        Error::status(resp->status, fmt::format("Matrix {} {}: HTTP {}: {}", method, path,
                                                resp->status, gotext::trimSpace(resp->body))));
  }
  return std::move(resp->body);
}

Result<std::string> matrixSyncClient::whoami() const {
  auto body = doRequest("GET", "/_matrix/client/v3/account/whoami", {}, std::nullopt);
  if (!body) return fail(body.error());
  auto doc = json::parse(*body);
  if (!doc) return fail(doc.error());
  std::string userID;
  if (auto s = json::Reader(*doc).get("user_id", userID).status(); !s) return fail(s.error());
  return userID;
}

Result<matrixSyncResponse> matrixSyncClient::sync(const std::string& since) const {
  std::map<std::string, std::string> query{{"timeout", kSyncLongPollMillis}};
  // Leaving since out is what asks the server for an initial sync.
  if (!since.empty()) query["since"] = since;
  auto body = doRequest("GET", "/_matrix/client/v3/sync", query, std::nullopt);
  if (!body) return fail(body.error());
  auto resp = parseSyncResponse(*body);
  if (!resp) return failWrap("parsing sync response", resp.error());
  return resp;
}

Status matrixSyncClient::joinRoom(const std::string& roomID) const {
  // The ID is one path segment: "!room:srv/x" is sent as "%21room:srv%2Fx", or its slash would
  // split the path.
  auto body = doRequest("POST", "/_matrix/client/v3/join/" + http::pathEscape(roomID), {},
                        std::string("{}"));
  if (!body) return fail(body.error());
  return {};
}

matrixSyncer::matrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll,
                           const std::vector<std::string>& allowedSenders, MessageHandler onMessage)
    : client_(std::move(client)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      allowedSenders_(allowedSenders.begin(), allowedSenders.end()),
      onMessage_(std::move(onMessage)) {}

void matrixSyncer::AddRoom(const std::string& roomID) {
  if (roomID.empty()) return;
  std::unique_lock lock(mu_);
  rooms_.insert(roomID);
}

bool matrixSyncer::shouldProcess(const std::string& roomID) const {
  if (watchAll_) return true;
  std::shared_lock lock(mu_);
  return rooms_.contains(roomID);
}

// A list replaces the server rule entirely, so an unlisted user on the own server is refused.
// Without the empty check, an own ID with no server would match every sender that has none either.
bool matrixSyncer::senderAllowed(const std::string& userID) const {
  if (!allowedSenders_.empty()) return allowedSenders_.contains(userID);
  std::string_view own = serverOf(mxid_);
  return !own.empty() && serverOf(userID) == own;
}

void matrixSyncer::acceptInvites(const std::vector<std::string>& rooms, std::string_view word) {
  for (const std::string& roomID : rooms) {
    logf(fmt::format("matrix sync: accepting {} to {}", word, roomID));
    if (auto joined = client_.joinRoom(roomID); !joined) {
      logf(fmt::format("matrix sync: join {} failed: {}", roomID, joined.error().message()));
      // A refused room is not followed, and the remaining invitations are still tried.
      continue;
    }
    AddRoom(roomID);
  }
}

void matrixSyncer::deliver(const matrixSyncResponse& resp) {
  for (const auto& [roomID, events] : resp.join) {
    if (!shouldProcess(roomID)) continue;
    for (const matrixRoomEvent& ev : events) {
      // Own messages are skipped first and without a log line; they would otherwise pass the
      // same-server rule and come back to the handler.
      if (ev.type != "m.room.message" || ev.sender == mxid_) continue;
      if (!senderAllowed(ev.sender)) {
        logf(fmt::format("matrix sync: dropping message from unlisted sender {}", ev.sender));
        continue;
      }
      if (!ev.content.is_object()) continue;
      std::string msgtype, body;
      if (!json::Reader(ev.content).get("msgtype", msgtype).get("body", body).status()) continue;
      if (msgtype != "m.text" || body.empty()) continue;
      onMessage_(roomID, ev.sender, body);
    }
  }
}

Status matrixSyncer::Run(std::stop_token stop) {
  if (mxid_.empty()) {
    auto who = client_.whoami();
    if (!who) return failWrap("whoami", who.error());
    mxid_ = std::move(*who);
  }
  logf(fmt::format("matrix sync: running as {}", mxid_));

  auto initial = client_.sync("");
  if (!initial) return failWrap("initial sync", initial.error());
  std::string since = initial->nextBatch;
  // Messages sent before the loop started are not replayed.
  if (!watchAll_) {
    for (const auto& [roomID, events] : initial->join) AddRoom(roomID);
  }
  acceptInvites(initial->invite, "pending invite");
  logf("matrix sync: initial sync complete, entering loop");

  std::mutex waitMu;
  std::condition_variable_any waitCv;
  for (;;) {
    if (stop.stop_requested()) return {};
    auto resp = client_.sync(since);
    if (!resp) {
      logf(fmt::format("matrix sync: sync error: {} — retrying in {}", resp.error().message(),
                       gotext::formatDuration(retryDelay)));
      onSyncError();
      std::unique_lock lock(waitMu);
      waitCv.wait_for(lock, stop, retryDelay, [] { return false; });
      if (stop.stop_requested()) return {};
      continue;
    }
    since = resp->nextBatch;
    acceptInvites(resp->invite, "invite");
    deliver(*resp);
  }
}

struct matrixSyncTask::state {
  std::mutex gateMu;  // held across every callback, so that stop() can wait for one
  bool open = true;   // guarded by gateMu
  std::stop_source stop;
  Callbacks callbacks;
  std::optional<matrixSyncer> syncer;  // set once, before the thread starts
};

matrixSyncTask::matrixSyncTask(matrixSyncClient client, std::string mxid, bool watchAll,
                               const std::vector<std::string>& allowedSenders, Callbacks callbacks)
    : state_(std::make_shared<state>()) {
  // The syncer belongs to the state, so its callbacks may hold a plain pointer to it.
  state* st = state_.get();
  st->callbacks = std::move(callbacks);
  st->syncer.emplace(
      std::move(client), std::move(mxid), watchAll, allowedSenders,
      [st](const std::string& roomID, const std::string& sender, const std::string& body) {
        std::lock_guard lock(st->gateMu);
        if (st->open && st->callbacks.onMessage) st->callbacks.onMessage(roomID, sender, body);
      });
  st->syncer->logf = [st](std::string_view line) {
    std::lock_guard lock(st->gateMu);
    if (st->open && st->callbacks.logf) st->callbacks.logf(line);
  };
  st->syncer->onSyncError = [st] {
    std::lock_guard lock(st->gateMu);
    if (st->open && st->callbacks.onSyncError) st->callbacks.onSyncError();
  };
  // The thread never takes the signals the services stop on (it inherits the mask).
  BlockedStopSignals blocked;
  std::thread([keep = state_] {
    Status ran = keep->syncer->Run(keep->stop.get_token());
    if (ran) return;
    std::lock_guard lock(keep->gateMu);
    if (keep->open && keep->callbacks.onExit) keep->callbacks.onExit(ran.error());
  }).detach();
}

matrixSyncTask::~matrixSyncTask() {
  stop();
}

void matrixSyncTask::AddRoom(const std::string& roomID) {
  state_->syncer->AddRoom(roomID);
}

void matrixSyncTask::stop() {
  // The stop is requested before the gate is taken, so the loop can already see it while a
  // callback finishes. Callbacks run with gateMu held, so none of them may call stop().
  state_->stop.request_stop();
  std::lock_guard lock(state_->gateMu);
  state_->open = false;
}

}  // namespace korvo
