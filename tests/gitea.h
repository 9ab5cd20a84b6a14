// The real forge that scripts/test starts (scripts/gitea), as tests reach it: its address,
// test CA and admin token from KORVO_TEST_GITEA_* variables, and the few REST calls tests make
// to set up users, repositories and collaborators and to read back what korvo did.
//
// Tests derive from GiteaTest. Without the variables a test is skipped, unless
// KORVO_TEST_GITEA_REQUIRED is set (scripts/test sets it), when it fails. The server lives
// for a whole run of scripts/test (every pass), so names come from unique().
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvo::testing {

struct ForgeUser {
  std::string name;
  std::string token;  // scopes: all
};

struct ForgeReply {
  int status = 0;
  std::string body;
  nlohmann::json json() const;  // null when the body is not JSON
};

class TestForge {
 public:
  // The server of the environment, or nullptr when KORVO_TEST_GITEA_URL is unset.
  static const TestForge* fromEnvironment();

  std::string url;       // https://127.0.0.1:PORT
  std::string host;      // 127.0.0.1:PORT, as korvo's --host takes it
  std::string caFile;    // the test CA, for SSL_CERT_FILE and GIT_SSL_CAINFO
  std::string admin;     // the site administrator
  std::string password;  // of the administrator and of every user made by createUser
  std::string token;     // the administrator's token
  std::string binary;    // the gitea executable (its CLI: --config config)
  std::string config;    // app.ini
  // The label of the Actions runner that scripts/gitea started beside the forge (jobs with
  // `runs-on: <label>` run on this machine); "" when none runs.
  std::string runnerLabel;

  // One call to /api/v1 + path, through curl with the test CA. With a user, Basic auth with
  // password; otherwise "Authorization: token <token>" (the admin's when empty).
  Result<ForgeReply> call(const std::string& method, const std::string& path,
                          const nlohmann::json& body = nullptr, const std::string& asToken = {},
                          const std::string& basicUser = {}) const;
  // call() that fails unless the status is want; gives the reply's JSON.
  Result<nlohmann::json> expect(int want, const std::string& method, const std::string& path,
                                const nlohmann::json& body = nullptr,
                                const std::string& asToken = {}) const;

  // A new user (not an admin) with a fresh all-scope token.
  Result<ForgeUser> createUser(const std::string& name) const;
  // A public repository of the admin with an initial commit on main; gives "owner/name".
  Result<std::string> createRepo(const std::string& name) const;
  // Adds user to repo with permission "read", "write" or "admin".
  Status addCollaborator(const std::string& repo, const std::string& user,
                         const std::string& permission) const;

  // https://user:token@host/owner/name.git, for git clone and push.
  std::string gitURL(const std::string& repo, const ForgeUser& as) const;
  // Environment for git and korvo child processes: trust in the test CA, no user config.
  std::vector<std::pair<std::string, std::string>> clientEnv(const std::string& home) const;
};

class GiteaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const TestForge& forge() const { return *forge_; }
  // prefix + a suffix unique to this process and call, for users and repositories.
  static std::string unique(const std::string& prefix);

 private:
  const TestForge* forge_ = nullptr;
};

}  // namespace korvo::testing
