// korvo-relay: the webhook relay between the forge and korvo's services.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "relay/command.h"

int main(int argc, char** argv) {
  // Writes to closed sockets report EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  korvo::relay::relayFlags flags;
  auto root = korvo::relay::buildRelayCommand(&flags, korvo::processEnvironment());
  korvo::proc::SystemRunner processes;
  korvo::cli::Context ctx{std::cin,  std::cout,           std::cerr, korvo::processEnvironment(),
                          processes, korvo::systemClock()};
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvo::cli::execute(*root, args, ctx);
}
