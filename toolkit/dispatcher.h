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
#include <set>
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

// The living status comment of one piece of work (`dispatcher run --status-comment`): the
// first acknowledgement of its request, which the dispatcher then edits as the work moves
// from the queue to a slot, to a pull request, to its end. It moves with the work.
struct statusComment {
  // In the state file, in the records of the work's slot or queue entry.
  int64_t ID = 0;  // the forge's id of the comment; 0 until it is posted
  std::string By;  // the slot whose commenter posted it; "" for the default commenter
  // In memory only.
  uint64_t Key = 0;      // names the work while it lives; 0: no living comment
  bool Posting = false;  // its first post is under way
  std::string Text;      // the acknowledgement above its status; "" when not known
  int64_t PR = 0;        // the pull request the slot reported during the work

  bool operator==(const statusComment&) const = default;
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
  statusComment Comment;  // of the current work, with --status-comment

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

// Posts comments on forge issues and pull requests, and edits them. Implementations are
// thread-safe.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Status PostComment(const std::string& repo, int64_t issue, const std::string& body) = 0;
  // PostComment, giving the new comment's id (0 when the forge's answer names none).
  virtual Result<int64_t> createComment(const std::string& repo, int64_t issue,
                                        const std::string& body) = 0;
  // Where a comment went: still there, or gone or no longer ours to change (the forge
  // answered 403, 404 or 410).
  enum class Comment { there, gone };
  // Replaces the body of comment id.
  virtual Result<Comment> editComment(const std::string& repo, int64_t id,
                                      const std::string& body) = 0;
  // The body of comment id; nullopt when it is gone.
  virtual Result<std::optional<std::string>> commentBody(const std::string& repo, int64_t id) = 0;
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

// A comment as the forge lists it, for reconciliation.
struct forgeComment {
  int64_t ID = 0;
  int64_t Issue = 0;  // of the issue or pull request it is on
  std::string User;   // the commenter's login
  std::string Body;
  gotext::Time Created;
  gotext::Time Updated;
};

// The forge's comments of a repository, for reconciliation. Thread-safe.
class ForgeComments {
 public:
  virtual ~ForgeComments() = default;
  // Page `page` (from 1) of at most `limit` comments on the repository's issues and pull
  // requests updated at or after since, oldest created first.
  virtual Result<std::vector<forgeComment>> listComments(const std::string& repo,
                                                         gotext::Time since, int page,
                                                         int limit) = 0;
  // The title of an issue or pull request.
  virtual Result<std::string> issueTitle(const std::string& repo, int64_t issue) = 0;
};

// The forge's REST API under BaseURL, authorised with Token.
class HTTPCommenter final : public ForgejoCommenter,
                            public CommenterPermissions,
                            public ForgeComments {
 public:
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const http::Client> client)
      : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}

  // POST {BaseURL}/api/v1/repos/{repo}/issues/{issue}/comments with {"body": body}. A status
  // of 300 or more gives "Forgejo returned HTTP <status>: <trimmed body>".
  Status PostComment(const std::string& repo, int64_t issue, const std::string& body) override;
  // The same POST; the id is the answer's "id".
  Result<int64_t> createComment(const std::string& repo, int64_t issue,
                                const std::string& body) override;
  // PATCH {BaseURL}/api/v1/repos/{repo}/issues/comments/{id} with {"body": body}.
  Result<Comment> editComment(const std::string& repo, int64_t id,
                              const std::string& body) override;
  // GET of the same path, its "body".
  Result<std::optional<std::string>> commentBody(const std::string& repo, int64_t id) override;
  std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const override;
  // GET {BaseURL}/api/v1/repos/{repo}/collaborators/{user}/permission, its "permission".
  Result<std::string> permission(const std::string& repo, const std::string& user) override;
  // GET {BaseURL}/api/v1/repos/{repo}/issues/comments?since=...&page=...&limit=...; the
  // issue of each from the number that ends its "issue_url" (or "pull_request_url").
  Result<std::vector<forgeComment>> listComments(const std::string& repo, gotext::Time since,
                                                 int page, int limit) override;
  // GET {BaseURL}/api/v1/repos/{repo}/issues/{issue}, its "title".
  Result<std::string> issueTitle(const std::string& repo, int64_t issue) override;

  const std::string BaseURL;
  const std::string Token;
  const std::shared_ptr<const http::Client> Client;

 private:
  // A request under Token to {BaseURL}/api/v1/repos/{repo}/{path}; the repository checked.
  Result<http::Response> call(const std::string& method, const std::string& repo,
                              const std::string& path, std::optional<std::string> body) const;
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

  // The forge's base URL (--forgejo-url), for the links of the status page and of status
  // comments; "" for none.
  std::string forgeURL;
  // A slot busy for longer than this shows as long-running (--long-running).
  std::chrono::nanoseconds longRunning = std::chrono::hours(4);

  // --status-comment: each request's first acknowledgement is kept current by edits, and
  // slot and queue records carry its id.
  bool statusComment = false;

  // --reconcile: the comments of `repo` are swept at start and every reconcileInterval for
  // "/claude" comments that were never acted on (their webhook lost) and routed as if it
  // had arrived; the state file keeps the newest comment time seen and the ids of the last
  // comments acted on, so that none is acted on twice. Needs comments.
  bool reconcile = false;
  std::chrono::nanoseconds reconcileInterval = std::chrono::minutes(10);
  std::string repo;
  std::shared_ptr<ForgeComments> comments;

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
  // Waits until every concurrent task started so far has ended, every status edit asked
  // for has been sent and every save asked for has been written (for tests and shutdown).
  void waitForTasks();

  // ---- Routing (dispatcher_routing.cpp) ----
  // Acts on one parsed /wakeup event by its type. commentID: the forge's id of an
  // "issue_comment" event's comment (the relay's "comment_id"), 0 when not known.
  void handleEvent(const wakeupEvent& ev, int64_t commentID = 0);
  // With --reconcile and a comment id, a comment already acted on is ignored, and one that
  // is not is recorded as acted on (and saved) before anything is done with it. Gives
  // whether the comment was acted on.
  bool handleIssueComment(const wakeupEvent& ev, int64_t commentID = 0);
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
  // Stops the slot busy with repo and issue, if any; true when one was freed. When the
  // work has a living status comment, a non-empty `ack` becomes its text, and *acked tells
  // that the acknowledgement needs no comment of its own.
  bool stopSlotForIssue(const std::string& repo, int64_t issue, std::string_view ack = {},
                        bool* acked = nullptr);
  void handlePullRequestClosed(const wakeupEvent& ev);
  // Hands queued requests to free slots whose listeners accept them, oldest first, until
  // the queue is empty or no free slot takes the oldest.
  void tryDrainQueue();
  // Runs tryDrainQueue on a task of its own.
  void startDrain();

  // ---- Reconciliation (dispatcher_reconcile.cpp) ----
  // One sweep of the repository's comments updated since the newest one seen (less a
  // margin), paged with a bound: every "/claude" comment not acted on is routed as if its
  // webhook had arrived, the permission check included. A failure is logged and given; the
  // next sweep covers the same comments again. Sweeps run one at a time.
  Status reconcileOnce();
  // reconcileOnce on a task of its own. What sweeps route is counted on /metrics
  // (korvo_dispatcher_reconciled_comments_total).
  void startReconcile();
  // Sweeps end at their next step, and none starts: for the end of serving (a forge that
  // hangs must not hold the shutdown up for a sweep's every call).
  void stopSweeps();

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
  // The queued work, oldest first; under mu_.
  std::vector<queuedWork> queueCopyLocked() const;
  // Hands the oldest queued request to a free slot; false when nothing was handed out.
  bool drainOne();
  void postAck(const std::shared_ptr<ForgejoCommenter>& commenter, const std::string& repo,
               int64_t issue, const std::string& body, std::string_view failureLine);
  void startTask(std::function<void()> fn);
  void waitForDrains();
  void waitForSaves();
  // A queue entry as the queue holds it, its state-file form encoded once (when saving).
  struct queueEntry;
  queueEntry queued(queuedWork work, statusComment comment = {}) const;

  // ---- Living status comments (dispatcher_status_comment.cpp) ----
  // The acknowledgement text, and the ack in flight, of a request routed under mu_.
  struct ackPlan {
    std::string text;
    std::shared_ptr<ForgejoCommenter> commenter;
    std::string_view failureLine;
    uint64_t living = 0;  // the posted comment becomes this work's living comment
    bool edited = false;  // the work's living comment took it: nothing to post
  };
  // With --status-comment and a repository: gives the work's living comment `text`, as an
  // edit when it has one, else as the comment the plan posts. Under mu_.
  void takeAckLocked(statusComment& c, const std::string& by, const std::string& repo,
                     int64_t issue, ackPlan& plan, std::string status);
  // Posts the plan's acknowledgement (PostComment without a living comment).
  void postPlannedAck(const ackPlan& plan, const std::string& repo, int64_t issue);
  // Asks the editor to show status on the comment (coalesced per comment). Under mu_.
  void askStatusEditLocked(const statusComment& c, const std::string& repo, int64_t issue,
                           std::string status);
  // The status of a slot's work, and of the queue entry at index i. Under mu_.
  std::string slotStatusLocked(const slotState& s) const;
  std::string queuedStatusLocked(size_t i) const;
  // Records comment id as acted on, unless it already was: false then. Under mu_.
  bool claimCommentLocked(int64_t id);
  // The state file's members of --reconcile (an object, or null without it). Under mu_.
  nlohmann::ordered_json reconcileStateLocked() const;

  // A comment read from the state file, living again; none without --status-comment.
  statusComment restoredStatusLocked(const statusComment& stored);
  // New positions for the first entries after the queue moved. Under mu_.
  void refreshQueuePositionsLocked();
  // Where the living comment named key lives now: nothing when its work is over.
  struct statusPlace {
    statusComment* comment = nullptr;
    slotState* slot = nullptr;         // in this slot's record
    std::optional<size_t> queueIndex;  // in the queue entry at this index
  };
  statusPlace findStatusLocked(uint64_t key);
  // The forge's page of a pull request, for links.
  std::string prURL(const std::string& repo, int64_t pr) const;
  // Sends the edits asked for, one after another, until stopped.
  void statusEditor(std::stop_token stop);
  struct statusEdit;
  void sendStatusEdit(statusEdit e);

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
    statusComment comment;
    // Its element of the state file's "queue", indented; null when nothing is persisted.
    std::shared_ptr<const std::string> saved;
  };
  std::deque<queueEntry> queue_;  // guarded by mu_; oldest first

  // The status edits asked for and not yet sent: the latest for each living comment.
  struct statusEdit {
    statusComment comment;  // as it was when the edit was asked for
    std::string repo;
    int64_t issue = 0;
    std::string status;
  };
  // Reconciliation, guarded by mu_: the newest comment time a sweep has seen (the zero
  // time before the first), and the ids of the last comments acted on, oldest first.
  gotext::Time newestEvent_;
  std::deque<int64_t> acted_;
  std::set<int64_t> actedIDs_;
  bool sweepCutShort_ = false;  // the last sweep stopped at its bound
  std::mutex sweepMu_;          // held by a sweep throughout; taken before mu_
  std::stop_source sweepStop_;

  uint64_t lastStatusKey_ = 0;                  // guarded by mu_
  std::map<uint64_t, statusEdit> statusEdits_;  // guarded by mu_
  // guarded by mu_: the keys of statusEdits_ ready to send (not waiting for a first post)
  std::deque<uint64_t> statusOrder_;
  bool statusSending_ = false;            // guarded by mu_: an edit is under way
  std::condition_variable_any statusCv_;  // with mu_: an edit is ready, or one ended
  std::jthread editor_;                   // started by the first edit asked for, under mu_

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
// The state file is written in pieces that give the same bytes: the parts before and after
// the queue, and each queue entry as an element of "queue", encoded once and copied on
// every save.
// A living status comment's id and poster are members of the slot and queue records.
// The parts around the queue's value: "slots" before it, and after it the members of
// `extra` (an object of further top-level members, in its order) and the end.
struct stateParts {
  std::string head;
  std::string tail;
};
stateParts encodeStateParts(const std::map<std::string, slotState>& slots,
                            const nlohmann::ordered_json& extra = nullptr);
std::string encodeQueuedEntry(const queuedWork& w, const statusComment& comment = {});
// Appends to out the file made of the parts and the entries' encodings.
void assembleState(std::string& out, const stateParts& parts,
                   const std::vector<std::shared_ptr<const std::string>>& entries);
// The status lines of a living status comment, below its acknowledgement.
std::string queuedStatus(size_t position, size_t length);
std::string pickedUpStatus(std::string_view slot);
std::string pullRequestStatus(std::string_view slot, int64_t pr, std::string_view url);
std::string doneStatus(std::string_view slot, int64_t pr, std::string_view url);
std::string stoppedStatus(std::string_view slot);
// The comment's body: the acknowledgement (when known), a blank line, the status.
std::string statusCommentBody(std::string_view text, std::string_view status);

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
