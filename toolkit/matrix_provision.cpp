#include "toolkit/matrix_provision.h"

#include <cctype>
#include <memory>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/url.h"
#include "toolkit/credentials.h"
#include "toolkit/forgejo_provision.h"
#include "toolkit/settings.h"

namespace korvo {

// Compiled on the first call and shared from then on. With the prefix filled in it reads
// (mct_[A-Za-z0-9_]+), so the prefix alone does not match.
const re2::RE2& compatTokenPattern() {
  // The whole token is the one capture group.
  static const re2::RE2 pattern(fmt::format("({}[A-Za-z0-9_]+)", kCompatTokenPrefix));
  return pattern;
}

// The match is not anchored, because the token sits inside a log line. It ends at the first
// character outside the set: "issued: mct_abc123. session" gives "mct_abc123".
std::optional<std::string> parseCompatibilityToken(std::string_view output) {
  std::string token;
  if (!re2::RE2::PartialMatch(output, compatTokenPattern(), &token)) return std::nullopt;
  return token;
}

// The arguments follow "mas-cli manage", so the first must be the subcommand. They stay separate
// list elements, which is what keeps a display name such as "Claude (sandbox)" in one piece.
masRun masExec(proc::Runner& runner, const std::string& ns, const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.argv = {"kubectl", "exec",    "-n",    ns, "deployment/matrix-matrix-authentication-service",
               "--",      "mas-cli", "manage"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.out = proc::Out::capture;
  // Callers search the output for error text as well as for results, so standard error has to be
  // in it.
  spec.err = proc::Err::toStdout;
  auto outcome = runner.run(spec);
  // A run that could not start has no output, so callers see an empty string beside the error; a
  // non-zero exit keeps what the tool printed.
  if (!outcome) return {"", fail(outcome.error())};
  return {std::move(outcome->out), outcome->status()};
}

// There are three outcomes: exit zero means created, a failure with the known phrase means the
// account was there before, and another failure is an error. "--yes" is needed because the run has
// no standard input to answer a question with.
Result<bool> masRegisterUser(proc::Runner& runner, const std::string& ns,
                             const std::string& username, const std::string& displayName) {
  masRun run =
      masExec(runner, ns,
              {"register-user", "--yes", "--no-admin", "--display-name", displayName, username});
  if (run.status) return true;
  // An existing account is left as it is, display name included.
  if (run.output.find("User already exists") != std::string::npos) return false;
  // The tool's output goes on the lines after the exit status, trimmed, as it is often the only
  // explanation. The original error stays attached as the cause.
  return fail(
      Error::withCause(fmt::format("register-user {}: {}\n{}", gotext::quote(username),
                                   run.status.error().message(), gotext::trimSpace(run.output)),
                       run.status.error()));
}

Result<std::string> masIssueToken(proc::Runner& runner, const std::string& ns,
                                  const std::string& username) {
  masRun run = masExec(runner, ns, {"issue-compatibility-token", username});
  if (!run.status) {
    return fail(Error::withCause(
        fmt::format("issue-compatibility-token {}: {}\n{}", gotext::quote(username),
                    run.status.error().message(), gotext::trimSpace(run.output)),
        run.status.error()));
  }
  // A zero exit is not enough: if the output holds no token, the call fails and shows that output.
  auto token = parseCompatibilityToken(run.output);
  if (!token) {
    return fail(fmt::format("issue-compatibility-token {}: no {} token in output:\n{}",
                            gotext::quote(username), kCompatTokenPrefix,
                            gotext::trimSpace(run.output)));
  }
  return *token;
}

namespace {

// Defaults for the flags, which the parser overwrites in place. The homeserver's default is set
// when the command is added, since it comes from the environment.
struct matrixProvisionFlags {
  std::string ns = "matrix";
  std::string homeserver;
  std::vector<std::string> slots;
  std::string agent = "claude";
  std::string operatorPrefix;
  bool dispatcher = false;
  // Only the exact text "json" selects JSON; another value, "JSON" included, prints the table.
  std::string format = "table";
  bool save = false;
};

// One row of the final report. Created is false for an account that existed before, which still
// has a new token here.
struct matrixResult {
  std::string Slot;
  std::string Username;
  std::string MXID;
  std::string Token;
  bool Created = false;
};

// Stands where a slot name would, both in the report and as the key in the credentials file.
constexpr const char* kDispatcherKey = "korvo-dispatcher";

std::string upperASCII(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The agent with its first letter upper-cased; an empty agent stays empty.
std::string capitalised(std::string agent) {
  if (!agent.empty())
    agent[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(agent[0])));
  return agent;
}

std::string homeserverDomain(std::string_view homeserver) {
  return std::string(withoutHTTPScheme(homeserver));
}

// Holds references to the caller's flags, context and runner, so it must not outlive the
// runMatrixProvision call that builds it.
struct provisioner {
  const matrixProvisionFlags& flags;
  cli::Context& ctx;
  proc::Runner& runner;
  std::string domain;

  Result<matrixResult> provision(const std::string& key, const std::string& username,
                                 const std::string& displayName) const {
    // With username qwen-qeb-5 and domain m.example the user ID is @qwen-qeb-5:m.example. It is
    // put together here and not read from the tool.
    matrixResult r{key, username, "@" + username + ":" + domain, "", false};
    auto created = masRegisterUser(runner, flags.ns, username, displayName);
    if (!created) return failWrap("register " + gotext::quote(username), created.error());
    r.Created = *created;
    // Must come after registration, since the token is issued for an account that has to exist. It
    // runs for existing accounts too, so each repeat of the command issues another token.
    auto token = masIssueToken(runner, flags.ns, username);
    if (!token) return failWrap("issue token for " + gotext::quote(username), token.error());
    r.Token = *token;
    if (flags.save) {
      // A failed save is only a warning: the token has already been issued, and the report is then
      // the way to get hold of it.
      if (auto s = saveSlotCredentials(ctx.env, key, "", "", r.Token, r.MXID); !s) {
        ctx.err << fmt::format("warning: could not save credentials for {}: {}\n", key,
                               s.error().message())
                << std::flush;
      }
    }
    return r;
  }
};

void printResults(const std::vector<matrixResult>& results, const std::string& format,
                  std::ostream& out) {
  if (format == "json") {
    // The ordered type keeps the fields as added, slot first; the plain one would sort them by
    // name. The result is a list even for a single account.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const matrixResult& r : results) {
      nlohmann::ordered_json item;
      item["slot"] = r.Slot;
      item["username"] = r.Username;
      item["mxid"] = r.MXID;
      item["token"] = r.Token;
      item["created"] = r.Created;
      list.push_back(std::move(item));
    }
    out << json::encodeIndented(list, 2) << "\n";
    return;
  }
  // The columns take 20, 20, 8 and 45 characters plus a space each, so the token starts after 97.
  // It comes last, unpadded, because its length varies.
  auto row = [&](std::string_view slot, std::string_view user, std::string_view created,
                 std::string_view mxid, std::string_view token) {
    out << gotext::padRight(slot, 20) << ' ' << gotext::padRight(user, 20) << ' '
        << gotext::padRight(created, 8) << ' ' << gotext::padRight(mxid, 45) << ' ' << token
        << "\n";
  };
  row("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
  out << std::string(120, '-') << "\n";
  for (const matrixResult& r : results) {
    row(r.Slot, r.Username, r.Created ? "yes" : "no", r.MXID, r.Token);
  }
}

Status runMatrixProvision(const matrixProvisionFlags& flags, cli::Context& ctx,
                          proc::Runner& runner) {
  if (flags.slots.empty() && !flags.dispatcher)
    return fail("at least one --slot or --dispatcher is required");
  if (flags.dispatcher && flags.operatorPrefix.empty())
    return fail("--dispatcher requires --operator");

  const provisioner p{flags, ctx, runner, homeserverDomain(flags.homeserver)};
  const std::string agent = capitalised(flags.agent);
  std::vector<matrixResult> results;
  // Slots are handled in the order given and not compared: a slot named twice is registered once,
  // gets two tokens and fills two rows, the second marked as not created.
  for (const std::string& slot : flags.slots) {
    const std::string username = slotUsername(flags.agent, flags.operatorPrefix, slot);
    auto number = slotNumber(slot);
    // The short form needs both an operator and a slot number: korvo-slot-5 with operator qeb
    // gives "Claude QEB-5". Otherwise the slot name goes in brackets, as in "Claude (sandbox)".
    const std::string displayName =
        !flags.operatorPrefix.empty() && number
            ? fmt::format("{} {}-{}", agent, upperASCII(flags.operatorPrefix), *number)
            : fmt::format("{} ({})", agent, slot);
    auto r = p.provision(slot, username, displayName);
    // Leaves without printing the results gathered so far; tokens of earlier slots are then found
    // only where --save stored them.
    if (!r) return failWrap("slot " + slot, r.error());
    results.push_back(std::move(*r));
  }
  if (flags.dispatcher) {
    // The operator is known to be set here, because the check at the top refuses --dispatcher
    // without it.
    auto r = p.provision(kDispatcherKey,
                         fmt::format("{}-{}-dispatcher", flags.agent, flags.operatorPrefix),
                         fmt::format("{} {} Dispatcher", agent, upperASCII(flags.operatorPrefix)));
    if (!r) return failWrap("dispatcher", r.error());
    results.push_back(std::move(*r));
  }
  printResults(results, flags.format, ctx.out);
  return {};
}

constexpr const char* kProvisionLong =
    R"(Create a Matrix user for each named slot via mas-cli in the MAS (Matrix Authentication
Service) pod, and issue a new compatibility access token for each.

Usernames follow the pattern <agent>-<operator>-<N>, where N is the slot number:
  korvo-slot-1 with --operator qeb          -> claude-qeb-1
  korvo-slot-5 with --agent qwen --operator qeb -> qwen-qeb-5
Without --operator the legacy name <slot>-bot is used (korvo-slot-1 -> korvo-slot-1-bot).

--dispatcher also provisions <agent>-<operator>-dispatcher; its token is saved under the key
"korvo-dispatcher" in the credentials file, where 'korvo dispatcher run' finds it.

The command is safe to repeat: existing users are left untouched and only get a new token.

--save stores each token and Matrix user ID in ~/.config/korvo/credentials.json, so that
matrix-send, matrix-read, dispatcher run and the other commands find them.

Requires kubectl access with exec permission on the matrix namespace.

Examples:
  # Four slots and the dispatcher for operator qeb, saved locally
  korvo matrix provision --operator qeb \
    --slot korvo-slot-1 --slot korvo-slot-2 --slot korvo-slot-3 --slot korvo-slot-4 \
    --dispatcher --save

  # One slot, printed as JSON
  korvo matrix provision --operator qeb --slot korvo-slot-1 --format json)";

}  // namespace

void addMatrixProvisionCommands(cli::Command& root, const Environment& env) {
  cli::Command& matrix = root.add("matrix", "Manage Matrix resources (users, tokens, etc.)");
  auto f = std::make_shared<matrixProvisionFlags>();
  f->homeserver = settings::matrixDomain(env);
  matrix.add("provision", "Declaratively provision per-slot Matrix accounts and access tokens")
      .setLong(kProvisionLong)
      .stringFlag("namespace", &f->ns, "Kubernetes namespace where the MAS pod runs")
      .stringFlag("homeserver", &f->homeserver,
                  "Matrix homeserver domain (used to construct MXIDs)")
      .stringArrayFlag("slot", &f->slots, "Slot name to provision (repeatable, e.g. korvo-slot-1)")
      .stringFlag("agent", &f->agent,
                  "Agent model prefix for username derivation (e.g. claude → claude-qeb-N, qwen → "
                  "qwen-qeb-N)")
      .stringFlag("operator", &f->operatorPrefix,
                  "Operator prefix for username derivation (e.g. qeb → <agent>-qeb-N)")
      .boolFlag("dispatcher", &f->dispatcher,
                "Also provision a dispatcher Matrix account (<agent>-<operator>-dispatcher), "
                "saved as korvo-dispatcher")
      .stringFlag("format", &f->format, "Output format: table, json")
      .boolFlag("save", &f->save, "Save tokens to ~/.config/korvo/credentials.json")
      .setAction([f](cli::Context& ctx, const cli::Invocation&) {
        return runMatrixProvision(*f, ctx, ctx.processes);
      });
}

}  // namespace korvo
