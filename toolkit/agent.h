// The agent area: slot identity and the commands an agent session in a slot uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/metrics.h"
#include "toolkit/service.h"
#include "toolkit/wire.h"

namespace korvo {

// A slot's name (the korvo-slot-N directory's own name) and its wakeup listener port.
struct SlotInfo {
  std::string name;
  int64_t port = 0;
};

inline constexpr int64_t kSlotPortBase = 19998;

// The slot of the working directory as the shell reports it: PWD when it is absolute and
// names the current directory (symbolic links included), otherwise the system's path.
Result<SlotInfo> currentSlotInfo(const Environment& env);
// The nearest korvo-slot-N element of an absolute path, the path itself first. The port is
// not checked against the range of TCP ports (see checkSlotPort); an N whose port would not
// fit an int64_t does not match.
Result<SlotInfo> slotInfoFromPath(std::string_view path);
// Success when the slot's port is a TCP port; otherwise
// "slot korvo-slot-99999: invalid port 119997: expected 1 to 65535".
Status checkSlotPort(const SlotInfo& slot);

// The record a listener registers with the webhook relay. No issue and no branch asks for
// every event of the repository.
struct agentRegistration {
  std::string Repo;
  int64_t Issue = 0;   // left out of the JSON when 0
  std::string Branch;  // left out when empty
  std::string URL;     // where the relay is to POST events
};

// {"repo":...,"issue":...,"branch":...,"url":...}, compact, in that order.
std::string encodeRegistration(const agentRegistration& reg);

// The time limit of the services' relay calls (registration, refresh, deregistration), so
// that a relay that never answers holds neither a start, nor later refreshes, nor a shutdown.
inline constexpr std::chrono::seconds kRelayCallLimit{10};

// One registration request: "POST" registers, "DELETE" deregisters; url is the relay's
// base URL followed by "/register". Signed when the secret is on (the relay then refuses
// anything else); limit bounds the whole request (zero: no limit). A status of 300 or more
// gives "relay returned HTTP <status>: <body>"; transport and signing errors (a time-out
// among them) come unchanged.
Status relayCall(const std::string& method, const std::string& url, const agentRegistration& reg,
                 std::chrono::milliseconds limit = std::chrono::milliseconds::zero(),
                 const wire::SharedSecret& secret = {});

// The first non-loopback IPv4 address of an up, non-loopback interface, in dotted-quad form.
Result<std::string> lanIP();

// relayCall run by a child process of this executable (a hidden `agent` subcommand), so that
// a long-running service does not load the HTTP client library for its registration: idle,
// the listener never loads it, and the dispatcher only at its first forge or slot call
// (libcurl and its libraries are some 8 MiB resident). Same results and messages as relayCall; a
// child that outlives the limit by more than a moment is killed ("relay call: timed out after
// 10s"). The child signs with secret, which it gets through its environment.
Status relayCallInChild(const std::string& method, const std::string& url,
                        const agentRegistration& reg, std::chrono::milliseconds limit,
                        const wire::SharedSecret& secret);

// What the pending queue holds at most. A sender that nobody drains must not grow the
// listener until the machine ends it: 10,000 typical events (half a kilobyte to a few) are
// some megabytes and a busy day of a repository; 64 MiB is 64 of the largest (/wakeup takes
// 1 MiB), some twenty times an idle listener's memory.
struct pendingLimits {
  size_t events = 10000;
  size_t bytes = size_t{64} << 20;
};

// Events kept for an agent session that has to catch up: a drain opens a window of ttl
// during which arriving events are dropped; while idle (never drained, or last drained more
// than ttl ago) every event is kept, up to a bound of events and of their bytes, beyond
// which the oldest go first. Thread-safe.
class pendingQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  using Limits = pendingLimits;
  // Told, outside the lock, of the first drop of each run of drops (a drain ends the run),
  // with the number of events dropped since the queue was made.
  using DropReport = std::function<void(uint64_t droppedInAll)>;

  // now must be monotonic, so that a change of the wall clock opens or closes no window.
  explicit pendingQueue(std::chrono::nanoseconds ttl, Clock now = std::chrono::steady_clock::now,
                        Limits limits = {}, DropReport onDrop = nullptr);

  // Keeps a copy of the event's bytes when the queue is idle, dropping the oldest events
  // that would take the queue past its limits (an event larger than the byte limit is dropped
  // itself); the bytes are never parsed.
  void Enqueue(std::string_view event);
  // Every queued event, oldest first (possibly none), and a new window.
  std::deque<std::string> Drain();
  // How many events wait.
  size_t Size();

 private:
  std::mutex mu;
  std::deque<std::string> events;      // guarded by mu
  size_t bytes = 0;                    // guarded by mu: of events
  std::optional<TimePoint> lastDrain;  // guarded by mu
  uint64_t dropped = 0;                // guarded by mu: for the limits, since made
  bool dropping = false;               // guarded by mu: a run of drops, since the last drain
  const std::chrono::nanoseconds ttl;
  const Clock now;  // called with mu held
  const Limits limits;
  const DropReport onDrop;
};

// Where WAKEUP lines go: an open file descriptor (the log file, opened with O_APPEND, or
// standard output). Each line is handed to the system with one write(2), unbuffered, so a
// reader following the file sees it at once and concurrent lines never interleave: O_APPEND
// makes a regular file's writes whole; other outputs (pipes, terminals) are written under a
// lock. Thread-safe.
class wakeupWriter {
 public:
  // name is used in error messages ("/tmp/wakeup-korvo-slot-2.log", "/dev/stdout").
  wakeupWriter(int fd, std::string name);
  // Writes "WAKEUP <event>\n", each CR and LF byte of event written as a space, so that one
  // event is always exactly one line. An error ("write /tmp/x.log: no space left on device")
  // when the line could not be written whole.
  Status writeLine(std::string_view event);

 private:
  const int fd_;
  const std::string name_;
  const bool serialize_;  // the output is not a regular file
  std::mutex mu_;         // held across a write when serialize_
};

// The slot's Matrix loop as the listener uses it; set on the listener when the loop runs.
class listenerMatrix {
 public:
  virtual ~listenerMatrix() = default;
  // Follows the room from now on. Called from request threads while the loop runs.
  virtual void AddRoom(const std::string& roomID) = 0;
};

// The wakeup listener's endpoints: /wakeup, /pending and /healthz. Configured before serving
// and only read afterwards; the handlers run on many threads at once.
//
// One listener runs beside every agent session all day, so it is kept small: the HTTP
// server (a loop thread per core), a refresher thread and a signal thread. It never loads
// libcurl: its relay calls run `korvo agent __relay-call` as a child process of the same
// executable, which would otherwise add about 8 MiB of shared libraries to an idle process of
// under 3 MiB (bench/listener.sh). A WAKEUP line is written (wakeupWriter) before the request
// is answered 200. /pending hands out dispatch messages with tokens in them, so it answers
// loopback clients only.
class wakeupListener {
 public:
  // Larger /wakeup bodies are refused with 413.
  static constexpr size_t kMaxEventBytes = 1 << 20;

  // slot: the name /healthz reports ("" for an empty answer); events and workflows: the
  // event and workflow filters (empty lets everything through).
  wakeupListener(std::string slot, std::set<std::string> events, std::set<std::string> workflows,
                 pendingQueue& queue, wakeupWriter& out);

  // Before serving. Dispatch messages that name a "matrix_room_id" make the loop follow it.
  void setMatrix(listenerMatrix* matrix);
  // Before serving. When on, /wakeup takes only POSTs signed with it.
  void setSharedSecret(wire::SharedSecret secret);
  // Registers the routes on server: the three above and /metrics.
  void addRoutes(http::Server& server);
  // Whether the relay holds the listener's registration, for /metrics.
  void setRegistered(bool registered);

  void HandleWakeup(const http::ServerRequest& req, http::ServerResponse& res);
  // Loopback clients only: the queue holds dispatch messages with tokens in them.
  void HandlePending(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleHealthz(const http::ServerRequest& req, http::ServerResponse& res);
  // GET only: the listener's counters in the Prometheus text format.
  void HandleMetrics(const http::ServerRequest& req, http::ServerResponse& res);

  // The Matrix loop's onMessage: queues the message's event and writes its WAKEUP line,
  // whatever the filters. Returns the write error, if any.
  Status HandleMatrixMessage(const std::string& roomID, const std::string& sender,
                             const std::string& body);

 private:
  const std::string healthz_;  // the /healthz body
  const std::set<std::string> events_;
  const std::set<std::string> workflows_;
  pendingQueue& queue_;
  wakeupWriter& out_;
  listenerMatrix* matrix_ = nullptr;
  wire::SharedSecret wire_;

  metrics::Registry metrics_;
  metrics::Counter& written_ =
      metrics_.counter("korvo_listener_events_written_total", "WAKEUP lines written.");
  metrics::CounterFamily& refused_ = metrics_.counters(
      "korvo_listener_events_refused_total", "Events refused on /wakeup, by reason.", "reason",
      {"signature", "too-large", "write-failed"});
  std::atomic<int> registered_{0};
};

// The event a Matrix message becomes: {"comment":body,"event":"matrix_message",
// "matrix_room_id":room,"matrix_source":true,"user":sender}, compact.
std::string matrixMessageEvent(const std::string& roomID, const std::string& sender,
                               const std::string& body);

// A filter from comma-separated text: pieces trimmed of white space, empty ones dropped.
std::set<std::string> parseFilter(std::string_view list);
// The members in ascending byte order, joined with ",".
std::string joinFilter(const std::set<std::string>& filter);

// The top-level text members of a body that the listener looks at; empty when the body is
// not a JSON object or the member is not text.
struct eventFields {
  std::string event;
  std::string workflow;
  std::string matrixRoomID;
};
eventFields readEventFields(std::string_view body);
// Whether a body with these fields gets a WAKEUP line under the filters.
bool passesFilters(const eventFields& fields, const std::set<std::string>& events,
                   const std::set<std::string>& workflows);

// The /pending answer: a JSON array of the events, each valid JSON text in compact form,
// anything else as a JSON string of its bytes, and a newline.
std::string pendingBody(const std::deque<std::string>& events);

// The relay registration of `agent wakeup` through call, and its lines for say():
// "registered: relay=... repo=... url=...\n", "relay registration refreshed\n" or
// "warning: relay re-register failed: <error>\n", "deregistered\n" or
// "warning: deregister failed: <error>\n".
service::Registration listenerRegistration(const std::string& relay, const agentRegistration& reg,
                                           std::function<void(const std::string&)> say,
                                           std::function<Status(const std::string& method)> call);

// The slot-free notice: POST <dispatcherURL>/slot/free with {"slot":...}, no time limit,
// signed when the secret is on. A status of 300 or more gives "HTTP <status>: <body>";
// transport errors come unchanged.
Status notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot,
                            const wire::SharedSecret& secret = {});

// The pull request number of `agent opened-pr`, read like a scanner reads an integer token:
// leading white space skipped, an optional sign, 0x/0o/0b or a lone 0 (octal) selecting the
// base, underscores between digits, the rest of the text ignored. nullopt when no number can
// be read (or it overflows).
std::optional<int64_t> scanInteger(std::string_view text);

// Adds the `agent` group and its subcommands to root. env gives the effective defaults
// that help shows (the relay URL).
void addAgentCommands(cli::Command& root, const Environment& env = processEnvironment());

// The subcommands, each added to the `agent` group by addAgentCommands.
void addWakeupCommand(cli::Command& agent, const Environment& env);
void addRegisterCommands(cli::Command& agent, const Environment& env);
void addNotifyCommands(cli::Command& agent);
void addRelayCallCommand(cli::Command& agent);

}  // namespace korvo
