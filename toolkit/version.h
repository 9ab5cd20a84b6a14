// `korvo version`: the version, the commit the executable was built from and its build type.
#pragma once

#include <string>

#include "platform/cli.h"

namespace korvo {

// "korvo version 0.1.0\ncommit: <sha>[-dirty]\nbuild type: Release\n"; the commit reads
// "unknown" for a build outside a git checkout.
std::string versionText();

void addVersionCommand(cli::Command& root);

}  // namespace korvo
