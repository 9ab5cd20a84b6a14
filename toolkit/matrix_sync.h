// The Matrix sync loop that both services embed: it accepts room invitations, long-polls the
// homeserver's sync endpoint and hands each plain-text message from someone else to a
// callback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/http_client.h"

namespace korvo {

// One timeline event as the loop reads it; content stays raw until a message is judged.
struct matrixRoomEvent {
  std::string type;
  std::string sender;
  nlohmann::json content;  // null when absent
};

// What the loop reads of a sync response.
struct matrixSyncResponse {
  std::string nextBatch;
  std::map<std::string, std::vector<matrixRoomEvent>> join;  // room ID -> timeline events
  std::vector<std::string> invite;                           // room IDs
};

// Reads a sync response body; errors are the decoder's, unwrapped.
Result<matrixSyncResponse> parseSyncResponse(std::string_view body);

// A thin authenticated client for the three Client-Server calls the loop makes. Every
// request has an overall limit of 30 seconds and carries "Authorization: Bearer <token>".
// Thread-safe (it holds no mutable state).
class matrixSyncClient {
 public:
  // homeserver: base URL; trailing "/" characters are removed.
  matrixSyncClient(std::string homeserver, std::string token);

  // Sends method to the homeserver URL + path, with the query values URL-encoded in key
  // order. Gives the whole body for a status below 300, otherwise
  // "Matrix <method> <path>: HTTP <status>: <trimmed body>"; transport errors unchanged.
  Result<std::string> doRequest(const std::string& method, const std::string& path,
                                const std::map<std::string, std::string>& query,
                                const std::optional<std::string>& body) const;
  // The account's own user ID.
  Result<std::string> whoami() const;
  // One long poll of up to 8 seconds; since may be empty (initial sync).
  Result<matrixSyncResponse> sync(const std::string& since) const;
  Status joinRoom(const std::string& roomID) const;

  const std::string& homeserver() const { return homeserver_; }

 private:
  std::string homeserver_;
  std::string token_;
  http::Client http_;
};

// The loop. Configure it (logf, retryDelay) before Run starts; afterwards only AddRoom may
// be called, from any thread.
class matrixSyncer {
 public:
  using MessageHandler = std::function<void(const std::string& roomID, const std::string& sender,
                                            const std::string& body)>;
  // Receives one progress or trouble line (without newline), such as
  // "matrix sync: running as @bot:example.org".
  using LogFunc = std::function<void(std::string_view line)>;

  // mxid may be empty: Run then asks the server. With watchAll set, messages of every joined
  // room are processed; otherwise only those of rooms joined at start, joined through an
  // invitation, or named by AddRoom.
  //
  // allowedSenders: when not empty, exactly these user IDs may reach onMessage. When empty,
  // only senders on the account's own homeserver may (the part of the user ID after the
  // first ":" equals the account's own), so that strangers who can invite the account, from
  // other servers too, cannot put it to work.
  matrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll,
               const std::vector<std::string>& allowedSenders, MessageHandler onMessage);

  // Adds a room whose messages are processed; an empty ID is ignored. Thread-safe.
  void AddRoom(const std::string& roomID);
  // Thread-safe.
  bool shouldProcess(const std::string& roomID) const;
  // Whether a message from userID may be passed on; valid once the own user ID is known.
  bool senderAllowed(const std::string& userID) const;

  // Whoami (when mxid is empty) and the initial sync, then long polls until stop is
  // requested. Gives an error only when it cannot start; otherwise runs until stopped and
  // gives success. Sync failures are logged and retried after retryDelay, keeping the since
  // token. Stop is seen before each request and during the retry wait; a request in flight
  // runs to its end. onMessage runs on the calling thread, one message at a time.
  Status Run(std::stop_token stop);

  // Set before Run starts.
  LogFunc logf = [](std::string_view) {};
  // Called for each sync that failed (and is retried), after its log line.
  std::function<void()> onSyncError = [] {};
  std::chrono::milliseconds retryDelay = std::chrono::seconds(5);

  // The own user ID, as given or as learned from whoami.
  const std::string& mxid() const { return mxid_; }

 private:
  void acceptInvites(const std::vector<std::string>& rooms, std::string_view word);
  void deliver(const matrixSyncResponse& resp);

  matrixSyncClient client_;
  std::string mxid_;
  const bool watchAll_;
  mutable std::shared_mutex mu_;
  std::set<std::string> rooms_;  // guarded by mu_
  const std::set<std::string> allowedSenders_;
  const MessageHandler onMessage_;
};

// A matrixSyncer that a service runs on a detached thread of its own. The thread shares
// ownership of the syncer, so stopping never waits for a sync request in flight (up to the
// client's 30-second limit): stop() cancels the loop and closes the gate through which the
// loop reaches the service, and the thread ends by itself once that request returns.
class matrixSyncTask {
 public:
  struct Callbacks {
    matrixSyncer::MessageHandler onMessage;
    matrixSyncer::LogFunc logf;
    // A sync failed; the loop retries it.
    std::function<void()> onSyncError;
    // Run ended with an error: the loop could not start.
    std::function<void(const Error&)> onExit;
  };

  // Starts the loop at once; see matrixSyncer for the arguments.
  matrixSyncTask(matrixSyncClient client, std::string mxid, bool watchAll,
                 const std::vector<std::string>& allowedSenders, Callbacks callbacks);
  // stop().
  ~matrixSyncTask();
  matrixSyncTask(const matrixSyncTask&) = delete;
  matrixSyncTask& operator=(const matrixSyncTask&) = delete;

  // matrixSyncer::AddRoom. Thread-safe.
  void AddRoom(const std::string& roomID);
  // Once it returns, no callback runs and none will. Waits for a callback in progress only.
  // Thread-safe; later calls do nothing.
  void stop();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace korvo
