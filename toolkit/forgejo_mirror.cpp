/*
 * Turns one command line into one POST against the forge's migrate endpoint.
 * addForgejoMirrorCommand binds the flags to a shared mirrorFlags object and sets an action that
 * hands it to runMirrorRepo, which resolves a token, settles the repository name and calls
 * forgejoMirrorRepo. The reply passes through parseMigrateRepoResponse, and its html_url is
 * printed along with a quoted owner/name for the Sourcebot configmap. Failures travel back as
 * Result or Status values, so the success lines appear only after the migration has been accepted.
 */
#include "toolkit/forgejo_mirror.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "toolkit/client.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {
constexpr std::chrono::seconds kMigrateLimit(30);
}

Result<migrateRepoResponse> parseMigrateRepoResponse(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return failWrap("parsing response", doc.error());
  migrateRepoResponse out;
  // A JSON null is accepted and leaves both strings empty.
  if (!doc->is_null()) {
    if (auto s = json::Reader(*doc)
                     .get("full_name", out.full_name)
                     .get("html_url", out.html_url)
                     .status();
        !s)
      return failWrap("parsing response", s.error());
  }
  return out;
}

Result<migrateRepoResponse> forgejoMirrorRepo(const std::string& base, const std::string& token,
                                              const std::string& cloneAddr,
                                              const std::string& repoName, const std::string& owner,
                                              bool mirror, const std::string& mirrorInterval,
                                              bool isPrivate) {
  // ordered_json keeps the keys in the order they are assigned; plain nlohmann::json would sort
  // them.
  nlohmann::ordered_json body;
  body["clone_addr"] = cloneAddr;
  body["repo_name"] = repoName;
  body["repo_owner"] = owner;
  body["mirror"] = mirror;
  body["mirror_interval"] = mirrorInterval;
  body["private"] = isPrivate;
  std::string_view trimmedBase = base;
  while (trimmedBase.ends_with('/')) trimmedBase.remove_suffix(1);
  auto req = newPostRequest(fmt::format("{}/api/v1/repos/migrate", trimmedBase), token,
                            json::encode(body));
  if (!req) return fail(req.error());
  auto resp = http::Client(kMigrateLimit).send(*req);
  if (!resp) return fail(resp.error());
  // Must come before the general check, which also matches 409 and would report the status and
  // body instead.
  if (resp->status == 409) return fail("repository already exists on Forgejo");
  if (resp->status >= 300) {
    return fail(Error::status(
        resp->status,
        fmt::format("Forgejo returned HTTP {}: {}", resp->status, gotext::trimSpace(resp->body))));
  }
  return parseMigrateRepoResponse(resp->body);
}

// Takes url by value so that the suffix can be cut in place. The suffix goes first, then
// everything up to the last slash: ".../google/re2.git" becomes ".../google/re2" and then "re2".
// Text without a slash is kept whole.
std::string mirrorNameFromURL(std::string url) {
  if (url.ends_with(".git")) url.resize(url.size() - 4);
  size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

namespace {

struct mirrorFlags {
  std::string host;
  std::string owner;
  std::string name;
  bool isPrivate = false;
  std::string mirrorInterval = "8h0m0s";
  // The owner named in the Sourcebot hint: that of the deployment's default repository.
  std::string sourcebotOwner;
};

// The token is resolved before --owner is checked, so when both are absent the token error is the
// one reported.
Status runMirrorRepo(const mirrorFlags& f, const std::string& url, cli::Context& ctx) {
  auto token = resolveToken(ctx.env, f.host);
  if (!token) return fail(token.error());
  const std::string name = f.name.empty() ? mirrorNameFromURL(url) : f.name;
  if (f.owner.empty()) return fail("--owner is required");
  auto repo = forgejoMirrorRepo("https://" + f.host, *token, url, name, f.owner, /*mirror=*/true,
                                f.mirrorInterval, f.isPrivate);
  if (!repo) return fail(repo.error());
  ctx.out << fmt::format("Mirrored: {}\n", repo->html_url);
  // The owner in this hint is sourcebotOwner, not --owner, so it can differ from the owner the
  // mirror was created under.
  ctx.out << fmt::format("Add to sourcebot configmap: {}\n",
                         gotext::quote(f.sourcebotOwner + "/" + name));
  return {};
}

constexpr const char* kMirrorLong =
    R"(Create a mirrored repository in Forgejo that tracks an external Git URL.

Forgejo polls the remote every --mirror-interval and syncs new commits by itself.
Once mirrored, the repository can be indexed by Sourcebot: add its name to the
repos list in the configmap section of k8s/configs/environments/sourcebot/main.jsonnet
and apply it with:
  bazel run //k8s/configs/environments/sourcebot:sourcebot.apply

Examples:
  korvo forgejo mirror-repo https://github.com/google/re2.git --owner zembric --name re2
  korvo forgejo mirror-repo https://github.com/abseil/abseil-cpp.git --owner zembric \
    --name abseil-cpp --private)";

}  // namespace

void addForgejoMirrorCommand(cli::Command& forgejo, const Environment& env) {
  // The flag parser writes through raw pointers into this object. The action's copy of the
  // shared_ptr keeps it alive after this function returns.
  auto f = std::make_shared<mirrorFlags>();
  f->host = settings::forgejoHost(env);
  const std::string repo = settings::repo(env);
  // For "zembric/korvo" find gives 7 and the owner is "zembric". Without a slash, npos makes
  // substr return the whole string.
  f->sourcebotOwner = repo.substr(0, repo.find('/'));
  forgejo.add("mirror-repo <remote-url>", "Create a live Forgejo mirror of an external repository")
      .setLong(kMirrorLong)
      .setArgs(cli::ArgRule::exactly(1))
      .stringFlag("host", &f->host, "Forgejo hostname")
      .stringFlag("owner", &f->owner, "Forgejo owner for the new repo (required)")
      .stringFlag("name", &f->name, "Repo name on Forgejo (default: inferred from URL)")
      .boolFlag("private", &f->isPrivate, "Make the mirrored repo private")
      .stringFlag("mirror-interval", &f->mirrorInterval, "How often to sync from the remote")
      .setAction([f](cli::Context& ctx, const cli::Invocation& inv) {
        return runMirrorRepo(*f, inv.args[0], ctx);
      });
}

}  // namespace korvo
