/*
 * Turns the relay's command line into a checked configuration and runs the relay until it is told
 * to stop. buildRelayCommand binds the flags to a relayFlags; when the command is invoked, its
 * action passes them to checkRelayFlags, which returns a relaySetup or the first error, and then
 * moves the setup into runRelay. There the run is split into callbacks for service::run, which
 * share one Relay and one HTTP server local to the function. The Relay exists only once the
 * prepare callback has built it, so the callbacks that use it depend on that step.
 */
#include "relay/command.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/hmac.h"
#include "platform/http_server.h"
#include "platform/process.h"
#include "toolkit/service.h"
#include "toolkit/wire.h"

namespace korvo::relay {

namespace {

// Given once to the server's shutdown and once more to the relay's drain, so the two together may
// take about twice this long.
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr auto kSweepInterval = std::chrono::minutes(1);

constexpr std::string_view kLongHelp =
    R"HELP(Run the webhook relay beside the forge.

The relay receives the forge's webhooks on /hooks/forge, checks their signature,
turns each issue comment, pull-request closing and Actions run into the event record
that korvo's services read, and POSTs it to every listener registered for the
repository, issue or branch. The dispatcher and the wake-up listeners register on
/register themselves. It runs until SIGINT or SIGTERM; SIGHUP reads the secrets again.

Flags:
  --listen ADDR        Address and port to serve on, such as :18090 (every interface),
                       127.0.0.1:18090 or [::1]:18090. The forge and the services must
                       reach it.
  --store PATH         The registration store, written whole after every change and
                       read at start, so a restart loses no registration.
  --secret-file PATH   Webhook secrets, one a line; blank lines and surrounding white
                       space are ignored. List the new secret beside the old one to
                       rotate it, then send SIGHUP. KORVO_RELAY_SECRET adds one more.
                       Without any secret the relay refuses to start.
  --insecure-no-signature
                       Accept webhooks without checking any signature. Only for a
                       forge on a trusted network; cannot be combined with a secret.
  --allow-forge CIDR   Who may POST /hooks/forge (repeatable). Default: anyone whose
                       webhook is signed.
  --allow-registrant CIDR
                       Who may POST or DELETE /register (repeatable). Default: loopback,
                       10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7; given
                       values replace the default.
  --allow-target CIDR  Where events may be delivered (repeatable): a registered URL's
                       host must be an address in these ranges or resolve only into
                       them, and deliveries connect to the address that was checked.
                       Same default as --allow-registrant.
  --expiry DURATION    How long a registration lives after its last refresh (the
                       services refresh every 12 hours), such as 25h or 90m.
  --retry-base DURATION
                       First delay before retrying a delivery; each later one doubles
                       it (five attempts in all, with 20% jitter).
  --delivery-timeout DURATION
                       Limit of one delivery request (connecting takes at most 2s of it).
  --dead-probe-interval DURATION
                       A target whose last three events failed is dead: it gets only
                       its newest event, as one probe at this interval, until a probe
                       succeeds or it registers again.

Endpoints: POST /hooks/forge, POST and DELETE /register, GET /healthz, GET /metrics,
and for clients on this machine GET /registrations and GET /deliveries.

Example:
  KORVO_RELAY_SECRET=... korvo-relay --listen :18090 --allow-forge 10.0.0.5/32)HELP";

// Parses a duration flag and cuts it to whole milliseconds. The sign is checked after the cut, so
// a positive value under one millisecond becomes 0 and is refused too, while 1.9 ms passes as 1
// ms.
Result<std::chrono::milliseconds> positiveDuration(const std::string& value,
                                                   std::string_view flag) {
  auto d = gotext::parseDuration(value);
  if (!d) {
    return fail(fmt::format("invalid {} {}: {}", flag, gotext::quote(value), d.error().message()));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  if (ms.count() <= 0) {
    return fail(fmt::format("invalid {} {}: must be positive", flag, gotext::quote(value)));
  }
  return ms;
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:18090" gives host
// "::1" and port 18090, and ":18090" gives an empty host, meaning every interface. Port 0 is
// accepted.
Result<std::pair<std::string, int>> parseListen(const std::string& value) {
  auto bad = [&] {
    return fail(fmt::format("invalid --listen {}: expected host:port, such as :18090",
                            gotext::quote(value)));
  };
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return bad();
  std::string host = value.substr(0, colon);
  // The brackets only mark off an IPv6 address in the flag and are taken off here; displayAddress
  // puts them back for the log.
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad();
    host = host.substr(1, host.size() - 2);
  }
  std::string_view portText = std::string_view(value).substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and is caught
  // only by comparing end. It also reads a minus sign, hence the test for a negative port, and
  // reports a number too large for int through ec.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return bad();
  }
  return std::pair{host, port};
}

// A colon in the host can only mean an IPv6 address, which needs brackets to keep its last group
// apart from the port.
std::string displayAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Runs until SIGINT or SIGTERM; see the long help.
Status runRelay(relaySetup setup, const Environment& env) {
  Logger& log = standardLogger();
  setup.config.log = &log;
  // Copied now because prepare moves setup.config into the Relay, while the callbacks that run
  // later still need the answer.
  const bool insecure = setup.config.insecureNoSignature;
  // Empty until prepare fills it, as building the Relay has to wait for libcrypto and the file
  // limit. It is declared before the server so that it is destroyed after it: the server's routes
  // lead into the Relay.
  std::optional<Relay> relay;
  size_t loaded = 0;
  http::Server server;

  service::Description svc;
  svc.prepare = [&]() -> Status {
    // Checking webhooks and signing deliveries need libcrypto: without it, fail now rather
    // than refuse every webhook.
    if (!insecure || setup.config.wire.on()) {
      if (auto s = hmac::load(); !s) return s;
    }
    // A connection to each of up to a thousand targets, beside the server's own: more than
    // the usual soft limit of 1024 open files.
    proc::raiseOpenFileLimit();
    // From here on setup.config is moved from. The callbacks below may read only the other fields
    // of setup: host, port and secretFile.
    relay.emplace(std::move(setup.config));
    auto n = relay->load();
    if (!n) return fail(Error::wrap("loading registrations", n.error()));
    loaded = *n;
    return {};
  };
  svc.bind = [&] { return server.listen(setup.host, setup.port); };
  svc.install = [&] { relay->Router(server); };
  svc.tasks.push_back({kSweepInterval, [&] { relay->sweep(); }});
  // Reads the secrets file and the environment variable again and replaces the whole list, so a
  // secret no longer listed stops counting. A list that can't be read or is empty changes nothing,
  // so a bad edit does not leave a running relay without secrets.
  svc.hangup = [&] {
    auto secrets = loadSecrets(setup.secretFile, env.get("KORVO_RELAY_SECRET"));
    if (insecure) {
      log.print("relay: SIGHUP ignored: running with --insecure-no-signature");
    } else if (!secrets) {
      log.logf("relay: keeping the old secrets: {}", secrets.error().message());
    } else if (secrets->empty()) {
      log.print("relay: keeping the old secrets: the new list is empty");
    } else {
      // The count is logged first, because the next line moves the list away.
      log.logf("relay: secrets reloaded ({})", secrets->size());
      relay->setSecrets(std::move(*secrets));
    }
  };
  // The port is asked of the server rather than taken from setup, since with "--listen :0" the
  // system picks it. An empty host is shown as 0.0.0.0.
  svc.ready = [&] {
    if (insecure) log.print("relay: accepting unsigned webhooks (--insecure-no-signature)");
    if (relay->signsTheWire()) {
      log.print("relay: registrations must be signed with KORVO_SHARED_SECRET");
    }
    log.logf("relay: serving on {} with {} registrations loaded",
             displayAddress(setup.host.empty() ? "0.0.0.0" : setup.host, server.port()), loaded);
  };
  svc.serve = [&] { return server.serve(); };
  svc.stop = [&] {
    log.print("relay: shutting down...");
    if (auto s = server.shutdown(kDrainTime); !s) log.logf("relay: {}", s.error().message());
  };
  svc.abandon = [&] { log.print("relay: signalled again: exiting at once"); };
  // Runs the drain before the flush, and runs both whether or not serving ended in an error; only
  // the closing "stopped" line depends on served.
  svc.finish = [&](const Status& served) {
    if (!relay->drain(kDrainTime)) log.print("relay: deliveries still queued at exit were dropped");
    if (auto s = relay->store().flush(); !s) log.logf("relay: {}", s.error().message());
    if (served) log.print("relay: stopped");
  };
  // The callbacks capture this function's locals by reference, so they are valid only until this
  // call returns.
  return service::run(svc);
}

}  // namespace

// An empty XDG_STATE_HOME counts as unset. With HOME=/home/relay the result is
// /home/relay/.local/state/korvo-relay/registrations.json.
std::string defaultStorePath(const Environment& env) {
  std::string base = env.get("XDG_STATE_HOME");
  if (base.empty()) base = env.get("HOME") + "/.local/state";
  return base + "/korvo-relay/registrations.json";
}

// Stops at the first bad flag, so the user sees one error at a time. Nothing is bound or written
// here; the secrets are read last, once the other flags have passed.
Result<relaySetup> checkRelayFlags(const relayFlags& f, const Environment& env) {
  relaySetup setup;
  auto listen = parseListen(f.listen);
  if (!listen) return fail(listen.error());
  setup.host = listen->first;
  setup.port = listen->second;

  if (f.store.empty()) return fail("--store must not be empty");
  relayConfig& c = setup.config;
  c.store.path = f.store;

  auto expiry = positiveDuration(f.expiry, "--expiry");
  if (!expiry) return fail(expiry.error());
  c.store.expiry = *expiry;
  auto retryBase = positiveDuration(f.retryBase, "--retry-base");
  if (!retryBase) return fail(retryBase.error());
  c.delivery.retryBase = *retryBase;
  auto timeout = positiveDuration(f.deliveryTimeout, "--delivery-timeout");
  if (!timeout) return fail(timeout.error());
  c.delivery.requestTimeout = *timeout;
  auto probe = positiveDuration(f.deadProbeInterval, "--dead-probe-interval");
  if (!probe) return fail(probe.error());
  c.delivery.deadProbeInterval = *probe;
  c.wire = wire::SharedSecret::fromEnvironment(env);

  // Parsed even when no range was given, unlike the two lists below. Those are assigned only when
  // the flag was used, so that otherwise the defaults in relayConfig stay; given ranges replace
  // the defaults and do not add to them.
  auto forge = AllowList::parse(f.allowForge, "--allow-forge");
  if (!forge) return fail(forge.error());
  c.allowForge = *forge;
  if (!f.allowRegistrant.empty()) {
    auto reg = AllowList::parse(f.allowRegistrant, "--allow-registrant");
    if (!reg) return fail(reg.error());
    c.allowRegistrant = *reg;
  }
  if (!f.allowTarget.empty()) {
    auto target = AllowList::parse(f.allowTarget, "--allow-target");
    if (!target) return fail(target.error());
    c.allowTarget = *target;
  }

  auto secrets = loadSecrets(f.secretFile, env.get("KORVO_RELAY_SECRET"));
  if (!secrets) return fail(secrets.error());
  // Exactly one of the two must hold: a secret, or --insecure-no-signature. Having both is refused
  // here and having neither just below, so unsigned webhooks are accepted only when asked for by
  // name.
  if (f.insecureNoSignature && !secrets->empty()) {
    return fail(
        "--insecure-no-signature cannot be combined with a secret (--secret-file or "
        "KORVO_RELAY_SECRET)");
  }
  if (!f.insecureNoSignature && secrets->empty()) {
    return fail(
        "no webhook secret: give --secret-file (one secret a line) or set KORVO_RELAY_SECRET "
        "to the secret of the forge's webhook, or accept unsigned webhooks with "
        "--insecure-no-signature");
  }
  c.insecureNoSignature = f.insecureNoSignature;
  c.secrets = std::move(*secrets);
  // Kept beside the loaded secrets because SIGHUP reads the same file again.
  setup.secretFile = f.secretFile;
  return setup;
}

// Both f and env are captured by the action, so env must outlive the command just as the flags
// must.
std::unique_ptr<cli::Command> buildRelayCommand(relayFlags* f, const Environment& env) {
  // Set before the flags are parsed, so that a --store on the command line overrides it. Done
  // later, it would overwrite the user's path.
  f->store = defaultStorePath(env);
  auto root = std::make_unique<cli::Command>(
      "korvo-relay", "Receive forge webhooks and deliver them to registered korvo services");
  root->setLong(std::string(kLongHelp))
      .setArgs(cli::ArgRule::none())
      .silenceUsageOnError()
      .stringFlag("listen", &f->listen, "address and port to serve on")
      .stringFlag("store", &f->store, "registration store file")
      .stringFlag("secret-file", &f->secretFile, "file of webhook secrets, one per line")
      .boolFlag("insecure-no-signature", &f->insecureNoSignature,
                "accept unsigned webhooks (logged at start)")
      .stringArrayFlag("allow-forge", &f->allowForge,
                       "CIDR allowed to POST /hooks/forge (repeatable; default: anyone)")
      .stringArrayFlag(
          "allow-registrant", &f->allowRegistrant,
          "CIDR allowed to register (repeatable; default: loopback and private ranges)")
      .stringArrayFlag("allow-target", &f->allowTarget,
                       "CIDR that delivery targets must resolve into (repeatable; default: "
                       "loopback and private ranges)")
      .stringFlag("expiry", &f->expiry, "how long a registration lives after its last refresh")
      .stringFlag("retry-base", &f->retryBase, "first retry delay; later ones double it")
      .stringFlag("delivery-timeout", &f->deliveryTimeout, "limit of one delivery request")
      .stringFlag("dead-probe-interval", &f->deadProbeInterval,
                  "how often a dead target gets a probe")
      .setAction([f, &env](cli::Context&, const cli::Invocation&) -> Status {
        // The checks wait until the action runs, because *f holds the user's values only after
        // parsing.
        auto setup = checkRelayFlags(*f, env);
        if (!setup) return fail(setup.error());
        return runRelay(std::move(*setup), env);
      });
  return root;
}

}  // namespace korvo::relay
