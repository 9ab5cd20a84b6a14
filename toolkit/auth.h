// The `auth` group: git and the forge as the identity the forge commands use in this
// directory (FORGEJO_TOKEN, else the slot's own credentials, else tea's login).
//
// - `auth git-credential` speaks git's credential-helper protocol: `get` answers with that
//   identity for https URLs of the forge's host only; `store` and `erase` succeed silently.
//   A request it cannot vouch for (another host, http, a malformed request, a username that
//   is not the slot's account, no identity) gets no answer and exit status 0, as git wants
//   of helpers; why goes to standard error only with --debug. Nothing but an answer is ever
//   written to standard output.
// - `auth setup-git` points git at that helper for the forge's URL, in the repository or
//   worktree (extensions.worktreeConfig, so that other worktrees of the repository keep
//   theirs), or with --global in the user's git configuration: an empty credential.helper
//   entry first so that no inherited helper answers, then korvo's; user.name and user.email
//   become the identity's account, as the forge reports it. No token goes into a URL, a
//   configuration file or an argument.
// - `auth status` says which identity the directory acts as, where its token came from, and
//   whom the forge takes it for (GET /api/v1/user); a refused token is an error naming its
//   source. No token is ever printed.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"

namespace korvo {

// One request of git's credential protocol: "key=value" lines up to an empty line or the
// end. Keys other than these are ignored; a repeated key keeps its last value.
struct credentialRequest {
  std::string protocol;
  std::string host;  // with ":port" when the URL has one
  std::string username;
};

// The request, or why it is malformed: a line without "=", a NUL, more than 64 KiB.
Result<credentialRequest> parseCredentialRequest(std::istream& in);

// The answer to a `get` for the forge host, or why there is none. The answer is
// "username=<account>\npassword=<token>\n"; the account is the slot's (from the credentials
// file) when known, else the username git asked with, else "token" (the forge reads only the
// token).
Result<std::string> credentialAnswer(const credentialRequest& request, const Environment& env,
                                     std::string_view forgeHost);

void addAuthCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
