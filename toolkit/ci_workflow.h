// `ci workflow list` and `ci workflow run`: the workflow files of the repository and their
// dispatch, through the Actions calls of forgejoClient.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "toolkit/client.h"
#include "toolkit/json_output.h"

namespace korvo {

struct workflowFile {
  std::string name;
  std::string path;
};

// The JSON record of `ci workflow list --json`.
const jsonRecord<workflowFile>& workflowJson();

// A contents listing reply; errors are the JSON reader's.
Result<std::vector<workflowFile>> parseWorkflowList(const nlohmann::json& reply);
// The entries of the repository's .forgejo/workflows directory.
Result<std::vector<workflowFile>> listWorkflows(const forgejoClient& c);
// POSTs {"ref": ref} to the workflow's dispatches endpoint; below 400 is success, any other
// status "HTTP <status>: <body untrimmed>". The file name goes into the path as one segment.
Status dispatchWorkflow(const forgejoClient& c, std::string_view file, std::string_view ref);
void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files);

// Adds the `workflow` group with `list` and `run` under the root's child "ci" (under the root
// when there is none).
void addCiWorkflowCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
