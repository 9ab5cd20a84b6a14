// Per-slot Matrix accounts: `korvo matrix provision`, which registers accounts and issues
// compatibility tokens with MAS's administration tool (mas-cli) inside the cluster through
// `kubectl exec`. Also builds the `matrix` command group.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/process.h"

namespace korvo {

// MAS starts every compatibility access token with this prefix.
inline constexpr std::string_view kCompatTokenPrefix = "mct_";

// One compatibility access token: the prefix, then ASCII letters, digits or underscores.
const re2::RE2& compatTokenPattern();

// The first (leftmost) compatibility token in the tool's output.
std::optional<std::string> parseCompatibilityToken(std::string_view output);

// What one run of the tool gave: its standard output and standard error interleaved as
// written, and the run's error (could not start, or a non-zero exit).
struct masRun {
  std::string output;
  Status status;
};

// kubectl exec -n <namespace> deployment/matrix-matrix-authentication-service -- mas-cli
// manage <args...>, with no standard input.
masRun masExec(proc::Runner& runner, const std::string& ns, const std::vector<std::string>& args);

// Registers the account; true when this run created it, false when it existed already.
Result<bool> masRegisterUser(proc::Runner& runner, const std::string& ns,
                             const std::string& username, const std::string& displayName);
// A new compatibility access token for the account.
Result<std::string> masIssueToken(proc::Runner& runner, const std::string& ns,
                                  const std::string& username);

// Adds the `matrix` group with `provision` to root; env gives the default homeserver domain.
void addMatrixProvisionCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
