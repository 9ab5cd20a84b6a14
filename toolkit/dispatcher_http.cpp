// The dispatcher's HTTP face: the router, the handlers and the broadcast fan-out. Handlers
// parse the request, call the core and format the answer; JSON stays here.
#include <fmt/format.h>

#include "platform/json.h"
#include "toolkit/dispatcher.h"

namespace korvo {

namespace {

// Request bodies read at most this much; a longer one is cut and then fails to parse.
constexpr size_t kMaxBody = 65536;

// Go's float64 for every number of a decoded JSON value, without recursion.
void numbersToDoubles(nlohmann::json& root) {
  // An explicit list of work keeps deeply nested input from using up the call stack. The stored
  // pointers stay valid because only numbers are replaced in place and no container changes its
  // size.
  std::vector<nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    nlohmann::json* v = todo.back();
    todo.pop_back();
    // Integers above 2^53 may lose precision here: 9007199254740993 becomes 9007199254740992.
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (nlohmann::json& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

// Only the presence of "event" is tested, so a caller's own value is kept even when it is empty or
// null. A body that is not a JSON object is an error.
Result<std::string> broadcastPayload(std::string_view body) {
  auto v = json::parseObject(body);
  if (!v) return fail(v.error());
  if (!v->contains("event")) (*v)["event"] = "broadcast";
  numbersToDoubles(*v);
  return json::encode(*v);
}

void Dispatcher::Router(http::Server& server) {
  auto route = [&](std::string path, size_t maxBody, auto handler) {
    server.handle(std::move(path), maxBody,
                  [this, handler](const http::ServerRequest& req, http::ServerResponse& res) {
                    (this->*handler)(req, res);
                  });
  };
  route("/wakeup", kMaxBody, &Dispatcher::HandleWakeup);
  route("/slot/free", kMaxBody, &Dispatcher::HandleSlotFree);
  route("/slot/opened-pr", kMaxBody, &Dispatcher::HandleSlotOpenedPR);
  route("/slots", 0, &Dispatcher::HandleSlots);
  route("/queue", 0, &Dispatcher::HandleQueue);
  route("/broadcast", kMaxBody, &Dispatcher::HandleBroadcast);
  // The operator's view, beside the seven.
  route("/status", 0, &Dispatcher::HandleStatus);
  route("/status.html", 0, &Dispatcher::HandleStatusPage);
  route("/metrics", 0, &Dispatcher::HandleMetrics);
  server.handle("/healthz", 0,
                [](const http::ServerRequest&, http::ServerResponse& res) { res.status = 200; });
}

void Dispatcher::HandleWakeup(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "POST")) return;
  if (!wire_.admit(req, res)) return;
  auto v = json::parse(req.body);
  auto ev = v ? wakeupEventFromJSON(*v) : Result<wakeupEvent>(fail(v.error()));
  if (!ev) return res.error(400, "invalid JSON");
  // The relay's optional "comment_id"; anything but an integer reads as none, so that no
  // body is answered differently for it.
  int64_t commentID = 0;
  if (!json::get(*v, "comment_id", commentID)) commentID = 0;
  // Answered only once the handling, comments included, has finished.
  handleEvent(*ev, commentID);
  res.status = 200;
}

void Dispatcher::HandleSlots(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "GET")) return;
  std::map<std::string, slotState> slots;
  size_t queueLength;
  {
    // Both copies are taken under one lock, so the queue length belongs to the same moment as the
    // slots. Encoding works on the copies after the lock is released.
    std::lock_guard lock(mu_);
    slots = slots_;
    queueLength = queue_.size();
  }
  res.send(200, "application/json", encodeSlotsAnswer(slots, queueLength));
}

void Dispatcher::HandleQueue(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "GET")) return;
  res.send(200, "application/json", encodeQueueAnswer(queueSnapshot()));
}

void Dispatcher::HandleSlotFree(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "POST")) return;
  if (!wire_.admit(req, res)) return;
  std::string slot;
  auto v = json::parseFirst(req.body);
  // v is tested first because the reader dereferences it. A missing "slot" leaves the string empty
  // and so gets the same 400 as broken JSON.
  if (!v || !json::Reader(*v).get("slot", slot).status() || slot.empty()) {
    return res.error(400, "slot is required");
  }
  // Only an unknown slot is reported as an error; any other notice is answered with 200.
  if (slotFree(slot) == Notice::unknownSlot) return res.error(404, "unknown slot");
  res.status = 200;
}

void Dispatcher::HandleSlotOpenedPR(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "POST")) return;
  if (!wire_.admit(req, res)) return;
  std::string slot;
  int64_t pr = 0;
  auto v = json::parseFirst(req.body);
  // A missing "pr" keeps its initial 0 and is refused together with negative numbers.
  if (!v || !json::Reader(*v).get("slot", slot).get("pr", pr).status() || slot.empty() || pr <= 0) {
    return res.error(400, "slot and pr are required");
  }
  if (slotOpenedPR(slot, pr) == Notice::unknownSlot) return res.error(404, "unknown slot");
  res.status = 200;
}

void Dispatcher::HandleBroadcast(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "POST")) return;
  if (!wire_.admit(req, res)) return;
  auto payload = broadcastPayload(req.body);
  if (!payload) return res.error(400, "invalid JSON");
  broadcastResult r = broadcast(*payload);
  res.send(200, "application/json",
           fmt::format("{{\"failed\":{},\"sent\":{}}}\n", r.failed, r.sent));
}

// Posts to the slots one after another on the calling thread, so the time taken adds up over them.
// One failure does not stop the round, and sent plus failed equals the number of slots.
broadcastResult Dispatcher::broadcast(const std::string& payload) {
  std::vector<SlotConfig> slots;
  {
    // Only the configurations are copied under the lock. Posting while holding mu_ would let one
    // slow slot block every other user of the dispatcher's state.
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : slots_) slots.push_back(s.Config);
  }
  broadcastResult r;
  for (const SlotConfig& slot : slots) {
    if (auto ok = postToSlot(slot, payload); ok) {
      ++r.sent;
    } else {
      ++r.failed;
      logger().logf("dispatcher: broadcast to slot {} failed: {}", slot.Name, ok.error().message());
    }
  }
  logger().logf("dispatcher: broadcast sent={} failed={}", r.sent, r.failed);
  return r;
}

}  // namespace korvo
