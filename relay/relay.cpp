/*
 * Runs the relay's endpoints and moves each request between the store, the journal, the metrics
 * and the delivery engine. The webhook handler refuses in a fixed order and remembers a delivery
 * ID only once size, signature and JSON have passed. An accepted event is journalled first and
 * queued second, because the engine reports back under its journal ID. Registrations reach the
 * store before the engine, and after a removal or a sweep the store's remaining URLs decide which
 * targets the engine keeps. load() has to run before traffic for stored records to have targets
 * from the start.
 */
#include "relay/relay.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/url.h"
#include "relay/translate.h"

namespace korvo::relay {

namespace {

constexpr size_t kSmallBody = 4096;

// Trouble of the store's writer, which no request sees, goes to the log.
storeOptions withReport(storeOptions o, Logger& log) {
  // A report function set by the caller stays in place. The lambda holds the logger by reference,
  // so the logger must outlive the store.
  if (!o.report) o.report = [&log](const Error& e) { log.logf("relay: {}", e.message()); };
  return o;
}

// Overwrites both fields, so the engine works with the same target ranges and secret that
// registration is checked against.
deliveryOptions withTargets(deliveryOptions d, const AllowList& allowTarget,
                            const wire::SharedSecret& secret) {
  d.allowTarget = allowTarget;
  d.wire = secret;
  return d;
}

// Keys come out in the order the handlers assign them, since ordered_json keeps insertion order.
std::string jsonAnswer(const nlohmann::ordered_json& j) {
  return json::encode(j) + "\n";
}

// Fills in what the headers tell. Repo and targets stay empty until the body has been translated,
// so an entry refused earlier shows none.
journalEntry webhookEntry(const forgeHeaders& hdr, gotext::Time receivedAt) {
  journalEntry entry;
  entry.delivery = hdr.delivery;
  entry.receivedAt = receivedAt;
  entry.event = hdr.event;
  entry.type = hdr.type;
  return entry;
}

bool fromLoopback(const http::ServerRequest& req) {
  return isLoopbackPeer(req.remoteAddr);
}

}  // namespace

// Members are initialised in the order relay.h declares them. now_ copies the clock before
// config.store is moved away, and log_ is bound before withReport() captures it.
Relay::Relay(relayConfig config)
    : allowForge_(config.allowForge),
      allowRegistrant_(config.allowRegistrant),
      allowTarget_(config.allowTarget),
      insecure_(config.insecureNoSignature),
      wire_(config.wire),
      now_(config.store.now),
      log_(config.log ? *config.log : standardLogger()),
      secrets_(std::move(config.secrets)),
      store_(withReport(std::move(config.store), log_)),
      engine_(std::make_unique<deliveryEngine>(
          withTargets(std::move(config.delivery), allowTarget_, wire_), journal_, metrics_, log_)) {
}

Result<size_t> Relay::load() {
  if (auto s = store_.load(); !s) return fail(s.error());
  for (const std::string& url : store_.urls()) {
    std::vector<IPAddress> addresses;
    // A URL that does not parse or whose host fails the check still becomes a target, with an
    // empty address list, so one bad record does not stop the start.
    if (auto u = parseURL(url)) {
      if (auto a = checkedAddresses(u->hostname(), allowTarget_)) addresses = std::move(*a);
    }
    engine_->registered(url, std::move(addresses));
  }
  return store_.size();
}

void Relay::Router(http::Server& server) {
  // Turns a member function into a handler on this object. The handlers keep a bare this, so the
  // Relay must outlive the server.
  auto bind = [this](void (Relay::*h)(const http::ServerRequest&, http::ServerResponse&)) {
    return [this, h](const http::ServerRequest& req, http::ServerResponse& res) {
      (this->*h)(req, res);
    };
  };
  server.handle("/hooks/forge", kMaxWebhookBody, bind(&Relay::HandleForgeHook),
                [this](const http::ServerRequest& req, http::ServerResponse& res) {
                  return AdmitForgeHook(req, res);
                });
  server.handle("/register", kMaxRegistrationBody, bind(&Relay::HandleRegister));
  server.handle("/healthz", kSmallBody, bind(&Relay::HandleHealthz));
  server.handle("/registrations", kSmallBody, bind(&Relay::HandleRegistrations));
  server.handle("/deliveries", kSmallBody, bind(&Relay::HandleDeliveries));
  server.handle("/metrics", kSmallBody, bind(&Relay::HandleMetrics));
}

// Looks up and remembers in one step under the lock, so of two copies arriving together exactly
// one gets false.
bool Relay::repeated(const std::string& delivery) {
  std::lock_guard lock(seenMu_);
  if (!seenIDs_.insert(delivery).second) return true;
  seenOrder_.push_back(delivery);
  // The 10001st ID pushes out the oldest, leaving 10000. A repeat returns earlier and does not
  // move its ID back to the end, so age counts from the first arrival.
  if (seenOrder_.size() > kRememberedDeliveries) {
    seenIDs_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
  return false;
}

// The journal gets a copy of the entry, so the repo and the targets must be filled in before this
// call. The target count goes only to the log.
uint64_t Relay::recordWebhook(journalEntry& entry, std::string_view verdict, size_t targets) {
  entry.verdict = verdict;
  metrics_.webhook(entry.event, verdict);
  log_.logf("relay: delivery={} event={} type={} repo={} verdict={} targets={}", entry.delivery,
            entry.event, entry.type, entry.repo, verdict, targets);
  return journal_.add(entry);
}

bool Relay::AdmitForgeHook(const http::ServerRequest& req, http::ServerResponse& res) {
  // Other methods are answered by the handler.
  if (allowForge_.empty() || req.method != "POST") return true;
  // With a list set, a peer whose address cannot be read is refused as well.
  auto ip = peerIP(req.remoteAddr);
  if (ip && allowForge_.contains(*ip)) return true;
  // The handler does not run after a refusal at the head, so the webhook is recorded here, from
  // its headers alone.
  journalEntry entry = webhookEntry(readForgeHeaders(req.headers), now_());
  recordWebhook(entry, "forbidden", 0);
  res.error(403, "forbidden");
  return false;
}

void Relay::HandleForgeHook(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "POST")) return;
  const forgeHeaders hdr = readForgeHeaders(req.headers);
  journalEntry entry = webhookEntry(hdr, now_());
  size_t targets = 0;
  // Captures by reference: each call sees entry and targets as they are at that moment.
  auto record = [&](std::string_view verdict) { return recordWebhook(entry, verdict, targets); };

  // Refused at the head already when the route runs the check; here for callers without it.
  if (!AdmitForgeHook(req, res)) return;
  // Comes before the signature, which covers the whole body and cannot be checked on a cut one.
  if (req.bodyTruncated) {
    record("too-large");
    res.error(413, "request body too large");
    return;
  }
  if (!insecure_) {
    // Fetched for each webhook, so secrets replaced by setSecrets() count from the next one on.
    auto secrets = secrets_.get();
    if (!signatureValid(webhookSignature(req), req.body, *secrets)) {
      record("bad-signature");
      res.error(401, "bad signature");
      return;
    }
  }
  auto t = translateWebhook(hdr.event, hdr.type, req.body);
  if (!t) {
    record("bad-json");
    res.error(400, "invalid JSON: " + t.error().message());
    return;
  }
  nlohmann::ordered_json answer;
  answer["delivery"] = hdr.delivery;
  // Webhooks without an ID skip the check; otherwise the first would make all later ones
  // duplicates of the empty ID.
  if (!hdr.delivery.empty() && repeated(hdr.delivery)) {
    record("duplicate");
    answer["duplicate"] = true;
    res.send(200, "application/json", jsonAnswer(answer));
    return;
  }
  // Shares the verdict "bad-json" with unparsable bodies; the answer's text tells the two apart.
  if (t->kind == translation::Kind::invalid) {
    record("bad-json");
    res.error(400, "invalid payload: " + t->reason);
    return;
  }
  // Answered 200, since the forge did nothing wrong: a push gives "ignored":"push/push".
  if (t->kind == translation::Kind::ignored) {
    entry.repo = t->repo;
    record("ignored");
    answer["ignored"] = hdr.event + "/" + hdr.type;
    res.send(200, "application/json", jsonAnswer(answer));
    return;
  }

  entry.repo = t->event.record.Repo;
  const std::vector<std::string> urls = store_.match(t->event.record);
  targets = urls.size();
  // Each target starts as pending with 0 attempts and status 0.
  for (const std::string& url : urls) entry.targets.push_back({url});
  auto event = std::make_shared<outgoing>();
  event->delivery = hdr.delivery;
  event->body = encodeEvent(t->event);
  // Set before enqueue() hands the event to the engine's workers, which need the ID to update the
  // entry.
  event->journalID = record("accepted");
  // Without a match nothing is queued, and the answer is 200 with "targets":0.
  if (!urls.empty() && !engine_->enqueue(event, urls)) {
    res.error(503, "shutting down");
    return;
  }
  answer["event"] = t->event.record.Event;
  answer["targets"] = targets;
  res.send(200, "application/json", jsonAnswer(answer));
}

void Relay::HandleRegister(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "POST" && req.method != "DELETE") {
    res.error(405, "method not allowed");
    return;
  }
  auto ip = peerIP(req.remoteAddr);
  // Unlike the forge's list, an empty list here gets no exception that lets everyone in.
  if (!ip || !allowRegistrant_.contains(*ip)) {
    res.error(403, "forbidden");
    return;
  }
  if (req.bodyTruncated) {
    res.error(413, "request body too large");
    return;
  }
  // With the shared secret, only korvo's services may register: a registration makes the
  // relay sign what it delivers there.
  if (!wire_.admit(req, res)) return;
  // Parsed only after address, size and signature have passed, so a stranger learns nothing about
  // the record's form.
  auto reg = parseRegistration(req.body);
  if (!reg) {
    res.error(400, reg.error().message());
    return;
  }
  if (req.method == "DELETE") {
    deregisterRecord(*reg, res);
  } else {
    registerRecord(*reg, res);
  }
}

void Relay::registerRecord(const agentRegistration& reg, http::ServerResponse& res) {
  if (auto s = validateRegistration(reg); !s) {
    res.error(400, s.error().message());
    return;
  }
  auto u = parseURL(reg.URL);
  const std::string host = u ? u->hostname() : std::string();
  auto addresses = checkedAddresses(host, allowTarget_);
  if (!addresses) {
    // A host that does not resolve is a bad record; one outside the ranges is refused.
    if (addresses.error().kind() == ErrorKind::nameLookup) {
      res.error(400, "url: " + addresses.error().message());
    } else {
      res.error(403, "url not allowed: " + addresses.error().message());
    }
    return;
  }
  // Stored only after the host's addresses have passed, so a refused URL leaves no record behind.
  auto put = store_.put(reg);
  if (!put) {
    log_.logf("relay: {}", put.error().message());
    res.error(500, put.error().message());
    return;
  }
  using outcome = registrationStore::putOutcome;
  // Reaching a cap is an outcome of put(), not an error: it gives 429 and no log line, while a
  // failing put() gives 500.
  if (put->outcome == outcome::storeFull) {
    res.error(429, "too many registrations");
    return;
  }
  if (put->outcome == outcome::urlFull) {
    res.error(429, "too many registrations for this url");
    return;
  }
  // Runs on a refresh too, so the engine is handed the addresses resolved just now.
  engine_->registered(reg.URL, std::move(*addresses));
  const bool fresh = put->outcome == outcome::inserted;
  log_.logf("relay: {} repo={} issue={} branch={} url={}", fresh ? "registered" : "refreshed",
            reg.Repo, reg.Issue, reg.Branch, reg.URL);
  nlohmann::ordered_json answer;
  answer["status"] = fresh ? "registered" : "refreshed";
  answer["expires_at"] = gotext::formatRFC3339Nano(put->expiresAt);
  res.send(200, "application/json", jsonAnswer(answer));
}

void Relay::deregisterRecord(const agentRegistration& reg, http::ServerResponse& res) {
  auto removed = store_.remove(reg);
  if (!removed) {
    log_.logf("relay: {}", removed.error().message());
    res.error(500, removed.error().message());
    return;
  }
  if (*removed) {
    // Passes the URLs still in the store, so a target that another record names is kept.
    engine_->retain(store_.urls());
    log_.logf("relay: deregistered repo={} issue={} branch={} url={}", reg.Repo, reg.Issue,
              reg.Branch, reg.URL);
  }
  nlohmann::ordered_json answer;
  answer["removed"] = *removed;
  res.send(200, "application/json", jsonAnswer(answer));
}

void Relay::HandleHealthz(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "GET")) return;
  res.send(200, "text/plain; charset=utf-8", "ok\n");
}

void Relay::HandleRegistrations(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!fromLoopback(req)) {
    res.error(403, "forbidden");
    return;
  }
  if (!http::allowMethod(req, res, "GET")) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const storedRegistration& r : store_.list()) {
    nlohmann::ordered_json j = toJSON(r);
    j["expires_at"] = gotext::formatRFC3339Nano(store_.expiresAt(r));
    // A record whose target the engine does not know is listed as ok with nothing queued.
    targetInfo info = engine_->info(r.record.URL).value_or(targetInfo{targetState::ok, 0, {}});
    nlohmann::ordered_json t;
    t["state"] = stateText(info.state);
    t["queued"] = info.queued;
    if (!info.lastError.empty()) t["last_error"] = info.lastError;
    j["target"] = std::move(t);
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["registrations"] = std::move(list);
  res.send(200, "application/json", jsonAnswer(doc));
}

void Relay::HandleDeliveries(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!fromLoopback(req)) {
    res.error(403, "forbidden");
    return;
  }
  if (!http::allowMethod(req, res, "GET")) return;
  res.send(200, "application/json", journal_.render());
}

void Relay::HandleMetrics(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "GET")) return;
  relayMetrics::gauges g;
  // Target URLs say who is registered: only for this host, as /registrations.
  std::vector<std::pair<std::string, size_t>> depths = engine_->queueDepths();
  // Summed before the list is moved into the gauges, so remote callers get the total without the
  // URLs.
  for (const auto& [url, n] : depths) g.queued += n;
  if (fromLoopback(req)) g.queueDepth = std::move(depths);
  g.registrations = store_.size();
  g.targetsDead = engine_->deadTargets();
  res.send(200, std::string(metrics::kContentType), metrics_.render(g));
}

void Relay::sweep() {
  if (auto removed = store_.expire(); !removed) {
    log_.logf("relay: {}", removed.error().message());
  } else if (*removed > 0) {
    log_.logf("relay: {} registrations expired", *removed);
  }
  // Runs even when nothing expired or expire() failed, so the targets follow whatever the store
  // holds now.
  engine_->retain(store_.urls());
}

}  // namespace korvo::relay
