// Deployment settings: defaults compiled in from the build configuration, each overridable
// at run time by its environment variable (an empty value counts as unset).
#pragma once

#include <chrono>
#include <string>

#include "platform/env.h"
#include "platform/error.h"

namespace korvo::settings {

std::string forgejoHost(const Environment& env);       // KORVO_FORGEJO_HOST
std::string relayURL(const Environment& env);          // KORVO_RELAY_URL
std::string matrixHomeserver(const Environment& env);  // KORVO_MATRIX_HOMESERVER
std::string matrixDomain(const Environment& env);      // KORVO_MATRIX_DOMAIN
std::string sourcebotHost(const Environment& env);     // KORVO_SOURCEBOT_HOST
std::string emailDomain(const Environment& env);       // KORVO_EMAIL_DOMAIN
std::string repo(const Environment& env);              // KORVO_REPO: "owner/name"

// The stall guard of the calls that have no time limit of their own (KORVO_HTTP_STALL, a
// duration such as "2s"; "0s" turns it off): they fail when nothing arrives for that long.
inline constexpr std::chrono::seconds kDefaultHttpStall{60};
// The guard, or `invalid KORVO_HTTP_STALL "x": <why>` for a value that is not a duration of
// 0 or more.
Result<std::chrono::milliseconds> httpStall(const Environment& env);

// The dispatcher's port: where `dispatcher run` listens and where the slot commands find it.
inline constexpr int dispatcherPort = 18081;
// "http://127.0.0.1:<dispatcherPort>", the dispatcher's base URL on this machine.
std::string localDispatcherURL();

}  // namespace korvo::settings
