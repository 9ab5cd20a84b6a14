/*
 * Builds the korvo command tree and hands ownership of it to the caller. Each area attaches its
 * own commands to the root passed by reference, and the group argument decides which areas take
 * part. The standard commands go on last, whichever branch ran.
 */
#include "toolkit/commands.h"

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

// The order of adding matters where an area looks up a group added before it.
std::unique_ptr<cli::Command> buildRootCommand(std::string_view group) {
  auto root = std::make_unique<cli::Command>("korvo", "ZANT korvo monorepo toolkit");
  // Only these two exact names give a reduced tree. Every other value, the empty string included,
  // gets the full set and is not treated as an error.
  if (group == "agent") {
    addAgentCommands(*root);
  } else if (group == "dispatcher") {
    addDispatcherCommands(*root);
  } else {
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
  }
  cli::addStandardCommands(*root);
  return root;
}

}  // namespace korvo
