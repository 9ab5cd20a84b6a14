// Forge access shared by the forge commands: token lookup (the environment, the current
// slot's identity, tea's configuration), the repository check that every forge path goes
// through, the three request families of the REST API under /api/v1, and the repository
// inferred from the git remote.
//
// The families differ on purpose and stay apart: issue calls (forgejoCall, no time limit,
// success below 300), pull-request calls (forgejoGet / forgejoPost, 15 seconds, success
// below 300 or judged by the caller) and Actions calls (forgejoClient, no time limit,
// success below 400, the error body untrimmed).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/gotext.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace korvo {

// FORGEJO_TOKEN, then tea's configuration for host. The operator's commands (dispatcher
// run, forgejo provision, forgejo mirror-repo) take their token from here.
Result<std::string> resolveToken(const Environment& env, std::string_view host);

// Where a command's forge token came from.
enum class tokenSource { environment, slot, tea };

// The identity a command acts as in the working directory.
struct forgeIdentity {
  std::string token;
  tokenSource source = tokenSource::environment;
  std::string slot;           // the working directory's slot; "" outside one
  std::string slotAccount;    // that slot's forgejo_username in the credentials file, or ""
  bool slotHasToken = false;  // the slot's entry has a forgejo_token of its own
};
// FORGEJO_TOKEN, else the current slot's forgejo_token from the credentials file, else tea's
// configuration for host: the order of the pr commands, which the commands an agent runs in
// its slot (comment, issue view, the ci commands, auth) share. Nothing when none has a
// token; a missing or broken credentials file only means no slot token.
std::optional<forgeIdentity> findForgeIdentity(const Environment& env, std::string_view host);
// findForgeIdentity's token, or "no Forgejo token found; set FORGEJO_TOKEN, run 'korvo forgejo
// provision --save', or configure tea" (the pr commands).
Result<std::string> resolveForgejoToken(const Environment& env, std::string_view host);
// findForgeIdentity's token, or resolveToken's "no token found; set FORGEJO_TOKEN or
// configure tea" (comment, issue view, the ci commands: outside a slot they find what
// resolveToken finds).
Result<std::string> resolveSlotToken(const Environment& env, std::string_view host);
// The token of the first tea login whose URL's host name is host (even an empty one), or "".
std::string tokenFromTeaConfig(const Environment& env, std::string_view host);

// ---- Repositories in paths ------------------------------------------------------------

// Succeeds for "owner/name" where both parts are non-empty, made of ASCII letters, digits,
// "-", "_" and ".", and neither is "." nor "..". Anything else (more slashes, a query, a
// dot segment) could address another endpoint with the caller's token, so it is refused:
// `invalid repo "a/b/c": expected owner/name made of letters, digits, "-", "_" and "."`.
Status checkRepo(std::string_view repo);
// The repository as it goes into a forge path: checked, each part escaped as a path
// segment. Every forge path built from a repository goes through here.
Result<std::string> repoPath(std::string_view repo);

// ---- Requests -------------------------------------------------------------------------

// Time limit of each pull-request call, the whole exchange included.
inline constexpr std::chrono::seconds kPullRequestCallLimit{15};

// A GET with "Authorization: token <token>" and "Accept: application/json", or the URL
// parser's error for a malformed URL. No I/O.
Result<http::Request> newGetRequest(const std::string& url, const std::string& token);
// A POST carrying body with Authorization, "Content-Type: application/json" and Accept, or
// the URL parser's error for a malformed URL. No I/O.
Result<http::Request> newPostRequest(const std::string& url, const std::string& token,
                                     std::string body);
// Any method with those headers; Content-Type only with a body.
Result<http::Request> newRequest(std::string method, const std::string& url,
                                 const std::string& token, std::optional<std::string> body);

// Sends request on client and reads the whole reply. Below 300 gives the body; any other
// status "Forgejo returned HTTP <status>: <body without surrounding white space>". A failure
// to get a response is the client's error, unchanged. The issue calls use a client with no
// time limit and the stall guard (issueCallClient), the pull-request calls one of 15 seconds.
Result<std::string> forgejoCall(const http::Request& request, const http::Client& client);
// The issue calls' client: no time limit, but a call fails when nothing arrives for stall
// (settings::httpStall).
inline http::Client issueCallClient(std::chrono::milliseconds stall) {
  return http::Client(std::chrono::milliseconds::zero(), stall);
}
// One issue call: method to https://{host}/api/v1/repos/{repo}/{suffix}, the repository
// checked and escaped (repoPath), with a JSON body when given; forgejoCall's rules.
Result<std::string> issueCall(std::string method, const std::string& host, std::string_view repo,
                              std::string_view suffix, const std::string& token,
                              const http::Client& client,
                              std::optional<std::string> body = std::nullopt);

// GET {base}/api/v1/{path} with the pull-request calls' rules: every trailing "/" of base
// and one leading "/" of path are dropped; 15 seconds; below 300 gives the body, else
// "Forgejo returned HTTP %d: %s" with the body trimmed.
Result<std::string> forgejoGet(const std::string& base, std::string_view path,
                               const std::string& token);

struct forgejoResponse {
  int status = 0;
  std::string body;
};
// POST {base}/api/v1/{path} with a JSON body, addressed as forgejoGet, 15 seconds. Never
// judges the status; an error means that no response was obtained.
Result<forgejoResponse> forgejoPost(const std::string& base, std::string_view path,
                                    const std::string& token, std::string body);
// forgejoPost for any method, with a JSON body when given.
Result<forgejoResponse> forgejoRequest(std::string method, const std::string& base,
                                       std::string_view path, const std::string& token,
                                       std::optional<std::string> body);
// base + "/api/v1/" + path as the pull-request calls address: every trailing "/" of base and
// one leading "/" of path dropped.
std::string apiURL(std::string_view base, std::string_view path);

// The Actions calls' client, built once per command run and used from one thread. Paths
// that name the repository build it with repoPath(repo).
struct forgejoClient {
  std::string host;  // host name, with ":port" when written
  std::string repo;  // "owner/name"
  std::string token;
  std::shared_ptr<const http::Client> client;  // no time limit, made fresh for the record

  // GET https://{host}/api/v1/{path} (one leading "/" of path dropped). Below 400 gives the
  // first JSON value of the body (the rest is ignored), a decoding failure being the JSON
  // reader's own error; any other status "HTTP <status>: <body untrimmed>".
  Result<nlohmann::json> get(std::string_view path) const;
  // The same GET, giving the response whatever its status, for replies that are not JSON;
  // the caller judges the status.
  Result<http::Response> fetch(std::string_view path) const;
};
// The record's client has no time limit; a call fails when nothing arrives for stall.
forgejoClient newForgejoClient(std::string host, std::string repo, std::string token,
                               std::chrono::milliseconds stall);

// ---- Repository inference -------------------------------------------------------------

// The "owner/name" of the origin remote of the git working copy in dir (empty: the current
// directory), from `git remote get-url origin`. Errors: "git remote get-url origin: <why>",
// or `cannot parse repo from remote URL "<remote>"`.
Result<std::string> repoFromGitRemote(proc::Runner& runner, const std::string& dir = {});
// The repository of a remote URL: "https://host[:port]/owner/name[.git]",
// "[user@]host:owner/name[.git]", "host:group/sub/name" gives "sub/name".
Result<std::string> repoFromRemoteURL(std::string_view remote);
// repo when it is not empty, else repoFromGitRemote, whose failure reads "--repo not set
// and could not infer from git remote: <why>".
Result<std::string> repoOrInferred(const std::string& repo, proc::Runner& runner);

// The --host ("Forgejo hostname") and --repo (inferred when empty) flags of comment, issue
// view and the pr group.
void addHostRepoFlags(cli::Command& command, std::string* host, std::string* repo,
                      cli::Scope scope = cli::Scope::local);

// ---- Replies --------------------------------------------------------------------------

// Reads obj[outer][inner] (such as "login" inside "user") into out; a missing or null outer
// member leaves out as it is; a wrong type is an error.
Status getNested(const nlohmann::json& obj, std::string_view outer, std::string_view inner,
                 std::string& out);
// The items of a JSON list reply: null is an empty list, anything else but a list the
// reader's type error.
Result<nlohmann::json> parseList(std::string_view body);
// "name" of each entry of the "labels" member of doc (a null entry gives ""); a missing or
// null member leaves out as it is.
Status readLabelNames(const nlohmann::json& doc, std::vector<std::string>& out);

// One row of the `pr list` and `issue list` tables.
struct listingRow {
  int64_t number = 0;
  std::string state;
  std::string title;
  std::string url;
};
// A header (INDEX, STATE, TITLE, URL), a ruler of 90 "-", one line per row: the title cut
// to its first 36 bytes and "..." from 40 bytes on; columns padded like Go's %-Ns. none
// alone when there are no rows.
void printListingTable(std::ostream& out, const std::vector<listingRow>& rows,
                       std::string_view none);

// "2006-01-02" and "2006-01-02 15:04" of a forge timestamp, in the offset written in it.
std::string forgeDate(const gotext::Time& t);
std::string forgeDateTime(const gotext::Time& t);

}  // namespace korvo
