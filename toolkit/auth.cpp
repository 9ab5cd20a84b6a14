/*
 * Lets git and the user act on a forge with the token found for the current directory. The
 * commands share one lookup, findForgeIdentity, made afresh on each run. The credential path goes
 * from parseCredentialRequest through credentialAnswer to standard output and turns their failures
 * into silent successes. The setup path picks the git configuration scope, finds the identity,
 * asks the forge for its account, and only then writes the helper entries that make git call the
 * credential path. The status path uses the same identity and account steps but runs no git.
 */
#include "toolkit/auth.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/process.h"
#include "toolkit/agent.h"
#include "toolkit/client.h"
#include "toolkit/credentials.h"
#include "toolkit/keycloak.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

// Upper bound, in bytes, for the lines of one request, each counted with its newline.
constexpr size_t kMaxCredentialRequest = 64 * 1024;

const char* const kAuthLong =
    R"(Act as this directory's forge identity in git, and show which one it is.

The identity is the one the pr commands use: FORGEJO_TOKEN when set, else the slot's own
token from the credentials file (korvo forgejo provision --save), else tea's login.)";

const char* const kCredentialLong =
    R"(Answer git's credential requests with this directory's forge identity.

git runs it as a credential helper (korvo auth setup-git configures that) with the operation
"get", "store" or "erase" and the request on standard input. "get" for an https URL of the
forge's host answers with the identity's account and token; everything else succeeds without
an answer, so that git goes on as without a helper. --debug says why on standard error.)";

const char* const kSetupLong =
    R"(Configure git to push and fetch as this directory's forge identity.

In the current repository (a linked worktree gets its own configuration, through
extensions.worktreeConfig; a bare repository's core.bare moves to its own worktree file, as
git does, so that its worktrees stay worktrees), or with --global in your git configuration:
git asks 'korvo auth git-credential' for the forge's https URLs and no other credential
helper, and user.name and user.email become the identity's forge account. No token is
written anywhere.)";

// Host names compare without case, and https's own port counts as none.
std::string normalHost(std::string_view host) {
  // Works on a copy, so messages can still quote the host as it was given. For example,
  // "Forge:443" becomes "forge", while "forge:3000" keeps its port.
  std::string h(host);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h.ends_with(":443")) h.resize(h.size() - 4);
  return h;
}

bool hasLineBreak(std::string_view s) {
  // The length 3 is needed: without it the string_view would end at the NUL in the literal and a
  // NUL in the input would go unnoticed.
  return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// Describes where the token came from, for errors and for the output of setup-git and status. It
// uses the source, the slot's name and the file path, but never the token itself.
std::string sourceText(const forgeIdentity& id, const Environment& env) {
  switch (id.source) {
    case tokenSource::environment:
      return "FORGEJO_TOKEN";
    case tokenSource::slot:
      return fmt::format("the credentials of {} ({})", id.slot, credentialsPath(env));
    case tokenSource::tea:
      break;
  }
  return "tea's configuration";
}

// For setup-git and status, where a missing identity is an error with advice. The credential
// helper calls findForgeIdentity itself, because there the same case only means no answer.
Result<forgeIdentity> requireIdentity(const Environment& env, std::string_view host) {
  if (auto id = findForgeIdentity(env, host)) return std::move(*id);
  return fail(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'korvo forgejo provision --save', or "
      "configure tea");
}

struct forgeAccount {
  std::string login;
  std::string email;
};

// Whom the forge takes the token for.
Result<forgeAccount> askForge(const std::string& host, const forgeIdentity& id,
                              const Environment& env) {
  // Success means the forge accepted the token. The wrapped error names the token's source, so the
  // user knows which of several tokens was refused.
  auto body = forgejoGet("https://" + host, "user", id.token);
  if (!body) {
    return failWrap(fmt::format("asking https://{} whom the token from {} belongs to", host,
                                sourceText(id, env)),
                    body.error());
  }
  auto user = json::parseObject(*body);
  if (!user) return failWrap("parsing response", user.error());
  forgeAccount account;
  auto s = json::Reader(*user).get("login", account.login).get("email", account.email).status();
  if (!s) return failWrap("parsing response", s.error());
  return account;
}

// The helper value for git's configuration. The leading "!" makes git run the rest as a shell
// command with the operation appended, which is why both the program path and the host are quoted
// for the shell.
std::string helperCommand(const std::string& host) {
  std::error_code ec;
  // The running binary's full path lets git find the helper even if it is not on PATH. If the link
  // cannot be read, the bare name is used and PATH decides.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || self.empty()) self = "korvo";
  return fmt::format("!{} auth git-credential --host {}", shellQuote(self), shellQuote(host));
}

// Where gitConfig writes: the scope goes straight into the git command line, and the other member
// is only shown in messages.
struct gitConfigTarget {
  std::vector<std::string> scope;  // "--global", "--local" or "--worktree"
  std::string where;               // for people
};

// Turns on extensions.worktreeConfig as git itself does (init_worktree_config): once it is
// on, core.bare and core.worktree in the shared file apply to every worktree, so a bare
// repository's core.bare=true (slots as worktrees of a bare clone) would make each of them
// bare. Such settings move to the main worktree's own file first.
Status enableWorktreeConfig(proc::Runner& runner, const std::string& commonDir) {
  // Uses run and not runChecked because git config --get exits with an error for an unset key,
  // which is a normal case here. --type=bool turns spellings such as "yes" or "1" into "true", so
  // one comparison is enough.
  auto on = runner.run(
      {.argv = {"git", "config", "--local", "--type=bool", "--get", "extensions.worktreeConfig"}});
  if (on && on->success() && gotext::trimSpace(on->out) == "true") return {};
  // The main worktree's own file lies in the common directory, beside the shared configuration.
  const std::string shared = commonDir + "/config", own = commonDir + "/config.worktree";
  std::vector<std::pair<std::string, std::string>> moved;
  for (const std::string key : {"core.bare", "core.worktree"}) {
    const bool bare = key == "core.bare";
    auto value = runner.run({.argv = {"git", "config", "--file", shared,
                                      bare ? "--type=bool" : "--no-type", "--get", key}});
    if (!value || !value->success()) continue;  // not set
    std::string v(gotext::trimSpace(value->out));
    // core.bare=false stays: it may be overriding a global core.bare=true.
    if (bare && v != "true") continue;
    moved.emplace_back(key, std::move(v));
  }
  // The order matters. Values are first copied to a file git does not read yet, then the extension
  // is turned on, and only then are the shared ones removed. Removing them earlier would leave the
  // main worktree without its settings if a later step failed.
  for (const auto& [key, value] : moved) {
    if (auto s = proc::runChecked(runner, {.argv = {"git", "config", "--file", own, key, value}});
        !s) {
      return failWrap(fmt::format("git config --file {} {}", own, key), s.error());
    }
  }
  auto enabled = proc::runChecked(
      runner, {.argv = {"git", "config", "--local", "extensions.worktreeConfig", "true"}});
  if (!enabled) return failWrap("git config extensions.worktreeConfig", enabled.error());
  for (const auto& [key, value] : moved) {
    if (auto s =
            proc::runChecked(runner, {.argv = {"git", "config", "--file", shared, "--unset", key}});
        !s) {
      return failWrap(fmt::format("git config --file {} --unset {}", shared, key), s.error());
    }
  }
  return {};
}

// Chooses the scope setup-git writes to. With --global it runs no git at all, so it also works
// outside a repository.
Result<gitConfigTarget> configTarget(bool global, proc::Runner& runner) {
  if (global) return gitConfigTarget{{"--global"}, "your global git configuration"};
  // Git prints one line for each of the three queries, in this order. Absolute paths are needed
  // because the two directories are compared as text below.
  auto dirs =
      proc::runChecked(runner, {.argv = {"git", "rev-parse", "--path-format=absolute",
                                         "--show-toplevel", "--git-dir", "--git-common-dir"}});
  if (!dirs) {
    return fail(
        "not inside a git repository; run it in the repository's checkout, or use --global");
  }
  std::vector<std::string> lines;
  // Splits the output into lines. A final newline leaves rest empty and ends the loop, so no empty
  // last entry is added.
  for (std::string_view rest = dirs->out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() < 3) {
    return fail(
        "not inside a git repository; run it in the repository's checkout, or use --global");
  }
  // In the main worktree the git directory is the common directory, so --local is enough there.
  if (lines[1] == lines[2]) return gitConfigTarget{{"--local"}, lines[0]};
  // A linked worktree: the repository's configuration is every worktree's.
  if (auto s = enableWorktreeConfig(runner, lines[2]); !s) return fail(s.error());
  return gitConfigTarget{{"--worktree"}, lines[0]};
}

// Runs one git config command in the target's scope. The arguments must not be empty, since the
// first one picks the tolerated exit code and names the command in errors.
Status gitConfig(proc::Runner& runner, const gitConfigTarget& target,
                 std::vector<std::string> args) {
  proc::Spec spec;
  spec.argv = {"git", "config"};
  spec.argv.insert(spec.argv.end(), target.scope.begin(), target.scope.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto outcome = runner.run(spec);
  if (!outcome) return fail(outcome.error());
  // --unset-all of a key that is not there exits with 5.
  if (!outcome->success() && !(args.front() == "--unset-all" && outcome->exitCode == 5)) {
    const std::string why(gotext::trimSpace(outcome->err));
    // Prefers git's own words from standard error and falls back to the exit status when there are
    // none.
    return fail(fmt::format("git config {}: {}", args.front(),
                            why.empty() ? outcome->status().error().message() : why));
  }
  return {};
}

}  // namespace

Result<credentialRequest> parseCredentialRequest(std::istream& in) {
  credentialRequest req;
  std::string line;
  size_t total = 0;
  while (std::getline(in, line)) {
    // getline drops the newline, so one is added back for each line.
    total += line.size() + 1;
    if (total > kMaxCredentialRequest) return fail("the request is longer than 64 KiB");
    if (line.empty()) break;
    if (line.find('\0') != std::string::npos) return fail("the request holds a NUL byte");
    // Splits at the first "=", so a value may itself contain "=". A line starting with "=" has no
    // key and is refused.
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      return fail(fmt::format("malformed line {}", gotext::quote(line)));
    }
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "protocol") req.protocol = value;
    if (key == "host") req.host = value;
    if (key == "username") req.username = value;
  }
  // The loop also ends at the end of input, which is normal. Only bad() tells a real read error
  // apart from that.
  if (in.bad()) return fail("reading the request failed");
  return req;
}

Result<std::string> credentialAnswer(const credentialRequest& request, const Environment& env,
                                     std::string_view forgeHost) {
  if (request.protocol != "https") {
    return fail(fmt::format("protocol {} is not https", gotext::quote(request.protocol)));
  }
  // The empty host is tested on its own, because two empty hosts would otherwise compare as equal.
  if (request.host.empty() || normalHost(request.host) != normalHost(forgeHost)) {
    return fail(
        fmt::format("host {} is not the forge's ({})", gotext::quote(request.host), forgeHost));
  }
  auto id = findForgeIdentity(env, forgeHost);
  if (!id) return fail("no identity: no FORGEJO_TOKEN, slot credentials or tea login");
  // The answer is made of lines, so a break inside the token would be read by git as a further
  // key.
  if (hasLineBreak(id->token)) return fail("the token holds a line break");
  std::string user;
  // The slot's account is used even when the token comes from FORGEJO_TOKEN: in a slot of
  // claude-1, the answer is username=claude-1 with the environment's token as password.
  if (!id->slotAccount.empty()) {
    if (!request.username.empty() && request.username != id->slotAccount) {
      return fail(fmt::format("git asks for {}, not the slot's account {}",
                              gotext::quote(request.username), id->slotAccount));
    }
    user = id->slotAccount;
  } else {
    user = request.username.empty() ? "token" : request.username;
  }
  if (hasLineBreak(user)) return fail("the account name holds a line break");
  return fmt::format("username={}\npassword={}\n", user, id->token);
}

void addAuthCommands(cli::Command& root, const Environment& env) {
  cli::Command& auth =
      root.add("auth", "Act as this directory's forge identity in git, and show it")
          .setLong(kAuthLong);

  struct credentialFlags {
    std::string host;
    bool debug = false;
  };
  // The flags are registered by pointer and filled in after this function has returned. The
  // action's copy of the shared_ptr keeps them alive until then; the other two commands do the
  // same.
  auto cred = std::make_shared<credentialFlags>();
  cred->host = settings::forgejoHost(env);
  auth.add("git-credential <operation>",
           "Answer git's credential requests for the forge's https URLs")
      .setLong(kCredentialLong)
      .setArgs(cli::ArgRule::exactly(1))
      .stringFlag("host", &cred->host, "Forgejo hostname")
      .boolFlag("debug", &cred->debug, "say on standard error why a request gets no answer")
      .setAction([cred](cli::Context& ctx, const cli::Invocation& inv) -> Status {
        // Turns a reason for not answering into a success, so that git goes on to its next way of
        // getting credentials.
        auto quiet = [&](const std::string& why) {
          if (cred->debug) ctx.err << "korvo auth git-credential: " << why << "\n";
          return Status{};
        };
        const std::string& op = inv.args[0];
        // Decided before standard input is read, so the request that comes with "store" or "erase"
        // is not parsed.
        if (op != "get") return quiet(fmt::format("{}: nothing to do", gotext::quote(op)));
        auto request = parseCredentialRequest(ctx.in);
        if (!request) return quiet(request.error().message());
        auto answer = credentialAnswer(*request, ctx.env, cred->host);
        if (!answer) return quiet(answer.error().message());
        ctx.out << *answer << std::flush;
        return {};
      });

  struct setupFlags {
    std::string host;
    bool global = false;
  };
  auto setup = std::make_shared<setupFlags>();
  setup->host = settings::forgejoHost(env);
  auth.add("setup-git", "Configure git to use this directory's forge identity")
      .setLong(kSetupLong)
      .setArgs(cli::ArgRule::none())
      .stringFlag("host", &setup->host, "Forgejo hostname")
      .boolFlag("global", &setup->global, "configure your global git configuration instead")
      .setAction([setup](cli::Context& ctx, const cli::Invocation&) -> Status {
        // Comes first so that a run outside a repository fails before the forge is asked anything.
        auto target = configTarget(setup->global, ctx.processes);
        if (!target) return fail(target.error());
        auto id = requireIdentity(ctx.env, setup->host);
        if (!id) return fail(id.error());
        // The forge must accept the token before the helper entries are written, so a refused
        // token leaves git's credential settings as they were.
        auto account = askForge(setup->host, *id, ctx.env);
        if (!account) return fail(account.error());
        const std::string key = fmt::format("credential.https://{}.helper", setup->host);
        // The order is what makes this work. Old entries go first, so that a second run replaces
        // them instead of adding more; the empty entry must stand before korvo's, or it would drop
        // that one too.
        const std::vector<std::vector<std::string>> steps = {
            {"--unset-all", key},
            // The empty entry drops every helper configured before this one.
            {"--add", key, ""},
            {"--add", key, helperCommand(setup->host)},
            {"user.name", account->login},
        };
        for (const auto& step : steps) {
          if (auto s = gitConfig(ctx.processes, *target, step); !s) return s;
        }
        // Without an address from the forge, any user.email already configured is left alone.
        if (!account->email.empty()) {
          if (auto s = gitConfig(ctx.processes, *target, {"user.email", account->email}); !s) {
            return s;
          }
        }
        ctx.out << fmt::format(
            "git in {} now uses korvo auth git-credential for https://{}: {} (token from {})\n",
            target->where, setup->host, account->login, sourceText(*id, ctx.env));
        return {};
      });

  auto statusHost = std::make_shared<std::string>(settings::forgejoHost(env));
  auth.add("status", "Show which forge identity this directory acts as")
      .setArgs(cli::ArgRule::none())
      .stringFlag("host", statusHost.get(), "Forgejo hostname")
      .setAction([statusHost](cli::Context& ctx, const cli::Invocation&) -> Status {
        const std::string& host = *statusHost;
        auto id = requireIdentity(ctx.env, host);
        if (!id) return fail(id.error());
        auto slot = currentSlotInfo(ctx.env);
        ctx.out << fmt::format("slot:    {}\n", slot ? slot->name : "none (not in a korvo-slot-N)");
        ctx.out << fmt::format("token:   from {}\n", sourceText(*id, ctx.env));
        // Explains why the slot's own token is not in use; it is printed only when there is such a
        // token to be overruled.
        if (id->source == tokenSource::environment && id->slotHasToken) {
          ctx.out << fmt::format(
              "         (FORGEJO_TOKEN wins over the slot's own token{})\n",
              id->slotAccount.empty() ? "" : fmt::format(", of {}", id->slotAccount));
        }
        // Shows what is known locally before the network request, so these lines are already out
        // if the forge is slow or refuses the token.
        ctx.out << std::flush;
        auto account = askForge(host, *id, ctx.env);
        if (!account) return fail(account.error());
        ctx.out << fmt::format("forge:   https://{} knows it as {}\n", host, account->login);
        return {};
      });
}

}  // namespace korvo
