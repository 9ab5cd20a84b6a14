/*
 * Checks how a pull request number is read from an argument and how a done notice reaches the
 * dispatcher. The first test is a table run through scanInteger alone. The second sends real
 * requests to a fake server, first accepted, then refused, and at last to a port where the
 * connection is refused, and compares the error texts in full.
 */
#include <gtest/gtest.h>

#include "tests/fake_server.h"
#include "toolkit/agent.h"

namespace korvo {
namespace {

TEST(OpenedPR, NumbersAreReadLikeAScannerReadsThem) {
  struct Case {
    std::string arg;
    std::optional<int64_t> value;
  };
  const std::vector<Case> cases = {
      {"180", 180},
      {"180abc", 180},
      {"  \t\n42", 42},
      {"\u00a07", 7},
      {"+5", 5},
      {"-4", -4},
      {"0", 0},
      {"0x10", 16},
      {"0X1f", 31},
      {"0x1g", 1},
      {"0o17", 15},
      {"017", 15},
      {"08", 0},
      {"0b101", 5},
      {"0b102", 2},
      {"1_000", 1000},
      {"0x_10", 16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1__0", std::nullopt},
      {"1_", std::nullopt},
      {"_1", std::nullopt},
      {"0x", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"#12", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(scanInteger(c.arg), c.value) << c.arg;
}

TEST(NotifyDispatcherDone, SendsTheSlotAndJudgesTheStatus) {
  testing::FakeServer dispatcher;
  dispatcher.expect("POST", "/slot/free", {200, ""});
  ASSERT_TRUE(notifyDispatcherDone(dispatcher.url(), "korvo-slot-3"));
  auto seen = dispatcher.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"slot":"korvo-slot-3"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

  // The refusal's body ends in a line break, and the expected message keeps it: the body is not
  // trimmed.
  dispatcher.on("POST", "/slot/free", {404, "unknown slot\n", "text/plain"});
  auto refused = notifyDispatcherDone(dispatcher.url(), "korvo-slot-9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP 404: unknown slot\n");

  // No HTTP status exists here, so the client's own error must come through unchanged.
  auto down = notifyDispatcherDone("http://127.0.0.1:1", "korvo-slot-3");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "Post \"http://127.0.0.1:1/slot/free\": connect: connection refused");
}

}  // namespace
}  // namespace korvo
