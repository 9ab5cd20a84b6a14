// The agent area: slot identity and the commands an agent session in a slot uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"

namespace korvo {

// A slot's name (the korvo-slot-N directory's own name) and its wakeup listener port.
struct SlotInfo {
  std::string name;
  int64_t port = 0;
};

inline constexpr int64_t kSlotPortBase = 19998;

// The slot of the working directory as the shell reports it: PWD when it is absolute and
// names the current directory (symbolic links included), otherwise the system's path.
Result<SlotInfo> currentSlotInfo(const Environment& env);
// The nearest korvo-slot-N element of an absolute path, the path itself first.
Result<SlotInfo> slotInfoFromPath(std::string_view path);

// The record a listener registers with the webhook relay. No issue and no branch asks for
// every event of the repository.
struct agentRegistration {
  std::string Repo;
  int64_t Issue = 0;   // left out of the JSON when 0
  std::string Branch;  // left out when empty
  std::string URL;     // where the relay is to POST events
};

// {"repo":...,"issue":...,"branch":...,"url":...}, compact, in that order.
std::string encodeRegistration(const agentRegistration& reg);

// One registration request: "POST" registers, "DELETE" deregisters; url is the relay's
// base URL followed by "/register". No authentication and no time limit. A status of 300 or
// more gives "relay returned HTTP <status>: <body>"; transport errors come unchanged.
Status relayCall(const std::string& method, const std::string& url, const agentRegistration& reg);

// The first non-loopback IPv4 address of an up, non-loopback interface, in dotted-quad form.
Result<std::string> lanIP();

// Adds the `agent` group and its subcommands to root.
void addAgentCommands(cli::Command& root);

}  // namespace korvo
