// The command tree of `korvo`: every area's commands, added in their fixed order.
#pragma once

#include <memory>
#include <string_view>

#include "platform/cli.h"

namespace korvo {

// The whole tree; for the group of a long-running service ("agent", "dispatcher"), only that
// group and the standard commands, so that a process that serves all day never pages in the
// code that builds the rest (some 400 KiB of an idle listener's 4 MiB). Any other group
// gives the whole tree.
std::unique_ptr<cli::Command> buildRootCommand(std::string_view group = {});

}  // namespace korvo
