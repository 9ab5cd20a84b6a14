// Forge token lookup: the environment, the current slot's identity, and tea's configuration.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"

namespace korvo {

// FORGEJO_TOKEN, then tea's configuration for host.
Result<std::string> resolveToken(const Environment& env, std::string_view host);
// FORGEJO_TOKEN, the current slot's forgejo_token, then tea's configuration for host.
Result<std::string> resolveForgejoToken(const Environment& env, std::string_view host);
// The token of the first tea login whose URL's host name is host (even an empty one), or "".
std::string tokenFromTeaConfig(const Environment& env, std::string_view host);

}  // namespace korvo
