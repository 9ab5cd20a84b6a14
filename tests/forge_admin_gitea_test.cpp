// The operator commands that act on the forge, against the real forge of the test suite
// (scripts/gitea): `forgejo provision` and `forgejo mirror-repo`, run as build/korvo.
//
// The real forge ignores the admin user search's "search" parameter (it reads "q") and lists
// accounts alphabetically, 50 to a page; korvo keeps sending "search" (its fakes test that).
// So that the existence check finds the account on the one page it reads, the accounts made
// here sort before every other: their agent prefix begins with a digit.
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json.h"
#include "tests/gitea.h"
#include "tests/korvo_cli.h"
#include "tests/temp_dir.h"
#include "toolkit/credentials.h"

namespace korvo::testing {
namespace {

namespace fs = std::filesystem;

class ForgeAdminGitea : public GiteaTest {
 protected:
  KorvoResult korvo(std::vector<std::string> args) {
    auto env = forge().clientEnv(home.path().string());
    env.insert(env.end(), {{"FORGEJO_TOKEN", forge().token},
                           {"KORVO_CREDENTIALS_PATH", credentials.string()},
                           {"KORVO_EMAIL_DOMAIN", "bots.korvo.test"}});
    return runKorvo({std::move(args), std::move(env), home.path().string()});
  }

  TempDir home;
  fs::path credentials = home.path() / "credentials.json";
};

struct provisioned {
  std::string username;
  std::string token;
  bool created = false;
};

provisioned onlyResult(const KorvoResult& r) {
  auto doc = json::parse(r.out);
  EXPECT_TRUE(doc && doc->is_array() && doc->size() == 1) << r.out;
  if (!doc || !doc->is_array() || doc->size() != 1) return {};
  const nlohmann::json& item = (*doc)[0];
  EXPECT_EQ(item.value("Slot", ""), "korvo-slot-1");
  return {item.value("Username", ""), item.value("Token", ""), item.value("Created", false)};
}

TEST_F(ForgeAdminGitea, ProvisionCreatesAnAccountWithAWorkingTokenAndRenewsIt) {
  const std::string op = unique("op");
  const std::string username = "0korvo-" + op + "-1";
  auto repo = forge().createRepo(unique("granted"));
  ASSERT_TRUE(repo) << repo.error().message();
  const std::vector<std::string> args = {
      "forgejo", "provision",    "--host", forge().host, "--agent", "0korvo",   "--operator", op,
      "--slot",  "korvo-slot-1", "--repo", *repo,        "--save",  "--format", "json"};

  KorvoResult first = korvo(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  provisioned one = onlyResult(first);
  EXPECT_EQ(one.username, username);
  EXPECT_TRUE(one.created);
  ASSERT_FALSE(one.token.empty());

  // The new token reads its own account, which has the bot e-mail address.
  auto self = forge().expect(200, "GET", "/user", nullptr, one.token);
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ((*self)["login"], username);
  auto account = forge().expect(200, "GET", "/users/" + username);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ((*account)["email"], username + "@bots.korvo.test");
  // Write access to the repository.
  auto permission =
      forge().expect(200, "GET", "/repos/" + *repo + "/collaborators/" + username + "/permission");
  ASSERT_TRUE(permission) << permission.error().message();
  EXPECT_EQ((*permission)["permission"], "write");
  auto saved = loadAllCredentials(MapEnvironment({{"KORVO_CREDENTIALS_PATH", credentials}}));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->at("korvo-slot-1").ForgejoToken, one.token);
  EXPECT_EQ(saved->at("korvo-slot-1").ForgejoUsername, username);

  // Token names carry the time in seconds: the second run comes a second later.
  const auto firstSecond =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::this_thread::sleep_until(firstSecond + std::chrono::milliseconds(1100));

  KorvoResult second = korvo(args);
  ASSERT_EQ(second.status, 0) << second.err;
  provisioned two = onlyResult(second);
  EXPECT_EQ(two.username, username);
  EXPECT_FALSE(two.created);
  EXPECT_NE(two.token, one.token);
  for (const std::string& token : {two.token, one.token}) {  // older tokens stay valid
    auto who = forge().expect(200, "GET", "/user", nullptr, token);
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ((*who)["login"], username);
  }
  saved = loadAllCredentials(MapEnvironment({{"KORVO_CREDENTIALS_PATH", credentials}}));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("korvo-slot-1").ForgejoToken, two.token);
}

// The dispatcher's kind of account: an administrator of one repository whose token the
// forge holds to its scopes, so that it reads permissions and comments and can do no more.
TEST_F(ForgeAdminGitea, ProvisionedScopesAndPermissionHoldOnTheForge) {
  const std::string op = unique("scoped");
  auto repo = forge().createRepo(unique("scoped"));
  ASSERT_TRUE(repo) << repo.error().message();
  KorvoResult r =
      korvo({"forgejo",      "provision", "--host",  forge().host,      "--agent", "0korvo",
             "--operator",   op,          "--slot",  "korvo-slot-1",    "--repo",  *repo,
             "--permission", "admin",     "--scope", "read:repository", "--scope", "write:issue",
             "--format",     "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  provisioned account = onlyResult(r);
  ASSERT_FALSE(account.token.empty());

  auto permission = forge().expect(
      200, "GET", "/repos/" + *repo + "/collaborators/" + account.username + "/permission", nullptr,
      account.token);
  ASSERT_TRUE(permission) << permission.error().message();
  EXPECT_EQ((*permission)["permission"], "admin");
  auto issue = forge().expect(201, "POST", "/repos/" + *repo + "/issues", {{"title", "scoped"}});
  ASSERT_TRUE(issue) << issue.error().message();
  auto comment = forge().expect(
      201, "POST",
      fmt::format("/repos/{}/issues/{}/comments", *repo, (*issue)["number"].get<int>()),
      {{"body", "within its scopes"}}, account.token);
  EXPECT_TRUE(comment) << comment.error().message();
  // Administrator of the repository, yet its token cannot change it.
  auto grant = forge().call("PUT", "/repos/" + *repo + "/collaborators/" + forge().admin,
                            {{"permission", "read"}}, account.token);
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(grant->status, 403) << grant->body;
  auto self = forge().call("GET", "/user", nullptr, account.token);
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->status, 403) << "no read:user scope: " << self->body;
}

TEST_F(ForgeAdminGitea, MirrorRepoMirrorsARepositoryOfTheSameForge) {
  auto source = forge().createRepo(unique("upstream"));
  ASSERT_TRUE(source) << source.error().message();
  // The forge's own copy of the repository on disk: the forge clones over git from there
  // (a clone of its own HTTPS address would have to trust the test CA).
  const std::string url =
      (fs::path(forge().config).parent_path() / "repos" / (*source + ".git")).string();
  const std::string owner = forge().admin;

  // The inferred name is the source's own, which the owner already has.
  KorvoResult taken =
      korvo({"forgejo", "mirror-repo", url, "--host", forge().host, "--owner", owner});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, "");
  EXPECT_THAT(taken.err, ::testing::EndsWith("\nrepository already exists on Forgejo\n"));

  const std::string name = unique("mirror");
  KorvoResult made = korvo({"forgejo", "mirror-repo", url, "--host", forge().host, "--owner", owner,
                            "--name", name, "--mirror-interval", "1h"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out,
            fmt::format("Mirrored: {}/{}/{}\nAdd to sourcebot configmap: \"zembric/{}\"\n",
                        forge().url, owner, name, name));
  auto mirror = forge().expect(200, "GET", "/repos/" + owner + "/" + name);
  ASSERT_TRUE(mirror) << mirror.error().message();
  EXPECT_EQ((*mirror)["mirror"], true);
  EXPECT_EQ((*mirror)["private"], false);
  EXPECT_EQ((*mirror)["mirror_interval"], "1h0m0s");
  auto upstreamMain = forge().expect(200, "GET", "/repos/" + *source + "/branches/main");
  auto mirrorMain = forge().expect(200, "GET", "/repos/" + owner + "/" + name + "/branches/main");
  ASSERT_TRUE(upstreamMain && mirrorMain);
  EXPECT_EQ((*mirrorMain)["commit"]["id"], (*upstreamMain)["commit"]["id"]);
}

}  // namespace
}  // namespace korvo::testing
