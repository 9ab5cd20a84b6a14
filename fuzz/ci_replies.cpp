// Feeds forge replies to the readers of the ci commands (runs, tasks, workflow listings) and
// the tables they print: any body must give a table or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "platform/json.h"
#include "toolkit/ci_logs.h"
#include "toolkit/ci_workflow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = korvo::json::parseFirst(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  std::ostringstream out;
  if (auto runs = korvo::parseRunList(*reply)) korvo::printRuns(out, *runs);
  if (auto tasks = korvo::parseTaskList(*reply)) korvo::printTaskList(out, *tasks);
  if (auto files = korvo::parseWorkflowList(*reply)) korvo::printWorkflows(out, *files);
  return 0;
}
