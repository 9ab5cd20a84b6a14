/*
 * Formats the version text from macros fixed at compile time and registers the command that writes
 * it to the context's output; the text brings its own final line feed.
 */
#include "toolkit/version.h"

#include <fmt/format.h>

#include "build_info.h"

namespace korvo {

std::string versionText() {
  return fmt::format("korvo version {}\ncommit: {}\nbuild type: {}\n", KORVO_VERSION, KORVO_COMMIT,
                     KORVO_BUILD_TYPE);
}

void addVersionCommand(cli::Command& root) {
  root.add("version", "Print the version, the commit and the build type")
      .setArgs(cli::ArgRule::none())
      .setAction([](cli::Context& ctx, const cli::Invocation&) -> Status {
        ctx.out << versionText();
        return {};
      });
}

}  // namespace korvo
