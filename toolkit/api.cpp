/*
 * Turns one `korvo api` command line into one HTTPS request and prints the reply. runApi drives
 * it: it parses the fields, settles the method, checks the path, fills in owner and repository,
 * builds a query or a body, then finds the token and sends. Mistakes visible in the arguments
 * alone are reported before the repository is inferred, standard input is read or the token is
 * looked up. apiPath confines the request to /api/v1 and runs twice, before and after the names
 * are filled in. The flag values live in one shared apiFlags that the command line parser fills
 * and the action reads.
 */
#include "toolkit/api.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "toolkit/client.h"
#include "toolkit/comment.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

// RFC 3986 pchar without "%" (checked apart): what a path segment carries unescaped.
bool plainPathByte(unsigned char c) {
  // The unsigned parameter matters: isalnum is undefined for negative values, which a plain char
  // may hold for bytes above 127.
  return std::isalnum(c) ||
         std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The text with %XX decoded; nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, 'A'. Adding 2 to
    // i, with the loop's own step, passes the whole escape.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = ascii::hexValue(s[i + 1]), lo = ascii::hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

constexpr std::string_view kOwner = "{owner}";
constexpr std::string_view kRepo = "{repo}";

std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the placeholder is not
  // expanded again and the loop ends.
  for (size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size())
    text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace

Result<std::string> apiPath(std::string_view path) {
  // Quotes the path as the user typed it, not p, which is trimmed along the way.
  auto outside = [&] {
    return fail(fmt::format("path {} is outside /api/v1", gotext::quote(path)));
  };
  std::string_view p = path, query;
  bool hasQuery = false;
  // The first '?' splits; later ones belong to the query. hasQuery is kept apart from the text so
  // that a bare trailing "?" is still sent.
  if (size_t q = p.find('?'); q != std::string_view::npos) {
    query = p.substr(q + 1);
    p = p.substr(0, q);
    hasQuery = true;
  }
  // Has to come before the leading slash is dropped, or "//host/x" would turn into the
  // harmless-looking "/host/x". The query is already cut off, so a URL may appear there.
  if (p.find("://") != std::string_view::npos || p.starts_with("//")) return outside();
  if (p.starts_with('/')) p.remove_prefix(1);
  // "api/v1" alone leaves nothing and is refused below. "api/v2/x" is refused here instead of
  // becoming /api/v1/api/v2/x, while a name such as "apiary" is an ordinary first segment.
  if (p == "api/v1") {
    p = {};
  } else if (p.starts_with("api/v1/")) {
    p.remove_prefix(7);
  } else if (p == "api" || p.starts_with("api/")) {
    return outside();
  }
  if (p.empty()) return outside();
  // Checks one part byte by byte; `extra` lists the separators that part may hold besides. '%'
  // passes the loop and is judged afterwards by unescape. A '#' is refused, as it would start a
  // fragment and cut the request short.
  auto carried = [&](std::string_view part, std::string_view extra) -> Status {
    for (unsigned char c : part) {
      if (plainPathByte(c) || c == '%' || extra.find(static_cast<char>(c)) != std::string::npos)
        continue;
      if (c == '{' || c == '}') {
        return fail(fmt::format(
            "path {}: only {{owner}} and {{repo}} are filled in; escape other braces as %7B, %7D",
            gotext::quote(path)));
      }
      return fail(fmt::format("path {} holds characters a URL cannot carry; escape them as %XX",
                              gotext::quote(path)));
    }
    if (!unescape(part)) {
      return fail(fmt::format("path {} holds a malformed %XX escape", gotext::quote(path)));
    }
    return {};
  };
  if (auto s = carried(p, "/"); !s) return fail(s.error());
  if (auto s = carried(query, "/?"); !s) return fail(s.error());
  // A dot segment would climb out once the server resolves the path, also when it is
  // escaped ("%2e%2e") or made by an escaped separator ("..%2F").
  const std::string decoded = unescape(p).value_or(std::string());
  // Looks at whole segments: "a/..%2Fb" decodes to "a/../b" and is refused for its "..", while
  // "a..b" passes. A backslash can get here only as %5C and counts as a separator too.
  for (std::string_view rest = decoded;;) {
    const size_t sep = rest.find_first_of("/\\");
    const std::string_view segment = rest.substr(0, sep);
    if (segment == "." || segment == "..") return outside();
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  // The path goes out as given, escapes included; the decoded copy served the check only.
  std::string out("/api/v1/");
  out.append(p);
  if (hasQuery) out.append("?").append(query);
  return out;
}

Result<std::string> apiMethod(std::string_view method) {
  std::string upper(method);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    if (upper == m) return upper;
  }
  return fail(fmt::format("--method {}: the forge's API takes GET, POST, PUT, PATCH or DELETE",
                          gotext::quote(method)));
}

Result<apiField> parseApiField(std::string_view text, bool raw) {
  // The first '=' splits, so "title=a=b" gives the value "a=b". An empty key is refused, an empty
  // value is not.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return fail(fmt::format("{} {}: expected key=value", raw ? "--raw-field" : "--field",
                            gotext::quote(text)));
  }
  return apiField{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)), raw};
}

std::string apiFieldsBody(const std::vector<apiField>& fields) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (const apiField& f : fields) {
    nlohmann::ordered_json value = f.value;
    if (!f.raw) {
      if (f.value == "true" || f.value == "false") {
        value = f.value == "true";
      } else if (f.value == "null") {
        value = nullptr;
      } else if (auto n = gotext::parseInt(f.value, 10); n && std::to_string(*n) == f.value) {
        value = *n;
      }
    }
    // A repeated key takes the later value but keeps the place of its first appearance.
    body[f.key] = std::move(value);
  }
  return json::encode(body);
}

std::string apiFieldsQuery(const std::vector<apiField>& fields) {
  std::string out;
  // Unlike the JSON body, a query keeps repeated keys, and `raw` makes no difference because
  // everything in it is text.
  for (const apiField& f : fields) {
    if (!out.empty()) out += '&';
    out += http::queryEscape(f.key) + "=" + http::queryEscape(f.value);
  }
  return out;
}

namespace {

struct apiFlags {
  std::string host;
  std::string repo;
  std::string method = "GET";
  std::vector<std::string> fields;
  std::vector<std::string> rawFields;
  std::string input;
};

constexpr const char* kApiLong =
    R"(Make one call to the forge's REST API (under /api/v1) and print the reply body.

The token is found as for the pr commands: FORGEJO_TOKEN, else the current slot's entry in
~/.config/korvo/credentials.json, else the tea configuration. In PATH, {owner} and {repo}
are filled from --repo or the git remote. The method is GET, or POST when fields or an
input are given. With GET, fields go into the query; otherwise they make a JSON object
body: a --field value true, false, null or a whole number is sent as that JSON value, a
--raw-field value always as text. --input sends a file (or "-", standard input) as the
body. A reply of status 400 or more is an error with the status and the body.

Examples:
  korvo api repos/{owner}/{repo}/labels
  korvo api "repos/{owner}/{repo}/issues?state=closed&limit=5"
  korvo api --method GET repos/{owner}/{repo}/pulls --field state=all
  korvo api repos/{owner}/{repo}/labels --field name=bug --raw-field color=ee0701
  korvo api --method PATCH repos/{owner}/{repo}/issues/7 --raw-field title="New title"
  korvo api repos/{owner}/{repo}/issues/7/comments --input comment.json)";

Status runApi(const apiFlags& flags, const cli::Invocation& inv, cli::Context& ctx) {
  // args[0] exists because the command is registered with exactly one argument.
  const std::string& rawPath = inv.args[0];
  std::vector<apiField> fields;
  for (const std::string& f : flags.fields) {
    auto parsed = parseApiField(f, false);
    if (!parsed) return fail(parsed.error());
    fields.push_back(*parsed);
  }
  // These follow all --field entries, whatever the order on the command line, so in a JSON body a
  // --raw-field wins over a --field with the same key.
  for (const std::string& f : flags.rawFields) {
    auto parsed = parseApiField(f, true);
    if (!parsed) return fail(parsed.error());
    fields.push_back(*parsed);
  }
  const bool hasInput = inv.changed("input");
  if (hasInput && !fields.empty()) return fail("--input and --field cannot be used together");
  std::string method = fields.empty() && !hasInput ? "GET" : "POST";
  // The flag's default is "GET" as well, so its value cannot show whether it was given. An
  // explicit GET with fields makes a query, where no --method would mean POST.
  if (inv.changed("method")) {
    auto m = apiMethod(flags.method);
    if (!m) return fail(m.error());
    method = *m;
  }
  if (method == "GET" && hasInput) return fail("--input: a GET request carries no body");
  // The shape of the path is checked before anything else, placeholders standing in.
  if (auto p = apiPath(fill(fill(rawPath, kOwner, "o"), kRepo, "r")); !p) return fail(p.error());

  std::string filled = rawPath;
  // The repository is looked up only when the path asks for it, so other calls work outside a
  // checkout.
  if (rawPath.find(kOwner) != std::string::npos || rawPath.find(kRepo) != std::string::npos) {
    auto repo = repoOrInferred(flags.repo, ctx.processes);
    if (!repo) return fail(repo.error());
    // Comes before the split below, which takes the slash in "owner/name" for granted.
    if (auto s = checkRepo(*repo); !s) return s;
    const size_t slash = repo->find('/');
    filled = fill(fill(rawPath, kOwner, http::pathEscape(repo->substr(0, slash))), kRepo,
                  http::pathEscape(repo->substr(slash + 1)));
  }
  // The second check covers what the first could not see: the real names, for instance an owner
  // "..".
  auto path = apiPath(filled);
  if (!path) return fail(path.error());

  std::optional<std::string> body;
  if (hasInput) {
    auto text = flags.input == "-" ? readStandardInput(ctx.in) : files::readFile(flags.input);
    if (!text) return failWrap(fmt::format("reading {}", flags.input), text.error());
    body = std::move(*text);
  } else if (!fields.empty()) {
    // A path may bring its own query: "issues?state=closed" with limit=5 gets "&limit=5". For
    // other methods that query stays in the path and the fields go into the body.
    if (method == "GET") {
      *path += (path->find('?') == std::string::npos ? "?" : "&") + apiFieldsQuery(fields);
    } else {
      body = apiFieldsBody(fields);
    }
  }

  auto stall = settings::httpStall(ctx.env);
  if (!stall) return fail(stall.error());
  auto token = resolveForgejoToken(ctx.env, flags.host);
  if (!token) return fail(token.error());
  // The path begins with "/api/v1/", so nothing in it can alter the host, which is the one the
  // token was looked up for.
  auto req = newRequest(method, "https://" + flags.host + *path, *token, std::move(body));
  if (!req) return fail(req.error());
  auto resp = issueCallClient(*stall).send(*req);
  if (!resp) return fail(resp.error());
  // Nothing has been printed yet, so a failed call leaves standard output empty and the reply goes
  // into the error.
  if (resp->status >= 400) {
    return fail(
        fmt::format("Forgejo returned HTTP {}: {}", resp->status, gotext::trimSpace(resp->body)));
  }
  ctx.out << resp->body;
  return {};
}

}  // namespace

void addApiCommand(cli::Command& root, const Environment& env) {
  // Shared because the flags outlive this function: the parser writes through the pointers
  // registered below, and the copy held by the action keeps the struct alive.
  auto flags = std::make_shared<apiFlags>();
  // Set before the flags are registered, so the environment's host holds unless a flag replaces
  // it.
  flags->host = settings::forgejoHost(env);
  cli::Command& api = root.add("api <path>", "Make one call to the Forgejo REST API")
                          .setLong(kApiLong)
                          .setArgs(cli::ArgRule::exactly(1));
  addHostRepoFlags(api, &flags->host, &flags->repo);
  api.stringFlag("method", &flags->method, "HTTP method: GET, POST, PUT, PATCH, DELETE")
      .setChoices("method", {"GET", "POST", "PUT", "PATCH", "DELETE"})
      .stringArrayFlag("field", &flags->fields,
                       "a key=value parameter, true/false/null/numbers typed (repeatable)")
      .stringArrayFlag("raw-field", &flags->rawFields,
                       "a key=value parameter, the value always text (repeatable)")
      .stringFlag("input", &flags->input, "send this file as the body (\"-\": standard input)")
      .setAction([flags](cli::Context& ctx, const cli::Invocation& inv) {
        return runApi(*flags, inv, ctx);
      });
}

}  // namespace korvo
