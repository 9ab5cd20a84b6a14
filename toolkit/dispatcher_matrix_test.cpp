/*
 * Checks which source the Matrix sync token is taken from, and what happens when the homeserver
 * refuses it. The token cases read credentials files from a temporary directory; the sync case
 * starts the real loop against a fake server and then reads back its log lines and its first
 * request.
 */
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dispatcher_fixture.h"
#include "tests/fake_server.h"
#include "tests/temp_dir.h"
#include "toolkit/dispatcher.h"
#include "toolkit/matrix_sync.h"

namespace korvo {
namespace {

// The rows take the sources away one by one, from the flag down to a credentials file that does
// not exist.
TEST(MatrixSyncToken, FlagThenEnvironmentThenTheDispatcherCredentialsEntry) {
  TempDir dir;
  const std::string withEntry = (dir.path() / "with.json").string();
  const std::string withoutToken = (dir.path() / "without.json").string();
  const std::string broken = (dir.path() / "broken.json").string();
  std::ofstream(withEntry) << R"({"korvo-dispatcher":{"matrix_token":"from-file"}})";
  // The only Matrix token here belongs to a slot, and it must not be used for the dispatcher.
  std::ofstream(withoutToken) << R"({"korvo-dispatcher":{"forgejo_token":"f"},)"
                              << R"("korvo-slot-1":{"matrix_token":"slot"}})";
  std::ofstream(broken) << "{";

  struct Case {
    std::string flag, env, credentials, want;
    bool fromCredentials;
  };
  for (const Case& c : std::vector<Case>{
           {"from-flag", "from-env", withEntry, "from-flag", false},
           {"", "from-env", withEntry, "from-env", false},
           {"", "", withEntry, "from-file", true},
           {"", "", withoutToken, "", false},
           {"", "", broken, "", false},  // an unreadable file is ignored
           {"", "", (dir.path() / "missing.json").string(), "", false},
       }) {
    SCOPED_TRACE(c.flag + "|" + c.env + "|" + c.credentials);
    // An empty MATRIX_SYNC_TOKEN counts as not set, so the lookup moves on to the credentials.
    MapEnvironment env{{"MATRIX_SYNC_TOKEN", c.env}, {"KORVO_CREDENTIALS_PATH", c.credentials}};
    // Starts as the opposite of the expected value, so a path that forgets to set the flag fails.
    bool fromCredentials = !c.fromCredentials;
    EXPECT_EQ(resolveMatrixSyncToken(c.flag, env, fromCredentials), c.want);
    EXPECT_EQ(fromCredentials, c.fromCredentials);
  }
}

// The loop never stops the dispatcher: a token the server refuses is logged, and that is all.
TEST(DispatcherMatrixSync, StartsWithTheCredentialsTokenAndLogsALoopThatCannotStart) {
  testing::FakeServer hs;
  hs.on("GET", "/_matrix/client/v3/account/whoami",
        testing::FakeResponse(401, R"({"errcode":"M_UNKNOWN_TOKEN"})"));
  TempDir dir;
  const std::string creds = (dir.path() / "credentials.json").string();
  std::ofstream(creds) << R"({"korvo-dispatcher":{"matrix_token":"sync-tok"}})";
  testing::CapturedLog log;
  DispatcherOptions options;
  options.logger = &log.logger();
  options.commenterPermission = "none";
  auto d = NewDispatcher(std::move(options));

  // With no token from any source, nothing is started and nothing is logged.
  auto none = startDispatcherMatrixSync(*d, {"", hs.url(), {}}, MapEnvironment{});
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(log.lines().empty());

  // The task is declared after the log and the dispatcher it refers to, so it is destroyed before
  // them. The address ends in a slash to show that it is logged as given while the request path
  // still matches the one registered above.
  auto task = startDispatcherMatrixSync(*d, {"", hs.url() + "/", {}},
                                        MapEnvironment{{"KORVO_CREDENTIALS_PATH", creds}});
  ASSERT_NE(task, nullptr);
  const std::string exited =
      "dispatcher: matrix sync exited: whoami: Matrix GET /_matrix/client/v3/account/whoami: "
      R"(HTTP 401: {"errcode":"M_UNKNOWN_TOKEN"})";
  // The loop ends on its own time, so the test polls for the exit line, for 1000 rounds of 10 ms
  // or about ten seconds.
  for (int i = 0; i < 1000 && !log.has(exited); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The exit line may come before or after the "started" line, hence the check without order.
  EXPECT_THAT(log.lines(),
              ::testing::UnorderedElementsAre(
                  "dispatcher: matrix sync token auto-discovered from credentials.json "
                  "(korvo-dispatcher)",
                  "dispatcher: matrix sync started homeserver=" + hs.url() + "/", exited));
  // This line is logged before the task exists, so it is first whatever the timing.
  EXPECT_EQ(log.lines().front(),
            "dispatcher: matrix sync token auto-discovered from credentials.json "
            "(korvo-dispatcher)");
  ASSERT_FALSE(hs.requests().empty());
  EXPECT_EQ(hs.requests()[0].header("Authorization"), "Bearer sync-tok");
}

}  // namespace
}  // namespace korvo
