/*
 * Connects the tests to a running Gitea whose address and credentials come from environment
 * variables. TestForge sends its API requests through curl: call() returns whatever status came
 * back, expect() turns an unwanted one into an error, and the helpers for users, repositories and
 * collaborators are built on these two. GiteaTest looks the forge up before each test and skips or
 * fails when there is none. The forge is looked up once per process and shared by its tests, so
 * they keep apart by using unique names.
 */
#include "tests/gitea.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/process.h"

namespace korvo::testing {

namespace {

// An unset variable and an empty one give the same result.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// A body that doesn't parse, such as an empty one, gives null instead of an error.
nlohmann::json ForgeReply::json() const {
  auto v = json::parse(body);
  return v ? *v : nlohmann::json();
}

// The environment is read on the first call only, and later calls return the same object, or null
// again. The URL alone decides whether there is a forge; the other values may be empty.
const TestForge* TestForge::fromEnvironment() {
  static const std::unique_ptr<TestForge> forge = []() -> std::unique_ptr<TestForge> {
    std::string url = envOr("KORVO_TEST_GITEA_URL");
    if (url.empty()) return nullptr;
    auto f = std::make_unique<TestForge>();
    f->url = url;
    f->host = envOr("KORVO_TEST_GITEA_HOST");
    f->caFile = envOr("KORVO_TEST_GITEA_CA");
    f->admin = envOr("KORVO_TEST_GITEA_ADMIN");
    f->password = envOr("KORVO_TEST_GITEA_PASSWORD");
    f->token = envOr("KORVO_TEST_GITEA_TOKEN");
    f->binary = envOr("KORVO_TEST_GITEA_BINARY");
    f->config = envOr("KORVO_TEST_GITEA_CONFIG");
    f->runnerLabel = envOr("KORVO_TEST_RUNNER_LABEL");
    return f;
  }();
  return forge.get();
}

Result<ForgeReply> TestForge::call(const std::string& method, const std::string& path,
                                   const nlohmann::json& body, const std::string& asToken,
                                   const std::string& basicUser) const {
  // curl rather than korvo's own client: the test CA must not be put into this process's
  // environment while other tests' servers run on their threads.
  proc::Spec spec;
  // There is no --fail, so an HTTP error status still counts as a successful run and reaches the
  // caller in the reply. -w adds a newline and the status code after the body.
  spec.argv = {"curl",       "-sS",
               "--max-time", "60",
               "--cacert",   caFile,
               "-X",         method,
               "-H",         "Accept: application/json",
               "-w",         "\n%{http_code}"};
  // A basicUser takes precedence over a token. The one password works for the users made by
  // createUser, since it gives them all the same.
  if (!basicUser.empty()) {
    spec.argv.insert(spec.argv.end(), {"-u", basicUser + ":" + password});
  } else {
    spec.argv.insert(spec.argv.end(),
                     {"-H", "Authorization: token " + (asToken.empty() ? token : asToken)});
  }
  if (!body.is_null()) {
    spec.argv.insert(spec.argv.end(),
                     {"-H", "Content-Type: application/json", "--data-binary", "@-"});
    spec.input = json::encode(body);
  }
  spec.argv.push_back(url + "/api/v1" + path);
  proc::SystemRunner runner;
  auto out = proc::runChecked(runner, spec);
  if (!out) return fail(Error::wrap(method + " " + path, out.error()));
  // The last newline is the one -w wrote, even if the body has its own: "{}\n\n201" splits into
  // the body "{}\n" and the status 201.
  const size_t nl = out->out.rfind('\n');
  ForgeReply reply;
  reply.status = std::atoi(out->out.c_str() + nl + 1);
  reply.body = out->out.substr(0, nl);
  return reply;
}

Result<nlohmann::json> TestForge::expect(int want, const std::string& method,
                                         const std::string& path, const nlohmann::json& body,
                                         const std::string& asToken) const {
  auto r = call(method, path, body, asToken);
  if (!r) return fail(r.error());
  if (r->status != want) {
    return fail(
        fmt::format("{} {}: HTTP {} (want {}): {}", method, path, r->status, want, r->body));
  }
  return r->json();
}

Result<ForgeUser> TestForge::createUser(const std::string& name) const {
  // Without must_change_password false the new user's Basic-auth calls are refused.
  nlohmann::json user = {{"username", name},
                         {"email", name + "@korvo.test"},
                         {"password", password},
                         {"must_change_password", false}};
  if (auto r = expect(201, "POST", "/admin/users", user); !r) return fail(r.error());
  // The token request is made as the new user with name and password, since that user has no token
  // yet. expect() can't log in that way, hence call().
  auto r = call("POST", "/users/" + name + "/tokens",
                {{"name", "korvo-tests"}, {"scopes", {"all"}}}, {}, name);
  if (!r) return fail(r.error());
  if (r->status != 201)
    return fail(fmt::format("token for {}: HTTP {}: {}", name, r->status, r->body));
  ForgeUser u{name, ""};
  if (auto s = json::get(r->json(), "sha1", u.token); !s || u.token.empty()) {
    return fail("token for " + name + ": no sha1 in " + r->body);
  }
  return u;
}

// auto_init makes a first commit, so a clone has an origin/main to branch from. Returns the full
// name, owner included.
Result<std::string> TestForge::createRepo(const std::string& name) const {
  nlohmann::json repo = {{"name", name}, {"auto_init", true}, {"default_branch", "main"}};
  if (auto r = expect(201, "POST", "/user/repos", repo); !r) return fail(r.error());
  return admin + "/" + name;
}

Status TestForge::addCollaborator(const std::string& repo, const std::string& user,
                                  const std::string& permission) const {
  auto r =
      expect(204, "PUT", "/repos/" + repo + "/collaborators/" + user, {{"permission", permission}});
  if (!r) return fail(r.error());
  return {};
}

// Name and token are inserted as they are, so neither may contain characters with a meaning in a
// URL, such as "@" or "/".
std::string TestForge::gitURL(const std::string& repo, const ForgeUser& as) const {
  return fmt::format("https://{}:{}@{}/{}.git", as.name, as.token, host, repo);
}

// HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git settings out of the tests. The CA is
// given twice because git takes it from GIT_SSL_CAINFO.
std::vector<std::pair<std::string, std::string>> TestForge::clientEnv(
    const std::string& home) const {
  return {{"HOME", home},
          {"SSL_CERT_FILE", caFile},
          {"GIT_SSL_CAINFO", caFile},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_AUTHOR_NAME", "korvo test"},
          {"GIT_AUTHOR_EMAIL", "test@korvo.test"},
          {"GIT_COMMITTER_NAME", "korvo test"},
          {"GIT_COMMITTER_EMAIL", "test@korvo.test"}};
}

// Without a forge the test is skipped, unless KORVO_TEST_GITEA_REQUIRED is set to something, in
// which case it fails. FAIL returns from here, so the skip isn't reached then.
void GiteaTest::SetUp() {
  forge_ = TestForge::fromEnvironment();
  if (forge_) return;
  if (!envOr("KORVO_TEST_GITEA_REQUIRED").empty()) {
    FAIL() << "no forge: KORVO_TEST_GITEA_URL is not set (scripts/gitea start failed?)";
  }
  GTEST_SKIP() << "no forge; run scripts/test, or eval \"$(scripts/gitea start)\"";
}

// The process id separates test processes that share a forge, the counter separates calls within
// one: "slot" may become "slot-4242-1", then "slot-4242-2".
std::string GiteaTest::unique(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}-{}", prefix, ::getpid(), ++counter);
}

}  // namespace korvo::testing
