// `ci status`: waits for one Actions run to finish and turns its outcome into the exit
// status, polling the forge on a clock that tests replace.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string_view>

#include "platform/cli.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/error.h"
#include "toolkit/ci_logs.h"

namespace korvo {

// The statuses of a finished run, compared exactly (case counts).
inline constexpr std::array<std::string_view, 4> terminalRunStatuses = {"success", "failure",
                                                                        "cancelled", "skipped"};
bool isTerminalRunStatus(std::string_view status);

// The run number of the argument as Go's Sscanf("%d") reads it: spaces first, an optional
// sign, digits, anything after them ignored. Error: `invalid run index "abc": expected
// integer`.
Result<int64_t> parseRunIndex(std::string_view arg);

// Polls fetch(run) at once and then every interval until the run's status is terminal:
// prints it with a newline, then succeeds for "success" and fails with "run N: <status>"
// otherwise. A fetch failure ends the wait at once ("fetching run N: <why>"); an unfinished
// run seen after the deadline (now + timeout, on the clock's monotonic time) fails with "timed out
// after <timeout> waiting for run N (last status: <status>)".
Status waitForRun(const std::function<Result<workflowRun>(int64_t)>& fetch, int64_t run,
                  std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                  std::ostream& out, Clock& clock);
// The same, with the finished run handed to report instead of its status printed.
Status waitForRun(const std::function<Result<workflowRun>(int64_t)>& fetch, int64_t run,
                  std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                  const std::function<void(const workflowRun&)>& report, Clock& clock);

// Adds `status` under the root's child "ci" (under the root when there is none).
void addCiStatusCommand(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
