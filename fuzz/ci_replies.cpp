// Feeds forge replies to the readers of the ci commands (runs in both families of names,
// tasks, jobs, workflow listings) and the tables they print, and the same bytes to the
// reader of a job log's Content-Disposition: any body must give a table or an error, never
// a crash.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "platform/json.h"
#include "toolkit/ci_logs.h"
#include "toolkit/ci_workflow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)korvo::servedTask(text);
  auto reply = korvo::json::parseFirst(text);
  if (!reply) return 0;
  std::ostringstream out;
  if (auto runs = korvo::parseRunList(*reply)) {
    korvo::printRuns(out, *runs);
    out << korvo::ciRunJson().all(*runs).dump();
  }
  if (auto tasks = korvo::parseTaskList(*reply)) {
    korvo::printTaskList(out, *tasks);
    out << korvo::ciTaskJson().all(*tasks).dump();
  }
  if (auto files = korvo::parseWorkflowList(*reply)) {
    korvo::printWorkflows(out, *files);
    out << korvo::workflowJson().all(*files).dump();
  }
  (void)korvo::parseJobList(*reply);
  return 0;
}
