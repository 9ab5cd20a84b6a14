// One command line run in-process the way main runs it, with the outside world faked: the
// environment, the process runner (an unexpected child fails the test) and the clock. The
// tree is the caller's, so a test adds just the commands it drives.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cli.h"
#include "platform/env.h"
#include "tests/fake_clock.h"
#include "tests/fake_runner.h"
#include "tests/fake_server.h"
#include "tests/temp_dir.h"

namespace korvo::testing {

struct CommandOutcome {
  int status = 0;
  std::string out;
  std::string err;

  // The failure's message: the last line of the error output, as the command line prints it.
  std::string message() const {
    std::string_view e = err;
    if (e.ends_with('\n')) e.remove_suffix(1);
    size_t nl = e.rfind('\n');
    return std::string(nl == std::string_view::npos ? e : e.substr(nl + 1));
  }
};

class CommandHarness {
 public:
  MapEnvironment env;
  fakes::FakeRunner processes;
  fakes::FakeClock clock;
  // Standard input of the next run; set its badbit for a read that fails.
  std::istringstream in;

  CommandOutcome run(cli::Command& root, const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    cli::Context ctx{in, out, err, env, processes, clock};
    int status = cli::execute(root, argv, ctx);
    return {status, out.str(), err.str()};
  }
};

// Forge commands in-process: an HTTPS fake forge that this process's HTTP client trusts, its
// host as KORVO_FORGEJO_HOST, FORGEJO_TOKEN "tok" and an empty HOME. Each run() builds a fresh
// tree with `commands`, since flags keep their values in the tree between runs.
class ForgeCommandTest : public ::testing::Test {
 protected:
  using AddCommands = void (*)(cli::Command& root, const Environment& env);

  explicit ForgeCommandTest(AddCommands commands) : commands_(commands) {
    h.env.set("KORVO_FORGEJO_HOST", host);
    h.env.set("FORGEJO_TOKEN", "tok");
    h.env.set("HOME", home.path().string());
  }

  CommandOutcome run(const std::vector<std::string>& argv) {
    cli::Command root{"korvo", "test toolkit"};
    commands_(root, h.env);
    return h.run(root, argv);
  }
  // Every request the forge saw, as "METHOD /path".
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : forge.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Every child's argv, in order, as one line each.
  std::vector<std::string> children() const {
    std::vector<std::string> out;
    for (const proc::Spec& s : h.processes.calls()) out.push_back(proc::describe(s.argv));
    return out;
  }

  TrustedFakeServer forge;
  const std::string host = forge.host();
  TempDir home;
  CommandHarness h;

 private:
  AddCommands commands_;
};

}  // namespace korvo::testing
