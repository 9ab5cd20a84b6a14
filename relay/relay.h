// The relay service: its HTTP endpoints over the signature check, the translator, the
// registration store and the delivery engine.
//
// A webhook is checked (allow-list, size, signature, JSON, repeat) and translated on its
// connection's thread, matched against the store, journalled and queued; it is answered at
// once. The delivery engine then POSTs it to each matching target at the address checked at
// registration (libcurl pinned to it, no redirects, no proxy) and settles it: done, retried
// after 1, 2, 4, 8 s, or failed; three failed events in a row make the target dead. The
// forge's deliveries that the tests replay are in tests/fixtures/forge-webhooks.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/gotext.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "relay/delivery.h"
#include "relay/journal.h"
#include "platform/netaddr.h"
#include "relay/signature.h"
#include "relay/store.h"
#include "toolkit/wire.h"

namespace korvo::relay {

inline constexpr size_t kMaxWebhookBody = 5 << 20;
inline constexpr size_t kMaxRegistrationBody = 64 << 10;
inline constexpr size_t kRememberedDeliveries = 10000;

struct relayConfig {
  storeOptions store;        // its clock is the relay's clock
  deliveryOptions delivery;  // its allowTarget and wire are replaced by those below
  AllowList allowForge;      // empty: anyone may send webhooks
  AllowList allowRegistrant = AllowList::privateRanges();
  AllowList allowTarget = AllowList::privateRanges();
  bool insecureNoSignature = false;
  std::vector<std::string> secrets;
  // KORVO_SHARED_SECRET: when on, deliveries are signed with it and /register takes only
  // requests signed with it.
  wire::SharedSecret wire;
  Logger* log = nullptr;  // the standard logger when null
};

class Relay {
 public:
  explicit Relay(relayConfig config);

  // Reads the store and makes a target of every URL in it, checking each host again (a
  // host that does not resolve now is checked at its first delivery). How many records.
  Result<size_t> load();

  // Every endpoint; anything else is answered 404 "404 page not found".
  void Router(http::Server& server);

  // Refuses a webhook from outside --allow-forge as soon as its head has arrived, before
  // its body is read: the server runs it ahead of HandleForgeHook.
  bool AdmitForgeHook(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleForgeHook(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleRegister(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleHealthz(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleRegistrations(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleDeliveries(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleMetrics(const http::ServerRequest& req, http::ServerResponse& res);

  // Removes expired registrations and lets go of targets no record names. Called
  // periodically.
  void sweep();

  // Replaces the secrets (SIGHUP).
  void setSecrets(std::vector<std::string> secrets) { secrets_.replace(std::move(secrets)); }

  // Stops taking webhooks' events and gives the queues at most maxWait.
  bool drain(std::chrono::milliseconds maxWait) { return engine_->drain(maxWait); }

  // Whether KORVO_SHARED_SECRET is on: deliveries signed, registrations checked.
  bool signsTheWire() const { return wire_.on(); }

  registrationStore& store() { return store_; }
  deliveryEngine& engine() { return *engine_; }

 private:
  // Whether the delivery ID came before; remembers it.
  bool repeated(const std::string& delivery);
  // Counts, logs and journals a webhook's verdict; the entry's journal ID.
  uint64_t recordWebhook(journalEntry& entry, std::string_view verdict, size_t targets);
  void registerRecord(const agentRegistration& reg, http::ServerResponse& res);
  void deregisterRecord(const agentRegistration& reg, http::ServerResponse& res);

  const AllowList allowForge_, allowRegistrant_, allowTarget_;
  const bool insecure_;
  const wire::SharedSecret wire_;
  const std::function<gotext::Time()> now_;
  Logger& log_;
  SecretSet secrets_;
  deliveryJournal journal_;
  relayMetrics metrics_;
  registrationStore store_;
  std::unique_ptr<deliveryEngine> engine_;  // last: its workers use the members above

  std::mutex seenMu_;
  std::deque<std::string> seenOrder_;        // guarded by seenMu_; oldest first
  std::unordered_set<std::string> seenIDs_;  // guarded by seenMu_
};

}  // namespace korvo::relay
