/*
 * Exercises the credentials file on a real file system: its bytes and modes, its loading rules,
 * and saves that compete or are cut short. Each test gets its own temporary directory and points
 * KORVO_CREDENTIALS_PATH into it, so the user's own file is not touched. The concurrency tests
 * save from threads and from forked processes and then count the entries, since a lost update
 * shows as a missing one. The last test stops a saving child again and again and loads the file at
 * each stop.
 */
#include "toolkit/credentials.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/labels.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  // A file that cannot be opened reads as empty text, so a comparison with expected content fails
  // rather than this helper.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, std::string_view text) {
  // Directories made here get the default modes; only the test that lets the save create them can
  // check for 0700.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type,
  // so the result compares directly with 0600.
  return st.st_mode & 07777;
}

class Credentials : public ::testing::Test {
 protected:
  // The order of these members matters: path is built from tmp, and env from path. The two
  // directories "new/dir" do not exist at first, which leaves their creation to the save under
  // test.
  TempDir tmp;
  fs::path path = tmp.path() / "new" / "dir" / "credentials.json";
  MapEnvironment env{{"KORVO_CREDENTIALS_PATH", path.string()}};
};

TEST_F(Credentials, SavesCreateDirectoriesAndFileWithPrivateModesAndExactBytes) {
  ASSERT_TRUE(saveSlotCredentials(env, "korvo-slot-2", "ft<2>", "bot-2", "", ""));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(path.parent_path()), 0700);
  EXPECT_EQ(modeOf(path.parent_path().parent_path()), 0700);
  EXPECT_EQ(readAll(path),
            "{\n"
            "  \"korvo-slot-2\": {\n"
            "    \"forgejo_token\": \"ft\\u003c2\\u003e\",\n"
            "    \"forgejo_username\": \"bot-2\"\n"
            "  }\n"
            "}\n");

  // A Matrix save for the same slot keeps the Forgejo values; other identities stay.
  ASSERT_TRUE(saveSlotCredentials(env, "korvo-slot-2", "", "", "mt", "@bot-2:example.org"));
  // Saved last but written first: identities are sorted by name, and "korvo-d" comes before
  // "korvo-s".
  ASSERT_TRUE(saveSlotCredentials(env, "korvo-dispatcher", "", "", "dt", ""));
  EXPECT_EQ(readAll(path),
            "{\n"
            "  \"korvo-dispatcher\": {\n"
            "    \"matrix_token\": \"dt\"\n"
            "  },\n"
            "  \"korvo-slot-2\": {\n"
            "    \"forgejo_token\": \"ft\\u003c2\\u003e\",\n"
            "    \"forgejo_username\": \"bot-2\",\n"
            "    \"matrix_token\": \"mt\",\n"
            "    \"matrix_mxid\": \"@bot-2:example.org\"\n"
            "  }\n"
            "}\n");
  auto all = loadAllCredentials(env);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("korvo-slot-2").ForgejoToken, "ft<2>");
  EXPECT_EQ(all->at("korvo-slot-2").MatrixMXID, "@bot-2:example.org");
  EXPECT_EQ(all->at("korvo-dispatcher").MatrixToken, "dt");
}

TEST_F(Credentials, ExistingModesAreKeptAndUnknownMembersDropped) {
  writeAll(path, R"({"korvo-slot-1": {"forgejo_token": "a", "extra": [1, 2]}, "odd-name": null})");
  // 0640 differs from the 0600 of a new file, so the check below tells a kept mode from a fresh
  // one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(saveSlotCredentials(env, "korvo-slot-1", "", "", "m", ""));
  EXPECT_EQ(modeOf(path), 0640);
  EXPECT_EQ(readAll(path),
            "{\n"
            "  \"korvo-slot-1\": {\n"
            "    \"forgejo_token\": \"a\",\n"
            "    \"matrix_token\": \"m\"\n"
            "  },\n"
            "  \"odd-name\": {}\n"
            "}\n");
}

TEST_F(Credentials, LoadingMissingNullAndTrailingContent) {
  auto none = loadAllCredentials(env);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  writeAll(path, "null");
  auto null = loadAllCredentials(env);
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());
  // A save on top of a file holding null works as on an empty one and replaces the null with an
  // object.
  ASSERT_TRUE(saveSlotCredentials(env, "korvo-slot-3", "t", "", "", ""));
  EXPECT_EQ(readAll(path), "{\n  \"korvo-slot-3\": {\n    \"forgejo_token\": \"t\"\n  }\n}\n");

  // The garbage follows a complete value; only that first value is parsed.
  writeAll(path, R"({"korvo-slot-3": {"forgejo_token": "t"}} trailing garbage)");
  auto first = loadAllCredentials(env);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->at("korvo-slot-3").ForgejoToken, "t");
}

TEST_F(Credentials, BrokenFilesFailToLoadAndSaveWithoutTouchingTheFile) {
  // One case of broken syntax and three of valid JSON in the wrong shape: a number for a token, an
  // array at the top, and a string for an identity.
  for (std::string_view broken : {std::string_view("{not json"),
                                  std::string_view(R"({"korvo-slot-1": {"forgejo_token": 5}})"),
                                  std::string_view(R"(["korvo-slot-1"])"),
                                  std::string_view(R"({"korvo-slot-1": "token"})")}) {
    SCOPED_TRACE(broken);
    writeAll(path, broken);
    auto loaded = loadAllCredentials(env);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with("parsing " + path.string() + ": "))
        << loaded.error().message();
    auto saved = saveSlotCredentials(env, "korvo-slot-1", "x", "", "", "");
    ASSERT_FALSE(saved);
    // The equal message shows that the save failed in its own load, which comes before the write;
    // the file therefore still holds the broken text.
    EXPECT_EQ(saved.error().message(), loaded.error().message());
    EXPECT_EQ(readAll(path), broken);
  }
}

TEST_F(Credentials, PathFollowsTheEnvironment) {
  EXPECT_EQ(credentialsPath(
                MapEnvironment({{"KORVO_CREDENTIALS_PATH", "/x/c.json"}, {"HOME", "/home/u"}})),
            "/x/c.json");
  // A variable that is set but empty counts as unset, so HOME decides.
  EXPECT_EQ(credentialsPath(MapEnvironment({{"KORVO_CREDENTIALS_PATH", ""}, {"HOME", "/home/u"}})),
            "/home/u/.config/korvo/credentials.json");
  EXPECT_EQ(credentialsPath(MapEnvironment()), ".config/korvo/credentials.json");
}

KORVO_LABEL_TEST(concurrency, Credentials, ConcurrentSavesFromThreadsAllSurvive);
TEST_F(Credentials, ConcurrentSavesFromThreadsAllSurvive) {
  std::vector<std::thread> threads;
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([this, i] {
      // ASSERT_TRUE returns from this lambda only; the failure is still recorded for the test, and
      // the other threads go on.
      ASSERT_TRUE(saveSlotCredentials(env, fmt::format("korvo-slot-{}", i), "t", "", "", ""));
    });
  }
  for (auto& t : threads) t.join();
  auto all = loadAllCredentials(env);
  ASSERT_TRUE(all);
  // Each thread adds a name of its own, so two saves that started from the same old content would
  // leave fewer than 8.
  EXPECT_EQ(all->size(), 8u);
}

TEST_F(Credentials, SavesFromSeveralProcessesAtOnceAllSurvive) {
  constexpr int kProcesses = 6, kSavesEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child gathers its result in ok and reports it through the exit status, as a failure
      // recorded in its copy of the test framework would not reach the parent. _exit keeps it from
      // running on into the rest of the test program.
      bool ok = true;
      for (int i = 0; i < kSavesEach; ++i) {
        // Names do not collide between processes because i stays below 100: process 2 in its save
        // 3 writes "korvo-slot-203".
        std::string name = fmt::format("korvo-slot-{}", p * 100 + i);
        ok = ok && saveSlotCredentials(env, name, "t", "u", "", "").has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = loadAllCredentials(env);
  ASSERT_TRUE(all);
  // 6 processes with 15 saves each make 90 entries.
  EXPECT_EQ(all->size(), static_cast<size_t>(kProcesses * kSavesEach));
  // No temporary file is left beside the credentials.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "credentials.json" || name == "credentials.json.lock") << name;
  }
}

// A save killed at any point leaves the file as one complete version: every entry it held
// before, each either unchanged or fully rewritten. A child saves in a loop; it is stopped
// at a few hundred moments, where the file is checked as a kill would leave it, and finally
// killed. The lock dies with the process, so the next save goes through.
TEST_F(Credentials, SaveKilledMidwayLeavesTheFileWhole) {
  // 300 entries with a token of 400 bytes make a file of more than 120,000 bytes, so that a save
  // takes long enough to be stopped in the middle.
  const std::string big(400, 'x');
  CredentialsMap before;
  for (int i = 0; i < 300; ++i) before[fmt::format("korvo-slot-{}", i)] = {big, "u", "", ""};
  fs::create_directories(path.parent_path());
  writeAll(path, encodeCredentials(before));
  // Loading takes no lock, so this works even while the stopped child holds it. Each entry must be
  // wholly old or wholly new: a new token without its Matrix token "m" would be a half-written
  // update.
  auto check = [&] {
    auto after = loadAllCredentials(env);
    ASSERT_TRUE(after) << after.error().message();
    ASSERT_EQ(after->size(), before.size());
    for (const auto& [name, c] : *after) {
      const bool old = c.ForgejoToken == big && c.MatrixToken.empty();
      const bool updated = c.ForgejoToken == "new-" + big && c.MatrixToken == "m";
      ASSERT_TRUE(old || updated) << name;
      ASSERT_EQ(c.ForgejoUsername, "u");
    }
  };

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0;; ++i) {
      (void)saveSlotCredentials(env, fmt::format("korvo-slot-{}", i % 300), "new-" + big, "", "m",
                                "");
    }
  }
  // Whatever fails below, the child does not outlive the test.
  struct Reaper {
    pid_t pid;
    // Runs on every way out of the test, failed assertions included. A pid of 0 disarms it once
    // the child has been waited for, as that number may then belong to another process.
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  for (int sample = 0; sample < 300; ++sample) {
    // The pause runs through 23 lengths, from 100 to 100 + 97 * 22 = 2234 microseconds, so that
    // the stops fall at different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(100 + 97 * (sample % 23)));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    int status = 0;
    // WUNTRACED makes waitpid report a stop as well as an exit; the check starts only when the
    // child really stands still.
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    check();
    // An ASSERT inside the check lambda leaves only the lambda, so the test has to look for the
    // failure itself.
    if (::testing::Test::HasFailure()) return;
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  reaper.pid = 0;
  check();

  ASSERT_TRUE(saveSlotCredentials(env, "korvo-slot-new", "t", "", "", ""));
  auto last = loadAllCredentials(env);
  ASSERT_TRUE(last);
  // The 300 entries from the start plus the one just added: the child only rewrote names that were
  // already there.
  EXPECT_EQ(last->size(), before.size() + 1);
}

}  // namespace
}  // namespace korvo
