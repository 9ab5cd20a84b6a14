// `korvo agent register` and `korvo agent deregister`: one-shot relay registrations, and the
// hidden command through which the wakeup listener makes its relay calls.
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/process.h"
#include "toolkit/agent.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

// The relay and repo are filled from the settings before the flags are bound, so a flag given on
// the command line replaces them. An issue of 0 and an empty branch or url mean "not given".
struct registerFlags {
  std::string relay;
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  bool all = false;  // accepted like the listener's; satisfies nothing here
  std::string url;
};

// The flags shared with `agent wakeup`, defined the same way.
cli::Command& bindRegistrationFlags(cli::Command& cmd, registerFlags& f) {
  // The bindings keep the addresses of f's members, so f must live as long as the command. The
  // command is returned so that the caller can go on chaining.
  return cmd.stringFlag("relay", &f.relay, "Relay base URL")
      .stringFlag("repo", &f.repo, "repo in owner/name form")
      .intFlag("issue", &f.issue,
               "issue or PR number to watch (mutually exclusive with --branch/--all)")
      .stringFlag("branch", &f.branch,
                  "branch to watch for CI events (mutually exclusive with --issue/--all)")
      .boolFlag("all", &f.all, "wildcard: receive all repo events regardless of branch or issue")
      .stringFlag("url", &f.url,
                  "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

// What differs between registering and deregistering, so that both run through the same function.
// The members are string literals and need no owner.
struct registration {
  const char* method;
  const char* verb;    // in "--url is required for <verb>"
  const char* action;  // in "<action>: <error>"
  const char* done;    // in "<done>: relay=..."
};

Status runRegistration(const registerFlags& f, const registration& r, cli::Context& ctx) {
  if (f.issue == 0 && f.branch.empty()) return fail("one of --issue or --branch is required");
  if (f.url.empty()) return fail(fmt::format("--url is required for {}", r.verb));
  if (auto st = relayCall(r.method, f.relay + "/register", {f.repo, f.issue, f.branch, f.url},
                          std::chrono::milliseconds::zero(),
                          wire::SharedSecret::fromEnvironment(ctx.env));
      !st) {
    return failWrap(r.action, st.error());
  }
  ctx.out << fmt::format("{}: relay={} repo={} url={}\n", r.done, f.relay, f.repo, f.url);
  return {};
}

// The receiving end of the argument list that relayCallInChild builds. A flag renamed on one side
// must be renamed on the other, or the child rejects its command line.
struct relayCallFlags {
  std::string method;
  std::string target;  // the relay's register URL
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  std::string url;
  int64_t limitMs = 0;
};

// How much longer than its own limit a relay-call child may take before it is killed: its
// start-up, and the report of its own time-out.
constexpr auto kChildGrace = std::chrono::seconds(2);

}  // namespace

void addRegisterCommands(cli::Command& agent, const Environment& env) {
  // Static, because the actions keep a pointer to one of these two records and run after this
  // function has returned.
  static constexpr registration kRegister{"POST", "register", "registering", "registered"};
  static constexpr registration kDeregister{"DELETE", "deregister", "deregistering",
                                            "deregistered"};
  for (const registration* r : {&kRegister, &kDeregister}) {
    // A fresh struct in each round, so that the two commands do not share flag values.
    auto f = std::make_shared<registerFlags>();
    f->relay = settings::relayURL(env);
    f->repo = settings::repo(env);
    const bool reg = r == &kRegister;
    cli::Command& cmd = agent.add(reg ? "register" : "deregister",
                                  reg ? "Register a wakeup URL with the relay (one-shot)"
                                      : "Deregister a wakeup URL from the relay (one-shot)");
    cmd.setLong(
        reg ? R"HELP(Register a wakeup URL with the webhook relay, without running a listener: the
relay then POSTs the events of the issue or branch to that URL. Use it for a
listener started some other way; `korvo agent wakeup` registers by itself.

Examples:
  korvo agent register --issue 144 --url http://10.0.0.5:20000/wakeup
  korvo agent register --branch feat/x --url http://10.0.0.5:20000/wakeup)HELP"
            : R"HELP(Remove a registration from the webhook relay, such as one that a listener left
behind. Give the same --repo, --issue or --branch and --url as when registering.

Examples:
  korvo agent deregister --issue 144 --url http://10.0.0.5:20000/wakeup
  korvo agent deregister --branch feat/x --url http://10.0.0.5:20000/wakeup)HELP");
    bindRegistrationFlags(cmd, *f).setAction(
        [f, r](cli::Context& ctx, const cli::Invocation&) { return runRegistration(*f, *r, ctx); });
  }
}

// The child prints a failed call's message, exactly, on standard output and exits with 1.
void addRelayCallCommand(cli::Command& agent) {
  auto f = std::make_shared<relayCallFlags>();
  agent.add("__relay-call", "Make one relay registration call for the wakeup listener")
      .setHidden()
      .setArgs(cli::ArgRule::none())
      .stringFlag("method", &f->method, "POST or DELETE")
      .stringFlag("target", &f->target, "the relay's register URL")
      .stringFlag("repo", &f->repo, "repo")
      .intFlag("issue", &f->issue, "issue")
      .stringFlag("branch", &f->branch, "branch")
      .stringFlag("url", &f->url, "wakeup URL")
      .intFlag("limit-ms", &f->limitMs, "time limit in milliseconds (0: none)")
      .setAction([f](cli::Context& ctx, const cli::Invocation&) -> Status {
        auto st = relayCall(f->method, f->target, {f->repo, f->issue, f->branch, f->url},
                            std::chrono::milliseconds(f->limitMs),
                            wire::SharedSecret::fromEnvironment(ctx.env));
        if (!st) {
          ctx.out << st.error().message() << std::flush;
          return st;
        }
        return {};
      });
}

Status relayCallInChild(const std::string& method, const std::string& url,
                        const agentRegistration& reg, std::chrono::milliseconds limit,
                        const wire::SharedSecret& secret) {
  proc::Spec spec;
  // This very executable, even when its file has been replaced since it started.
  spec.argv = {"/proc/self/exe",
               "agent",
               "__relay-call",
               "--method=" + method,
               "--target=" + url,
               "--repo=" + reg.Repo,
               "--issue=" + std::to_string(reg.Issue),
               "--branch=" + reg.Branch,
               "--url=" + reg.URL,
               "--limit-ms=" + std::to_string(limit.count())};
  spec.err = proc::Err::discard;
  // Always set, so that the child signs exactly when its parent does (empty counts as unset).
  spec.env = {{std::string(wire::kSecretVariable), secret.value()}};
  if (limit > std::chrono::milliseconds::zero()) spec.timeout = limit + kChildGrace;
  proc::SystemRunner runner;
  auto outcome = runner.run(spec);
  if (!outcome) return failWrap("relay call", outcome.error());
  if (outcome->timedOut) {
    return fail("relay call: timed out after " + gotext::formatDuration(limit));
  }
  if (outcome->success()) return {};
  if (outcome->signal == 0 && outcome->exitCode == 1 && !outcome->out.empty()) {
    return fail(outcome->out);
  }
  return failWrap("relay call", outcome->status().error());
}

}  // namespace korvo
