#include "toolkit/wire.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/hmac.h"
#include "platform/http_client.h"
#include "tests/dispatcher_fixture.h"
#include "tests/wakeup_fixture.h"
#include "tests/webhooks.h"
#include "toolkit/dispatcher.h"

namespace korvo::wire {
namespace {

using korvo::testing::DispatcherTest;
using korvo::testing::FakeSlot;
using korvo::testing::ListenerServer;

// The dispatcher fixture's clock, in whole seconds; the listeners below share it.
constexpr int64_t kNow = 1700000000;

SharedSecret fixedClock(std::string secret) {
  return SharedSecret(std::move(secret), [] { return kNow; });
}

// "sha256=" and the HMAC of exactly "<timestamp>.<body>", whatever the timestamp's text.
std::string signText(std::string_view secret, std::string_view timestamp, std::string_view body) {
  return "sha256=" + hmac::sha256Hex(secret, fmt::format("{}.{}", timestamp, body)).value();
}

TEST(WireSignature, SignsTheTimestampADotAndTheRawBody) {
  const std::string body = "{\"event\": \"dispatch\"}\n";
  EXPECT_EQ(signatureHeaders("k", kNow, body).value(),
            (http::Headers{{"X-Korvo-Timestamp", "1700000000"},
                           {"X-Korvo-Signature",
                            "sha256=" + korvo::testing::opensslHmac("k", "1700000000." + body)}}));
  EXPECT_EQ(fixedClock("k").sign(body).value(), signatureHeaders("k", kNow, body).value());

  const SharedSecret off;
  EXPECT_FALSE(off.on());
  EXPECT_TRUE(off.ready());
  EXPECT_EQ(off.sign(body).value(), http::Headers{});
  EXPECT_FALSE(SharedSecret::fromEnvironment(MapEnvironment{{"KORVO_SHARED_SECRET", ""}}).on());
  EXPECT_TRUE(SharedSecret::fromEnvironment(MapEnvironment{{"KORVO_SHARED_SECRET", "k"}}).on());
}

TEST(WireSignature, TheWindowAndTheFormsOfBothHeaders) {
  const std::string body = "{}";
  const std::string now = std::to_string(kNow);
  std::string upper = signText("k", now, body);
  for (size_t i = 7; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  struct Case {
    std::string name, timestamp, signature;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"now", now, signText("k", now, body), true},
           {"300 s old", "1699999700", signText("k", "1699999700", body), true},
           {"300 s ahead", "1700000300", signText("k", "1700000300", body), true},
           {"301 s old", "1699999699", signText("k", "1699999699", body), false},
           {"301 s ahead", "1700000301", signText("k", "1700000301", body), false},
           {"upper-case hex", now, upper, true},
           {"another timestamp than signed", "1700000001", signText("k", now, body), false},
           {"another secret", now, signText("j", now, body), false},
           {"plus sign", "+" + now, signText("k", "+" + now, body), false},
           {"negative", "-1", signText("k", "-1", body), false},
           {"fraction", now + ".0", signText("k", now + ".0", body), false},
           {"white space", " " + now, signText("k", " " + now, body), false},
           {"beyond 64 bits", "99999999999999999999", signText("k", "99999999999999999999", body),
            false},
           {"no timestamp", "", signText("k", "", body), false},
           {"prefix in upper case", now, "SHA256=" + signText("k", now, body).substr(7), false},
           {"bare hex", now, signText("k", now, body).substr(7), false},
           {"cut short", now, signText("k", now, body).substr(0, 70), false},
           {"no signature", now, "", false},
       }) {
    EXPECT_EQ(verify("k", c.timestamp, c.signature, body, kNow), c.valid) << c.name;
  }
}

// Every POST endpoint of both services, with the secret and without it.
class WireEndpoints : public DispatcherTest {
 protected:
  void serve(const std::string& secret) {
    sharedSecret = secret;
    d_ = make({slot_.config()});
    serveOnLoopback(*d_);
    listener_.emplace("korvo-slot-9", std::set<std::string>{}, std::set<std::string>{}, nullptr,
                      secret.empty() ? SharedSecret() : fixedClock(secret));
  }
  struct endpoint {
    std::string url, body;
  };
  std::vector<endpoint> endpoints() const {
    const std::string base = servedURL("");
    return {
        {base + "/wakeup", R"({"event":"action_run","repo":"o/r","status":"success"})"},
        {base + "/slot/free", R"({"slot":"korvo-slot-1"})"},
        {base + "/slot/opened-pr", R"({"slot":"korvo-slot-1","pr":15})"},
        {base + "/broadcast", R"({"message":"hi"})"},
        {listener_->url() + "/wakeup", R"({"event":"dispatch"})"},
    };
  }
  // What the requests taken so far left behind: dispatcher log lines, broadcasts that reached
  // the slot, WAKEUP lines.
  size_t traces() const {
    return log.lines().size() + slot_.wakeups().size() + listener_->log().size();
  }
  http::Response post(const endpoint& e, std::string_view body, http::Headers headers) {
    headers.emplace_back("Content-Type", "application/json");
    auto res = client_.send(http::Request{"POST", e.url, std::move(headers), std::string(body)});
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::Response{};
  }

  FakeSlot slot_{"korvo-slot-1"};
  http::Client client_{std::chrono::seconds(30)};
  std::unique_ptr<Dispatcher> d_;
  std::optional<ListenerServer> listener_;
};

// Headers for a body: the signature's cases.
using headerMaker = std::function<http::Headers(const std::string& body)>;

struct signatureCase {
  std::string name;
  headerMaker headers;
  std::string body;  // when not empty, sent instead of the endpoint's own body
};

std::vector<signatureCase> signatureCases(const std::string& secret) {
  auto at = [secret](int64_t t, std::string key = "") {
    return [secret, t, key](const std::string& body) {
      return signatureHeaders(key.empty() ? secret : key, t, body).value();
    };
  };
  return {
      {"good", at(kNow)},
      {"missing", [](const std::string&) { return http::Headers{}; }},
      {"timestamp only",
       [](const std::string&) {
         return http::Headers{{"X-Korvo-Timestamp", "1700000000"}};
       }},
      {"wrong secret", at(kNow, "not-" + secret)},
      {"stale", at(kNow - 301)},
      {"future", at(kNow + 301)},
      {"malformed timestamp",
       [secret](const std::string& body) {
         return http::Headers{{"X-Korvo-Timestamp", "1700000000.5"},
                              {"X-Korvo-Signature", signText(secret, "1700000000.5", body)}};
       }},
      {"without sha256=",
       [secret](const std::string& body) {
         return http::Headers{
             {"X-Korvo-Timestamp", "1700000000"},
             {"X-Korvo-Signature", signText(secret, "1700000000", body).substr(7)}};
       }},
      {"signed for another body",
       [secret](const std::string& body) {
         return signatureHeaders(secret, kNow, body + " ").value();
       }},
      // Refused before anything reads the body as JSON.
      {"not JSON, unsigned", [](const std::string&) { return http::Headers{}; }, "{not json"},
  };
}

TEST_F(WireEndpoints, WithTheSecretOnlyGoodSignaturesAreTaken) {
  ASSERT_NO_FATAL_FAILURE(serve("wire-s3cret"));
  for (const endpoint& e : endpoints()) {
    for (const signatureCase& c : signatureCases("wire-s3cret")) {
      SCOPED_TRACE(e.url + ": " + c.name);
      const std::string body = c.body.empty() ? e.body : c.body;
      const size_t before = traces();
      http::Response r = post(e, body, c.headers(body));
      if (c.name == "good") {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_GT(traces(), before);
      } else {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "bad signature\n");
        EXPECT_EQ(traces(), before);
      }
    }
  }
  // A body over the dispatcher's 64 KiB cannot be checked.
  const endpoint wakeup = endpoints().front();
  const std::string big = std::string(70000, ' ') + wakeup.body;
  http::Response r = post(wakeup, big, signatureHeaders("wire-s3cret", kNow, big).value());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large\n");
  // The read-only endpoints ask for nothing.
  EXPECT_EQ(client_.get(servedURL("/slots")).value().status, 200);
  EXPECT_EQ(listener_->request("GET", "/pending").status, 200);
}

TEST_F(WireEndpoints, WithoutTheSecretNothingIsChecked) {
  ASSERT_NO_FATAL_FAILURE(serve(""));
  for (const endpoint& e : endpoints()) {
    for (const signatureCase& c : signatureCases("wire-s3cret")) {
      if (!c.body.empty()) continue;
      SCOPED_TRACE(e.url + ": " + c.name);
      const size_t before = traces();
      http::Response r = post(e, e.body, c.headers(e.body));
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_GT(traces(), before);
    }
  }
}

// The dispatcher's requests to a slot (dispatch, stop, broadcast) against a real listener.
class WireDispatcherToListener : public DispatcherTest {
 protected:
  std::unique_ptr<Dispatcher> dispatcherFor(const ListenerServer& listener, std::string secret) {
    sharedSecret = std::move(secret);
    return make({{"korvo-slot-1", listener.url(), ""}});
  }
};

TEST_F(WireDispatcherToListener, SignedWithTheSameSecretEveryMessageIsTaken) {
  ListenerServer listener("korvo-slot-1", {}, {}, nullptr, fixedClock("wire"));
  auto d = dispatcherFor(listener, "wire");
  EXPECT_EQ(d->dispatchIssue("fix it", comment(7, "/claude fix it")), Outcome::assigned);
  EXPECT_TRUE(d->stopSlotForIssue("o/r", 7));
  EXPECT_EQ(d->broadcast(R"({"event":"broadcast","message":"hi"})").sent, 1);
  d->waitForTasks();
  const std::string lines = listener.log();
  EXPECT_NE(lines.find(R"(WAKEUP {"dispatcher_url")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"(WAKEUP {"event":"stop","issue":7,"repo":"o/r"})"), std::string::npos);
  EXPECT_NE(lines.find(R"(WAKEUP {"event":"broadcast","message":"hi"})"), std::string::npos);
  EXPECT_TRUE(log.has("dispatcher: slot korvo-slot-1 marked free after stop"));
  EXPECT_TRUE(log.has("dispatcher: broadcast sent=1 failed=0"));
}

TEST_F(WireDispatcherToListener, AnotherSecretOrNoneIsRefusedByTheListener) {
  ListenerServer listener("korvo-slot-1", {}, {}, nullptr, fixedClock("wire"));
  for (std::string secret : {"other", ""}) {
    SCOPED_TRACE(secret);
    auto d = dispatcherFor(listener, secret);
    EXPECT_EQ(d->dispatchIssue("fix it", comment(7, "/claude fix it")), Outcome::queued);
    EXPECT_EQ(d->broadcast(R"({"event":"broadcast"})").failed, 1);
    EXPECT_EQ(log.last(4), (std::vector<std::string>{
                               "dispatcher: slot korvo-slot-1 unreachable: slot returned HTTP "
                               "401: bad signature",
                               "dispatcher: queued issue=7 repo=o/r (queue len=1)",
                               "dispatcher: broadcast to slot korvo-slot-1 failed: slot returned "
                               "HTTP 401: bad signature",
                               "dispatcher: broadcast sent=0 failed=1",
                           }));
  }
  EXPECT_EQ(listener.log(), "");
}

TEST_F(WireDispatcherToListener, WithoutTheSecretNoHeaderIsAdded) {
  FakeSlot slot("korvo-slot-1");
  for (std::string secret : {"wire", ""}) {
    SCOPED_TRACE(secret);
    sharedSecret = secret;
    auto d = make({slot.config()});
    EXPECT_EQ(d->broadcast(R"({"event":"broadcast"})").sent, 1);
    const korvo::testing::RecordedRequest r = slot.server().requests().back();
    EXPECT_EQ(r.header("X-Korvo-Timestamp"), secret.empty() ? "" : "1700000000");
    EXPECT_EQ(r.header("X-Korvo-Signature"),
              secret.empty() ? "" : signText(secret, "1700000000", r.body));
  }
}

}  // namespace
}  // namespace korvo::wire
