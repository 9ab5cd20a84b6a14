#include "toolkit/client.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/url.h"
#include "toolkit/agent.h"
#include "toolkit/credentials.h"

namespace korvo {

namespace {

// One login entry; a url or token that is absent or null in the file stays empty.
struct teaLogin {
  std::string url;
  std::string token;
};

// The logins of one tea config.yml, or nothing when it is unreadable or not of the shape
// {logins: [{url, token}, ...]}.
std::optional<std::vector<teaLogin>> readTeaLogins(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  // yaml-cpp reports malformed text by throwing; the catch below turns that into nullopt, so a
  // broken config counts as no config and does not end the command.
  try {
    YAML::Node doc = YAML::Load(*text);
    std::vector<teaLogin> out;
    // An empty document, like a missing logins key, is a valid file with no logins and gives an
    // empty list, not nullopt.
    if (!doc || doc.IsNull()) return out;
    if (!doc.IsMap()) return std::nullopt;
    YAML::Node logins = doc["logins"];
    if (!logins || logins.IsNull()) return out;
    if (!logins.IsSequence()) return std::nullopt;
    for (const YAML::Node& l : logins) {
      teaLogin login;
      if (l.IsNull()) {
        out.push_back(login);
        continue;
      }
      // One entry of the wrong shape rejects the whole file, including the logins already
      // collected from it.
      if (!l.IsMap()) return std::nullopt;
      // Each pair carries a key and a pointer into login, so the loop's copy of the pair still
      // writes to the login itself.
      for (auto [key, field] : {std::pair{"url", &login.url}, {"token", &login.token}}) {
        YAML::Node v = l[key];
        if (!v || v.IsNull()) continue;
        if (!v.IsScalar()) return std::nullopt;
        *field = v.Scalar();
      }
      out.push_back(std::move(login));
    }
    return out;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Looks in the two config places in turn and returns the token of the first login whose hostname
// equals host exactly. That login decides even if its token is empty, and the callers take an
// empty string as no token found.
std::string tokenFromTeaConfig(const Environment& env, std::string_view host) {
  const std::string home = env.get("HOME");
  // Without HOME the paths below would start at the file system root.
  if (home.empty()) return "";
  for (const std::string& path :
       {home + "/.config/tea/config.yml", home + "/Library/Application Support/tea/config.yml"}) {
    auto logins = readTeaLogins(path);
    if (!logins) continue;
    for (const teaLogin& login : *logins) {
      auto u = parseURL(login.url);
      // A login whose URL does not parse is skipped by itself; the others in the file still count.
      if (!u) continue;
      if (u->hostname() == host) return login.token;
    }
  }
  return "";
}

// FORGEJO_TOKEN wins whatever the host is; host matters only for the tea lookup. A variable set to
// the empty string counts as unset.
Result<std::string> resolveToken(const Environment& env, std::string_view host) {
  if (std::string t = env.get("FORGEJO_TOKEN"); !t.empty()) return t;
  if (std::string t = tokenFromTeaConfig(env, host); !t.empty()) return t;
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

std::optional<forgeIdentity> findForgeIdentity(const Environment& env, std::string_view host) {
  forgeIdentity id;
  std::optional<slotCredentials> own;
  if (auto slot = currentSlotInfo(env)) {
    id.slot = slot->name;
    own = currentSlotCredentials(env);
    if (own) {
      id.slotAccount = own->ForgejoUsername;
      id.slotHasToken = !own->ForgejoToken.empty();
    }
  }
  if (std::string t = env.get("FORGEJO_TOKEN"); !t.empty()) {
    id.token = std::move(t);
    id.source = tokenSource::environment;
  } else if (id.slotHasToken) {
    id.token = own->ForgejoToken;
    id.source = tokenSource::slot;
  } else if (std::string tea = tokenFromTeaConfig(env, host); !tea.empty()) {
    id.token = std::move(tea);
    id.source = tokenSource::tea;
  } else {
    return std::nullopt;
  }
  return id;
}

Result<std::string> resolveForgejoToken(const Environment& env, std::string_view host) {
  if (auto id = findForgeIdentity(env, host)) return std::move(id->token);
  return fail(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'korvo forgejo provision --save', or "
      "configure tea");
}

Result<std::string> resolveSlotToken(const Environment& env, std::string_view host) {
  if (auto id = findForgeIdentity(env, host)) return std::move(id->token);
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

// ---- Repositories in paths ------------------------------------------------------------

namespace {

bool isForgeNamePart(std::string_view part) {
  // "." and ".." consist of allowed characters but mean directory steps in a URL path, so they
  // need this separate refusal.
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Status checkRepo(std::string_view repo) {
  // Splits at the first slash. In "a/b/c" the second part is "b/c", whose slash is not an allowed
  // character, so extra segments fail without a count. The npos test must come first, since the
  // substr calls rely on a slash being found.
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos || !isForgeNamePart(repo.substr(0, slash)) ||
      !isForgeNamePart(repo.substr(slash + 1))) {
    return fail(fmt::format(
        "invalid repo {}: expected owner/name made of letters, digits, \"-\", \"_\" and \".\"",
        gotext::quote(repo)));
  }
  return {};
}

Result<std::string> repoPath(std::string_view repo) {
  if (auto s = checkRepo(repo); !s) return fail(s.error());
  // checkRepo has passed, so a slash exists and both parts are non-empty. They are escaped one by
  // one to keep the slash between them a separator.
  const size_t slash = repo.find('/');
  return http::pathEscape(repo.substr(0, slash)) + "/" + http::pathEscape(repo.substr(slash + 1));
}

// ---- Requests -------------------------------------------------------------------------

namespace {

http::Headers forgejoHeaders(const std::string& token) {
  return {{"Authorization", "token " + token}};
}

// Parses just to find errors; the parsed form is dropped and the request keeps the string as
// given.
Status checkURL(const std::string& url) {
  if (auto u = parseURL(url); !u) return fail(u.error());
  return {};
}

}  // namespace

// base + "/api/v1/" + path, as the pull-request calls address.
std::string apiURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/api/v1/{}", base, path);
}

Result<http::Request> newGetRequest(const std::string& url, const std::string& token) {
  if (auto s = checkURL(url); !s) return fail(s.error());
  http::Request req{"GET", url, forgejoHeaders(token), std::nullopt};
  req.headers.emplace_back("Accept", "application/json");
  return req;
}

Result<http::Request> newPostRequest(const std::string& url, const std::string& token,
                                     std::string body) {
  return newRequest("POST", url, token, std::move(body));
}

Result<http::Request> newRequest(std::string method, const std::string& url,
                                 const std::string& token, std::optional<std::string> body) {
  if (auto s = checkURL(url); !s) return fail(s.error());
  const bool hasBody = body.has_value();
  http::Request req{std::move(method), url, forgejoHeaders(token), std::move(body)};
  if (hasBody) req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  return req;
}

Result<std::string> forgejoCall(const http::Request& request, const http::Client& client) {
  auto resp = client.send(request);
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(Error::status(
        resp->status,
        fmt::format("Forgejo returned HTTP {}: {}", resp->status, gotext::trimSpace(resp->body))));
  }
  return std::move(resp->body);
}

Result<std::string> issueCall(std::string method, const std::string& host, std::string_view repo,
                              std::string_view suffix, const std::string& token,
                              const http::Client& client, std::optional<std::string> body) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  auto req = newRequest(std::move(method),
                        fmt::format("https://{}/api/v1/repos/{}/{}", host, *path, suffix), token,
                        std::move(body));
  if (!req) return fail(req.error());
  return forgejoCall(*req, client);
}

Result<std::string> forgejoGet(const std::string& base, std::string_view path,
                               const std::string& token) {
  auto req = newGetRequest(apiURL(base, path), token);
  if (!req) return fail(req.error());
  return forgejoCall(*req, http::Client(kPullRequestCallLimit));
}

Result<forgejoResponse> forgejoPost(const std::string& base, std::string_view path,
                                    const std::string& token, std::string body) {
  return forgejoRequest("POST", base, path, token, std::move(body));
}

Result<forgejoResponse> forgejoRequest(std::string method, const std::string& base,
                                       std::string_view path, const std::string& token,
                                       std::optional<std::string> body) {
  auto req = newRequest(std::move(method), apiURL(base, path), token, std::move(body));
  if (!req) return fail(req.error());
  auto resp = http::Client(kPullRequestCallLimit).send(*req);
  if (!resp) return fail(resp.error());
  return forgejoResponse{resp->status, std::move(resp->body)};
}

Result<http::Response> forgejoClient::fetch(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto req = newGetRequest(fmt::format("https://{}/api/v1/{}", host, path), token);
  if (!req) return fail(req.error());
  return client->send(*req);
}

Result<nlohmann::json> forgejoClient::get(std::string_view path) const {
  auto resp = fetch(path);
  if (!resp) return fail(resp.error());
  if (resp->status >= 400)
    return fail(Error::status(resp->status, fmt::format("HTTP {}: {}", resp->status, resp->body)));
  return json::parseFirst(resp->body);
}

forgejoClient newForgejoClient(std::string host, std::string repo, std::string token,
                               std::chrono::milliseconds stall) {
  return {std::move(host), std::move(repo), std::move(token),
          std::make_shared<const http::Client>(std::chrono::milliseconds::zero(), stall)};
}

// ---- Repository inference -------------------------------------------------------------

Result<std::string> repoFromRemoteURL(std::string_view remote) {
  // Trimming comes before the suffix test, because the newline that git prints would otherwise
  // hide ".git".
  std::string_view text = gotext::trimSpace(remote);
  if (text.ends_with(".git")) text.remove_suffix(4);
  auto failure = [&] {
    return fail(fmt::format("cannot parse repo from remote URL {}", gotext::quote(text)));
  };
  const size_t last = text.rfind('/');
  if (last == std::string_view::npos) return failure();
  const std::string_view before = text.substr(0, last);
  std::string candidate;
  if (before.find(':') != std::string_view::npos && before.find('/') == std::string_view::npos) {
    // host:owner/name, perhaps with user@ before the host.
    candidate = std::string(before.substr(before.rfind(':') + 1)) + "/" +
                std::string(text.substr(last + 1));
  } else {
    const size_t prev = before.rfind('/');
    candidate = std::string(prev == std::string_view::npos ? before : before.substr(prev + 1)) +
                "/" + std::string(text.substr(last + 1));
  }
  if (std::count(candidate.begin(), candidate.end(), '/') != 1) return failure();
  return candidate;
}

// Asks git about the remote named origin and no other. The output is passed on with its line end,
// which repoFromRemoteURL trims.
Result<std::string> repoFromGitRemote(proc::Runner& runner, const std::string& dir) {
  proc::Spec spec;
  spec.argv = {"git", "remote", "get-url", "origin"};
  spec.err = proc::Err::capture;
  spec.dir = dir;
  auto outcome = proc::runChecked(runner, spec);
  if (!outcome) return failWrap("git remote get-url origin", outcome.error());
  return repoFromRemoteURL(outcome->out);
}

Result<std::string> repoOrInferred(const std::string& repo, proc::Runner& runner) {
  // A given repo is returned as it stands, without the checkRepo test, and git is not run.
  if (!repo.empty()) return repo;
  auto inferred = repoFromGitRemote(runner);
  if (!inferred) {
    return failWrap("--repo not set and could not infer from git remote", inferred.error());
  }
  return inferred;
}

// The flags are bound to the caller's strings, so both must outlive the parsing of the command
// line.
void addHostRepoFlags(cli::Command& command, std::string* host, std::string* repo,
                      cli::Scope scope) {
  command.stringFlag("host", host, "Forgejo hostname", scope)
      .stringFlag("repo", repo, "repo in owner/name form (default: inferred from git remote)",
                  scope);
}

// ---- Replies --------------------------------------------------------------------------

Status getNested(const nlohmann::json& obj, std::string_view outer, std::string_view inner,
                 std::string& out) {
  nlohmann::json member;
  if (auto s = json::get(obj, outer, member); !s) return s;
  if (member.is_null()) return {};
  if (auto s = json::requireObject(member, outer); !s) return s;
  return json::get(member, inner, out);
}

Result<nlohmann::json> parseList(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(v.error());
  // A null body becomes an empty array, so callers can loop over the result without a special
  // case.
  if (v->is_null()) return nlohmann::json::array();
  if (!v->is_array()) {
    // Null and arrays have been dealt with above, so after object, string and boolean only numbers
    // remain for the last branch.
    const char* kind = v->is_object()    ? "object"
                       : v->is_string()  ? "string"
                       : v->is_boolean() ? "bool"
                                         : "number";
    return fail(fmt::format("json: cannot unmarshal {} into value of type array", kind));
  }
  return v;
}

Status readLabelNames(const nlohmann::json& doc, std::vector<std::string>& out) {
  auto labels = json::getArray(doc, "labels");
  if (!labels) return fail(labels.error());
  if (!*labels) return {};
  for (const nlohmann::json& label : **labels) {
    std::string name;
    if (!label.is_null()) {
      if (auto s = json::Reader(label).get("name", name).status(); !s) return s;
    }
    out.push_back(std::move(name));
  }
  return {};
}

void printListingTable(std::ostream& out, const std::vector<listingRow>& rows,
                       std::string_view none) {
  if (rows.empty()) {
    out << none << "\n";
    return;
  }
  out << fmt::format("{} {} {} {}\n", gotext::padRight("INDEX", 6), gotext::padRight("STATE", 10),
                     gotext::padRight("TITLE", 40), "URL");
  out << std::string(90, '-') << "\n";
  for (const listingRow& r : rows) {
    // Cut by bytes, even inside a multi-byte character.
    std::string title = r.title.size() >= 40 ? r.title.substr(0, 36) + "..." : r.title;
    out << fmt::format("{:<6} {} {} {}\n", r.number, gotext::padRight(r.state, 10),
                       gotext::padRight(title, 40), r.url);
  }
}

// Pads with zeros, so month 3 is written 03 and dates with four-digit years sort as text in time
// order.
std::string forgeDate(const gotext::Time& t) {
  const gotext::Civil c = gotext::civil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Adds hours and minutes to forgeDate; seconds are cut off, not rounded.
std::string forgeDateTime(const gotext::Time& t) {
  const gotext::Civil c = gotext::civil(t);
  return fmt::format("{} {:02}:{:02}", forgeDate(t), c.hour, c.minute);
}

}  // namespace korvo
