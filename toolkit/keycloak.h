// Keycloak administration: `korvo keycloak add-user`, which pre-registers a Google account by
// running Keycloak's kcadm.sh inside the Keycloak pod through `kubectl exec`.
#pragma once

#include <string>
#include <string_view>

#include "platform/cli.h"

namespace korvo {

// value as one word of a POSIX shell command line: '' when empty, else in single quotes
// with each single quote written '\'' (O'Neil gives 'O'\''Neil').
std::string shellQuote(std::string_view value);

// Adds the `keycloak` group with `add-user` to root.
void addKeycloakCommands(cli::Command& root);

}  // namespace korvo
