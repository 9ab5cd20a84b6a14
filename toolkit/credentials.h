// The per-user credentials file: identities (slot names and "korvo-dispatcher") with their
// Forgejo and Matrix tokens, and the Matrix and Sourcebot token resolvers.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/error.h"

namespace korvo {

// One identity's entry. An empty field is left out of the file.
struct slotCredentials {
  std::string ForgejoToken;
  std::string ForgejoUsername;
  std::string MatrixToken;
  std::string MatrixMXID;
};

using CredentialsMap = std::map<std::string, slotCredentials>;

// KORVO_CREDENTIALS_PATH, else $HOME/.config/korvo/credentials.json (relative when HOME is
// unset).
std::string credentialsPath(const Environment& env);

// The whole file; an absent file is an empty map. A broken file gives "parsing <path>: ...".
Result<CredentialsMap> loadAllCredentials(const Environment& env);
// The whole file for a service that takes tokens from it: the file must exist, and no other
// user may read it (files::readPrivateFile).
Result<CredentialsMap> loadPrivateCredentials(const Environment& env);

// Merges the non-empty values into the entry `name` and rewrites the file. The new content
// replaces the file by a rename, and an advisory lock beside the file is held from reading
// to renaming, so concurrent saves from threads and processes all survive.
Status saveSlotCredentials(const Environment& env, const std::string& name,
                           const std::string& forgejoToken, const std::string& forgejoUsername,
                           const std::string& matrixToken, const std::string& matrixMXID);

// The file's content as written: two-space indentation, identities sorted, newline at the end.
std::string encodeCredentials(const CredentialsMap& creds);

// MATRIX_TOKEN, the current slot's matrix_token, then MATRIX_BOT_TOKEN.
Result<std::string> resolveMatrixToken(const Environment& env);
// SOURCEBOT_TOKEN, then ~/.config/korvo/sourcebot-token.
Result<std::string> resolveSourcebotToken(const Environment& env);

// The current slot's entry, when the working directory is inside a slot and the file loads.
std::optional<slotCredentials> currentSlotCredentials(const Environment& env);

}  // namespace korvo
