// The entry point: builds the command tree (toolkit/commands), runs one command, and turns
// its result into the exit status.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "toolkit/commands.h"

int main(int argc, char** argv) {
  // Writes to closed sockets report EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  auto root = korvo::buildRootCommand(argc > 1 ? argv[1] : "");
  korvo::proc::SystemRunner processes;
  korvo::cli::Context ctx{std::cin,  std::cout,           std::cerr, korvo::processEnvironment(),
                          processes, korvo::systemClock()};
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvo::cli::execute(*root, args, ctx);
}
