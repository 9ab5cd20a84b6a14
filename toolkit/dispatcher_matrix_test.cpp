#include <fstream>

#include <gtest/gtest.h>

#include "tests/temp_dir.h"
#include "toolkit/dispatcher.h"

namespace korvo {
namespace {

TEST(MatrixSyncToken, FlagThenEnvironmentThenTheDispatcherCredentialsEntry) {
  TempDir dir;
  const std::string withEntry = (dir.path() / "with.json").string();
  const std::string withoutToken = (dir.path() / "without.json").string();
  const std::string broken = (dir.path() / "broken.json").string();
  std::ofstream(withEntry) << R"({"korvo-dispatcher":{"matrix_token":"from-file"}})";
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
    MapEnvironment env{{"MATRIX_SYNC_TOKEN", c.env}, {"KORVO_CREDENTIALS_PATH", c.credentials}};
    bool fromCredentials = !c.fromCredentials;
    EXPECT_EQ(resolveMatrixSyncToken(c.flag, env, fromCredentials), c.want);
    EXPECT_EQ(fromCredentials, c.fromCredentials);
  }
}

}  // namespace
}  // namespace korvo
