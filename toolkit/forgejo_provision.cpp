/*
 * Provisions one forge account per slot through the administrator API and reports the resulting
 * tokens. addForgejoCommands binds the flags, and runForgejoProvision then takes each slot in turn
 * through lookup, creation when absent, password reset, token request, grants and optional saving.
 * The order matters: generateToken logs in as the user, so it needs the password that setPassword
 * has just put in place. The client's operations build a JSON body, go through request, and turn
 * an unexpected status into an Error. The first such error ends the run, and the results are
 * printed only once all slots are done.
 */
#include "toolkit/forgejo_provision.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/random.h"
#include "toolkit/client.h"
#include "toolkit/credentials.h"
#include "toolkit/forgejo_mirror.h"
#include "toolkit/settings.h"

namespace korvo {

// The function-local static compiles the expression once, on the first call, and its
// initialisation is thread-safe.
const re2::RE2& slotNumberPattern() {
  static const re2::RE2 pattern(R"(-(\d+)$)");
  return pattern;
}

std::optional<std::string> slotNumber(std::string_view slot) {
  std::string digits;
  // \d in RE2 is ASCII only, so the digits are exactly what the name ends with.
  if (!re2::RE2::PartialMatch(slot, slotNumberPattern(), &digits)) return std::nullopt;
  return digits;
}

// Without an operator the agent plays no part in the name. With one, a numbered slot contributes
// only its number: agent "claude", operator "qeb" and slot "korvo-slot-3" give "claude-qeb-3", and
// so does any other slot name ending in "-3". A slot without a number is used whole, as in
// "claude-qeb-sandbox".
std::string slotUsername(std::string_view agent, std::string_view operatorPrefix,
                         std::string_view slot) {
  if (operatorPrefix.empty()) return fmt::format("{}-bot", slot);
  if (auto n = slotNumber(slot)) return fmt::format("{}-{}-{}", agent, operatorPrefix, *n);
  return fmt::format("{}-{}-{}", agent, operatorPrefix, slot);
}

// Uses rejection sampling: random bytes are fetched in blocks, those outside the usable range are
// skipped, and the rest are mapped onto the alphabet. A failure of the random source is passed on,
// and no partial password is returned.
Result<std::string> randomPassword() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr size_t kLength = 32;
  // Bytes from 248 up are dropped so that each of the 62 characters is equally likely
  // (248 = 4 * 62).
  constexpr unsigned kLimit = 248;
  std::string out;
  unsigned char buf[64];
  // One block is normally enough, since about 62 of its 64 bytes are expected to be usable and 32
  // are needed. The outer loop fetches another block if too many were dropped.
  while (out.size() < kLength) {
    if (auto s = randomBytes(buf); !s) return fail(s.error());
    for (size_t i = 0; i < sizeof buf && out.size() < kLength; ++i) {
      // Byte 61 gives '9', 62 wraps round to 'a', and 247, the highest one kept, gives 247 - 3 *
      // 62 = 61, which is '9' again. The four full rounds are what makes the draw even.
      if (buf[i] < kLimit) out += kAlphabet[buf[i] % kAlphabet.size()];
    }
  }
  return out;
}

forgejoAdminClient::forgejoAdminClient(std::string base, std::string token,
                                       std::chrono::milliseconds timeout)
    : base_(std::move(base)), token_(std::move(token)), client_(timeout) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

forgejoAdminClient newForgejoAdminClient(const std::string& host, std::string token) {
  return forgejoAdminClient("https://" + host, std::move(token));
}

// The shared path of send and sendBasicAuth, which differ only in the Authorization value they
// pass. An error means that the exchange itself failed; an HTTP error status still comes back as a
// reply, and the calling operation judges it. The path is inserted as it stands, so callers must
// escape user-supplied parts first.
Result<forgejoAdminClient::reply> forgejoAdminClient::request(const std::string& method,
                                                              std::string_view path,
                                                              std::optional<std::string> body,
                                                              std::string authorization) const {
  // The format string below supplies the slash, so keeping this one would double it.
  if (path.starts_with('/')) path.remove_prefix(1);
  http::Request req{method,
                    fmt::format("{}/api/v1/{}", base_, path),
                    {{"Authorization", std::move(authorization)},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}},
                    std::move(body)};
  auto resp = client_.send(req);
  if (!resp) return fail(resp.error());
  return reply{resp->status, std::move(resp->body)};
}

Result<forgejoAdminClient::reply> forgejoAdminClient::send(const std::string& method,
                                                           std::string_view path,
                                                           std::optional<std::string> body) const {
  return request(method, path, std::move(body), "token " + token_);
}

Result<forgejoAdminClient::reply> forgejoAdminClient::sendBasicAuth(
    const std::string& method, std::string_view path, std::optional<std::string> body,
    std::string_view username, std::string_view password) const {
  // HTTP Basic joins name and password with a colon before encoding them in base64. The admin
  // token takes no part in such a request.
  return request(method, path, std::move(body),
                 "Basic " + base64::encode(fmt::format("{}:{}", username, password)));
}

Result<std::vector<std::string>> parseAdminUsers(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return failWrap("parse admin users", doc.error());
  std::vector<std::string> logins;
  // Null means that no accounts were found, which is a valid search result and not an error.
  if (doc->is_null()) return logins;
  if (!doc->is_array()) {
    return failWrap(
        "parse admin users",
        Error(fmt::format("json: cannot unmarshal {} into value of type array", doc->type_name())));
  }
  for (const nlohmann::json& user : *doc) {
    std::string login;
    // A null entry, or one without a login, still adds an empty string, so the list has one
    // element per entry in the reply.
    if (!user.is_null()) {
      if (auto s = json::Reader(user).get("login", login).status(); !s)
        return failWrap("parse admin users", s.error());
    }
    logins.push_back(std::move(login));
  }
  return logins;
}

// An empty result does not tell a null document, a missing member and an empty member apart;
// generateToken rejects all three with one message.
Result<std::string> parseTokenResponse(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return failWrap("parse token response", doc.error());
  std::string sha1;
  if (!doc->is_null()) {
    if (auto s = json::Reader(*doc).get("sha1", sha1).status(); !s)
      return failWrap("parse token response", s.error());
  }
  return sha1;
}

// The search can return accounts whose names merely contain the wanted one: "claude-qeb-1" also
// finds "claude-qeb-10". The answer therefore comes from an exact, case-sensitive comparison of
// the logins, not from whether the list is empty.
Result<bool> forgejoAdminClient::userExists(const std::string& username) const {
  // The name is escaped because it is placed inside a query string, where a character such as "&"
  // would start another parameter.
  auto r = send("GET", "admin/users?limit=50&search=" + http::queryEscape(username), std::nullopt);
  if (!r) return fail(r.error());
  if (r->status != 200)
    return fail(
        Error::status(r->status, fmt::format("GET admin/users returned HTTP {}", r->status)));
  auto logins = parseAdminUsers(r->body);
  if (!logins) return fail(logins.error());
  return std::find(logins->begin(), logins->end(), username) != logins->end();
}

// The password made here is sent once and not returned, so the caller cannot log in with it.
// runForgejoProvision calls setPassword next with one that it keeps.
Status forgejoAdminClient::createUser(const std::string& username, const std::string& email) const {
  auto password = randomPassword();
  if (!password) return fail(password.error());
  nlohmann::ordered_json body;
  body["email"] = email;
  body["login_name"] = username;
  body["must_change_password"] = false;
  body["password"] = *password;
  body["send_notify"] = false;
  body["source_id"] = 0;
  body["username"] = username;
  auto r = send("POST", "admin/users", json::encode(body));
  if (!r) return fail(r.error());
  // Creation must answer 201 exactly; a 200 is treated as a failure. The trimmed response body
  // goes into the message so that the forge's reason reaches the operator.
  if (r->status != 201) {
    return fail(
        Error::status(r->status, fmt::format("create user {}: HTTP {}: {}", gotext::quote(username),
                                             r->status, gotext::trimSpace(r->body))));
  }
  return {};
}

// Overwrites whatever password the account had, so it works without knowing the old one. This is
// what lets a repeated run log in to an existing account.
Status forgejoAdminClient::setPassword(const std::string& username,
                                       const std::string& password) const {
  nlohmann::ordered_json body;
  body["login_name"] = username;
  body["password"] = password;
  body["source_id"] = 0;
  auto r = send("PATCH", "admin/users/" + http::pathEscape(username), json::encode(body));
  if (!r) return fail(r.error());
  if (r->status != 200) {
    return fail(Error::status(
        r->status, fmt::format("set password for {}: HTTP {}: {}", gotext::quote(username),
                               r->status, gotext::trimSpace(r->body))));
  }
  return {};
}

// Authenticates as the user, so password must be the account's current one. Each successful call
// creates a further token and does not look for earlier ones.
Result<std::string> forgejoAdminClient::generateToken(const std::string& username,
                                                      const std::string& password) const {
  nlohmann::ordered_json body;
  // The time, not the slot number: runs a second or more apart never reuse a name.
  body["name"] = fmt::format("korvo-slot-{}", static_cast<long long>(std::time(nullptr)));
  // nlohmann/json turns a braced list of plain strings into an array. It builds an object only
  // when each element is itself a pair that starts with a string.
  body["scopes"] = {"write:repository", "write:issue", "read:user"};
  auto r = sendBasicAuth("POST", "users/" + http::pathEscape(username) + "/tokens",
                         json::encode(body), username, password);
  if (!r) return fail(r.error());
  if (r->status != 201) {
    return fail(Error::status(
        r->status, fmt::format("generate token for {}: HTTP {}: {}", gotext::quote(username),
                               r->status, gotext::trimSpace(r->body))));
  }
  auto sha1 = parseTokenResponse(r->body);
  if (!sha1) return fail(sha1.error());
  // A 201 without a token text would otherwise be reported as success, and an empty token would be
  // printed or saved.
  if (sha1->empty()) {
    return fail(
        fmt::format("generate token for {}: response missing sha1 field", gotext::quote(username)));
  }
  return *sha1;
}

Status forgejoAdminClient::addCollaborator(const std::string& owner, const std::string& name,
                                           const std::string& username) const {
  nlohmann::ordered_json body;
  body["permission"] = "write";
  // Only a plain owner/name reaches the path: "a/b/c" or a dot segment would address
  // another endpoint with the admin token.
  auto repo = repoPath(owner + "/" + name);
  if (!repo) return fail(repo.error());
  auto r = send("PUT", fmt::format("repos/{}/collaborators/{}", *repo, http::pathEscape(username)),
                json::encode(body));
  if (!r) return fail(r.error());
  // 422 is accepted so that a repeated run, which grants the same access again, does not fail.
  if (r->status != 204 && r->status != 422) {
    return fail(Error::status(
        r->status, fmt::format("add collaborator {} to {}/{}: HTTP {}: {}", gotext::quote(username),
                               owner, name, r->status, gotext::trimSpace(r->body))));
  }
  return {};
}

namespace {

// Option values for one run. The initialisers are the defaults that apply when a flag is not
// given; host and emailDomain are filled in by addForgejoCommands.
struct forgejoProvisionFlags {
  std::string host;
  std::string adminToken;
  std::vector<std::string> slots;
  std::string agent = "claude";
  std::string operatorPrefix;
  std::vector<std::string> repos;
  std::string emailDomain;
  std::string format = "table";
  bool save = false;
};

struct repoRef {
  std::string owner;
  std::string name;
};

// One output row. The capitalised member names match the keys of the JSON output.
struct provisionResult {
  std::string Slot;
  std::string Username;
  std::string Token;
  bool Created = false;
};

// The format is compared exactly, and any value other than "json" or "shell" falls through to the
// table. "JSON" and "yaml" therefore print a table and no error.
void printResults(const std::vector<provisionResult>& results, const std::string& format,
                  std::ostream& out) {
  if (format == "json") {
    // Starting from an explicit array makes an empty result print as a list and not as null. The
    // ordered type keeps Slot, Username, Token, Created in that order, where the plain type would
    // sort them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const provisionResult& r : results) {
      nlohmann::ordered_json item;
      item["Slot"] = r.Slot;
      item["Username"] = r.Username;
      item["Token"] = r.Token;
      item["Created"] = r.Created;
      list.push_back(std::move(item));
    }
    out << json::encodeIndented(list, 2) << "\n";
    return;
  }
  if (format == "shell") {
    for (const provisionResult& r : results)
      out << "--slot-token " << r.Slot << "=" << r.Token << "\n";
    return;
  }
  // Columns are padded to 20, 30 and 8 and separated by one space. The token comes last and
  // unpadded, so its length does not disturb the layout.
  auto row = [&](std::string_view slot, std::string_view user, std::string_view created,
                 std::string_view token) {
    out << gotext::padRight(slot, 20) << ' ' << gotext::padRight(user, 30) << ' '
        << gotext::padRight(created, 8) << ' ' << token << "\n";
  };
  row("SLOT", "USERNAME", "CREATED", "TOKEN");
  out << std::string(90, '-') << "\n";
  for (const provisionResult& r : results)
    row(r.Slot, r.Username, r.Created ? "yes" : "no", r.Token);
}

// Checks everything it can before the first request: the slot list, then the token, then each
// --repo. A mistake in these arguments thus changes nothing on the forge. After that the slots are
// handled one by one with no rollback, so an error at the second slot leaves the first one
// provisioned.
Status runForgejoProvision(const forgejoProvisionFlags& flags, cli::Context& ctx) {
  if (flags.slots.empty()) return fail("at least one --slot is required");

  std::string token = flags.adminToken;
  // --admin-token takes precedence; the environment is consulted only when the flag is empty.
  if (token.empty()) {
    auto resolved = resolveToken(ctx.env, flags.host);
    if (!resolved) {
      // The message adds the ways to supply a token, while the original error stays attached as
      // the cause.
      return fail(Error::withCause(
          fmt::format("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, or configure tea)",
                      resolved.error().message()),
          resolved.error()));
    }
    token = *resolved;
  }
  const forgejoAdminClient client = newForgejoAdminClient(flags.host, token);

  std::vector<repoRef> repos;
  for (const std::string& repo : flags.repos) {
    size_t slash = repo.find('/');
    // Caught separately so that the message can name the flag. Input with too many slashes, such
    // as "a/b/c", passes here and is refused by checkRepo.
    if (slash == std::string::npos)
      return fail(fmt::format("--repo {} must be in owner/repo format", gotext::quote(repo)));
    if (auto s = checkRepo(repo); !s) return fail(s.error());
    // checkRepo has passed by now, so the first slash is the only one and the split gives exactly
    // owner and name.
    repos.push_back({repo.substr(0, slash), repo.substr(slash + 1)});
  }

  std::vector<provisionResult> results;
  for (const std::string& slot : flags.slots) {
    const std::string username = slotUsername(flags.agent, flags.operatorPrefix, slot);
    const std::string email = username + "@" + flags.emailDomain;
    const std::string quoted = gotext::quote(username);

    auto exists = client.userExists(username);
    if (!exists) return failWrap("checking user " + quoted, exists.error());
    if (!*exists) {
      if (auto s = client.createUser(username, email); !s)
        return failWrap("creating user " + quoted, s.error());
    }
    // Existing accounts get a new password too: the token request authenticates with it.
    auto password = randomPassword();
    // The wrapping text is the same as for a failed setPassword call, so the operator sees both as
    // one step.
    if (!password) return failWrap("setting password for " + quoted, password.error());
    if (auto s = client.setPassword(username, *password); !s)
      return failWrap("setting password for " + quoted, s.error());
    auto newToken = client.generateToken(username, *password);
    if (!newToken) return failWrap("generating token for " + quoted, newToken.error());
    for (const repoRef& repo : repos) {
      if (auto s = client.addCollaborator(repo.owner, repo.name, username); !s) {
        return failWrap(fmt::format("granting {} access to {}/{}", quoted, repo.owner, repo.name),
                        s.error());
      }
    }
    // Created is the negated lookup result: true only when this run made the account.
    results.push_back({slot, username, *newToken, !*exists});

    // Runs after the grants, so a token is stored only once its account has all the requested
    // access. A failed save is a warning: the token already exists on the forge and is still
    // printed at the end.
    if (flags.save) {
      if (auto s = saveSlotCredentials(ctx.env, slot, *newToken, username, "", ""); !s) {
        ctx.err << fmt::format("warning: could not save credentials for {}: {}\n", slot,
                               s.error().message())
                << std::flush;
      }
    }
  }
  // Reached only when no slot failed; an earlier return prints no tokens, not even those already
  // generated.
  printResults(results, flags.format, ctx.out);
  return {};
}

constexpr const char* kProvisionLong =
    R"(Create a Forgejo user for each named slot (when it does not exist yet), generate a
new API token for it, and optionally grant it write access to repositories.

Usernames follow the pattern <agent>-<operator>-<N>, where N is the slot number:
  korvo-slot-1 with --operator qeb          -> claude-qeb-1
  korvo-slot-5 with --agent qwen --operator qeb -> qwen-qeb-5
Without --operator the legacy name <slot>-bot is used (korvo-slot-1 -> korvo-slot-1-bot).

The command is safe to repeat: existing accounts are not re-created; they get a new
password and a new API token on every run (older tokens stay valid).

--repo grants each account write access to a repository as a collaborator (repeatable).
--save stores each token and username under the slot's entry in
~/.config/korvo/credentials.json, where the slot's commands find them.

Examples:
  # Four slots for operator qeb, with write access to the monorepo, saved locally
  korvo forgejo provision --operator qeb \
    --slot korvo-slot-1 --slot korvo-slot-2 --slot korvo-slot-3 --slot korvo-slot-4 \
    --repo zembric/korvo --save

  # One slot, printed as --slot-token arguments for 'korvo dispatcher run'
  korvo forgejo provision --operator qeb --slot korvo-slot-1 --format shell)";

}  // namespace

void addForgejoCommands(cli::Command& root, const Environment& env) {
  // mirror-repo joins the group before the group joins the root, provision after.
  auto group =
      std::make_unique<cli::Command>("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  addForgejoMirrorCommand(*group, env);
  // The move leaves group null, so later additions must go through the reference that add returns.
  cli::Command& forgejo = root.add(std::move(group));

  // The flag setters keep raw pointers into this object, and the action's captured shared_ptr
  // keeps it alive until the command runs.
  auto f = std::make_shared<forgejoProvisionFlags>();
  // These two are set before the flags are registered so that they serve as the flags' defaults.
  f->host = settings::forgejoHost(env);
  f->emailDomain = settings::emailDomain(env);
  forgejo.add("provision", "Declaratively provision per-slot Forgejo accounts and API tokens")
      .setLong(kProvisionLong)
      .stringFlag("host", &f->host, "Forgejo hostname")
      .stringFlag("admin-token", &f->adminToken,
                  "Forgejo admin token (or set FORGEJO_TOKEN / tea config)")
      .stringArrayFlag("slot", &f->slots, "Slot name to provision (repeatable, e.g. korvo-slot-1)")
      .stringFlag("agent", &f->agent,
                  "Agent model prefix for username derivation (e.g. claude → claude-qeb-N, qwen → "
                  "qwen-qeb-N)")
      .stringFlag("operator", &f->operatorPrefix,
                  "Operator prefix for username derivation (e.g. qeb → <agent>-qeb-N)")
      .stringArrayFlag("repo", &f->repos,
                       "Grant write access to this repo (repeatable, format: owner/repo)")
      .stringFlag("email-domain", &f->emailDomain, "Domain for bot account email addresses")
      .stringFlag("format", &f->format, "Output format: table, shell, json")
      .boolFlag("save", &f->save, "Save tokens to ~/.config/korvo/credentials.json")
      .setAction(
          [f](cli::Context& ctx, const cli::Invocation&) { return runForgejoProvision(*f, ctx); });
}

}  // namespace korvo
