// The wakeup listener: its endpoints, its pending answer and its WAKEUP lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/netaddr.h"
#include "toolkit/agent.h"

namespace korvo {

wakeupWriter::wakeupWriter(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), serialize_([fd] {
        // Decided once, from the kind of descriptor. Pipes, terminals and anything fstat cannot
        // describe get the mutex, because a line may take several write calls there. A regular
        // file is written without it: the log file that runWakeup opens has O_APPEND, so each
        // write lands at the current end.
        struct stat st {};
        return ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
      }()) {}

Status wakeupWriter::writeLine(std::string_view event) {
  std::string line;
  // Seven bytes for the "WAKEUP " prefix and one for the closing newline.
  line.reserve(event.size() + 8);
  line.append("WAKEUP ");
  // One event, one line: a body's own line breaks could otherwise forge further WAKEUP lines.
  // In JSON text they only separate tokens, so a space keeps the meaning.
  for (char c : event) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  std::unique_lock lock(mu_, std::defer_lock);
  if (serialize_) lock.lock();
  size_t done = 0;
  // A write may take only part of the line, so the loop goes on from the first unwritten byte. An
  // interrupted call is repeated, and a result of 0 is an error, since retrying it could loop
  // forever.
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("write", name_, errno));
    if (n == 0) return fail(fmt::format("write {}: short write", name_));
    done += static_cast<size_t>(n);
  }
  return {};
}

// The health reply is built once here; an empty slot leaves it empty, which HandleHealthz checks.
// The queue and the writer are borrowed and must outlive the listener.
wakeupListener::wakeupListener(std::string slot, std::set<std::string> events,
                               std::set<std::string> workflows, pendingQueue& queue,
                               wakeupWriter& out)
    : healthz_(slot.empty()
                   ? std::string()
                   : json::encode(nlohmann::ordered_json{{"slot", slot}, {"status", "ok"}}) + "\n"),
      events_(std::move(events)),
      workflows_(std::move(workflows)),
      queue_(queue),
      out_(out) {
  // Both gauges are callbacks that read the current value when called. They capture this, so the
  // listener must stay at one address.
  metrics_.gauge("korvo_listener_pending_events", "Events kept for /pending.",
                 [this] { return static_cast<double>(queue_.Size()); });
  metrics_.gauge("korvo_listener_relay_registered",
                 "1 while the relay holds the listener's registration, else 0.",
                 [this] { return static_cast<double>(registered_.load()); });
}

void wakeupListener::setRegistered(bool registered) {
  registered_ = registered ? 1 : 0;
}

// The pointer is borrowed, and null means no Matrix: HandleWakeup then skips AddRoom.
void wakeupListener::setMatrix(listenerMatrix* matrix) {
  matrix_ = matrix;
}

void wakeupListener::setSharedSecret(wire::SharedSecret secret) {
  wire_ = std::move(secret);
}

// The handlers capture this, so the server must be gone before the listener is. The second
// argument is the body limit, and only /wakeup takes a body.
void wakeupListener::addRoutes(http::Server& server) {
  server.handle("/wakeup", kMaxEventBytes,
                [this](const http::ServerRequest& req, http::ServerResponse& res) {
                  HandleWakeup(req, res);
                });
  server.handle("/pending", 0, [this](const http::ServerRequest& req, http::ServerResponse& res) {
    HandlePending(req, res);
  });
  server.handle("/healthz", 0, [this](const http::ServerRequest& req, http::ServerResponse& res) {
    HandleHealthz(req, res);
  });
  server.handle("/metrics", 0, [this](const http::ServerRequest& req, http::ServerResponse& res) {
    HandleMetrics(req, res);
  });
}

void wakeupListener::HandleWakeup(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "POST")) return;
  // Tested ahead of admit, so an oversized body is counted as too-large and answered with 413
  // whatever its signature.
  if (req.bodyTruncated) {
    refused_.at("too-large").inc();
    res.error(413, "request body too large");
    return;
  }
  if (!wire_.admit(req, res)) {
    refused_.at("signature").inc();
    return;
  }
  // Queued before the filters are consulted, so /pending also gets events that produce no WAKEUP
  // line.
  queue_.Enqueue(req.body);
  // Without filters and Matrix nothing needs the body's members, so it is not parsed.
  eventFields fields;
  if (!events_.empty() || !workflows_.empty() || matrix_) fields = readEventFields(req.body);
  // Starts out as success, so an event that the filters hold back is still answered as accepted.
  Status written;
  if (passesFilters(fields, events_, workflows_)) {
    written = out_.writeLine(req.body);
    if (written) written_.inc();
  }
  // Outside the filter check: a room named by an event is followed even when that event gets no
  // line.
  if (matrix_ && !fields.matrixRoomID.empty()) matrix_->AddRoom(fields.matrixRoomID);
  // A 200 promises the line is in the log.
  if (!written) {
    refused_.at("write-failed").inc();
    res.error(500, written.error().message());
  }
}

void wakeupListener::HandleMetrics(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "GET")) return;
  res.send(200, std::string(metrics::kContentType), metrics_.render());
}

void wakeupListener::HandlePending(const http::ServerRequest& req, http::ServerResponse& res) {
  // The peer check comes first, so other machines get 403 for every method and never reach Drain.
  if (!isLoopbackPeer(req.remoteAddr)) {
    res.error(403, "forbidden");
    return;
  }
  if (!http::allowMethod(req, res, "GET")) return;
  // Reading consumes: Drain empties the queue and starts the window in which new events are not
  // kept.
  res.send(200, "application/json", pendingBody(queue_.Drain()));
}

void wakeupListener::HandleHealthz(const http::ServerRequest&, http::ServerResponse& res) {
  if (healthz_.empty()) return;
  res.send(200, "application/json", healthz_);
}

// Filters are not applied here, so --events and --workflows do not limit Matrix messages. With no
// HTTP sender to answer, a failed write goes back to the caller as a status; the event is queued
// by then.
Status wakeupListener::HandleMatrixMessage(const std::string& roomID, const std::string& sender,
                                           const std::string& body) {
  std::string event = matrixMessageEvent(roomID, sender, body);
  queue_.Enqueue(event);
  Status written = out_.writeLine(event);
  if (written) written_.inc();
  return written;
}

// Uses the member names that readEventFields looks for. Encoding escapes line breaks in the
// message, so the event stays on one line.
std::string matrixMessageEvent(const std::string& roomID, const std::string& sender,
                               const std::string& body) {
  nlohmann::ordered_json j;
  j["comment"] = body;
  j["event"] = "matrix_message";
  j["matrix_room_id"] = roomID;
  j["matrix_source"] = true;
  j["user"] = sender;
  return json::encode(j);
}

// Trims each piece and drops empty ones and duplicates: "b, ,a,b" gives {a, b}. An empty list
// gives an empty set, which passesFilters takes as no filter.
std::set<std::string> parseFilter(std::string_view list) {
  std::set<std::string> out;
  for (;;) {
    size_t comma = list.find(',');
    std::string_view piece = gotext::trimSpace(list.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The set is sorted, so the result is in that order and not the one typed: "b, a" comes back as
// "a,b".
std::string joinFilter(const std::set<std::string>& filter) {
  std::string out;
  for (const std::string& f : filter) {
    if (!out.empty()) out += ',';
    out += f;
  }
  return out;
}

// Never reports an error: a body that is not a JSON object, or a member that is missing or not a
// string, leaves the field empty.
eventFields readEventFields(std::string_view body) {
  eventFields fields;
  auto v = json::parse(body);
  if (!v || !v->is_object()) return fields;
  auto text = [&](const char* key, std::string& out) {
    auto it = v->find(key);
    if (it != v->end() && it->is_string()) out = it->get<std::string>();
  };
  text("event", fields.event);
  text("workflow", fields.workflow);
  text("matrix_room_id", fields.matrixRoomID);
  return fields;
}

// Both filters must pass, but they treat an empty field differently. With events {dispatch}, a
// body without an event is held back; with workflows {ci.yml}, a body without a workflow passes
// and one naming lint.yml does not.
bool passesFilters(const eventFields& fields, const std::set<std::string>& events,
                   const std::set<std::string>& workflows) {
  if (!events.empty() && !events.contains(fields.event)) return false;
  if (!workflows.empty() && !fields.workflow.empty() && !workflows.contains(fields.workflow)) {
    return false;
  }
  return true;
}

std::string pendingBody(const std::deque<std::string>& events) {
  // Three bytes for the brackets and the newline, plus a comma for each event.
  size_t size = 3;
  for (const std::string& e : events) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    // An event that is not JSON goes in as a JSON string, so { "a": 1 } and hi become
    // [{"a":1},"hi"]. This needs appendCompact to leave the output untouched when it returns
    // false.
    if (!json::appendCompact(out, events[i])) out += json::encode(nlohmann::json(events[i]));
  }
  out += "]\n";
  return out;
}

}  // namespace korvo
