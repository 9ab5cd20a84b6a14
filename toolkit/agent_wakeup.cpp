// The wakeup listener: `korvo agent wakeup`, its endpoints and its WAKEUP lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/url.h"
#include "toolkit/agent.h"
#include "toolkit/credentials.h"
#include "toolkit/matrix_sync.h"
#include "toolkit/service.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A scanner for one JSON text that copies it without the white space between tokens. It
// accepts what Go's encoding/json accepts (bytes of strings are not checked as UTF-8).
class Compactor {
 public:
  Compactor(std::string& out, std::string_view in) : out_(out), in_(in) {}

  bool run() {
    std::string open;  // the enclosing '{' and '[', innermost last
    skipSpace();
    for (;;) {
      // A value starts here.
      if (at_ >= in_.size()) return false;
      const char c = in_[at_];
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<size_t>(json::kMaxDepth)) return false;
        out_ += c;
        ++at_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (at_ < in_.size() && in_[at_] == close) {
          out_ += close;
          ++at_;
        } else {
          open += c;
          if (c == '{' && !memberName()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // After a value: a separator, the end of containers, or the end of the text.
      for (;;) {
        skipSpace();
        if (open.empty()) return at_ == in_.size();
        if (at_ >= in_.size()) return false;
        const char next = in_[at_];
        if (next == ',') {
          out_ += ',';
          ++at_;
          skipSpace();
          if (open.back() == '{' && !memberName()) return false;
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return false;
        out_ += next;
        ++at_;
        open.pop_back();
      }
    }
  }

 private:
  void skipSpace() {
    while (at_ < in_.size() && isJSONSpace(in_[at_])) ++at_;
  }

  // A member's name and its colon; white space after the colon is skipped.
  bool memberName() {
    if (at_ >= in_.size() || in_[at_] != '"' || !string()) return false;
    skipSpace();
    if (at_ >= in_.size() || in_[at_] != ':') return false;
    out_ += ':';
    ++at_;
    skipSpace();
    return true;
  }

  bool string() {
    const size_t start = at_++;
    while (at_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[at_]);
      if (c == '"') {
        out_.append(in_.substr(start, ++at_ - start));
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ >= in_.size()) return false;
        const char e = in_[at_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (at_ + k >= in_.size() || !isHex(in_[at_ + k])) return false;
          }
          at_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++at_;
    }
    return false;
  }

  bool number() {
    const size_t start = at_;
    if (in_[at_] == '-') ++at_;
    if (at_ >= in_.size() || !isDigit(in_[at_])) return false;
    if (in_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < in_.size() && isDigit(in_[at_])) ++at_;
    }
    if (at_ < in_.size() && in_[at_] == '.') {
      ++at_;
      if (at_ >= in_.size() || !isDigit(in_[at_])) return false;
      while (at_ < in_.size() && isDigit(in_[at_])) ++at_;
    }
    if (at_ < in_.size() && (in_[at_] == 'e' || in_[at_] == 'E')) {
      ++at_;
      if (at_ < in_.size() && (in_[at_] == '+' || in_[at_] == '-')) ++at_;
      if (at_ >= in_.size() || !isDigit(in_[at_])) return false;
      while (at_ < in_.size() && isDigit(in_[at_])) ++at_;
    }
    out_.append(in_.substr(start, at_ - start));
    return true;
  }

  bool literal(std::string_view word) {
    if (in_.substr(at_, word.size()) != word) return false;
    out_.append(word);
    at_ += word.size();
    return true;
  }

  std::string& out_;
  std::string_view in_;
  size_t at_ = 0;
};

// A file descriptor closed when the scope ends.
class OwnedFd {
 public:
  OwnedFd() = default;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The slot's Matrix loop as the listener's handlers see it.
class syncTaskRooms final : public listenerMatrix {
 public:
  explicit syncTaskRooms(matrixSyncTask& task) : task_(task) {}
  void AddRoom(const std::string& roomID) override { task_.AddRoom(roomID); }

 private:
  matrixSyncTask& task_;
};

constexpr auto kPendingTTL = std::chrono::minutes(10);
constexpr auto kShutdownWait = std::chrono::seconds(5);

struct wakeupFlags {
  std::string relay;
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
  int64_t port = 19999;
  std::string slot;
  std::string logFile;
  std::string dispatcherURL = settings::localDispatcherURL();  // accepted, not used
  std::string events;
  std::string workflows;
  std::vector<std::string> allowSenders;  // for the slot's Matrix loop
};

// Start-up, serving and shutdown. slotSet, portSet and logFileSet tell which of those flags
// were given on the command line.
Status runWakeup(wakeupFlags f, bool slotSet, bool portSet, bool logFileSet, cli::Context& ctx) {
  // Progress lines come from several threads (refresher, signals, Matrix loop).
  std::mutex sayMu;
  auto say = [&](const std::string& text) {
    std::lock_guard lock(sayMu);
    ctx.err << text << std::flush;
  };

  if (f.issue == 0 && f.branch.empty() && !f.all) {
    return fail("one of --issue, --branch, or --all is required");
  }
  if (!slotSet || !portSet) {
    if (auto info = currentSlotInfo(ctx.env)) {
      if (!slotSet) f.slot = info->name;
      if (!portSet) {
        if (auto st = checkSlotPort(*info); !st) return st;
        f.port = info->port;
      }
    }
  }
  if (auto st = checkPort("--port", f.port); !st) return st;
  // Read once: a secret set later reaches only the next start.
  wire::SharedSecret sharedSecret = wire::SharedSecret::fromEnvironment(ctx.env);
  if (auto st = sharedSecret.ready(); !st) return st;

  if (!logFileSet && !f.slot.empty()) f.logFile = fmt::format("/tmp/wakeup-{}.log", f.slot);
  OwnedFd logFd;
  int outFd = STDOUT_FILENO;
  std::string outName = "/dev/stdout";
  if (!f.logFile.empty()) {
    int fd = ::open(f.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return failWrap("opening log file " + f.logFile, Error::fromErrno("open", f.logFile, errno));
    }
    logFd.reset(fd);
    outFd = fd;
    outName = f.logFile;
    say(fmt::format("logging to {}\n", f.logFile));
  }

  std::string wakeupURL = f.url;
  if (wakeupURL.empty()) {
    auto ip = lanIP();
    if (!ip) return failWrap("auto-detecting LAN IP", ip.error());
    wakeupURL = fmt::format("http://{}:{}/wakeup", *ip, f.port);
  }
  const agentRegistration reg{f.repo, f.issue, f.branch, wakeupURL};

  std::set<std::string> events = parseFilter(f.events);
  std::set<std::string> workflows = parseFilter(f.workflows);
  const std::string eventFilter = joinFilter(events), workflowFilter = joinFilter(workflows);
  pendingQueue queue(kPendingTTL);
  wakeupWriter out(outFd, outName);
  wakeupListener listener(f.slot, std::move(events), std::move(workflows), queue, out);
  const bool signed_ = sharedSecret.on();
  // A copy: the relay calls below sign with it too.
  listener.setSharedSecret(sharedSecret);

  // Both outlive the server, whose handlers call AddRoom.
  std::unique_ptr<matrixSyncTask> matrix;
  std::optional<syncTaskRooms> matrixRooms;
  // Ended before the signal handling, which must still answer while it waits for its
  // connections.
  auto server = std::make_unique<http::Server>();

  service::Description svc;
  svc.bind = [&] { return server->listen("0.0.0.0", static_cast<int>(f.port)); };
  svc.install = [&] { listener.addRoutes(*server); };
  svc.registration = listenerRegistration(f.relay, reg, say, [&](const std::string& method) {
    return relayCallInChild(method, f.relay + "/register", reg, kRelayCallLimit, sharedSecret);
  });
  // /metrics follows each outcome of the registration.
  svc.registration->report = [report = svc.registration->report, &listener](
                                 service::Registration::Step step, const Status& s) {
    listener.setRegistered(service::holdsRegistration(step, s));
    report(step, s);
  };
  svc.start = [&] {
    if (!f.events.empty()) say(fmt::format("event filter: {}\n", eventFilter));
    if (!f.workflows.empty()) say(fmt::format("workflow filter: {}\n", workflowFilter));
    if (signed_) say("POSTs to /wakeup must be signed with KORVO_SHARED_SECRET\n");
    // Without a loadable credentials file or a Matrix token for the slot, no Matrix at all.
    auto creds = loadAllCredentials(ctx.env);
    if (!creds) return;
    auto entry = creds->find(f.slot);
    if (entry == creds->end() || entry->second.MatrixToken.empty()) return;
    const slotCredentials& c = entry->second;
    matrixSyncTask::Callbacks callbacks;
    callbacks.onMessage = [&](const std::string& room, const std::string& sender,
                              const std::string& body) {
      if (auto st = listener.HandleMatrixMessage(room, sender, body); !st) {
        say(fmt::format("warning: {}\n", st.error().message()));
      }
    };
    callbacks.logf = [&](std::string_view line) { say(fmt::format("{}\n", line)); };
    callbacks.onExit = [&](const Error& err) {
      say(fmt::format("matrix sync exited: {}\n", err.message()));
    };
    matrix = std::make_unique<matrixSyncTask>(
        matrixSyncClient(settings::matrixHomeserver(ctx.env), c.MatrixToken), c.MatrixMXID,
        /*watchAll=*/false, f.allowSenders, std::move(callbacks));
    matrixRooms.emplace(*matrix);
    listener.setMatrix(&*matrixRooms);
    say(fmt::format("matrix sync started as {}\n", c.MatrixMXID));
  };
  svc.ready = [&] { say(fmt::format("wakeup listener ready on :{}\n", f.port)); };
  svc.serve = [&] { return server->serve(); };
  svc.stop = [&] {
    say("shutting down...\n");
    // Ends the Matrix loop; a sync request in flight is not waited for.
    if (matrix) matrix->stop();
    // Stops accepting at once; requests still running after the wait are cut off.
    (void)server->shutdown(kShutdownWait);
  };
  svc.abandon = [&] { say("signalled again: exiting at once\n"); };
  svc.stopped = [&] {
    if (matrix) matrix->stop();
  };
  svc.finish = [&](const Status&) { server.reset(); };
  return service::run(svc);
}

// "{url}" stands for the default dispatcher URL.
constexpr const char* kWakeupLong =
    R"HELP(Start a local HTTP listener for wakeup notifications and write one WAKEUP line per
incoming notification. Notifications come from the webhook relay (forge events of the
watched issue, branch or repository) and from the dispatcher (dispatch and stop
messages). The listener registers with the relay on start and deregisters on clean
exit (SIGINT/SIGTERM).

Inside a korvo-slot-N worktree, --slot, --port and --log-file are found from the
path, so the whole command line is:

  korvo agent wakeup --all

WAKEUP lines go to /tmp/wakeup-<slot>.log when the slot is known, and to standard
output otherwise. An agent session follows them with:

  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .

--events keeps WAKEUP lines only for the listed event types, and --workflows only
for action_run events of the listed workflow files. All events are still queued
in /pending regardless of the filter; /pending answers clients on this machine
only (http://127.0.0.1:<port>/pending).

When the slot has a Matrix token in the credentials file, the listener also follows
the rooms of the slot's Matrix account (those it is in or invited to, and any room a
dispatch message names) and writes a WAKEUP line for each message in them, whatever
--events says. Only senders on the account's own homeserver are heard, unless
--allow-sender lists the user IDs to hear instead.

Examples:
  korvo agent wakeup --all
  korvo agent wakeup --all --dispatcher-url {url}
  korvo agent wakeup --issue 144
  korvo agent wakeup --branch feat/login-retry
  korvo agent wakeup --all --events dispatch,action_run
  korvo agent wakeup --branch main --events action_run --workflows ci.yml)HELP";

}  // namespace

wakeupWriter::wakeupWriter(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), serialize_([fd] {
        struct stat st {};
        return ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
      }()) {}

Status wakeupWriter::writeLine(std::string_view event) {
  std::string line;
  line.reserve(event.size() + 8);
  line.append("WAKEUP ");
  // One event, one line: a body's own line breaks could otherwise forge further WAKEUP lines.
  // In JSON text they only separate tokens, so a space keeps the meaning.
  for (char c : event) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  std::unique_lock lock(mu_, std::defer_lock);
  if (serialize_) lock.lock();
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("write", name_, errno));
    if (n == 0) return fail(fmt::format("write {}: short write", name_));
    done += static_cast<size_t>(n);
  }
  return {};
}

wakeupListener::wakeupListener(std::string slot, std::set<std::string> events,
                               std::set<std::string> workflows, pendingQueue& queue,
                               wakeupWriter& out)
    : healthz_(slot.empty()
                   ? std::string()
                   : json::encode(nlohmann::ordered_json{{"slot", slot}, {"status", "ok"}}) + "\n"),
      events_(std::move(events)),
      workflows_(std::move(workflows)),
      queue_(queue),
      out_(out) {
  metrics_.gauge("korvo_listener_pending_events", "Events kept for /pending.",
                 [this] { return static_cast<double>(queue_.Size()); });
  metrics_.gauge("korvo_listener_relay_registered",
                 "1 while the relay holds the listener's registration, else 0.",
                 [this] { return static_cast<double>(registered_.load()); });
}

void wakeupListener::setRegistered(bool registered) {
  registered_ = registered ? 1 : 0;
}

void wakeupListener::setMatrix(listenerMatrix* matrix) {
  matrix_ = matrix;
}

void wakeupListener::setSharedSecret(wire::SharedSecret secret) {
  wire_ = std::move(secret);
}

void wakeupListener::addRoutes(http::Server& server) {
  server.handle("/wakeup", kMaxEventBytes,
                [this](const http::ServerRequest& req, http::ServerResponse& res) {
                  HandleWakeup(req, res);
                });
  server.handle("/pending", 0, [this](const http::ServerRequest& req, http::ServerResponse& res) {
    HandlePending(req, res);
  });
  server.handle("/healthz", 0, [this](const http::ServerRequest& req, http::ServerResponse& res) {
    HandleHealthz(req, res);
  });
  server.handle("/metrics", 0, [this](const http::ServerRequest& req, http::ServerResponse& res) {
    HandleMetrics(req, res);
  });
}

void wakeupListener::HandleWakeup(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "POST")) return;
  if (req.bodyTruncated) {
    refused_.at("too-large").inc();
    res.error(413, "request body too large");
    return;
  }
  if (!wire_.admit(req, res)) {
    refused_.at("signature").inc();
    return;
  }
  queue_.Enqueue(req.body);
  // Without filters and Matrix nothing needs the body's members, so it is not parsed.
  eventFields fields;
  if (!events_.empty() || !workflows_.empty() || matrix_) fields = readEventFields(req.body);
  Status written;
  if (passesFilters(fields, events_, workflows_)) {
    written = out_.writeLine(req.body);
    if (written) written_.inc();
  }
  if (matrix_ && !fields.matrixRoomID.empty()) matrix_->AddRoom(fields.matrixRoomID);
  // A 200 promises the line is in the log.
  if (!written) {
    refused_.at("write-failed").inc();
    res.error(500, written.error().message());
  }
}

void wakeupListener::HandleMetrics(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "GET")) return;
  res.send(200, std::string(metrics::kContentType), metrics_.render());
}

void wakeupListener::HandlePending(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!isLoopbackPeer(req.remoteAddr)) {
    res.error(403, "forbidden");
    return;
  }
  if (!http::allowMethod(req, res, "GET")) return;
  res.send(200, "application/json", pendingBody(queue_.Drain()));
}

void wakeupListener::HandleHealthz(const http::ServerRequest&, http::ServerResponse& res) {
  if (healthz_.empty()) return;
  res.send(200, "application/json", healthz_);
}

Status wakeupListener::HandleMatrixMessage(const std::string& roomID, const std::string& sender,
                                           const std::string& body) {
  std::string event = matrixMessageEvent(roomID, sender, body);
  queue_.Enqueue(event);
  Status written = out_.writeLine(event);
  if (written) written_.inc();
  return written;
}

std::string matrixMessageEvent(const std::string& roomID, const std::string& sender,
                               const std::string& body) {
  nlohmann::ordered_json j;
  j["comment"] = body;
  j["event"] = "matrix_message";
  j["matrix_room_id"] = roomID;
  j["matrix_source"] = true;
  j["user"] = sender;
  return json::encode(j);
}

std::set<std::string> parseFilter(std::string_view list) {
  std::set<std::string> out;
  for (;;) {
    size_t comma = list.find(',');
    std::string_view piece = gotext::trimSpace(list.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string joinFilter(const std::set<std::string>& filter) {
  std::string out;
  for (const std::string& f : filter) {
    if (!out.empty()) out += ',';
    out += f;
  }
  return out;
}

eventFields readEventFields(std::string_view body) {
  eventFields fields;
  auto v = json::parse(body);
  if (!v || !v->is_object()) return fields;
  auto text = [&](const char* key, std::string& out) {
    auto it = v->find(key);
    if (it != v->end() && it->is_string()) out = it->get<std::string>();
  };
  text("event", fields.event);
  text("workflow", fields.workflow);
  text("matrix_room_id", fields.matrixRoomID);
  return fields;
}

bool passesFilters(const eventFields& fields, const std::set<std::string>& events,
                   const std::set<std::string>& workflows) {
  if (!events.empty() && !events.contains(fields.event)) return false;
  if (!workflows.empty() && !fields.workflow.empty() && !workflows.contains(fields.workflow)) {
    return false;
  }
  return true;
}

bool appendCompactJSON(std::string& out, std::string_view text) {
  const size_t mark = out.size();
  if (Compactor(out, text).run()) return true;
  out.resize(mark);
  return false;
}

std::string pendingBody(const std::deque<std::string>& events) {
  size_t size = 3;
  for (const std::string& e : events) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    if (!appendCompactJSON(out, events[i])) out += json::encode(nlohmann::json(events[i]));
  }
  out += "]\n";
  return out;
}

bool isLoopbackPeer(std::string_view remoteAddr) {
  std::string host;
  if (remoteAddr.starts_with('[')) {
    size_t close = remoteAddr.find(']');
    if (close == std::string_view::npos) return false;
    host = remoteAddr.substr(1, close - 1);
  } else {
    host = remoteAddr.substr(0, remoteAddr.rfind(':'));
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

service::Registration listenerRegistration(const std::string& relay, const agentRegistration& reg,
                                           std::function<void(const std::string&)> say,
                                           std::function<Status(const std::string& method)> call) {
  using Step = service::Registration::Step;
  service::Registration r;
  r.call = std::move(call);
  r.report = [relay, reg, say = std::move(say)](Step step, const Status& s) {
    switch (step) {
      case Step::registered:
        say(fmt::format("registered: relay={} repo={} url={}\n", relay, reg.Repo, reg.URL));
        return;
      case Step::refreshed:
        say(s ? std::string("relay registration refreshed\n")
              : fmt::format("warning: relay re-register failed: {}\n", s.error().message()));
        return;
      case Step::deregistered:
        say(s ? std::string("deregistered\n")
              : fmt::format("warning: deregister failed: {}\n", s.error().message()));
        return;
    }
  };
  return r;
}

void addWakeupCommand(cli::Command& agent, const Environment& env) {
  auto f = std::make_shared<wakeupFlags>();
  f->relay = settings::relayURL(env);
  f->repo = settings::repo(env);
  agent
      .add("wakeup",
           "Start a local wakeup listener, register with the relay, and deregister on exit")
      .setLong(fmt::format(fmt::runtime(kWakeupLong), fmt::arg("url", f->dispatcherURL)))
      .stringFlag("relay", &f->relay, "Relay base URL")
      .stringFlag("repo", &f->repo, "repo in owner/name form")
      .intFlag("issue", &f->issue,
               "issue or PR number to watch (mutually exclusive with --branch/--all)")
      .stringFlag("branch", &f->branch,
                  "branch to watch for CI events (mutually exclusive with --issue/--all)")
      .boolFlag("all", &f->all, "wildcard: receive all repo events regardless of branch or issue")
      .stringFlag("url", &f->url,
                  "wakeup URL the relay should POST to (default: auto-detected LAN IP)")
      .intFlag("port", &f->port,
               "local port for the wakeup listener (default: auto-detected from worktree path)")
      .stringFlag("slot", &f->slot, "slot name (default: auto-detected from worktree path)")
      .stringFlag(
          "log-file", &f->logFile,
          "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)")
      .stringFlag("dispatcher-url", &f->dispatcherURL,
                  "dispatcher base URL for slot-free notification on exit")
      .stringFlag("events", &f->events,
                  "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
                  "dispatch,action_run")
      .stringFlag("workflows", &f->workflows,
                  "comma-separated workflow filenames to emit for action_run events (default: "
                  "all); e.g. ci.yml")
      .stringArrayFlag("allow-sender", &f->allowSenders,
                       "Matrix MXID allowed to trigger this agent (repeatable; default: senders on "
                       "the agent's own homeserver)")
      .setAction([f](cli::Context& ctx, const cli::Invocation& inv) -> Status {
        return runWakeup(*f, inv.changed("slot"), inv.changed("port"), inv.changed("log-file"),
                         ctx);
      });
}

}  // namespace korvo
