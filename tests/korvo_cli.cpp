#include "tests/korvo_cli.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace korvo::testing {

std::string korvoBinary() {
  return KORVO_BINARY;
}

std::string relayBinary() {
  return KORVO_RELAY_BINARY;
}

std::string korvoBinaryDir() {
  return std::filesystem::path(KORVO_BINARY).parent_path();
}

KorvoResult runKorvo(const KorvoRun& run) {
  proc::Spec spec;
  spec.argv = {"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin:" + korvoBinaryDir()};
  for (const auto& [k, v] : run.env) spec.argv.push_back(k + "=" + v);
  spec.argv.push_back(run.binary.empty() ? korvoBinary() : run.binary);
  spec.argv.insert(spec.argv.end(), run.args.begin(), run.args.end());
  spec.dir = run.dir;
  spec.input = run.input;
  proc::SystemRunner runner;
  auto outcome = runner.run(spec);
  if (!outcome) {
    ADD_FAILURE() << "running korvo: " << outcome.error().message();
    return {};
  }
  return {outcome->exitCode, outcome->out, outcome->err};
}

}  // namespace korvo::testing
