// korvo auth against the real forge (Gitea, from scripts/gitea): a slot that is a linked
// worktree of a clone is set up with `korvo auth setup-git`, and plain git then pushes to the
// forge as the slot's own account, through `korvo auth git-credential`, with no token in any
// URL, configuration file or argument; the other worktree keeps its own configuration.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/git_repo.h"
#include "tests/gitea.h"
#include "tests/korvo_cli.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::KorvoResult;

class GiteaAuth : public testing::GiteaTest {
 protected:
  void SetUp() override {
    GiteaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto u = forge().createUser(unique("claude"));
    ASSERT_TRUE(u) << u.error().message();
    user = *u;
    auto r = forge().createRepo(unique("auth"));
    ASSERT_TRUE(r) << r.error().message();
    repo = *r;
    ASSERT_TRUE(forge().addCollaborator(repo, user.name, "write"));
    std::ofstream(credentials) << fmt::format(
        R"({{"korvo-slot-1":{{"forgejo_token":"{}","forgejo_username":"{}"}}}})", user.token,
        user.name);
    fs::permissions(credentials, fs::perms::owner_read | fs::perms::owner_write);
  }

  // What git and korvo see in the slot: no token anywhere but the credentials file, and no
  // identity of the test's own.
  std::vector<std::pair<std::string, std::string>> slotEnv(const fs::path& dir) const {
    return {{"HOME", home.string()},
            {"PWD", dir.string()},
            {"SSL_CERT_FILE", forge().caFile},
            {"GIT_SSL_CAINFO", forge().caFile},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_TERMINAL_PROMPT", "0"},
            {"GIT_ASKPASS", ""},
            {"FORGEJO_TOKEN", ""},
            {"KORVO_CREDENTIALS_PATH", credentials.string()},
            {"KORVO_FORGEJO_HOST", forge().host}};
  }
  // Plain git in dir, as an agent runs it; gives the outcome whatever its status.
  proc::Outcome git(const fs::path& dir, std::vector<std::string> args) const {
    proc::Spec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir.string();
    spec.env = slotEnv(dir);
    spec.env.emplace_back("PATH", testing::korvoBinaryDir() + ":/usr/bin:/bin");
    proc::SystemRunner runner;
    auto out = runner.run(spec);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : proc::Outcome{};
  }
  KorvoResult korvo(const fs::path& dir, std::vector<std::string> args) const {
    return testing::runKorvo({std::move(args), slotEnv(dir), dir.string()});
  }

  TempDir tmp;
  const fs::path home = tmp.dir("home");
  const fs::path credentials = tmp.path() / "credentials.json";
  testing::ForgeUser user;
  std::string repo;
};

TEST_F(GiteaAuth, GitPushesAsTheSlotThroughTheHelper) {
  const fs::path main = tmp.path() / "main", slot = tmp.path() / "korvo-slot-1";
  ASSERT_TRUE(
      git(tmp.path(), {"clone", "-q", forge().url + "/" + repo + ".git", main.string()}).success());
  ASSERT_TRUE(git(main, {"worktree", "add", "-q", "-b", "slot-work", slot.string()}).success());

  // Without the helper git has no credentials.
  std::ofstream(slot / "notes.md") << "from the slot\n";
  ASSERT_TRUE(git(slot, {"add", "notes.md"}).success());
  ASSERT_TRUE(
      git(slot, {"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q", "-m", "slot notes"})
          .success());
  EXPECT_FALSE(git(slot, {"push", "-q", "origin", "slot-work"}).success());

  KorvoResult r = korvo(slot, {"auth", "setup-git"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("git in {} now uses korvo auth git-credential for https://{}: {} "
                               "(token from the credentials of korvo-slot-1 ({}))\n",
                               slot.string(), forge().host, user.name, credentials.string()));

  // The slot's own configuration: an empty helper entry, then korvo's; its account.
  const std::string key = fmt::format("credential.https://{}.helper", forge().host);
  EXPECT_EQ(git(slot, {"config", "--worktree", "--get-all", key}).out,
            fmt::format("\n!'{}' auth git-credential --host '{}'\n", testing::korvoBinary(),
                        forge().host));
  EXPECT_EQ(git(slot, {"config", "user.name"}).out, user.name + "\n");
  EXPECT_EQ(git(main, {"config", "--get-all", key}).out, "");  // the other worktree's is its own
  EXPECT_EQ(git(main, {"config", "user.name"}).out, "");
  for (const auto& entry : fs::recursive_directory_iterator(main / ".git")) {
    if (!entry.is_regular_file() || entry.path().string().find("/objects/") != std::string::npos) {
      continue;
    }
    auto text = files::readFile(entry.path().string());
    EXPECT_EQ(text.value_or("").find(user.token), std::string::npos) << entry.path();
  }

  // Plain git now pushes, as the slot: the commit is the slot account's, and so is the push.
  ASSERT_TRUE(git(slot, {"commit", "-q", "--amend", "--reset-author", "--no-edit"}).success());
  proc::Outcome pushed = git(slot, {"push", "-q", "origin", "slot-work"});
  ASSERT_TRUE(pushed.success()) << pushed.err;
  auto branch = forge().expect(200, "GET", "/repos/" + repo + "/branches/slot-work");
  ASSERT_TRUE(branch) << branch.error().message();
  EXPECT_EQ((*branch)["commit"]["author"].value("username", ""), user.name) << branch->dump();
  // The forge records the push in its activity feed a moment later.
  std::string pusher;
  nlohmann::json feed;
  for (int attempt = 0; attempt < 100 && pusher.empty(); ++attempt) {
    auto got = forge().expect(200, "GET", "/repos/" + repo + "/activities/feeds");
    ASSERT_TRUE(got) << got.error().message();
    feed = *got;
    for (const nlohmann::json& a : feed) {
      if (a.value("op_type", "") == "commit_repo" &&
          a.value("ref_name", "").ends_with("slot-work")) {
        pusher = a["act_user"].value("login", "");
      }
    }
    if (pusher.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pusher, user.name) << feed.dump();

  r = korvo(slot, {"auth", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.ends_with(fmt::format("forge:   https://{} knows it as {}\n", forge().host, user.name)))
      << r.out;

  // --global: the same in the user's git configuration, wherever it runs.
  r = korvo(slot, {"auth", "setup-git", "--global"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("git in your global git configuration now uses korvo auth "
                        "git-credential for https://" +
                        forge().host + ": " + user.name))
      << r.out;
  EXPECT_EQ(git(home, {"config", "--global", "--get-all", key}).out,
            git(slot, {"config", "--worktree", "--get-all", key}).out);
  EXPECT_EQ(git(home, {"config", "--global", "user.name"}).out, user.name + "\n");
  fs::remove(home / ".gitconfig");

  // Outside any repository setup-git fails and configures nothing.
  r = korvo(home, {"auth", "setup-git"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::lastLine(r.err),
            "not inside a git repository; run it in the repository's checkout, or use --global");
  EXPECT_FALSE(fs::exists(home / ".gitconfig"));
}

// Slots as worktrees of a bare clone: the bare repository's core.bare=true sits in the
// configuration every worktree shares, and would make each of them bare once worktree
// configuration is on. setup-git in one slot leaves every worktree working, the bare
// repository bare, and the slot pushing as its account.
TEST_F(GiteaAuth, WorktreesOfABareCloneStayWorktrees) {
  const fs::path bare = tmp.path() / "monorepo.git", slot = tmp.path() / "korvo-slot-1",
                 other = tmp.path() / "korvo-slot-2";
  ASSERT_TRUE(
      git(tmp.path(), {"clone", "-q", "--bare", forge().url + "/" + repo + ".git", bare.string()})
          .success());
  ASSERT_TRUE(git(bare, {"worktree", "add", "-q", "-b", "slot-1", slot.string()}).success());
  ASSERT_TRUE(git(bare, {"worktree", "add", "-q", "-b", "slot-2", other.string()}).success());

  KorvoResult r = korvo(slot, {"auth", "setup-git"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const fs::path& dir : {slot, other}) {
    proc::Outcome status = git(dir, {"status", "--porcelain"});
    EXPECT_TRUE(status.success()) << dir << ": " << status.err;
    EXPECT_EQ(git(dir, {"rev-parse", "--is-bare-repository"}).out, "false\n") << dir;
  }
  EXPECT_EQ(git(bare, {"rev-parse", "--is-bare-repository"}).out, "true\n");
  EXPECT_EQ(git(other, {"config", "user.name"}).out, "");

  std::ofstream(slot / "notes.md") << "from a worktree of a bare clone\n";
  ASSERT_TRUE(git(slot, {"add", "notes.md"}).success());
  ASSERT_TRUE(git(slot, {"commit", "-q", "-m", "notes"}).success());
  proc::Outcome pushed = git(slot, {"push", "-q", "origin", "slot-1"});
  ASSERT_TRUE(pushed.success()) << pushed.err;
  auto branch = forge().expect(200, "GET", "/repos/" + repo + "/branches/slot-1");
  ASSERT_TRUE(branch) << branch.error().message();
  EXPECT_EQ((*branch)["commit"]["author"].value("username", ""), user.name) << branch->dump();
}

}  // namespace
}  // namespace korvo
