// The `dispatcher run` and `dispatcher broadcast` commands: flags, the start sequence, the
// relay registration with its refresh, and the clean stop on SIGINT/SIGTERM.
#include <unistd.h>

#include <ostream>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/url.h"
#include "toolkit/agent.h"
#include "toolkit/client.h"
#include "toolkit/credentials.h"
#include "toolkit/dispatcher.h"
#include "toolkit/matrix_sync.h"
#include "toolkit/service.h"
#include "toolkit/settings.h"
#include "toolkit/wire.h"

namespace korvo {

namespace {

// Storage that addDispatcherCommands binds the `run` flags to. The initializers are the defaults
// of the flags that don't depend on the environment; repo, relay, forgejoURL and matrixHomeserver
// are filled from settings before binding. runDispatcher takes it as const, so normalised values,
// such as the trimmed --url or a looked-up token, live in its locals and not here.
struct dispatcherRunFlags {
  std::string repo;
  std::string relay;
  // Wider than a port because that is what the integer flag binds to. checkPort has to accept it
  // before svc.bind narrows it to int.
  int64_t port = settings::dispatcherPort;
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::vector<std::string> slotTokenFiles;
  bool slotTokensFromCredentials = false;
  std::string url;                        // the base URL slots and the relay reach it at
  std::string listenAddress = "0.0.0.0";  // every interface
  std::string forgejoURL;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::vector<std::string> matrixAllowSenders;
  std::string stateFile = "/tmp/korvo-dispatcher-state.json";
  std::string commenterPermission = "write";
  bool statusComment = false;
  bool reconcile = false;
  // Checked only when reconcile is set; without that switch the value has no effect on the
  // scheduled tasks.
  std::chrono::nanoseconds reconcileInterval = std::chrono::minutes(10);
  std::chrono::nanoseconds probeInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds longRunning = std::chrono::hours(4);
};

// Storage for the `broadcast` flags. Only the port is checked; an empty message is sent as it
// stands.
struct dispatcherBroadcastFlags {
  int64_t dispatcherPort = settings::dispatcherPort;
  std::string message;
  std::string event = "broadcast";
};

// "{repo}" stands for the default repository.
constexpr std::string_view kRunLong =
    R"HELP(Start the dispatcher.

The dispatcher registers a wildcard listener with the webhook relay for the given
repository and routes incoming events to the configured Claude agent slots.

On a Forgejo comment containing "/claude <intent>" it:
  1. Finds a free slot whose wakeup listener is reachable.
  2. POSTs a dispatch message to that slot's /wakeup endpoint.
  3. Posts an acknowledgement comment on the Forgejo issue/PR.

On "/claude stop" it signals the working slot and marks it free.

Only commenters whose permission on the repository reaches --commenter-permission
can summon or stop an agent: "write" (the default) lets collaborators with write access,
admins and owners in; "admin" is stricter; "none" turns the check off, for forges where
every commenter is trusted. The dispatcher asks the forge with its own token.

With --status-comment, a request's first acknowledgement is posted as always and then
kept current: the later acknowledgements of its work, and a status line below them
(queued with its position, picked up by a slot, pull request opened, done or stopped),
are edits of that one comment. A comment that was deleted is posted anew.

Forges never send a webhook twice. With --reconcile, the dispatcher lists the
repository's comments at start and every --reconcile-interval (default 10m) and routes
every "/claude" comment it has not acted on, as if its webhook had arrived; the ids of the
comments acted on, kept in the state file, keep any comment from being acted on twice.

With a Matrix sync token (--matrix-sync-token, MATRIX_SYNC_TOKEN, or the
"korvo-dispatcher" entry of the credentials file), the dispatcher also follows every
room its Matrix account is in and routes messages that begin with "!claude <request>"
to a slot. It accepts room invitations, but only messages from senders on its own
homeserver are taken, unless --matrix-allow-sender is given: then exactly the listed
user IDs are, from any server.

Slots are given as --slot name=http://127.0.0.1:PORT pairs. A slot's own token, for
its acknowledgements, comes from --slot-token name=token, or off the command line from
--slot-token-file name=PATH (a file only its owner may read) or, with
--slot-tokens-from-credentials, from the slot's entry in the credentials file (which only
its owner may read either).

The dispatcher registers http://<LAN address>:<port>/wakeup with the relay and gives slots
that base URL, unless --url names another; it serves on every interface unless
--listen-address names one. On one machine:
  --listen-address 127.0.0.1 --url http://127.0.0.1:18081

Example:
  korvo dispatcher run --repo {repo} \
    --slot korvo-slot-1=http://127.0.0.1:19999 \
    --slot korvo-slot-2=http://127.0.0.1:20000 \
    --forgejo-token "$FORGEJO_TOKEN")HELP";

// Shown as written, so braces may be used freely here. kRunLong is different: it goes through
// fmt::format to fill in {repo}, and a literal brace there has to be doubled.
constexpr std::string_view kBroadcastLong =
    R"HELP(Send a message to all slot wakeup listeners via the local dispatcher.

POSTs a JSON message to /broadcast on the local dispatcher, which fans it out to every
configured slot's /wakeup endpoint. Each slot prints it as a WAKEUP line, so an agent
session following its log sees it at once.

Example: ask all agents to restart their wakeup listener after an upgrade:
  korvo dispatcher broadcast --message "Please restart your wakeup listener: brew reinstall korvo-omnikit && korvo agent wakeup ...")HELP";

// Zero passes, since both durations checked with it use zero to mean "off". A count of -1 ns is
// already refused.
Status checkDuration(std::string_view flag, std::chrono::nanoseconds d) {
  if (d.count() >= 0) return {};
  return fail(fmt::format("invalid {} {}: must not be negative", flag, gotext::formatDuration(d)));
}

// --url without its trailing slashes; an http or https URL with a host and nothing after
// the path.
Result<std::string> baseURL(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  // Parsing is only a test here; its parts are not used to rebuild the URL.
  auto u = parseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty() ||
      url.find_first_of("?#") != std::string::npos) {
    return fail(fmt::format("invalid --url {}: expected a base URL such as http://127.0.0.1:18081",
                            gotext::quote(url)));
  }
  return url;
}

// Puts the separator before a name once something has been written, so {"a", "b"} gives "a, b" and
// an empty list gives "".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Works in two halves: first it checks flags and resolves slots, tokens and URLs, returning at the
// first failure; then it builds the dispatcher and describes the service as callbacks. Those
// callbacks capture locals of this function by reference, which holds because service::run is
// called from this same frame. Don't let svc or a callback outlive it.
Status runDispatcher(const dispatcherRunFlags& f, const Environment& env) {
  Logger& log = standardLogger();

  if (auto s = checkPort("--port", f.port); !s) return s;
  // Zero is refused here, unlike for the two durations checked further down: --reconcile is itself
  // the on/off switch, so a zero interval has no meaning of its own.
  if (f.reconcile && f.reconcileInterval <= std::chrono::nanoseconds::zero()) {
    return fail(fmt::format("invalid --reconcile-interval {}: must be positive",
                            gotext::formatDuration(f.reconcileInterval)));
  }
  auto slots = parseSlotFlags(f.slots);
  if (!slots) return fail(slots.error());
  if (slots->empty()) return fail("at least one --slot is required");
  // Slot tokens arrive in three passes over the same list: the command line, then files, then the
  // credentials file. Credentials have to come last because they are meant only for slots that
  // neither flag gave a token.
  if (auto s = applySlotTokens(*slots, f.slotTokens); !s) return s;
  if (auto s = checkDuration("--probe-interval", f.probeInterval); !s) return s;
  if (auto s = checkDuration("--long-running", f.longRunning); !s) return s;
  if (auto s = applySlotTokenFiles(*slots, f.slotTokenFiles); !s) return s;
  // Kept for the log line in svc.prepare. Since these strings are printed, they must be slot names
  // and not token values.
  std::vector<std::string> credentialTokens;
  if (f.slotTokensFromCredentials) {
    auto creds = loadPrivateCredentials(env);
    // Asking for credentials that can't be loaded ends the start, rather than running on with
    // slots lacking their own token.
    if (!creds) return failWrap("--slot-tokens-from-credentials", creds.error());
    credentialTokens = applyCredentialTokens(*slots, *creds);
  }
  // The accepted levels are also spelled out in the message below and in setChoices on the flag; a
  // new level has to be added in each place.
  if (!validPermissionLevel(f.commenterPermission)) {
    return fail(
        fmt::format("invalid --commenter-permission {}: expected none, read, write, admin or owner",
                    gotext::quote(f.commenterPermission)));
  }

  // Read once: a secret set later reaches only the next start.
  const std::string sharedSecret = env.get(wire::kSecretVariable);
  // Built from the same string that goes into options.sharedSecret, so the relay calls and the
  // dispatcher work with one value for the whole run.
  const wire::SharedSecret relaySecret(sharedSecret);  // signs the relay calls
  if (auto s = relaySecret.ready(); !s) return s;

  std::string token = f.forgejoToken;
  if (token.empty()) {
    auto resolved = resolveToken(env, withoutHTTPScheme(f.forgejoURL));
    if (!resolved) {
      return fail(Error::withCause(
          fmt::format(
              "no Forgejo token: {} (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
              resolved.error().message()),
          resolved.error()));
    }
    token = *resolved;
  }

  // The base URL announced to others, as opposed to the address served on. --listen-address plays
  // no part in it, which is why the help gives both flags together for a single machine.
  std::string selfURL;
  if (!f.url.empty()) {
    auto base = baseURL(f.url);
    if (!base) return fail(base.error());
    selfURL = *base;
  } else {
    auto ip = lanIP();
    if (!ip) return fail(Error::wrap("detecting LAN IP", ip.error()));
    selfURL = fmt::format("http://{}:{}", *ip, f.port);
  }
  const agentRegistration reg{f.repo, 0, "", selfURL + "/wakeup"};

  // One object fills three roles in the options below: posting comments, answering permission
  // questions and listing comments for the sweeps. All three therefore share its token and its 10
  // second limit per request.
  auto commenter = std::make_shared<HTTPCommenter>(
      f.forgejoURL, token, std::make_shared<const http::Client>(std::chrono::seconds(10)));

  DispatcherOptions options;
  options.selfURL = selfURL;
  options.matrixBotToken = resolveMatrixBotToken(f.matrixBotToken, env);
  // Empties the local list: anything that needs the slots has to be done before this line.
  options.slots = std::move(*slots);
  options.commenter = commenter;
  options.stateFile = f.stateFile;
  options.sharedSecret = sharedSecret;
  options.commenterPermission = f.commenterPermission;
  options.permissions = commenter;
  options.forgeURL = f.forgejoURL;
  options.longRunning = f.longRunning;
  options.statusComment = f.statusComment;
  options.reconcile = f.reconcile;
  options.reconcileInterval = f.reconcileInterval;
  options.repo = f.repo;
  options.comments = commenter;
  options.logger = &log;
  // Declared ahead of server, matrix and svc, so it is destroyed after them on every return path.
  // Their handlers and callbacks use *d, so keep this order.
  std::unique_ptr<Dispatcher> d = NewDispatcher(std::move(options));

  // Handlers have no time limit; the server's defaults bound connections (idle a minute, a
  // whole request 30 s, 512 at once). Ended before the signal handling, which must still
  // answer while it waits for its connections.
  auto server = std::make_unique<http::Server>();
  // Null until svc.start fills it. Resetting a null pointer does nothing, so svc.stopped needs no
  // check for a start that never got that far.
  std::unique_ptr<matrixSyncTask> matrix;
  // The callbacks below are only stored; none of them runs before service::run is called at the
  // end.
  service::Description svc;
  svc.prepare = [&]() -> Status {
    if (f.slotTokensFromCredentials) {
      log.logf("dispatcher: slot tokens from {}: {}", credentialsPath(env),
               credentialTokens.empty() ? std::string("none") : joinNames(credentialTokens));
    }
    // The saved state is loaded before draining starts; the other way round, load would change
    // slots and queue while the drain was already under way.
    d->load();
    d->startDrain();
    return {};
  };
  // The cast loses nothing, as checkPort has already limited the range.
  svc.bind = [&] { return server->listen(f.listenAddress, static_cast<int>(f.port)); };
  svc.install = [&] { d->Router(*server); };
  // In a child, as the listener's: an idle dispatcher does not load libcurl.
  svc.registration = dispatcherRegistration(f.relay, reg, log, [&](const std::string& method) {
    // Every step of the registration goes to the same URL with the same body; the method alone
    // tells the relay what is wanted.
    return relayCallInChild(method, f.relay + "/register", reg, kRelayCallLimit, relaySecret);
  });
  // /metrics follows each outcome of the registration.
  svc.registration->report = [report = svc.registration->report, &d](
                                 service::Registration::Step step, const Status& s) {
    // `report` is the logging reporter, copied before this lambda took its place. Calling
    // svc.registration->report from here instead would recurse without end. The gauge is set first
    // and then the step is logged.
    d->metrics().relayRegistered = service::holdsRegistration(step, s) ? 1 : 0;
    report(step, s);
  };
  // Probes of busy slots; the end of serving cuts a round in flight short.
  std::stop_source probing;
  // At zero no task is added, which is how --probe-interval 0 turns probing off; negative values
  // were refused earlier. The token is fetched anew for each round, so a round that begins after
  // request_stop sees the stop at once.
  if (f.probeInterval.count() > 0) {
    svc.tasks.push_back({f.probeInterval, [&] { d->probeBusySlots(probing.get_token()); }});
  }
  // The result of a periodic sweep is dropped on purpose: a failed one must not end the service,
  // and the next interval tries again.
  if (f.reconcile) {
    // The first sweep beside the start, then one every interval from the registration.
    svc.tasks.push_back({f.reconcileInterval, [&] { (void)d->reconcileOnce(); }});
  }
  // The environment is passed along with the flags because the sync token may also come from
  // MATRIX_SYNC_TOKEN or the credentials file.
  svc.start = [&] {
    if (f.reconcile) d->startReconcile();
    matrix = startDispatcherMatrixSync(
        *d, {f.matrixSyncToken, f.matrixHomeserver, f.matrixAllowSenders}, env);
  };
  svc.ready = [&] {
    if (!sharedSecret.empty()) {
      log.print("dispatcher: POSTs must be signed with KORVO_SHARED_SECRET");
    }
    log.logf("dispatcher: listening on :{}", f.port);
  };
  svc.serve = [&] { return server->serve(); };
  // Closes the server but keeps the object, since svc.serve may still be inside server->serve().
  // svc.finish destroys it later.
  svc.stop = [&] {
    log.print("dispatcher: shutting down...");
    // No new connections, and the requests in progress are cut off.
    server->close();
  };
  svc.abandon = [&] { log.print("dispatcher: signalled again: exiting at once"); };
  // Routing must end before the dispatcher goes; a sync request in flight is not waited for.
  svc.stopped = [&] {
    // Destroying the sync task first cuts off new Matrix messages before the probes and sweeps are
    // told to stop.
    matrix.reset();
    probing.request_stop();
    d->stopSweeps();
  };
  // Waits for the handlers of the requests that were cut off.
  svc.finish = [&](const Status&) { server.reset(); };
  return service::run(svc);
}

// Encodes the message once, signs it, posts it to the dispatcher on this machine and prints the
// reply. A transport error and an HTTP error both become a failed Status, and nothing is written
// to ctx.out then.
Status runBroadcast(const dispatcherBroadcastFlags& f, cli::Context& ctx) {
  if (auto s = checkPort("--dispatcher-port", f.dispatcherPort); !s) return s;
  nlohmann::json body;
  body["event"] = f.event;
  body["message"] = f.message;
  const std::string payload = json::encode(body);
  const std::string url = fmt::format("http://127.0.0.1:{}/broadcast", f.dispatcherPort);
  // Signs exactly the strings that are posted below. Encoding the body again or changing the URL
  // in between would leave a signature for a different request. The secret comes from this
  // command's own environment, so it has to match the one the dispatcher was started with.
  auto signature = wire::SharedSecret::fromEnvironment(ctx.env).sign("POST", url, payload);
  if (!signature) return fail(Error::wrap("posting to dispatcher", signature.error()));
  static const http::Client client;  // no time limit
  auto res = client.post(url, "application/json", payload, *signature);
  if (!res) return fail(Error::wrap("posting to dispatcher", res.error()));
  // Anything from 300 up counts as failure: 204 passes, 302 and 503 don't. The trimmed body goes
  // into the error so that the dispatcher's own explanation is shown.
  if (res->status >= 300) {
    return fail(Error::status(res->status, fmt::format("dispatcher returned HTTP {}: {}",
                                                       res->status, gotext::trimSpace(res->body))));
  }
  // Trimming first means a reply of "ok\n" prints with one newline, not two.
  ctx.out << gotext::trimSpace(res->body) << "\n";
  return {};
}

}  // namespace

// Pairs the caller's way of reaching the relay with a reporter that logs each step. It sends
// nothing itself; runDispatcher passes in the call and then wraps the reporter to update the
// metric too.
service::Registration dispatcherRegistration(
    const std::string& relay, const agentRegistration& reg, Logger& log,
    std::function<Status(const std::string& method)> call) {
  using Step = service::Registration::Step;
  service::Registration r;
  r.call = std::move(call);
  // relay and reg are copied, so the reporter may outlive the arguments. The logger is held by
  // reference and must live as long as the returned registration.
  r.report = [relay, reg, &log](Step step, const Status& s) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when Step gains a value.
    switch (step) {
      case Step::registered:
        log.logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", relay,
                 reg.Repo, reg.URL);
        return;
      case Step::refreshed:
        // A failed refresh is only logged here; whether and when to try again is left to the
        // service.
        if (!s) {
          log.logf("dispatcher: relay re-register failed: {}", s.error().message());
        } else {
          log.logf("dispatcher: relay registration refreshed relay={} url={}", relay, reg.URL);
        }
        return;
      case Step::deregistered:
        // Success is silent at this step, unlike the other two.
        if (!s) log.logf("dispatcher: deregister failed: {}", s.error().message());
        return;
    }
  };
  return r;
}

// Tries the flag, then MATRIX_BOT_TOKEN, then the file under HOME; an empty value counts as not
// given and moves on to the next. Finding none is no error: the result is "" and the dispatcher
// starts all the same.
std::string resolveMatrixBotToken(const std::string& flag, const Environment& env) {
  if (!flag.empty()) return flag;
  if (std::string t = env.get("MATRIX_BOT_TOKEN"); !t.empty()) return t;
  auto text = files::readFile(env.get("HOME") + "/.config/korvo/matrix-bot-token");
  if (!text) return "";
  // Only the file's content is trimmed, so a token saved with a final newline still works; values
  // from the flag or the variable are used unchanged.
  return std::string(gotext::trimSpace(*text));
}

void addDispatcherCommands(cli::Command& root) {
  // Each command's action owns the storage its flags are bound to.
  auto run = std::make_shared<dispatcherRunFlags>();
  auto broadcast = std::make_shared<dispatcherBroadcastFlags>();
  const Environment& env = processEnvironment();
  // These defaults have to be in place before the flags are bound and parsed: set later, they
  // would overwrite what the user gave. The help text of `run` also reads run->repo while it is
  // being built.
  run->repo = settings::repo(env);
  run->relay = settings::relayURL(env);
  // The setting is a bare host, so the scheme is added here; runDispatcher takes it off again when
  // looking up a token.
  run->forgejoURL = "https://" + settings::forgejoHost(env);
  run->matrixHomeserver = settings::matrixHomeserver(env);

  cli::Command& group =
      root.add("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");

  // fmt::runtime moves the check of the help text from compile time to run time. A stray brace in
  // kRunLong would throw while the commands are being set up, whichever command was asked for.
  group.add("run", "Start the dispatcher: register with the relay and route events to slots")
      .setLong(fmt::format(fmt::runtime(kRunLong), fmt::arg("repo", run->repo)))
      .stringFlag("repo", &run->repo, "Forgejo repo in owner/name form")
      .stringFlag("relay", &run->relay, "Relay base URL")
      .intFlag("port", &run->port, "Local port for the dispatcher HTTP server")
      .stringArrayFlag("slot", &run->slots, "Slot in name=URL form (repeatable)")
      .stringArrayFlag("slot-token", &run->slotTokens,
                       "Per-slot Forgejo token in name=token form (repeatable); overrides "
                       "--forgejo-token for that slot's ack comments")
      .stringArrayFlag("slot-token-file", &run->slotTokenFiles,
                       "Per-slot Forgejo token read from a file, in name=PATH form (repeatable); "
                       "the file may be readable by its owner only")
      .boolFlag("slot-tokens-from-credentials", &run->slotTokensFromCredentials,
                "Take each slot's Forgejo token from its entry in the credentials file when no "
                "--slot-token or --slot-token-file gives one")
      .stringFlag("url", &run->url,
                  "Base URL that the relay and the slots reach the dispatcher at (default: "
                  "http://<LAN address>:<port>)")
      .stringFlag("listen-address", &run->listenAddress,
                  "Address to serve on (0.0.0.0: every interface; 127.0.0.1: this machine only)")
      .stringFlag("forgejo-url", &run->forgejoURL, "Forgejo base URL")
      .stringFlag("forgejo-token", &run->forgejoToken, "Forgejo API token (or set FORGEJO_TOKEN)")
      .stringFlag("matrix-bot-token", &run->matrixBotToken,
                  "Matrix bot access token forwarded to agents in Matrix dispatch messages (or "
                  "set MATRIX_BOT_TOKEN)")
      .stringFlag("matrix-sync-token", &run->matrixSyncToken,
                  "Matrix access token for the dispatcher's embedded sync loop (or set "
                  "MATRIX_SYNC_TOKEN); enables retiring the external matrix-bot")
      .stringFlag("matrix-homeserver", &run->matrixHomeserver,
                  "Matrix homeserver URL for the embedded sync loop")
      .stringArrayFlag("matrix-allow-sender", &run->matrixAllowSenders,
                       "Matrix user ID allowed to summon an agent through the sync loop "
                       "(repeatable; default: senders on the dispatcher's own homeserver)")
      .stringFlag("state-file", &run->stateFile,
                  "Path to persist slot/queue state across restarts (empty string disables)")
      .stringFlag("commenter-permission", &run->commenterPermission,
                  "Least forge permission a commenter needs to summon an agent: read, write, "
                  "admin or owner; none turns the check off")
      .boolFlag("reconcile", &run->reconcile,
                "Sweep the repository's comments at start and every --reconcile-interval for "
                "/claude comments whose webhook never arrived, and route them")
      .durationFlag("reconcile-interval", &run->reconcileInterval,
                    "How often --reconcile sweeps the repository's comments")
      .boolFlag("status-comment", &run->statusComment,
                "Keep each request's acknowledgement comment current: edit it with a status "
                "line as the request is queued, picked up, opens a pull request and ends")
      .setChoices("commenter-permission", {"none", "read", "write", "admin", "owner"})
      .durationFlag("probe-interval", &run->probeInterval,
                    "How often to probe the wakeup listener of each busy slot; 3 failed probes "
                    "in a row show the slot as unreachable (0 turns probing off)")
      .durationFlag("long-running", &run->longRunning,
                    "A slot busy for longer than this shows as long-running in the status (0: "
                    "never)")
      .setAction([run](cli::Context& ctx, const cli::Invocation&) -> Status {
        // Reads the flags when the action runs, after parsing. Capturing the shared pointer by
        // value keeps the bound storage alive as long as the command holds this action.
        return runDispatcher(*run, ctx.env);
      });

  group.add("broadcast", "Send a message to all slot wakeup listeners via the local dispatcher")
      .setLong(std::string(kBroadcastLong))
      .intFlag("dispatcher-port", &broadcast->dispatcherPort, "Local dispatcher port")
      .stringFlag("message", &broadcast->message,
                  "Human-readable message to include in the broadcast")
      .stringFlag("event", &broadcast->event, "Event type to set in the broadcast payload")
      .setAction([broadcast](cli::Context& ctx, const cli::Invocation&) -> Status {
        return runBroadcast(*broadcast, ctx);
      });

  // Adds to the same group, so its command sits beside `run` and `broadcast` under `dispatcher`.
  addDispatcherStatusCommand(group);
}

}  // namespace korvo
