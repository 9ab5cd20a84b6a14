// The dispatcher: routes "/claude" requests from forge comments and Matrix messages to agent
// slots, queues them while every slot is busy, frees slots when they report back, and keeps
// its slot table and queue in a state file across restarts.
//
// The core (Dispatcher) is separate from HTTP: handlers parse a request, call the core and
// format the answer. Slots are reached through their wake-up listeners over HTTP; the forge
// through the ForgejoCommenter and CommenterPermissions interfaces, which tests replace.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/gotext.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "toolkit/agent.h"
#include "toolkit/credentials.h"
#include "toolkit/dispatcher_event.h"
#include "toolkit/dispatcher_status.h"
#include "toolkit/service.h"
#include "toolkit/wire.h"

namespace korvo {

// One --slot: the name its listener reports on /healthz, the listener's base URL (without
// "/wakeup") and the slot's own forge token ("" when none).
struct SlotConfig {
  std::string Name;
  std::string URL;
  std::string Token;

  bool operator==(const SlotConfig&) const = default;
};

enum class slotStatus { free, busy };
// "free" or "busy": the text of the state file and of /slots.
std::string_view statusText(slotStatus s);

// A slot as the dispatcher tracks it.
struct slotState {
  SlotConfig Config;
  slotStatus Status = slotStatus::free;
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  gotext::Time AssignedAt;  // the zero time when never set
  int64_t OpenedPR = 0;
  // The Matrix room of the current work; "" for forge work. Not in the state file, so a
  // chat assignment restored at start takes no follow-ups.
  std::string AssignedRoom;

  // Busy with the work that the request belongs to.
  bool busyWith(const wakeupEvent& ev) const;
  // Marks the slot busy with the request's work, assigned at `at`.
  void assign(const wakeupEvent& ev, gotext::Time at);
  // Marks the slot free: no work, the time of assignment as given.
  void release(gotext::Time at);
};

// Whether two requests belong to the same work: the same repository and issue, and the
// same Matrix room, so that chat requests from different rooms never meet (for forge
// requests the room is empty on both sides).
bool sameWork(const wakeupEvent& a, const wakeupEvent& b);

// A request that found no free slot.
struct queuedWork {
  wakeupEvent Evt;
  std::string Intent;
  // When it was queued; memory only (neither /queue nor the state file has it). A request
  // restored from the state file counts from the restore.
  gotext::Time QueuedAt;

  // The request itself: when it was queued is no part of it.
  bool operator==(const queuedWork& o) const { return Evt == o.Evt && Intent == o.Intent; }
};

// "name=URL" values, in order. Errors: `invalid --slot "x": expected name=URL`.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// Sets tokens from "name=token" values; a later value for a name wins. The token never
// appears in an error.
Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
// Sets tokens from "name=PATH" values (--slot-token-file): each file's content without the
// white space around it, read only when no other user may read the file. A slot that has a
// token already, or a file that is missing, empty or open to others fails the start, naming
// the slot and the file: `--slot-token-file "a": /x/token is empty`.
Status applySlotTokenFiles(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
// --slot-tokens-from-credentials: each slot still without a token takes the Forgejo token of
// its entry in creds, when there is one. Gives the names of the slots that took one.
std::vector<std::string> applyCredentialTokens(std::vector<SlotConfig>& slots,
                                               const CredentialsMap& creds);

// Posts comments on forge issues and pull requests. Implementations are thread-safe.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Status PostComment(const std::string& repo, int64_t issue, const std::string& body) = 0;
  // A commenter on the same forge, through the same client, under another token.
  virtual std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const = 0;
};

// The forge's word on what a user may do in a repository: "none", "read", "write", "admin"
// or "owner". Thread-safe.
class CommenterPermissions {
 public:
  virtual ~CommenterPermissions() = default;
  virtual Result<std::string> permission(const std::string& repo, const std::string& user) = 0;
};

// The forge's REST API under BaseURL, authorised with Token.
class HTTPCommenter final : public ForgejoCommenter, public CommenterPermissions {
 public:
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const http::Client> client)
      : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}

  // POST {BaseURL}/api/v1/repos/{repo}/issues/{issue}/comments with {"body": body}. A status
  // of 300 or more gives "Forgejo returned HTTP <status>: <trimmed body>".
  Status PostComment(const std::string& repo, int64_t issue, const std::string& body) override;
  std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const override;
  // GET {BaseURL}/api/v1/repos/{repo}/collaborators/{user}/permission, its "permission".
  Result<std::string> permission(const std::string& repo, const std::string& user) override;

  const std::string BaseURL;
  const std::string Token;
  const std::shared_ptr<const http::Client> Client;
};

// The permission levels, in rising order: "none", "read", "write", "admin", "owner".
bool validPermissionLevel(std::string_view level);
// Whether the level `have` reaches `want`; an unknown `have` never does.
bool permissionAtLeast(std::string_view have, std::string_view want);

// Everything a dispatcher is made of. The members after stateFile are the outside world,
// which tests replace.
struct DispatcherOptions {
  std::string selfURL;         // "http://<LAN address>:<port>", sent to slots
  std::string matrixBotToken;  // forwarded in dispatch messages of Matrix requests
  std::vector<SlotConfig> slots;
  std::shared_ptr<ForgejoCommenter> commenter;  // the default one
  std::string stateFile;                        // "" disables persistence
  // KORVO_SHARED_SECRET: signs the posts to slots and is required on the POST endpoints;
  // "" for neither. Its clock is `now`.
  std::string sharedSecret;

  // Who may summon an agent by a forge comment: "write" (the default), "admin", "owner" or
  // "read"; "none" turns the check off. Needs permissions unless "none".
  std::string commenterPermission = "write";
  std::shared_ptr<CommenterPermissions> permissions;

  // The forge's base URL (--forgejo-url), for the links of the status page; "" for none.
  std::string forgeURL;
  // A slot busy for longer than this shows as long-running (--long-running).
  std::chrono::nanoseconds longRunning = std::chrono::hours(4);

  Logger* logger = &standardLogger();
  std::function<gotext::Time()> now = gotext::now;
  std::chrono::milliseconds slotTimeout = std::chrono::seconds(5);
};

// What became of one routed request.
enum class Outcome { followUp, prOwner, assigned, queued, updated, dropped };
// Its name on /metrics and /status: "follow-up", "pr-owner", "assigned", "queued",
// "queue-updated", "dropped".
std::string_view outcomeName(Outcome o);

// How many slots accepted a /broadcast payload and how many failed.
struct broadcastResult {
  int sent = 0;
  int failed = 0;
};

// All public members are thread-safe.
//
// Locking: mu_ (the dispatcher lock) guards slots_ and queue_ and is held across the calls
// to slots while routing, stopping and draining, so one request is routed at a time and no
// slot is handed two requests. saveMu_ (the save lock) makes saves one at a time; it is
// always taken before mu_ and never while holding it: callers release mu_, then save.
class Dispatcher {
 public:
  explicit Dispatcher(DispatcherOptions options);
  // Waits for the concurrent tasks it started (queue drains).
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // ---- State (dispatcher.cpp) ----
  // Has the slot records and the queue written to the state file, through its ".tmp"
  // companion, by the state writer, and returns at once: a request does not wait for the
  // disk. The writer's next write covers every change made before the call; calls made
  // while a write is under way are covered together by the one after it. Failures are
  // logged; memory is never changed.
  void save();
  // save(), then waits until a write that covers the call has ended, well or not.
  void saveAndWait();
  // Restores the state file once, before serving. Busy slots are restored only when their
  // listener passes the identity check. Logs what it restored; never saves.
  void load();
  // The slot's own commenter when it has a token, else the default one.
  std::shared_ptr<ForgejoCommenter> commenterForSlot(const std::string& name) const;
  // Copies taken under the dispatcher lock.
  std::map<std::string, slotState> slotsSnapshot() const;
  std::vector<queuedWork> queueSnapshot() const;
  // Waits until every concurrent task started so far has ended and every save asked for
  // has been written (for tests and shutdown).
  void waitForTasks();

  // ---- Routing (dispatcher_routing.cpp) ----
  // Acts on one parsed /wakeup event by its type.
  void handleEvent(const wakeupEvent& ev);
  void handleIssueComment(const wakeupEvent& ev);
  void handleMatrixMessage(const wakeupEvent& ev);
  // The embedded Matrix loop's onMessage: "!claude <text>" messages become Matrix requests.
  void matrixCallback(const std::string& room, const std::string& sender, const std::string& body);
  // Routes one request; logs and comments on the result.
  Outcome dispatchIssue(const std::string& intent, const wakeupEvent& ev);
  // The JSON body a slot receives on /wakeup for a request.
  std::string dispatchMsg(const std::string& intent, const std::string& slotName,
                          const wakeupEvent& ev) const;
  // GET <url>/healthz: 200, and the slot it names (if any) is this one.
  Status verifySlotIdentity(const SlotConfig& slot) const;
  // POST body to <url>/wakeup, signed with the shared secret when there is one. "slot
  // returned HTTP <status>: <trimmed body>" on a bad status.
  Status postToSlot(const SlotConfig& slot, const std::string& body) const;

  // ---- Slot lifecycle (dispatcher_lifecycle.cpp) ----
  enum class Notice { accepted, unknownSlot };
  // A slot reports it finished: free it, save, and start a drain.
  Notice slotFree(const std::string& name);
  // A slot reports the pull request it opened.
  Notice slotOpenedPR(const std::string& name, int64_t pr);
  // Stops the slot busy with repo and issue, if any; true when one was freed.
  bool stopSlotForIssue(const std::string& repo, int64_t issue);
  void handlePullRequestClosed(const wakeupEvent& ev);
  // Hands queued requests to free slots whose listeners accept them, oldest first, until
  // the queue is empty or no free slot takes the oldest.
  void tryDrainQueue();
  // Runs tryDrainQueue on a task of its own.
  void startDrain();

  // ---- HTTP (dispatcher_http.cpp) ----
  // Adds the seven routes to server, and the operator's /status, /status.html and /metrics;
  // any other path is answered 404.
  void Router(http::Server& server);
  void HandleWakeup(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleSlots(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleQueue(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleSlotFree(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleSlotOpenedPR(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleBroadcast(const http::ServerRequest& req, http::ServerResponse& res);
  // Posts an encoded payload to every slot, busy or free, one after another.
  broadcastResult broadcast(const std::string& payload);

  // ---- The operator's view (dispatcher_status.cpp) ----
  // One probe round: the identity check of every busy slot's /healthz, several slots at
  // once and never under the dispatcher lock, each bounded by the slot-call limit and cut
  // short by stop. After slotLiveness::kUnreachableAfter failures in a row a slot is
  // unreachable, logged once, and logged again when it answers; neither frees the slot or
  // moves its work.
  void probeBusySlots(std::stop_token stop = {});
  // The status as of now, from a snapshot of the slot table and queue that is taken once
  // after each change (holding the dispatcher lock for the copy only).
  statusView status() const;
  dispatcherMetrics& metrics() const { return *metrics_; }
  // GET /status (JSON), GET /status.html (the page) and GET /metrics (Prometheus text).
  void HandleStatus(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleStatusPage(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleMetrics(const http::ServerRequest& req, http::ServerResponse& res);

  Logger& logger() const { return *options_.logger; }

 private:
  // A copy of the slot table and queue.
  struct snapshot {
    std::map<std::string, slotState> slots;
    std::vector<queuedWork> queue;
    uint64_t version = 0;  // of changes_ when taken
    // The "queue" of GET /status, encoded by the first reader that needs it.
    mutable std::once_flag queueOnce;
    mutable std::string queueJSON;
  };
  std::shared_ptr<const snapshot> latest() const;
  // Sets up the gauges of metrics_ that read the snapshot.
  void addGauges();
  // Notes one request's outcome for /status and /metrics.
  void recordRequest(std::string_view outcome, const wakeupEvent& ev, const std::string& intent,
                     const std::string& slot);
  // The identity check of verifySlotIdentity, without recording it.
  Status checkIdentity(const SlotConfig& slot, std::stop_token stop = {}) const;
  // A slot left the busy state: its busy time, if it was busy.
  void observeBusyTime(const slotState& s);

  // Whether the commenter of a forge request may summon an agent; logs a refusal.
  bool commenterAllowed(const wakeupEvent& ev);
  // Walks the free slots for a request, under mu_. The slot that took it, or nullptr.
  slotState* assignFreeSlotLocked(const std::string& intent, const wakeupEvent& ev);
  // Hands the oldest queued request to a free slot; false when nothing was handed out.
  bool drainOne();
  void postAck(const std::shared_ptr<ForgejoCommenter>& commenter, const std::string& repo,
               int64_t issue, const std::string& body, std::string_view failureLine);
  void startTask(std::function<void()> fn);
  // A queue entry as the queue holds it, its state-file form encoded once (when saving).
  struct queueEntry;
  queueEntry queued(queuedWork work) const;

  const DispatcherOptions options_;
  const http::Client slotClient_;  // 5-second limit per request
  const wire::SharedSecret wire_;
  // Built at construction, read-only after.
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;

  // Writes the state file whenever saves were asked for, until stopped with none left.
  void stateWriter(std::stop_token stop);
  // One write of the whole file, under saveMu_.
  void writeState();

  std::mutex saveMu_;       // the save lock: held for a whole write; taken before mu_
  std::string saveBuffer_;  // guarded by saveMu_: the file's bytes, its memory reused
  // The writer's work: each save() call takes the next number, after its change was made
  // (under mu_) and released. No other lock is taken while it is held.
  std::mutex saveCallsMu_;
  std::condition_variable_any saveCv_;  // a call came in, or a write ended
  uint64_t saveCalls_ = 0;              // guarded by saveCallsMu_
  uint64_t savesDone_ = 0;  // guarded by saveCallsMu_: the calls that ended writes covered
  std::jthread writer_;     // started by the first save(), under saveCallsMu_

  mutable std::mutex mu_;                   // the dispatcher lock
  std::map<std::string, slotState> slots_;  // guarded by mu_; its keys never change
  struct queueEntry {
    queuedWork work;
    // Its element of the state file's "queue", indented; null when nothing is persisted.
    std::shared_ptr<const std::string> saved;
  };
  std::deque<queueEntry> queue_;  // guarded by mu_; oldest first

  struct task {
    std::thread thread;
    bool done = false;  // guarded by tasksMu_
  };
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;  // a task ended
  std::list<task> tasks_;            // guarded by tasksMu_; ended ones are joined and dropped

  // The operator's view, each thread-safe on its own lock (taken after mu_, never before).
  const std::unique_ptr<slotLiveness> liveness_ = std::make_unique<slotLiveness>();
  const std::unique_ptr<recentRequests> recent_ = std::make_unique<recentRequests>();
  const std::unique_ptr<dispatcherMetrics> metrics_ = std::make_unique<dispatcherMetrics>();
  // Bumped by every save, which follows every change of slots_ or queue_: a snapshot
  // older than this is taken again.
  std::atomic<uint64_t> changes_{0};
  mutable std::mutex refreshMu_;                  // held by the one reader taking a snapshot
  mutable std::mutex snapMu_;                     // taken inside refreshMu_, never around mu_
  mutable std::shared_ptr<const snapshot> snap_;  // guarded by snapMu_
};

// Wraps a dispatcher in a unique_ptr, as the start sequence and tests hold it.
std::unique_ptr<Dispatcher> NewDispatcher(DispatcherOptions options);

// ---- JSON forms (dispatcher.cpp) ----
// The GET /slots answer: {"queue_length":N,"slots":{name: slot}} and a newline; no tokens.
std::string encodeSlotsAnswer(const std::map<std::string, slotState>& slots, size_t queueLength);
// The GET /queue answer: an array of {"evt":..., "intent":...}, [] when empty, and a newline.
std::string encodeQueueAnswer(const std::vector<queuedWork>& queue);
// The state file's content: {"slots":{...},"queue":[...] or null}, two-space indentation.
std::string encodeState(const std::map<std::string, slotState>& slots,
                        const std::vector<queuedWork>& queue);
// The state file is written in pieces that give the same bytes: the part before the queue,
// and each queue entry as an element of "queue", encoded once and copied on every save.
std::string encodeStateHead(const std::map<std::string, slotState>& slots);
std::string encodeQueuedEntry(const queuedWork& w);
// Appends to out the file made of head and the entries' encodings.
void assembleState(std::string& out, std::string_view head,
                   const std::vector<std::shared_ptr<const std::string>>& entries);
// {"event":"stop","issue":N,"repo":"..."}
std::string stopMessage(const std::string& repo, int64_t issue);
// A /broadcast body made ready to forward: "event" added when missing, numbers as doubles,
// members sorted, compact. Errors when the body is not one JSON object.
Result<std::string> broadcastPayload(std::string_view body);

// ---- The `dispatcher` commands (dispatcher_command.cpp) ----

// The relay registration of `dispatcher run` through call, and its log lines:
// "dispatcher: registered wildcard with relay ...", "dispatcher: relay registration
// refreshed ..." or "dispatcher: relay re-register failed: <error>", and
// "dispatcher: deregister failed: <error>". log must outlive it.
service::Registration dispatcherRegistration(const std::string& relay, const agentRegistration& reg,
                                             Logger& log,
                                             std::function<Status(const std::string& method)> call);

// The Matrix bot token: the flag, MATRIX_BOT_TOKEN, then the file
// $HOME/.config/korvo/matrix-bot-token (trimmed); "" when none.
std::string resolveMatrixBotToken(const std::string& flag, const Environment& env);

// What the embedded Matrix sync loop needs from `dispatcher run`.
struct DispatcherMatrixSettings {
  std::string syncTokenFlag;  // --matrix-sync-token
  std::string homeserver;     // --matrix-homeserver, as given
  // --matrix-allow-sender: when empty, senders on the account's own homeserver.
  std::vector<std::string> allowSenders;
};

// The sync token: the flag, MATRIX_SYNC_TOKEN, then the MatrixToken of the "korvo-dispatcher"
// credentials entry (fromCredentials tells); "" when none. An unreadable file gives nothing.
std::string resolveMatrixSyncToken(const std::string& flag, const Environment& env,
                                   bool& fromCredentials);

class matrixSyncTask;

// Step 13 of `dispatcher run`: resolves the Matrix sync token and, when there is one, starts
// the embedded sync loop with Dispatcher::matrixCallback as its onMessage. Returns at once;
// nullptr without a token. The loop never stops the dispatcher; the caller stops the task
// (destroys it) before the dispatcher goes away.
std::unique_ptr<matrixSyncTask> startDispatcherMatrixSync(Dispatcher& dispatcher,
                                                          const DispatcherMatrixSettings& settings,
                                                          const Environment& env);

// ---- `dispatcher status` (dispatcher_status_command.cpp) ----

struct dispatcherStatusOptions {
  std::string dispatcherURL;         // its base URL
  bool json = false;                 // the document as it came, not the tables
  std::chrono::nanoseconds watch{};  // 0: once
  bool terminal = false;             // standard output is a terminal
  size_t width = 100;                // columns the tables fit in
};
// Prints the status once, or with watch until stop: redrawn on a terminal, else (or with
// json) one JSON line whenever it changed. Errors: "reading dispatcher status: <transport
// error>", "dispatcher returned HTTP <status>: <body>"; while watching they are written
// to err as warnings, once per run of failures, and the watch goes on.
Status runDispatcherStatus(const dispatcherStatusOptions& options, std::ostream& out,
                           std::ostream& err, std::stop_token stop = {});
// The tables of slots and queue and the line of totals; the last column of each is cut
// (marked "...") to fit width.
std::string renderStatusTable(const statusView& view, size_t width);
void addDispatcherStatusCommand(cli::Command& group);

// Adds the `dispatcher` group with `run`, `broadcast` and `status` to root.
void addDispatcherCommands(cli::Command& root);

}  // namespace korvo
