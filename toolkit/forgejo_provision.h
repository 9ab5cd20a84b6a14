// Per-slot forge accounts: `korvo forgejo provision` with its administrator client, and the
// slot username rule that the Matrix accounts share. Also builds the `forgejo` command group.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace korvo {

// "-(\d+)$": the slot number at the end of a slot name such as korvo-slot-3.
const re2::RE2& slotNumberPattern();

// The digits at the end of a slot name after a hyphen, as text with leading zeros kept
// ("korvo-slot-07" gives "07"); nullopt when the name does not end that way.
std::optional<std::string> slotNumber(std::string_view slot);

// The account name of a slot on the forge and on Matrix: <slot>-bot without an operator,
// else <agent>-<operator>-<N>, or <agent>-<operator>-<slot> when the slot has no number.
std::string slotUsername(std::string_view agent, std::string_view operatorPrefix,
                         std::string_view slot);

// 32 characters drawn uniformly from a-z, A-Z and 0-9 with getrandom(2).
Result<std::string> randomPassword();

// The logins of the admin user search's reply (a JSON list of accounts; null is empty).
// Errors read "parse admin users: ...".
Result<std::vector<std::string>> parseAdminUsers(std::string_view body);
// The "sha1" (the token text, "" when missing) of the token creation's reply. Errors read
// "parse token response: ...".
Result<std::string> parseTokenResponse(std::string_view body);

// The scopes of a slot's token: what an agent needs to push, open pull requests and comment.
const std::vector<std::string>& defaultTokenScopes();

// The forge's administrator API (base URL + "/api/v1/"), a request family of its own: every
// request carries Content-Type and Accept, each operation accepts one exact status (or two),
// and the token request authenticates as the user with HTTP Basic. One client with a
// 15-second limit per request serves a whole run.
class forgejoAdminClient {
 public:
  struct reply {
    int status = 0;
    std::string body;
  };

  // base: "https://" + host, every trailing "/" removed.
  forgejoAdminClient(std::string base, std::string token,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // One request authorised with the admin token; any status is a reply. A path's leading
  // "/" is dropped.
  Result<reply> send(const std::string& method, std::string_view path,
                     std::optional<std::string> body) const;
  // The same, authenticated as username with password.
  Result<reply> sendBasicAuth(const std::string& method, std::string_view path,
                              std::optional<std::string> body, std::string_view username,
                              std::string_view password) const;

  // Whether an account with exactly this login is on the first page of 50 search results.
  Result<bool> userExists(const std::string& username) const;
  // Creates the account with a fresh random password (replaced by setPassword later).
  Status createUser(const std::string& username, const std::string& email) const;
  Status setPassword(const std::string& username, const std::string& password) const;
  // A new API token named after the current Unix time, requested as the user, limited to
  // scopes.
  Result<std::string> generateToken(
      const std::string& username, const std::string& password,
      const std::vector<std::string>& scopes = defaultTokenScopes()) const;
  // Access to owner/name with permission (read, write or admin); the forge's 422 (already
  // granted) counts as success.
  Status addCollaborator(const std::string& owner, const std::string& name,
                         const std::string& username,
                         const std::string& permission = "write") const;

 private:
  Result<reply> request(const std::string& method, std::string_view path,
                        std::optional<std::string> body, std::string authorization) const;

  std::string base_;
  std::string token_;
  http::Client client_;
};

forgejoAdminClient newForgejoAdminClient(const std::string& host, std::string token);

// Adds the `forgejo` group with `mirror-repo` and `provision` to root; env gives the
// deployment defaults shown in help.
void addForgejoCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
