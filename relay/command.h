// The korvo-relay command line: its flags, their checks, and the run until a signal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "relay/relay.h"

namespace korvo::relay {

struct relayFlags {
  std::string listen = ":18090";
  std::string store;  // default from the environment, set by buildRelayCommand
  std::string secretFile;
  bool insecureNoSignature = false;
  std::vector<std::string> allowForge;
  std::vector<std::string> allowRegistrant;
  std::vector<std::string> allowTarget;
  std::string expiry = "25h";
  std::string retryBase = "1s";
  std::string deliveryTimeout = "5s";
  std::string deadProbeInterval = "1m";
};

// The checked configuration of a run.
struct relaySetup {
  std::string host;  // "" for every interface
  int port = 0;
  std::string secretFile;
  relayConfig config;
};

// "$XDG_STATE_HOME/korvo-relay/registrations.json", else under ~/.local/state.
std::string defaultStorePath(const Environment& env);

// Checks every flag and reads the secrets. Errors name the flag and say how to fix it.
Result<relaySetup> checkRelayFlags(const relayFlags& flags, const Environment& env);

// The root command; flags bind into *flags, which must outlive it.
std::unique_ptr<cli::Command> buildRelayCommand(relayFlags* flags, const Environment& env);

}  // namespace korvo::relay
