/*
 * Checks the registration record, the relay calls that carry it and the choice of the LAN address.
 * The record is compared as exact text, first directly and then as the body that a fake relay
 * received. The address test depends on the machine it runs on, so it accepts either a plausible
 * address or the documented error.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/fake_server.h"
#include "toolkit/agent.h"

namespace korvo {
namespace {

TEST(Relay, RegistrationRecordLeavesOutEmptyMembers) {
  EXPECT_EQ(encodeRegistration({"zembric/korvo", 0, "", "http://10.0.0.5:20000/wakeup"}),
            R"({"repo":"zembric/korvo","url":"http://10.0.0.5:20000/wakeup"})");
  EXPECT_EQ(
      encodeRegistration({"o/r", 144, "feat/x", "http://h/wakeup?a=1&b=<2>"}),
      R"({"repo":"o/r","issue":144,"branch":"feat/x","url":"http://h/wakeup?a=1\u0026b=\u003c2\u003e"})");
}

TEST(Relay, CallsSendTheRecordAndJudgeTheStatus) {
  testing::FakeServer relay;
  // 201 rather than 200, to show that success is a range. The 500 on DELETE gives the other
  // outcome from the same path.
  relay.on("POST", "/register", {201, "created", "text/plain"});
  relay.on("DELETE", "/register", {500, "boom\n", "text/plain"});
  agentRegistration reg{"o/r", 7, "", "http://127.0.0.1:1/wakeup"};

  ASSERT_TRUE(relayCall("POST", relay.url() + "/register", reg));
  auto del = relayCall("DELETE", relay.url() + "/register", reg);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "relay returned HTTP 500: boom\n");

  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Both requests must carry the same record, and the empty branch must be missing from it.
  for (const auto& r : seen) {
    EXPECT_EQ(r.body, R"({"repo":"o/r","issue":7,"url":"http://127.0.0.1:1/wakeup"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(seen[1].method, "DELETE");

  // With no listener on the port there is no status, and the client's error comes back without
  // added context.
  auto down = relayCall("POST", "http://127.0.0.1:1/register", reg);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "Post \"http://127.0.0.1:1/register\": connect: connection refused");
}

TEST(Relay, LanIPIsANonLoopbackIPv4Address) {
  auto ip = lanIP();
  // A machine without a suitable interface is no test failure, as long as the error is the
  // expected one.
  if (!ip) {
    EXPECT_EQ(ip.error().message(), "no non-loopback IPv4 address found");
    return;
  }
  EXPECT_FALSE(ip->starts_with("127."));
  EXPECT_EQ(std::count(ip->begin(), ip->end(), '.'), 3);
}

}  // namespace
}  // namespace korvo
