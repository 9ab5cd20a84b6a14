// Feeds the relay's readers of outside input: webhook bodies through POST /hooks/forge
// (unsigned, so every body reaches the translation) and registration records. The first
// byte picks the event headers. Whatever the bytes, a webhook is answered 200 or 400, a
// translated record reads back as the same event, and a valid registration survives a
// write and a read unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json.h"
#include "platform/netaddr.h"
#include "relay/relay.h"
#include "relay/translate.h"

namespace {

korvo::Logger& quietLogger() {
  static korvo::Logger logger(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return logger;
}

// No registrations: nothing is ever delivered, so nothing leaves the process.
korvo::relay::Relay& relay() {
  static korvo::relay::Relay r([] {
    korvo::relay::relayConfig c;
    c.insecureNoSignature = true;
    c.log = &quietLogger();
    return c;
  }());
  return r;
}

struct eventHeaders {
  const char* event;
  const char* type;
};
constexpr eventHeaders kHeaders[] = {
    {"issue_comment", "issue_comment"},
    {"issue_comment", "pull_request_comment"},
    {"pull_request", "pull_request"},
    {"action_run_success", "action_run_success"},
    {"action_run_failure", ""},
    {"workflow_run", "workflow_run"},
    {"push", "push"},
    {"", ""},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const eventHeaders& h = kHeaders[data[0] % std::size(kHeaders)];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<korvo::http::HeaderView> headers = {{"X-Forgejo-Event", h.event}};
  if (*h.type) headers.emplace_back("X-Forgejo-Event-Type", h.type);
  korvo::http::ServerRequest req;
  req.method = "POST";
  req.path = "/hooks/forge";
  req.headers = headers;
  req.remoteAddr = "127.0.0.1:1";
  req.body = body;
  korvo::http::ServerResponse res;
  relay().HandleForgeHook(req, res);
  if (res.status != 200 && res.status != 400) __builtin_trap();

  // The translation reads only the members it needs, yet refuses exactly what the whole
  // parser refuses, with the same message.
  auto payload = korvo::json::parse(body);
  auto t = korvo::relay::translateWebhook(h.event, *h.type ? h.type : h.event, body);
  if (payload.has_value() != t.has_value()) __builtin_trap();
  if (!payload && payload.error().message() != t.error().message()) __builtin_trap();
  if (t && t->kind == korvo::relay::translation::Kind::record) {
    auto back = korvo::parseWakeupEvent(korvo::relay::encodeEvent(t->event));
    if (!back || !(*back == t->event.record)) __builtin_trap();
  }
  // What it picks is what a walk down the parsed members finds.
  if (payload) {
    static const std::vector<korvo::json::memberPath> paths = {
        {"repository", "full_name"}, {"issue", "number"}, {"comment", "body"}, {"a"}};
    auto picked = korvo::json::pick(body, paths);
    if (!picked) __builtin_trap();
    for (size_t i = 0; i < paths.size(); ++i) {
      const nlohmann::json* v = &*payload;
      for (std::string_view name : paths[i]) {
        if (!v || !v->is_object() || !v->contains(name)) {
          v = nullptr;
          break;
        }
        v = &(*v)[std::string(name)];
      }
      const korvo::json::picked& p = (*picked)[i];
      if (!v) {
        if (p.kind != korvo::json::picked::Kind::missing) __builtin_trap();
      } else if (v->is_string()) {
        if (p.kind != korvo::json::picked::Kind::string || p.text != v->get<std::string>()) {
          __builtin_trap();
        }
      } else if (v->is_number_integer() && !v->is_number_unsigned()) {
        if (p.kind != korvo::json::picked::Kind::integer || p.integer != v->get<int64_t>()) {
          __builtin_trap();
        }
      } else if (p.kind == korvo::json::picked::Kind::missing ||
                 p.kind == korvo::json::picked::Kind::string) {
        __builtin_trap();
      }
    }
  }

  if (auto reg = korvo::relay::parseRegistration(body);
      reg && korvo::relay::validateRegistration(*reg)) {
    auto again = korvo::relay::parseRegistration(korvo::encodeRegistration(*reg));
    if (!again || again->Repo != reg->Repo || again->Issue != reg->Issue ||
        again->Branch != reg->Branch || again->URL != reg->URL ||
        !korvo::relay::validateRegistration(*again)) {
      __builtin_trap();
    }
  }
  (void)korvo::parseCIDR(body);
  (void)korvo::peerIP(body);
  return 0;
}
