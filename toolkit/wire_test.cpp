#include "toolkit/wire.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/hmac.h"
#include "platform/http_client.h"
#include "platform/url.h"
#include "tests/dispatcher_fixture.h"
#include "tests/korvo_cli.h"
#include "tests/labels.h"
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
constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";

// Signing and checking both see kNow however long a test runs, so a slow machine cannot push a
// timestamp out of the window.
SharedSecret fixedClock(std::string secret) {
  return SharedSecret(std::move(secret), [] { return kNow; });
}

// "v2=" and the HMAC of exactly these parts joined by line feeds, whatever their text.
std::string signText(std::string_view secret, std::string_view timestamp, std::string_view nonce,
                     std::string_view method, std::string_view target, std::string_view body) {
  return "v2=" + korvo::testing::opensslHmac(
                     std::string(secret),
                     fmt::format("{}\n{}\n{}\n{}\n{}", timestamp, nonce, method, target, body));
}

TEST(WireSignature, SignsTheTimestampNonceMethodTargetAndRawBody) {
  const std::string body = "{\"event\": \"dispatch\"}\n";
  EXPECT_EQ(signatureHeaders("k", kNow, kNonce, {"POST", "/wakeup", body}).value(),
            (http::Headers{{"X-Korvo-Timestamp", "1700000000"},
                           {"X-Korvo-Nonce", std::string(kNonce)},
                           {"X-Korvo-Signature",
                            signText("k", "1700000000", kNonce, "POST", "/wakeup", body)}}));

  // A client signs the path and query of its URL, with a new nonce every time.
  const SharedSecret k = fixedClock("k");
  http::Headers a = k.sign("DELETE", "http://10.0.0.1:18090/register?x=1#frag", body).value();
  http::Headers b = k.sign("DELETE", "http://10.0.0.1:18090/register?x=1#frag", body).value();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].second, "1700000000");
  EXPECT_EQ(a[1].second.size(), 32u);
  EXPECT_NE(a[1].second, b[1].second);
  EXPECT_EQ(a[2].second, signText("k", "1700000000", a[1].second, "DELETE", "/register?x=1", body));
  http::Headers bare = k.sign("POST", "http://10.0.0.1:20000", body).value();
  EXPECT_EQ(bare[2].second, signText("k", "1700000000", bare[1].second, "POST", "/", body));

  const SharedSecret off;
  EXPECT_FALSE(off.on());
  EXPECT_TRUE(off.ready());
  EXPECT_EQ(off.sign("POST", "http://h/wakeup", body).value(), http::Headers{});
  EXPECT_FALSE(SharedSecret::fromEnvironment(MapEnvironment{{"KORVO_SHARED_SECRET", ""}}).on());
  EXPECT_TRUE(SharedSecret::fromEnvironment(MapEnvironment{{"KORVO_SHARED_SECRET", "k"}}).on());
}

TEST(WireSignature, TheWindowAndTheFormsOfTheHeaders) {
  const std::string body = "{}";
  const std::string now = std::to_string(kNow);
  const std::string nonce(kNonce);
  auto sig = [&](std::string_view ts, std::string_view n = kNonce, std::string_view method = "POST",
                 std::string_view target = "/slot/free") {
    return signText("k", ts, n, method, target, body);
  };
  std::string upper = sig(now);
  for (size_t i = 3; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  const std::string v1 = "sha256=" + korvo::testing::opensslHmac("k", now + "." + body);
  struct Case {
    std::string name, timestamp, nonce, signature;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"now", now, nonce, sig(now), true},
           {"300 s old", "1699999700", nonce, sig("1699999700"), true},
           {"300 s ahead", "1700000300", nonce, sig("1700000300"), true},
           {"301 s old", "1699999699", nonce, sig("1699999699"), false},
           {"301 s ahead", "1700000301", nonce, sig("1700000301"), false},
           {"upper-case hex", now, nonce, upper, true},
           {"another timestamp than signed", "1700000001", nonce, sig(now), false},
           {"another secret", now, nonce, signText("j", now, kNonce, "POST", "/slot/free", body),
            false},
           {"signed for another path", now, nonce, sig(now, kNonce, "POST", "/slot/opened-pr"),
            false},
           {"signed for another method", now, nonce, sig(now, kNonce, "DELETE"), false},
           {"signed with another nonce", now, nonce, sig(now, "ffeeddccbbaa99887766554433221100"),
            false},
           {"the first scheme", now, nonce, v1, false},
           {"plus sign", "+" + now, nonce, sig("+" + now), false},
           {"negative", "-1", nonce, sig("-1"), false},
           {"fraction", now + ".0", nonce, sig(now + ".0"), false},
           {"white space", " " + now, nonce, sig(" " + now), false},
           {"beyond 64 bits", "99999999999999999999", nonce, sig("99999999999999999999"), false},
           {"no timestamp", "", nonce, sig(""), false},
           {"no nonce", now, "", sig(now, ""), false},
           {"short nonce", now, nonce.substr(2), sig(now, nonce.substr(2)), false},
           {"nonce not hex", now, "zz" + nonce.substr(2), sig(now, "zz" + nonce.substr(2)), false},
           {"prefix in upper case", now, nonce, "V2=" + sig(now).substr(3), false},
           {"bare hex", now, nonce, sig(now).substr(3), false},
           {"cut short", now, nonce, sig(now).substr(0, 60), false},
           {"no signature", now, nonce, "", false},
       }) {
    EXPECT_EQ(verify("k", c.timestamp, c.nonce, c.signature, {"POST", "/slot/free", body}, kNow),
              c.valid)
        << c.name;
  }
}

TEST(WireReplayCache, EachSignatureOnceAndTheWindowShrinksRatherThanForget) {
  auto digest = [](unsigned char b) {
    hmac::Digest d{};
    d.fill(b);
    return d;
  };
  replayCache seen(3);
  EXPECT_TRUE(seen.firstUse(kNow, digest(1), kNow));
  EXPECT_FALSE(seen.firstUse(kNow, digest(1), kNow));
  EXPECT_TRUE(seen.firstUse(kNow, digest(2), kNow));
  EXPECT_TRUE(seen.firstUse(kNow - 10, digest(3), kNow));
  // Full: the oldest goes, and nothing signed at or before its time passes any more.
  EXPECT_TRUE(seen.firstUse(kNow + 1, digest(4), kNow));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.firstUse(kNow - 10, digest(3), kNow));
  EXPECT_FALSE(seen.firstUse(kNow - 20, digest(5), kNow));
  EXPECT_FALSE(seen.firstUse(kNow, digest(2), kNow));
  EXPECT_TRUE(seen.firstUse(kNow + 2, digest(6), kNow));
  // What the window no longer takes is forgotten as the clock moves on.
  EXPECT_TRUE(seen.firstUse(kNow + 400, digest(7), kNow + 400));
  EXPECT_EQ(seen.size(), 1u);
}

// Services take requests on many threads: each signature still passes once.
KORVO_LABEL_TEST(concurrency, WireReplayCache, ConcurrentUsesTakeEachSignatureOnce);
TEST(WireReplayCache, ConcurrentUsesTakeEachSignatureOnce) {
  replayCache seen(1000);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        hmac::Digest d{};
        d[0] = static_cast<unsigned char>(i);
        d[1] = static_cast<unsigned char>(i >> 8);
        if (seen.firstUse(kNow + i % 7, d, kNow)) ++taken;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken.load(), 500);
  EXPECT_EQ(seen.size(), 500u);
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

// Headers for a request to target with body: the signature's cases.
using headerMaker =
    std::function<http::Headers(const std::string& target, const std::string& body)>;

struct signatureCase {
  std::string name;
  // A function rather than fixed headers, because the signature depends on the body and each
  // endpoint has its own.
  headerMaker headers;
  std::string body;  // when not empty, sent instead of the endpoint's own body
};

std::vector<signatureCase> signatureCases(const std::string& secret) {
  auto at = [secret](int64_t t, std::string key = "", std::string method = "POST",
                     std::string otherTarget = "") {
    return [=](const std::string& target, const std::string& body) {
      return signatureHeaders(key.empty() ? secret : key, t, kNonce,
                              {method, otherTarget.empty() ? target : otherTarget, body})
          .value();
    };
  };
  return {
      {"good", at(kNow)},
      // The very same request again.
      {"replayed", at(kNow)},
      {"missing", [](const std::string&, const std::string&) { return http::Headers{}; }},
      {"timestamp only",
       [](const std::string&, const std::string&) {
         return http::Headers{{"X-Korvo-Timestamp", "1700000000"}};
       }},
      {"wrong secret", at(kNow, "not-" + secret)},
      {"stale", at(kNow - 301)},
      {"future", at(kNow + 301)},
      {"signed for another endpoint", at(kNow + 1, "", "POST", "/elsewhere")},
      {"signed for another method", at(kNow + 1, "", "PUT")},
      {"malformed timestamp",
       [secret](const std::string& target, const std::string& body) {
         return http::Headers{
             {"X-Korvo-Timestamp", "1700000000.5"},
             {"X-Korvo-Nonce", std::string(kNonce)},
             {"X-Korvo-Signature", signText(secret, "1700000000.5", kNonce, "POST", target, body)}};
       }},
      {"without v2=",
       [secret](const std::string& target, const std::string& body) {
         return http::Headers{
             {"X-Korvo-Timestamp", "1700000000"},
             {"X-Korvo-Nonce", std::string(kNonce)},
             {"X-Korvo-Signature",
              signText(secret, "1700000000", kNonce, "POST", target, body).substr(3)}};
       }},
      {"the first scheme",
       [secret](const std::string&, const std::string& body) {
         return http::Headers{{"X-Korvo-Timestamp", "1700000000"},
                              {"X-Korvo-Signature", "sha256=" + korvo::testing::opensslHmac(
                                                                    secret, "1700000000." + body)}};
       }},
      {"signed for another body",
       [secret](const std::string& target, const std::string& body) {
         return signatureHeaders(secret, kNow + 2, kNonce, {"POST", target, body + " "}).value();
       }},
      // Refused before anything reads the body as JSON.
      {"not JSON, unsigned", [](const std::string&, const std::string&) { return http::Headers{}; },
       "{not json"},
  };
}

TEST_F(WireEndpoints, WithTheSecretOnlyGoodSignaturesAreTaken) {
  ASSERT_NO_FATAL_FAILURE(serve("wire-s3cret"));
  for (const endpoint& e : endpoints()) {
    const std::string target = parseURL(e.url).value().requestTarget();
    for (const signatureCase& c : signatureCases("wire-s3cret")) {
      SCOPED_TRACE(e.url + ": " + c.name);
      const std::string body = c.body.empty() ? e.body : c.body;
      const size_t before = traces();
      http::Response r = post(e, body, c.headers(target, body));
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
  http::Response r = post(
      wakeup, big, signatureHeaders("wire-s3cret", kNow, kNonce, {"POST", "/wakeup", big}).value());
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
      http::Response r =
          post(e, e.body, c.headers(parseURL(e.url).value().requestTarget(), e.body));
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_GT(traces(), before);
    }
  }
}

// The dispatcher's requests to a slot (dispatch, stop, broadcast) against a real listener.
class WireDispatcherToListener : public DispatcherTest {
 protected:
  // Sets the secret of the dispatcher's side only; the listener keeps the one it was built with,
  // so a test can make the two differ.
  std::unique_ptr<Dispatcher> dispatcherFor(const ListenerServer& listener, std::string secret) {
    sharedSecret = std::move(secret);
    return make({{"korvo-slot-1", listener.url(), ""}});
  }
};

TEST_F(WireDispatcherToListener, SignedWithTheSameSecretEveryMessageIsTaken) {
  ListenerServer listener("korvo-slot-1", {}, {}, nullptr, fixedClock("wire"));
  auto d = dispatcherFor(listener, "wire");
  // The dispatch must come first, because the stop looks for the slot that holds issue 7 of o/r.
  // The logs are read only after waitForTasks().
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
    // A new dispatcher for each pass starts with an empty queue, so both passes expect "queue
    // len=1".
    auto d = dispatcherFor(listener, secret);
    // A 401 counts as an unreachable slot, so the issue is queued and not lost.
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
  // One listener served both passes, so an empty log shows that neither secret got a message
  // through.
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
              secret.empty() ? ""
                             : signText(secret, "1700000000", r.header("X-Korvo-Nonce"), "POST",
                                        "/wakeup", r.body));
  }
}

// Requests as korvo's own clients sign them, captured on the way and played again: each is
// taken once, at the endpoint and with the method it was signed for, and nowhere else.
class WireReplays : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherOptions o;
    o.selfURL = "http://192.0.2.10:18081";
    o.slots = {slot_.config()};
    o.commenter = forge;
    o.permissions = forge;
    o.commenterPermission = "none";
    o.sharedSecret = kSecret;  // on the real clock, as korvo's clients sign
    o.logger = &log.logger();
    d_ = NewDispatcher(std::move(o));
    serveOnLoopback(*d_);
  }

  // The request's own korvo headers and body, sent to path.
  int replay(const korvo::testing::RecordedRequest& r, const std::string& path,
             const std::string& method = "POST") {
    http::Headers headers{{"Content-Type", "application/json"}};
    for (const auto& [name, value] : r.headers) {
      if (name.starts_with("X-Korvo-")) headers.emplace_back(name, value);
    }
    auto res = client_.send(http::Request{method, servedURL(path), headers, r.body});
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->status : 0;
  }
  std::string slots() { return client_.get(servedURL("/slots")).value().body; }

  static constexpr const char* kSecret = "replay-s3cret";
  FakeSlot slot_{"korvo-slot-1"};
  std::unique_ptr<Dispatcher> d_;
  http::Client client_{std::chrono::seconds(30)};
};

TEST_F(WireReplays, ANoticeOrAMessageIsTakenOnceAndOnlyWhereItWasSent) {
  // The dispatcher hands issue 7 to the slot; its signed dispatch message, replayed to
  // /broadcast, would hand the issue to every slot.
  ASSERT_EQ(d_->dispatchIssue("fix it", comment(7, "/claude fix it")), Outcome::assigned);
  const korvo::testing::RecordedRequest dispatch = slot_.server().requests().back();
  ASSERT_EQ(dispatch.path, "/wakeup");
  EXPECT_EQ(replay(dispatch, "/broadcast"), 401);
  EXPECT_EQ(slot_.wakeups().size(), 1u);

  // The slot's opened-PR notice, as `agent opened-pr` sends it, replayed to /slot/free
  // would free the slot while it works.
  korvo::testing::FakeServer standIn;
  standIn.on("POST", "/slot/opened-pr", korvo::testing::FakeResponse{200, ""});
  korvo::testing::KorvoResult run = korvo::testing::runKorvo(
      {{"agent", "opened-pr", "15", "--slot", "korvo-slot-1", "--dispatcher-url", standIn.url()},
       {{"KORVO_SHARED_SECRET", kSecret}}});
  ASSERT_EQ(run.status, 0) << run.err;
  const korvo::testing::RecordedRequest notice = standIn.requests().at(0);
  EXPECT_EQ(replay(notice, "/slot/free"), 401);
  EXPECT_NE(slots().find(R"("status":"busy")"), std::string::npos) << slots();

  // Where it was sent it is taken, once.
  EXPECT_EQ(replay(notice, "/slot/opened-pr"), 200);
  EXPECT_TRUE(log.has("dispatcher: slot korvo-slot-1 recorded opened PR #15"));
  const size_t lines = log.lines().size();
  EXPECT_EQ(replay(notice, "/slot/opened-pr"), 401);
  EXPECT_EQ(log.lines().size(), lines);
}

}  // namespace
}  // namespace korvo::wire
