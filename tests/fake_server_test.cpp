/*
 * Drives the fake with a real HTTP client over the loopback address. One test follows recording,
 * scripted answers and the list of unhit routes through a series of requests; the other measures
 * that destroying the server does not sit out a long scripted delay.
 */
#include "tests/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http_client.h"

namespace korvo::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeServer, RecordsScriptsAndReportsUnhitRoutes) {
  FakeServer fake;
  fake.expect("POST", "/slot/free", FakeResponse{200, R"({"freed":true})"});
  fake.expect("GET", "/never", FakeResponse{});
  fake.on("GET", "/computed", [](const RecordedRequest& r) {
    return FakeResponse{201, "saw " + r.query, "text/plain", {{"X-Seen", r.header("X-In")}}};
  });
  // Sorted by method, so GET comes first although POST was scripted first.
  EXPECT_THAT(fake.unhitRoutes(), ::testing::ElementsAre("GET /never", "POST /slot/free"));

  http::Client client(std::chrono::seconds(5));
  auto r = client.post(fake.url() + "/slot/free", "application/json", R"({"slot":"s1"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, R"({"freed":true})");
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  r = client.get(fake.url() + "/computed?a=1", {{"X-In", "v"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "saw a=1");
  EXPECT_EQ(r->header("X-Seen"), "v");
  // A request without a script gets 404 but is still recorded, which makes it the third one below.
  r = client.get(fake.url() + "/unscripted");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);

  ASSERT_TRUE(fake.waitForRequests(3, 1s));
  std::vector<RecordedRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/slot/free");
  EXPECT_EQ(seen[0].body, R"({"slot":"s1"})");
  EXPECT_EQ(seen[1].query, "a=1");
  EXPECT_EQ(seen[2].path, "/unscripted");
  // No fourth request is on its way, so this runs into its 50 ms time-out.
  EXPECT_FALSE(fake.waitForRequests(4, 50ms));
  EXPECT_THAT(fake.unhitRoutes(), ::testing::ElementsAre("GET /never"));
  // Satisfies the expectation so that destruction does not fail this test.
  ASSERT_TRUE(client.get(fake.url() + "/never").has_value());
}

TEST(FakeServer, DestructionCutsScriptedDelays) {
  auto start = std::chrono::steady_clock::now();
  std::thread caller;
  {
    FakeServer fake;
    fake.on("GET", "/slow", FakeResponse{200, "late", "text/plain", {}, 30s});
    // The call blocks until the answer comes, so it needs its own thread while this one destroys
    // the server.
    caller = std::thread([url = fake.url()] { (void)http::Client().get(url + "/slow"); });
    // Without this wait the server could be gone before the request arrived, and the test would
    // pass without any delay to cut.
    EXPECT_TRUE(fake.waitForRequests(1, 5s));
  }
  caller.join();
  // Covers the destructor and the client's return; sitting out the delay would take at least 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace korvo::testing
