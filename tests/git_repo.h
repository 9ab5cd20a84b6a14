// Real git working copies for tests: git run in a directory, failing the test when it fails.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace korvo::testing {

// Runs git with args in dir (and env on top of this process's); gives its standard output.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  proc::Spec spec;
  spec.argv = {"git",
               "-c",
               "user.name=korvo test",
               "-c",
               "user.email=test@korvo.test",
               "-c",
               "init.defaultBranch=main",
               "-c",
               "advice.detachedHead=false"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = dir.string();
  spec.env = std::move(env);
  proc::SystemRunner runner;
  auto out = proc::runChecked(runner, spec);
  if (!out) {
    ADD_FAILURE() << proc::describe(spec.argv) << " in " << dir << ": " << out.error().message();
    return {};
  }
  return out->out;
}

// A new working copy in dir with one commit on main and, unless origin is empty, the
// remote "origin" at that URL.
inline void initRepo(const std::filesystem::path& dir, const std::string& origin) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
  git(dir, {"commit", "-q", "--allow-empty", "-m", "initial"});
  if (!origin.empty()) git(dir, {"remote", "add", "origin", origin});
}

}  // namespace korvo::testing
