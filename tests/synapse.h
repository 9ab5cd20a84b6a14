// The real Matrix homeserver that scripts/test starts (scripts/synapse), as tests reach it:
// its URL and test users from KORVO_TEST_SYNAPSE_* variables, and the few Client-Server calls
// tests make to set up rooms and speak as people.
//
// Tests derive from SynapseTest. Without the variables a test is skipped, unless
// KORVO_TEST_SYNAPSE_REQUIRED is set (scripts/test sets it), when it fails.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvo::testing {

struct MatrixAccount {
  std::string mxid;
  std::string token;
};

class TestHomeserver {
 public:
  // The server of the environment, or nullptr when KORVO_TEST_SYNAPSE_URL is unset.
  static const TestHomeserver* fromEnvironment();

  std::string url;         // http://127.0.0.1:PORT
  std::string serverName;  // the part after ":" in user IDs
  std::string password;    // of every test user
  std::string buildDir;    // where scripts/synapse keeps it

  // A fresh access token (a new device) for one of the test users: alice, bob, dispatcher,
  // slot1, slot2.
  Result<MatrixAccount> login(const std::string& localpart) const;
  // POST /createRoom with the given options ({"name": ..., "room_alias_name": ...,
  // "invite": [...]}); gives the room ID.
  Result<std::string> createRoom(const MatrixAccount& owner, const nlohmann::json& options) const;
  Status invite(const MatrixAccount& by, const std::string& roomID, const std::string& mxid) const;
  Status join(const MatrixAccount& who, const std::string& roomID) const;
  // Whether mxid is a joined member of the room, as who sees it.
  Result<bool> isJoined(const MatrixAccount& who, const std::string& roomID,
                        const std::string& mxid) const;
  // Waits (up to 20 s) until isJoined.
  bool waitForJoin(const MatrixAccount& who, const std::string& roomID,
                   const std::string& mxid) const;
  // Sends a message with the given msgtype; gives the event ID.
  Result<std::string> send(const MatrixAccount& from, const std::string& roomID,
                           const std::string& body, const std::string& msgtype = "m.text") const;
  // Stops the server and starts it again on the same port with the same data.
  Status restart() const;

 private:
  Result<nlohmann::json> call(const std::string& method, const std::string& path,
                              const std::string& token, const nlohmann::json& body) const;
};

class SynapseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const TestHomeserver& hs() const { return *hs_; }
  // login() that fails the test on error.
  MatrixAccount account(const std::string& localpart) const;

 private:
  const TestHomeserver* hs_ = nullptr;
};

}  // namespace korvo::testing
