// `ci status`: the run index reading and the wait on a fake clock (nothing sleeps); the
// command itself runs against a fake forge in tests/ci_blackbox_test.cpp.
#include "toolkit/ci_status.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/fake_clock.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// An empty wantErr marks a case that must succeed; want is not compared in the failing ones.
TEST(CiRunIndex, ReadsLikeScanningOneInteger) {
  struct Case {
    std::string arg;
    int64_t want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"1234", 1234, ""},
      {"12abc", 12, ""},
      {"  +7 and more", 7, ""},
      {"\u00a0-3", -3, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"abc", 0, R"(invalid run index "abc": expected integer)"},
      {"+", 0, R"(invalid run index "+": expected integer)"},
      {"", 0, R"(invalid run index "": unexpected EOF)"},
      {"  ", 0, R"(invalid run index "  ": unexpected EOF)"},
      {"\n5", 0, R"(invalid run index "\n5": unexpected newline)"},
      {"9223372036854775808", 0,
       R"(invalid run index "9223372036854775808": strconv.ParseInt: parsing )"
       R"("9223372036854775808": value out of range)"},
  };
  for (const Case& c : cases) {
    auto n = parseRunIndex(c.arg);
    if (c.wantErr.empty()) {
      // ASSERT leaves the test on failure, so *n is never read from a failed result.
      ASSERT_TRUE(n) << c.arg << ": " << n.error().message();
      EXPECT_EQ(*n, c.want);
    } else {
      ASSERT_FALSE(n) << c.arg;
      EXPECT_EQ(n.error().message(), c.wantErr);
      EXPECT_NE(n.error().cause(), nullptr);  // the reading failure stays inspectable
    }
  }
}

// A clock that moves only when the wait sleeps, plus a scripted series of run statuses.
struct Script {
  std::vector<std::string> statuses;  // one per poll; polling past the end fails the test
  std::chrono::nanoseconds pollCost{0};
  fakes::FakeClock clock;
  size_t polls = 0;

  std::function<Result<workflowRun>(int64_t)> fetch() {
    return [this](int64_t run) -> Result<workflowRun> {
      EXPECT_EQ(run, 12);
      if (polls >= statuses.size()) {
        ADD_FAILURE() << "polled past the script";
        return fail("no more");
      }
      clock.advance(pollCost);
      workflowRun r;
      r.status = statuses[polls++];
      if (r.status == "<gone>") return fail("run 12 not found");
      return r;
    };
  }
};

TEST(CiWait, PollsUntilATerminalStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> statuses;
    std::chrono::nanoseconds timeout, interval, pollCost;
    std::string wantOut, wantErr;
    size_t wantSleeps;
  };
  const std::vector<Case> cases = {
      {"success after waiting", {"waiting", "running", "success"}, 1h, 15s, 0s, "success\n", "", 2},
      {"failure at once, no sleep", {"failure"}, 1h, 15s, 0s, "failure\n", "run 12: failure", 0},
      {"cancelled", {"running", "cancelled"}, 1h, 15s, 0s, "cancelled\n", "run 12: cancelled", 1},
      {"skipped", {"skipped"}, 1h, 15s, 0s, "skipped\n", "run 12: skipped", 0},
      {"case counts", {"Success", "SUCCESS", "success"}, 1h, 15s, 0s, "success\n", "", 2},
      {"timeout zero gives up after one poll that took time",
       {"running"},
       0s,
       15s,
       1ms,
       "",
       "timed out after 0s waiting for run 12 (last status: running)",
       0},
      {"the deadline itself is not past it",
       {"running", "running", "running", "running"},
       30s,
       15s,
       0s,
       "",
       "timed out after 30s waiting for run 12 (last status: running)",
       3},
      {"a poll that ends past the deadline still reports a finished run",
       {"running", "success"},
       20s,
       15s,
       3s,
       "success\n",
       "",
       1},
      {"the timeout is written as a duration",
       {"queued", "queued", "queued"},
       90min,
       1h,
       0s,
       "",
       "timed out after 1h30m0s waiting for run 12 (last status: queued)",
       2},
      {"interval zero polls without pause",
       {"running", "running", "success"},
       1h,
       0s,
       0s,
       "success\n",
       "",
       2},
      {"a fetch failure ends the wait at once",
       {"running", "<gone>"},
       1h,
       15s,
       0s,
       "",
       "fetching run 12: run 12 not found",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.statuses, c.pollCost};
    std::ostringstream out;
    Status s = waitForRun(script.fetch(), 12, c.timeout, c.interval, out, script.clock);
    EXPECT_EQ(out.str(), c.wantOut);
    EXPECT_EQ(s ? "" : s.error().message(), c.wantErr);
    EXPECT_EQ(script.polls, c.statuses.size());
    ASSERT_EQ(script.clock.sleeps().size(), c.wantSleeps);
    for (auto d : script.clock.sleeps()) EXPECT_EQ(d, c.interval);
  }
}

}  // namespace
}  // namespace korvo
