// The entry point: builds the command tree, runs one command, and turns its result into
// the exit status.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "toolkit/agent.h"
#include "toolkit/comment.h"
#include "toolkit/dispatcher.h"
#include "toolkit/issue.h"
#include "toolkit/matrix.h"
#include "toolkit/pr.h"

namespace korvo {
namespace {

// The order of adding matters where an area looks up a group added before it.
std::unique_ptr<cli::Command> buildRootCommand() {
  auto root = std::make_unique<cli::Command>("korvo", "ZANT korvo monorepo toolkit");
  addAgentCommands(*root);
  addCommentCommand(*root);
  // codesearch comes here, before the dispatcher.
  addDispatcherCommands(*root);
  addIssueCommands(*root);
  // matrix-send, matrix-read and matrix-rooms come after issue and keycloak, before the
  // matrix group and pr.
  addMatrixCommands(*root);
  addPrCommands(*root);
  cli::addStandardCommands(*root);
  return root;
}

}  // namespace
}  // namespace korvo

int main(int argc, char** argv) {
  // Writes to closed sockets report EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  auto root = korvo::buildRootCommand();
  korvo::cli::Context ctx{std::cin, std::cout, std::cerr, korvo::processEnvironment()};
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvo::cli::execute(*root, args, ctx);
}
