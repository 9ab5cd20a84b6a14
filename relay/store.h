// The registration store: the records the services registered, kept in memory and indexed
// by repository, issue and branch. Each change is appended to a log file beside the store
// file before it is acknowledged, so that a crash of the process loses nothing; the whole
// file is rewritten off the request path from time to time and at the end, and read back,
// with the log, at start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
  // Changes in the log before the whole file is rewritten and the log started afresh.
  size_t compactAfter = 4096;
  // Where a failed rewrite or sync off the request path is reported; nowhere when empty.
  std::function<void(const Error&)> report;
};

class registrationStore {
 public:
  explicit registrationStore(storeOptions options);
  // Stops the writer; what was acknowledged is in the file or its log already.
  ~registrationStore();
  registrationStore(const registrationStore&) = delete;
  registrationStore& operator=(const registrationStore&) = delete;

  // Reads the file and then its log; a missing file is an empty store, records already
  // expired are dropped, and a log entry cut short by a crash (no final line feed) is
  // ignored. Anything else that does not read as a store is an error, so that nothing
  // overwrites it. When a log was read, the whole file is rewritten at once.
  Status load();

  enum class putOutcome { inserted, refreshed, storeFull, urlFull };
  struct putResult {
    putOutcome outcome = putOutcome::inserted;
    gotext::Time expiresAt;
  };
  // Inserts the record or refreshes the same one (repository compared without regard to
  // case), and logs the change: a failed write undoes it and is the error. Thread-safe.
  Result<putResult> put(const agentRegistration& reg);
  // Removes the exact record; false when it was not there. A failed write undoes the removal.
  Result<bool> remove(const agentRegistration& reg);
  // Removes the records whose time is up (the file forgets them at its next rewrite). How
  // many went.
  Result<size_t> expire();

  // Writes the whole file as the records are now and starts the log afresh.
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
  struct entry {
    storedRegistration r;
    int64_t expires = 0;  // Unix nanoseconds
  };
  // The records of one repository (lower case): those for every event, and by issue and
  // branch; each by its sequence number.
  struct repoIndex {
    std::vector<uint64_t> every;
    std::unordered_map<int64_t, std::vector<uint64_t>> byIssue;
    std::unordered_map<std::string, std::vector<uint64_t>> byBranch;
  };

  int64_t nowNanos() const;
  int64_t expiresFor(const gotext::Time& lastSeen) const;
  // Under mu_.
  uint64_t insert(storedRegistration r, uint64_t seq = 0);
  void erase(uint64_t seq);
  // Logs one change ("put" or "remove") of r; under mu_.
  Status append(std::string_view op, const storedRegistration& r);
  // A change read back from the log: the record stored with its times, or removed.
  void apply(std::string_view op, storedRegistration r);
  size_t expireLocked(int64_t now);
  size_t sizeLocked() const;

  Status compact();
  void writer();

  const storeOptions options_;
  const std::string logPrefix_;  // "<path>.log.", then the log's generation

  mutable std::mutex mu_;
  std::map<uint64_t, entry> records_;                  // guarded by mu_; by sequence
  std::unordered_map<std::string, uint64_t> byKey_;    // guarded by mu_; the exact record
  std::unordered_map<std::string, size_t> perURL_;     // guarded by mu_
  std::unordered_map<std::string, repoIndex> byRepo_;  // guarded by mu_
  uint64_t nextSeq_ = 1;                               // guarded by mu_
  int logFd_ = -1;                                     // guarded by mu_; -1: not open yet
  uint64_t logGeneration_ = 0;                         // guarded by mu_
  size_t logged_ = 0;                                  // guarded by mu_; changes in the log
  bool unsynced_ = false;                              // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::condition_variable wake_;                       // unsynced_, logged_ or stopping_

  std::mutex compactMu_;  // taken before mu_: one rewrite, or one sync, at a time
  std::thread writer_;
};

}  // namespace korvo::relay
