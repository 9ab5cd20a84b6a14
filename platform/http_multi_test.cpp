/*
 * Runs MultiClient against servers on this machine and checks what its callbacks get: hanging
 * requests hold up no other, failures carry the same words as Client::send, and connections are
 * reused. Each test builds its own servers, collector and client, so no state passes between
 * tests. The collector's callbacks store results on the client's threads while the test thread
 * blocks in waitFor(). It is declared before the client in each test, so the client is destroyed
 * first and its last callbacks still find it.
 */
#include "platform/http_multi.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_server.h"
#include "tests/labels.h"
#include "tests/silent_listener.h"

namespace korvo::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::SilentListener;

// What the callbacks received, in the order they came.
class outcomes {
 public:
  // The callback holds a bare pointer to the collector but its own copy of the name. Several
  // requests may share a name: results are appended, not keyed.
  MultiClient::Done add(std::string name) {
    return [this, name](Result<Response> r) {
      std::lock_guard lock(mu_);
      got_.push_back({name, std::move(r)});
      cv_.notify_all();
    };
  }
  // n counts all results since the start, not new ones, which is why the first test waits for 3,
  // then 103, then 104. False means the limit passed first.
  bool waitFor(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<std::pair<std::string, Result<Response>>> all() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, r] : got_) out.push_back(name);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Result<Response>>> got_;
};

KORVO_LABEL_SUITE(concurrency, HttpMulti);

Request post(std::string url, std::string body = "{}") {
  return Request{"POST", std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
}

TEST(HttpMulti, RequestsThatHangDelayNoOther) {
  SilentListener silent(512);
  FakeServer fake;
  fake.on("POST", "/ok", FakeResponse{201, "made", "text/plain", {{"X-Id", "7"}}});
  outcomes got;
  MultiClient client;
  // The hanging requests start first and may take 30s, longer than the 20s waitFor() allows, so
  // none can reach its own limit while the three quick ones are awaited.
  for (int i = 0; i < 100; ++i) client.start(post(silent.url() + "/hang"), 30s, got.add("hang"));
  for (int i = 0; i < 3; ++i) client.start(post(fake.url() + "/ok"), 30s, got.add("ok"));
  ASSERT_TRUE(got.waitFor(3));
  EXPECT_EQ(got.order(), (std::vector<std::string>{"ok", "ok", "ok"}));
  const Result<Response> r = got.all().front().second;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->header("X-Id"), "7");
  const RecordedRequest seen = fake.requests().at(0);
  EXPECT_EQ(seen.body, "{}");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Expect"), "");

  // The hanging ones are cut, each once; later requests run as usual.
  client.cancelAll();
  ASSERT_TRUE(got.waitFor(103));
  for (const auto& [name, res] : got.all()) {
    if (name != "hang") continue;
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(),
              fmt::format("Post \"{}/hang\": request canceled", silent.url()));
  }
  client.start(post(fake.url() + "/ok"), 30s, got.add("after"));
  ASSERT_TRUE(got.waitFor(104));
  // The 103 earlier results were in before this request started, so the last entry is its own.
  EXPECT_TRUE(got.all().back().second.has_value());
}

// Failures read as the one-at-a-time client words them.
TEST(HttpMulti, FailuresAreWordedAsClientSends) {
  SilentListener silent;
  int refusedPort = 0;
  {
    SilentListener gone;
    // The port is the text after the last colon. It is read while the listener still holds it; the
    // block's end gives it up, so that connecting there is refused.
    refusedPort = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  struct Case {
    std::string name;
    Request request;
    std::chrono::milliseconds timeout;
  };
  std::vector<Case> cases = {
      {"refused", post(fmt::format("http://127.0.0.1:{}/x", refusedPort)), 5s},
      {"no answer in time", post(silent.url() + "/x"), 100ms},
      {"password redacted", post(fmt::format("http://bot:pw@127.0.0.1:{}/x", refusedPort)), 5s},
  };
  outcomes got;
  MultiClient client;
  for (const Case& c : cases) client.start(c.request, c.timeout, got.add(c.name));
  ASSERT_TRUE(got.waitFor(cases.size()));
  for (const auto& [name, res] : got.all()) {
    SCOPED_TRACE(name);
    // Results come in order of completion, not of start, so each finds its case by name; the names
    // must differ.
    const Case& c =
        *std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.name == name; });
    auto want = Client(c.timeout).send(c.request);
    ASSERT_FALSE(want.has_value());
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), want.error().message());
  }
}

TEST(HttpMulti, ConnectionsStayOpenPerHostAndPinnedAddressesAreTriedInOrder) {
  FakeServer a, b;
  a.on("POST", "/w", FakeResponse{200});
  b.on("POST", "/w", FakeResponse{200});
  outcomes got;
  MultiClient client;
  // One after another to each, as a caller with one request in flight per peer sends.
  size_t n = 0;
  for (int i = 0; i < 10; ++i) {
    client.start(post(a.url() + "/w"), 5s, got.add("a"));
    client.start(post(b.url() + "/w"), 5s, got.add("b"));
    n += 2;
    ASSERT_TRUE(got.waitFor(n));
  }
  for (FakeServer* s : {&a, &b}) {
    std::set<std::string> connections;
    // All requests use the default channel and so one client thread; a second connection would
    // appear here as another remoteAddr.
    for (const RecordedRequest& r : s->requests()) connections.insert(r.remoteAddr);
    EXPECT_EQ(s->requests().size(), 10u);
    EXPECT_EQ(connections.size(), 1u);
  }

  // A name pinned to addresses: the first refuses (nothing listens on ::1 there), the next
  // is reached; the name stays the request's Host.
  Request pinned = post(fmt::format("http://target.invalid:{}/w", a.port()));
  // Names under .invalid never resolve, so an answer shows that the pinned list was used in place
  // of a lookup.
  pinned.connectAddresses = {"::1", "127.0.0.1"};
  client.start(pinned, 5s, got.add("pinned"));
  ASSERT_TRUE(got.waitFor(n + 1));
  const Result<Response> r = got.all().back().second;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(a.requests().back().header("Host"), fmt::format("target.invalid:{}", a.port()));
  // The one-at-a-time client takes the same list.
  auto once = Client(5s).send(pinned);
  ASSERT_TRUE(once.has_value()) << once.error().message();
  EXPECT_EQ(once->status, 200);
}

}  // namespace
}  // namespace korvo::http
