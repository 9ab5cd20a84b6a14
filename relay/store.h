// The registration store: the records the services registered, kept in memory, written
// whole to one file after every change and read back at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/gotext.h"
#include "toolkit/agent.h"
#include "toolkit/dispatcher_event.h"

namespace korvo::relay {

// A registration request's body: one JSON object with "repo", "issue", "branch" and "url".
// Errors: "invalid JSON: ...".
Result<agentRegistration> parseRegistration(std::string_view body);

// repo "owner/name" of forge name characters; issue not negative; branch at most 255 bytes
// without control characters; url absolute http(s), no user part, at most 2 KiB. The error
// is the reason, for the client.
Status validateRegistration(const agentRegistration& reg);

// Whether a registration asks for the event: the same repository (any case) and, when it
// names an issue or a branch, that issue or that branch.
bool registrationMatches(const agentRegistration& reg, const wakeupEvent& ev);

struct storedRegistration {
  agentRegistration record;
  gotext::Time registeredAt;
  gotext::Time lastSeen;
};

// The record's members (empty ones left out), then "registered_at" and "last_seen".
nlohmann::ordered_json toJSON(const storedRegistration& r);

struct storeOptions {
  std::string path;  // "" keeps the records in memory only
  std::chrono::nanoseconds expiry = std::chrono::hours(25);
  size_t maxRecords = 1000;
  size_t maxPerURL = 50;
  std::function<gotext::Time()> now = gotext::now;
};

class registrationStore {
 public:
  explicit registrationStore(storeOptions options);

  // Reads the file; a missing file is an empty store, records already expired are dropped.
  // A file that does not read as a store is an error, so that nothing overwrites it.
  Status load();

  enum class putOutcome { inserted, refreshed, storeFull, urlFull };
  struct putResult {
    putOutcome outcome = putOutcome::inserted;
    gotext::Time expiresAt;
  };
  // Inserts the record or refreshes the same one (repository compared without regard to
  // case). A failed save undoes the change and is the error. Thread-safe.
  Result<putResult> put(const agentRegistration& reg);
  // Removes the exact record; false when it was not there. A failed save undoes the removal.
  Result<bool> remove(const agentRegistration& reg);
  // Removes the records whose time is up, saving when any went (a failed save is the
  // error; the records stay gone). How many went.
  Result<size_t> expire();

  // Writes the records as they are.
  Status flush();

  // Records still alive, oldest registration first.
  std::vector<storedRegistration> list() const;
  size_t size() const;
  // The distinct URLs of the records that match, each once, in the order of the records.
  std::vector<std::string> match(const wakeupEvent& ev) const;
  // Whether any live record names url.
  bool hasURL(std::string_view url) const;
  // The distinct URLs of all live records.
  std::vector<std::string> urls() const;
  gotext::Time expiresAt(const storedRegistration& r) const;
  std::chrono::nanoseconds expiry() const { return options_.expiry; }

 private:
  bool alive(const storedRegistration& r, const gotext::Time& now) const;
  std::string encode(const std::vector<storedRegistration>& records) const;
  Status save(const std::vector<storedRegistration>& records);

  const storeOptions options_;
  std::mutex saveMu_;                        // taken before mu_; makes saves one at a time
  mutable std::mutex mu_;                    // guards records_
  std::vector<storedRegistration> records_;  // guarded by mu_
};

}  // namespace korvo::relay
