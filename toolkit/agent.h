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

// Adds the `agent` group and its subcommands to root.
void addAgentCommands(cli::Command& root);

}  // namespace korvo
