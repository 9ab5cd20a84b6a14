// `korvo agent wakeup`: its flags, help and start-up, and the listener's run through the
// service lifecycle.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/url.h"
#include "toolkit/agent.h"
#include "toolkit/credentials.h"
#include "toolkit/matrix_sync.h"
#include "toolkit/service.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

// The slot's Matrix loop as the listener's handlers see it.
class syncTaskRooms final : public listenerMatrix {
 public:
  explicit syncTaskRooms(matrixSyncTask& task) : task_(task) {}
  void AddRoom(const std::string& roomID) override { task_.AddRoom(roomID); }

 private:
  // Borrowed from runWakeup, which declares the adapter after the task's owner, so the adapter is
  // destroyed first.
  matrixSyncTask& task_;
};

// How long after a read of /pending new events are not kept. It is no age limit: events already
// queued stay until they are read or pushed out.
constexpr auto kPendingTTL = std::chrono::minutes(10);
constexpr auto kShutdownWait = std::chrono::seconds(5);

// Holds the defaults until the command line is parsed. runWakeup works on its own copy, in which
// it fills in the slot, port and log file that were not given.
struct wakeupFlags {
  std::string relay;
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
  // Used when neither --port nor the slot lookup supplies one.
  int64_t port = 19999;
  std::string listenAddress = "0.0.0.0";  // every interface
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
  // The callbacks below hold this by reference, as they do the other locals, so none of them may
  // be called once runWakeup has returned.
  auto say = [&](const std::string& text) {
    std::lock_guard lock(sayMu);
    ctx.err << text << std::flush;
  };

  if (f.issue == 0 && f.branch.empty() && !f.all) {
    return fail("one of --issue, --branch, or --all is required");
  }
  // Flags given on the command line win over what the path tells. With only --port given, the slot
  // name is still looked up, but the slot's own port is neither checked nor used. When no slot is
  // found, the name stays as it was and the port keeps its default.
  if (!slotSet || !portSet) {
    if (auto info = currentSlotInfo(ctx.env)) {
      if (!slotSet) f.slot = info->name;
      if (!portSet) {
        if (auto st = checkSlotPort(*info); !st) return st;
        f.port = info->port;
      }
    }
  }
  // Covers the port wherever it came from, and comes before svc.bind narrows it to int.
  if (auto st = checkPort("--port", f.port); !st) return st;
  // Read once: a secret set later reaches only the next start.
  wire::SharedSecret sharedSecret = wire::SharedSecret::fromEnvironment(ctx.env);
  // An unusable secret ends the start here, before the log file is created or the relay is called.
  if (auto st = sharedSecret.ready(); !st) return st;

  // Tests whether the flag was given, not whether it has a value: an explicit empty --log-file
  // keeps the output on standard output even in a slot.
  if (!logFileSet && !f.slot.empty()) f.logFile = fmt::format("/tmp/wakeup-{}.log", f.slot);
  // Owns the log file only. outFd is a plain copy of the number, so standard output is never
  // closed from here, and the file stays open until after the writer declared below is gone.
  UniqueFd logFd;
  int outFd = STDOUT_FILENO;
  std::string outName = "/dev/stdout";
  if (!f.logFile.empty()) {
    // O_APPEND keeps the lines of earlier runs and puts each write at the end of the file, which
    // wakeupWriter counts on when it skips its lock. O_CLOEXEC keeps the descriptor out of the
    // relay-call children.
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
  // An explicit --url skips the detection, so a machine without a usable LAN address can still run
  // the listener.
  if (wakeupURL.empty()) {
    auto ip = lanIP();
    if (!ip) return failWrap("auto-detecting LAN IP", ip.error());
    wakeupURL = fmt::format("http://{}:{}/wakeup", *ip, f.port);
  }
  // One value serves registering, refreshing and deregistering, so the relay is asked to remove
  // exactly what it was given.
  const agentRegistration reg{f.repo, f.issue, f.branch, wakeupURL};

  std::set<std::string> events = parseFilter(f.events);
  std::set<std::string> workflows = parseFilter(f.workflows);
  // Made now because the sets are moved into the listener below, while svc.start prints the
  // filters later.
  const std::string eventFilter = joinFilter(events), workflowFilter = joinFilter(workflows);
  const pendingQueue::Limits limits;
  // The queue calls this after releasing its lock, once for each run of drops, and with the total
  // since the start. The shift turns bytes into MiB: 67108864 >> 20 is 64.
  pendingQueue queue(kPendingTTL, std::chrono::steady_clock::now, limits, [&](uint64_t dropped) {
    say(
        fmt::format("warning: pending queue full ({} events or {} MiB): dropping the oldest "
                    "until /pending is read ({} dropped in all)\n",
                    limits.events, limits.bytes >> 20, dropped));
  });
  wakeupWriter out(outFd, outName);
  // Keeps references to queue and out, so it has to be declared after both.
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

  // The hooks refer to the locals above. They are only filled in here, and service::run decides
  // when each one is called.
  service::Description svc;
  svc.bind = [&] { return server->listen(f.listenAddress, static_cast<int>(f.port)); };
  svc.install = [&] { listener.addRoutes(*server); };
  // Each relay call runs in a child process, which is killed if it overruns its limit and the
  // grace added to it. Only the method varies between calls; the target and the registration are
  // fixed for the run.
  svc.registration = listenerRegistration(f.relay, reg, say, [&](const std::string& method) {
    return relayCallInChild(method, f.relay + "/register", reg, kRelayCallLimit, sharedSecret);
  });
  // /metrics follows each outcome of the registration.
  svc.registration->report = [report = svc.registration->report, &listener](
                                 service::Registration::Step step, const Status& s) {
    // The captured report is a copy of the one listenerRegistration built, taken before the
    // assignment replaced it, so this wrapper adds the gauge update without calling itself. Step
    // and status are both needed to tell whether the relay still holds the registration.
    listener.setRegistered(service::holdsRegistration(step, s));
    report(step, s);
  };
  svc.start = [&] {
    // Shows the parsed filter, so "b, a" is printed as "a,b".
    if (!f.events.empty()) say(fmt::format("event filter: {}\n", eventFilter));
    if (!f.workflows.empty()) say(fmt::format("workflow filter: {}\n", workflowFilter));
    if (signed_) say("POSTs to /wakeup must be signed with KORVO_SHARED_SECRET\n");
    // Without a loadable credentials file or a Matrix token for the slot, no Matrix at all.
    auto creds = loadAllCredentials(ctx.env);
    // This hook returns no status, so a missing or unreadable credentials file leaves the listener
    // running on HTTP alone.
    if (!creds) return;
    auto entry = creds->find(f.slot);
    if (entry == creds->end() || entry->second.MatrixToken.empty()) return;
    // Refers into creds, which ends with this hook. The callbacks below live on with the task, so
    // they must not use it.
    const slotCredentials& c = entry->second;
    matrixSyncTask::Callbacks callbacks;
    callbacks.onMessage = [&](const std::string& room, const std::string& sender,
                              const std::string& body) {
      // No sender waits for an answer here, so a failed write becomes a warning and the sync goes
      // on.
      if (auto st = listener.HandleMatrixMessage(room, sender, body); !st) {
        say(fmt::format("warning: {}\n", st.error().message()));
      }
    };
    callbacks.logf = [&](std::string_view line) { say(fmt::format("{}\n", line)); };
    // Only reports the end of the loop: the HTTP side keeps serving without it.
    callbacks.onExit = [&](const Error& err) {
      say(fmt::format("matrix sync exited: {}\n", err.message()));
    };
    matrix = std::make_unique<matrixSyncTask>(
        matrixSyncClient(settings::matrixHomeserver(ctx.env), c.MatrixToken), c.MatrixMXID,
        /*watchAll=*/false, f.allowSenders, std::move(callbacks));
    // The adapter needs a task to refer to, so it is built after the task and handed to the
    // listener last. From setMatrix on, HandleWakeup can pass on the rooms that events name.
    matrixRooms.emplace(*matrix);
    listener.setMatrix(&*matrixRooms);
    say(fmt::format("matrix sync started as {}\n", c.MatrixMXID));
  };
  svc.ready = [&] { say(fmt::format("wakeup listener ready on :{}\n", f.port)); };
  svc.serve = [&] { return server->serve(); };
  // The Matrix task is stopped here but not destroyed, because requests that are still running
  // during the server's shutdown wait may call AddRoom on it.
  svc.stop = [&] {
    say("shutting down...\n");
    // Ends the Matrix loop; a sync request in flight is not waited for.
    if (matrix) matrix->stop();
    // Stops accepting at once; requests still running after the wait are cut off.
    (void)server->shutdown(kShutdownWait);
  };
  svc.abandon = [&] { say("signalled again: exiting at once\n"); };
  // svc.stop stops the task too, so matrixSyncTask::stop has to allow a second call when both
  // hooks run.
  svc.stopped = [&] {
    if (matrix) matrix->stop();
  };
  // Destroys the server whatever the run's result, while the listener, the queue and the Matrix
  // task that its handlers use still exist.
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

// Supplies the messages and leaves the relay call itself to the caller. The report holds its own
// copies of relay and reg, so the result may outlive the arguments.
service::Registration listenerRegistration(const std::string& relay, const agentRegistration& reg,
                                           std::function<void(const std::string&)> say,
                                           std::function<Status(const std::string& method)> call) {
  using Step = service::Registration::Step;
  service::Registration r;
  r.call = std::move(call);
  r.report = [relay, reg, say = std::move(say)](Step step, const Status& s) {
    switch (step) {
      case Step::registered:
        // Printed without a look at the status, so this step must be reported only for a
        // registration that succeeded.
        say(fmt::format("registered: relay={} repo={} url={}\n", relay, reg.Repo, reg.URL));
        return;
      case Step::refreshed:
        // A failed refresh is only a warning. The report returns nothing, so it cannot end the
        // listener, and the same holds for deregistering below.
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
  // The flags are bound by raw pointers into this object, and the action's shared_ptr keeps it
  // alive as long as the command can run.
  auto f = std::make_shared<wakeupFlags>();
  // Set before the flags are parsed, so the environment gives the defaults and the command line
  // overrides them.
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
      .stringFlag("listen-address", &f->listenAddress,
                  "address to serve on (0.0.0.0: every interface; 127.0.0.1: this machine only)")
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
        // changed tells a given flag from a default: an explicit --port 19999 counts as given and
        // keeps the slot's port from replacing it.
        return runWakeup(*f, inv.changed("slot"), inv.changed("port"), inv.changed("log-file"),
                         ctx);
      });
}

}  // namespace korvo
