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
#include "toolkit/api.h"
#include "toolkit/auth.h"
#include "toolkit/ci_logs.h"
#include "toolkit/ci_status.h"
#include "toolkit/ci_workflow.h"
#include "toolkit/codesearch.h"
#include "toolkit/comment.h"
#include "toolkit/dispatcher.h"
#include "toolkit/forgejo_provision.h"
#include "toolkit/issue.h"
#include "toolkit/keycloak.h"
#include "toolkit/matrix.h"
#include "toolkit/matrix_provision.h"
#include "toolkit/pr.h"
#include "toolkit/version.h"

namespace korvo {
namespace {

// The order of adding matters where an area looks up a group added before it.
std::unique_ptr<cli::Command> buildRootCommand() {
  auto root = std::make_unique<cli::Command>("korvo", "ZANT korvo monorepo toolkit");
  addAgentCommands(*root);
  addAuthCommands(*root);
  addCiLogsCommands(*root);
  addCiStatusCommand(*root);     // finds "ci"
  addCiWorkflowCommands(*root);  // finds "ci"
  addCommentCommand(*root);
  addCodesearchCommands(*root);
  addDispatcherCommands(*root);
  addForgejoCommands(*root);
  addIssueCommands(*root);
  addKeycloakCommands(*root);
  addMatrixCommands(*root);
  addMatrixProvisionCommands(*root);
  addPrCommands(*root);
  addApiCommand(*root);
  addVersionCommand(*root);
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
  korvo::proc::SystemRunner processes;
  korvo::cli::Context ctx{std::cin,  std::cout,           std::cerr, korvo::processEnvironment(),
                          processes, korvo::systemClock()};
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvo::cli::execute(*root, args, ctx);
}
