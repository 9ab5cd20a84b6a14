/*
 * Drives a whole Relay over loopback HTTP and checks its answers, its journal, metrics and log,
 * and what arrives at fake targets. relayServer bundles the relay with a temporary store, a
 * captured log and a clock that stands still until advance(), so expected times can be written out
 * literally. Deliveries run on other threads in real time, so tests wait for them with a limit of
 * 10 s. Where a peer address other than loopback is needed, the handlers are called directly with
 * a request built by hand.
 */
#include "relay/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/json.h"
#include "tests/captured_log.h"
#include "tests/fake_server.h"
#include "tests/labels.h"
#include "tests/loopback_server.h"
#include "tests/raw_http.h"
#include "tests/temp_dir.h"
#include "tests/webhooks.h"

namespace korvo::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::loadWebhook;
using testing::RecordedRequest;
using testing::signedHeaders;

// The relay on a loopback port, with a wall clock that moves only when told.
class relayServer {
 public:
  // Path, clock, retry timing and log are overwritten whatever the test passes in; the other
  // settings are the test's own.
  explicit relayServer(relayConfig config = {}) {
    config.store.path = (dir_.path() / "registrations.json").string();
    // Locked because the relay reads the clock on its server's threads while the test may be
    // moving it.
    config.store.now = [this] {
      std::lock_guard lock(clockMu_);
      return now_;
    };
    // The default secret fits the signatures that the webhook fixtures carry. Tests that bring
    // their own secrets have to sign the fixtures again.
    if (config.secrets.empty() && !config.insecureNoSignature) config.secrets = {"s3cret"};
    // Retries follow within milliseconds, and a constant jitter keeps their pauses the same in
    // every run.
    config.delivery.retryBase = 2ms;
    config.delivery.jitter = [] { return 1.0; };
    config.log = &log_.logger();
    relay_ = std::make_unique<Relay>(std::move(config));
    // Loaded before the server opens, so no request meets a relay that is still reading its store.
    auto loaded = relay_->load();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    server_.emplace([this](http::Server& s) { relay_->Router(s); });
  }
  // The server goes first, because its handlers point into the relay. The relay goes next, while
  // the log, the clock and the directory it uses still exist.
  ~relayServer() {
    server_.reset();
    relay_.reset();
  }

  void advance(std::chrono::seconds d) {
    std::lock_guard lock(clockMu_);
    now_.unixSeconds += d.count();
  }
  std::string url(std::string_view path) const { return server_->url(path); }
  http::Response send(std::string method, std::string_view path, std::optional<std::string> body,
                      http::Headers headers = {}) {
    // A failed call is reported here and returns an empty response, so the caller's own comparison
    // fails instead of the test crashing. error() is evaluated only when the expectation fails.
    auto r = http::Client(10s).send(http::Request{std::move(method), url(path), headers, body});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(http::Response{});
  }
  http::Response hook(const testing::webhookFixture& h) {
    return send("POST", "/hooks/forge", h.body, h.headers);
  }
  // Sends no signature of the shared secret, so a relay that has one treats this as a stranger's
  // call.
  http::Response registration(std::string method, const agentRegistration& reg) {
    return send(std::move(method), "/register", encodeRegistration(reg),
                {{"Content-Type", "application/json"}});
  }
  // Waits until GET path answers with text in its body.
  bool waitFor(std::string_view path, std::string_view text) {
    // Measured on the steady clock; the relay's own clock stands still and would never reach the
    // end.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (send("GET", path, std::nullopt).body.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string logText() const { return log_.text(); }
  Relay& relay() { return *relay_; }
  int port() const { return server_->port(); }
  http::ServerStats serverStats() { return server_->server().stats(); }
  std::string storePath() const { return (dir_.path() / "registrations.json").string(); }

 private:
  TempDir dir_;
  std::mutex clockMu_;
  // 2023-11-14T22:13:20Z, the time that the expected answers below start from.
  gotext::Time now_ = gotext::fromUnix(1'700'000'000, 0);  // guarded by clockMu_
  testing::CapturedLog log_;
  // Declared after the directory, the clock and the log, which it uses until it is destroyed.
  std::unique_ptr<Relay> relay_;
  std::optional<testing::LoopbackServer> server_;
};

// Joins code and body, such as "200 ok\n", so one comparison checks both.
std::string status(const http::Response& r) {
  return std::to_string(r.status) + " " + r.body;
}

KORVO_LABEL_SUITE(concurrency, RelayServiceConcurrent);

// Sends one webhook for each verdict through a single relay. The order of the calls matters, as
// the journal is compared entry by entry at the end.
TEST(RelayServiceConcurrent, ForgeHookVerdictsInTheirOrder) {
  FakeServer target;
  target.on("POST", "/wakeup", FakeResponse{200});
  relayServer relay;
  // Issue 0 and an empty branch set no limit, so the comment on issue 1 matches this record.
  ASSERT_EQ(
      relay.registration("POST", {"korvo-admin/demo", 0, "", target.url() + "/wakeup"}).status,
      200);

  testing::webhookFixture comment = loadWebhook("issue_comment-created");
  EXPECT_EQ(
      status(relay.hook(comment)),
      R"(200 {"delivery":"c23c395b-7c13-4e43-842b-7fc26717856c","event":"issue_comment","targets":1})"
      "\n");
  // The webhook is answered before its delivery, so the target's request has to be waited for.
  ASSERT_TRUE(target.waitForRequests(1, 10s));
  RecordedRequest got = target.requests()[0];
  EXPECT_EQ(
      got.body,
      R"({"event":"issue_comment","repo":"korvo-admin/demo","issue":1,"title":"First issue","user":"korvo-admin","comment":"comment to trigger webhook","comment_id":7})");
  EXPECT_EQ(got.header("X-Korvo-Delivery"), "c23c395b-7c13-4e43-842b-7fc26717856c");

  // The same delivery again goes to nobody.
  EXPECT_EQ(status(relay.hook(comment)),
            R"(200 {"delivery":"c23c395b-7c13-4e43-842b-7fc26717856c","duplicate":true})"
            "\n");
  EXPECT_EQ(status(relay.hook(loadWebhook("push"))),
            R"(200 {"delivery":"610ae9a2-7421-4ca9-96fe-a3ca4cd2cdfa","ignored":"push/push"})"
            "\n");

  testing::webhookFixture tampered = loadWebhook("pull_request-closed-merged");
  // A space after the first brace leaves the JSON's meaning alone but changes its bytes, and the
  // signature is over the bytes.
  tampered.body.insert(1, " ");
  EXPECT_EQ(status(relay.hook(tampered)), "401 bad signature\n");
  testing::webhookFixture notJSON{{{"X-Gitea-Event", "issue_comment"}}, "{not json"};
  // Signed correctly, since a bad signature would be answered 401 before the body is parsed.
  notJSON.headers = signedHeaders(notJSON, "s3cret");
  EXPECT_EQ(status(relay.hook(notJSON)),
            "400 invalid JSON: invalid character 'n' looking for beginning of object key string\n");
  // One byte over the limit and unsigned: 413 rather than 401 shows that the size is checked
  // first.
  testing::webhookFixture big{{{"X-Gitea-Event", "push"}}, std::string(kMaxWebhookBody + 1, ' ')};
  EXPECT_EQ(relay.hook(big).status, 413);
  // Refused for its method before anything is recorded, so the journal below has no entry for it.
  EXPECT_EQ(status(relay.send("GET", "/hooks/forge", std::nullopt)), "405 method not allowed\n");

  // A signature check comes before the body is read as JSON; a refused delivery is not
  // remembered, so the forge's retry with the right signature gets through.
  testing::webhookFixture merged = loadWebhook("pull_request-closed-merged");
  testing::webhookFixture badlySigned = merged;
  badlySigned.headers = signedHeaders(merged, "wrong");
  EXPECT_EQ(relay.hook(badlySigned).status, 401);
  // The same delivery was refused as tampered and as badly signed; had either attempt been
  // remembered, this would answer duplicate.
  EXPECT_THAT(relay.hook(merged).body, HasSubstr(R"("event":"pull_request_closed","targets":1)"));
  // The comment and the merged pull request each went to the one target, which makes two. Waiting
  // for the count keeps the checks below from running ahead of the second delivery.
  ASSERT_TRUE(relay.waitFor("/metrics", "korvo_relay_deliveries_total{outcome=\"ok\"} 2\n"));

  // What the operator sees.
  http::Response deliveries = relay.send("GET", "/deliveries", std::nullopt);
  auto doc = json::parse(deliveries.body);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> verdicts;
  for (const auto& d : (*doc)["deliveries"]) verdicts.push_back(d["verdict"].get<std::string>());
  // Newest first, so the list reads the calls above backwards, from the merged pull request to the
  // first comment.
  EXPECT_EQ(verdicts,
            (std::vector<std::string>{"accepted", "bad-signature", "too-large", "bad-json",
                                      "bad-signature", "ignored", "duplicate", "accepted"}));
  // The last element is the oldest entry, the issue comment.
  const auto& first = (*doc)["deliveries"].back();
  EXPECT_EQ(first["received_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(first["repo"], "korvo-admin/demo");
  EXPECT_EQ(first["targets"][0]["outcome"], "ok");
  const std::string metrics = relay.send("GET", "/metrics", std::nullopt).body;
  EXPECT_THAT(
      metrics,
      HasSubstr("korvo_relay_webhooks_total{event=\"issue_comment\",verdict=\"accepted\"} 1\n"));
  EXPECT_THAT(
      metrics,
      HasSubstr("korvo_relay_webhooks_total{event=\"issue_comment\",verdict=\"duplicate\"} 1\n"));
  // Counted under the forge's own event header, pull_request, not under the translated name
  // pull_request_closed that the answer carries.
  EXPECT_THAT(
      metrics,
      HasSubstr(
          "korvo_relay_webhooks_total{event=\"pull_request\",verdict=\"bad-signature\"} 2\n"));
  EXPECT_THAT(metrics,
              HasSubstr("korvo_relay_webhooks_total{event=\"push\",verdict=\"too-large\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("korvo_relay_deliveries_total{outcome=\"ok\"} 2\n"));
  EXPECT_THAT(metrics, HasSubstr("korvo_relay_registrations 1\n"));
  EXPECT_THAT(metrics, HasSubstr("korvo_relay_targets_dead 0\n"));
  EXPECT_THAT(relay.logText(),
              HasSubstr("relay: delivery=c23c395b-7c13-4e43-842b-7fc26717856c event=issue_comment "
                        "type=issue_comment repo=korvo-admin/demo verdict=accepted targets=1\n"));
  // Comment bodies and secrets stay out of the log.
  EXPECT_THAT(relay.logText(), ::testing::Not(HasSubstr("comment to trigger webhook")));
  EXPECT_THAT(relay.logText(), ::testing::Not(HasSubstr("s3cret")));
}

// Three registrations for one repository, limited to a branch, to an issue and not at all, show
// which target each run reaches.
TEST(RelayServiceConcurrent, SignedActionsDeliveriesReachTheirTargets) {
  FakeServer branch, pull, all;
  for (FakeServer* s : {&branch, &pull, &all}) s->on("POST", "/w", FakeResponse{200});
  // Two secrets at once, as during a change of secret. The webhooks below are signed with the
  // second, so the check must not stop at the first.
  relayServer relay({.secrets = {"old", "new"}});
  ASSERT_EQ(relay.registration("POST", {"korvo-admin/demo", 0, "main", branch.url() + "/w"}).status,
            200);
  ASSERT_EQ(relay.registration("POST", {"korvo-admin/demo", 7, "", pull.url() + "/w"}).status, 200);
  // Written in other letter case than the fixtures' repository, so this target is reached only if
  // case does not count.
  ASSERT_EQ(relay.registration("POST", {"Korvo-Admin/Demo", 0, "", all.url() + "/w"}).status, 200);

  // Three different forge events, all translated to action_run.
  for (std::string name :
       {"action_run_success", "action_run_failure-pull", "workflow_run-completed"}) {
    testing::webhookFixture h = loadWebhook(name);
    h.headers = signedHeaders(h, "new");
    EXPECT_THAT(relay.hook(h).body, HasSubstr(R"("event":"action_run")")) << name;
  }
  // The unlimited target gets all three events, the other two get one each.
  ASSERT_TRUE(all.waitForRequests(3, 10s));
  ASSERT_TRUE(branch.waitForRequests(1, 10s));
  ASSERT_TRUE(pull.waitForRequests(1, 10s));
  EXPECT_THAT(branch.requests()[0].body,
              HasSubstr(R"("branch":"main","status":"success","workflow":"ci.yml"})"));
  EXPECT_THAT(pull.requests()[0].body, HasSubstr(R"("issue":7,)"));
  EXPECT_THAT(pull.requests()[0].body, HasSubstr(R"("workflow":"lint.yml"})"));
  // Counts on one target receiving its events in the order they were queued: the third request is
  // the third webhook.
  EXPECT_EQ(all.requests()[2].header("X-Korvo-Delivery"), "a1b2c3d4-e5f6-4789-8abc-def012345678");
  // An event that should not come cannot be waited for, so a short pause gives a wrong one time to
  // show up.
  std::this_thread::sleep_for(50ms);  // nothing more arrives
  EXPECT_EQ(branch.requests().size(), 1u);
  EXPECT_EQ(pull.requests().size(), 1u);
}

TEST(RelayServiceConcurrent, RegistrationsRefreshExpireAndGo) {
  FakeServer target;
  target.on("POST", "/w", FakeResponse{200});
  relayServer relay;
  const agentRegistration reg{"owner/repo", 42, "", target.url() + "/w"};
  // A record lives 25 hours: 22:13:20 on the 14th gives 23:13:20 on the 15th.
  EXPECT_EQ(status(relay.registration("POST", reg)),
            R"(200 {"status":"registered","expires_at":"2023-11-15T23:13:20Z"})"
            "\n");
  relay.advance(12h);
  // Twelve hours later it is 10:13:20 on the 15th, and the 25 hours are counted anew from there,
  // to 11:13:20 on the 16th.
  EXPECT_EQ(status(relay.registration("POST", reg)),
            R"(200 {"status":"refreshed","expires_at":"2023-11-16T11:13:20Z"})"
            "\n");
  // A refresh moves last_seen and expires_at but leaves registered_at at the first registration.
  EXPECT_EQ(
      status(relay.send("GET", "/registrations", std::nullopt)),
      "200 "
      R"({"registrations":[{"repo":"owner/repo","issue":42,"url":")" +
          reg.URL +
          R"(","registered_at":"2023-11-14T22:13:20Z","last_seen":"2023-11-15T10:13:20Z","expires_at":"2023-11-16T11:13:20Z","target":{"state":"ok","queued":0}}]})"
          "\n");

  // Lands exactly on expires_at, so this also checks that a record is already gone at that very
  // second.
  relay.advance(25h);
  EXPECT_EQ(status(relay.send("GET", "/registrations", std::nullopt)),
            "200 {\"registrations\":[]}\n");
  // The listing above left the expired record out, yet the sweep still counts 1: until then it was
  // only hidden, not removed.
  relay.relay().sweep();
  EXPECT_THAT(relay.logText(), HasSubstr("relay: 1 registrations expired"));
  // No record names the URL any more, so the sweep made the engine let go of its target too.
  EXPECT_FALSE(relay.relay().engine().info(reg.URL).has_value());

  // DELETE removes the exact record and answers 200 when there is none.
  ASSERT_EQ(relay.registration("POST", reg).status, 200);
  agentRegistration other = reg;
  other.Issue = 43;
  EXPECT_EQ(status(relay.registration("DELETE", other)), "200 {\"removed\":false}\n");
  other = reg;
  // Removal ignores the letter case of the repository, so this finds the record stored as
  // owner/repo.
  other.Repo = "OWNER/REPO";
  EXPECT_EQ(status(relay.registration("DELETE", other)), "200 {\"removed\":true}\n");
  EXPECT_EQ(status(relay.registration("DELETE", other)), "200 {\"removed\":false}\n");
  EXPECT_EQ(relay.relay().store().size(), 0u);
}

TEST(RelayServiceConcurrent, RegistrationsRefusedAndCapped) {
  relayServer relay;
  // No webhook is sent to this relay, so nothing ever connects to this address.
  const std::string url = "http://127.0.0.1:9/w";
  struct Case {
    std::string name, method, body, want;
  };
  for (const Case& c : std::vector<Case>{
           {"bad JSON", "POST", "{", "400 invalid JSON: unexpected end of JSON input\n"},
           {"bad record", "POST", R"({"repo":"nope","url":"http://127.0.0.1/w"})",
            "400 repo must be owner/name of letters, digits, '.', '_' and '-'\n"},
           {"public target", "POST", R"({"repo":"o/r","url":"http://8.8.8.8/w"})",
            "403 url not allowed: 8.8.8.8 is outside --allow-target\n"},
           // A label of 64 characters fails in the resolver itself, with no query sent.
           {"unresolvable target", "POST",
            R"({"repo":"o/r","url":"http://)" + std::string(64, 'a') + R"(.invalid/w"})",
            "400 url: lookup " + std::string(64, 'a') + ".invalid: no such host\n"},
           {"too large", "POST", std::string(kMaxRegistrationBody + 1, ' '),
            "413 request body too large\n"},
           {"other method", "PUT", "{}", "405 method not allowed\n"},
       }) {
    // Names the failing case, as all of them share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(relay.send(c.method, "/register", c.body)), c.want);
  }
  // Fifty records that differ only in their issue fill the cap for one URL. The 51st is refused
  // and the count stays at 50.
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(relay.registration("POST", {"o/r", i, "", url}).status, 200);
  }
  EXPECT_EQ(status(relay.registration("POST", {"o/r", 51, "", url})),
            "429 too many registrations for this url\n");
  EXPECT_EQ(relay.relay().store().size(), 50u);

  // Registrants outside the allowed ranges are refused, for DELETE too.
  relayServer narrow({.allowRegistrant = *AllowList::parse({"10.0.0.0/8"}, "--allow-registrant")});
  EXPECT_EQ(status(narrow.registration("POST", {"o/r", 0, "", url})), "403 forbidden\n");
  EXPECT_EQ(status(narrow.registration("DELETE", {"o/r", 0, "", url})), "403 forbidden\n");
  relayServer forge({.allowForge = *AllowList::parse({"10.0.0.0/8"}, "--allow-forge")});
  // The webhook carries a good signature, so only the address can be the reason for the refusal.
  EXPECT_EQ(status(forge.hook(loadWebhook("push"))), "403 forbidden\n");
}

TEST(RelayServiceConcurrent, ForgeHooksFromOutsideTheAllowListAreRefusedAtTheHead) {
  // Bodies that announce 5 MiB and start to arrive at once.
  const std::string start =
      "POST /hooks/forge HTTP/1.1\r\nHost: relay\r\nX-Gitea-Event: push\r\n"
      "Content-Length: 5000000\r\n\r\n" +
      std::string(64 << 10, '{');
  // The announced 5000000 bytes are below kMaxWebhookBody, 5 << 20 = 5242880, so the 403 cannot
  // come from the size.
  relayServer forge({.allowForge = *AllowList::parse({"10.0.0.0/8"}, "--allow-forge")});
  std::vector<std::unique_ptr<testing::RawConnection>> conns;
  // Held in memory, the first 64 KiB of each of the 100 connections would add up to 6553600 bytes.
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<testing::RawConnection>(forge.port()));
    conns.back()->send(start);
  }
  // None of the bodies is complete, so an answer at this point can only rest on the head.
  for (auto& c : conns) {
    std::string response = c->readResponse();
    EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\nforbidden\n"));
  }
  // Nothing of theirs was kept, though they are still sending.
  for (auto& c : conns) c->send(std::string(64 << 10, '{'));
  EXPECT_EQ(forge.serverStats().pendingBodyBytes, 0u);
  // Exactly 100: a refusal at the head is counted once, and the handler does not count it again.
  EXPECT_THAT(forge.send("GET", "/metrics", std::nullopt).body,
              HasSubstr("korvo_relay_webhooks_total{event=\"push\",verdict=\"forbidden\"} 100\n"));

  // An allowed forge's body is held as it arrives.
  relayServer open({.allowForge = *AllowList::parse({"127.0.0.0/8"}, "--allow-forge")});
  testing::RawConnection allowed(open.port());
  allowed.send(start);
  // The server reads on its own threads, so the count is polled until the 64 KiB have arrived or
  // 10 s have passed.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (open.serverStats().pendingBodyBytes < (64u << 10) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  // The body never completes, so it stays pending and the webhook is not judged.
  EXPECT_GE(open.serverStats().pendingBodyBytes, 64u << 10);
}

// With the shared secret, a registration makes the relay sign what it delivers, so only
// korvo's services, which sign with that secret, may add or remove one.
TEST(RelayServiceConcurrent, WithTheSharedSecretRegistrationsMustBeSigned) {
  const wire::SharedSecret secret("wire");
  relayServer relay({.wire = secret});
  const agentRegistration reg{"o/r", 0, "", "http://127.0.0.1:9/broadcast"};
  const std::string body = encodeRegistration(reg);
  const std::string registerURL = relay.url("/register");

  // Unsigned, signed with another secret, or signed for the other method: refused, and the
  // store stays as it was.
  auto signedBy = [&](const wire::SharedSecret& s, std::string_view method) {
    // The signature covers method, URL and body, so headers made for one method do not fit the
    // other.
    http::Headers h = s.sign(method, registerURL, body).value();
    h.emplace_back("Content-Type", "application/json");
    return h;
  };
  for (const auto& [method, headers] : std::vector<std::pair<std::string, http::Headers>>{
           {"POST", {}},
           {"POST", signedBy(wire::SharedSecret("other"), "POST")},
           {"POST", signedBy(secret, "DELETE")},
       }) {
    EXPECT_EQ(status(relay.send(method, "/register", body, headers)), "401 bad signature\n");
  }
  EXPECT_EQ(relay.relay().store().size(), 0u);

  // The services' own call signs; the same request a second time is refused.
  ASSERT_TRUE(relayCall("POST", registerURL, reg, 10s, secret));
  EXPECT_EQ(relay.relay().store().size(), 1u);
  // Kept and sent twice unchanged: the first use succeeds, and the second fails although the
  // signature itself is right.
  const http::Headers once = signedBy(secret, "POST");
  EXPECT_EQ(relay.send("POST", "/register", body, once).status, 200);
  EXPECT_EQ(status(relay.send("POST", "/register", body, once)), "401 bad signature\n");

  // A DELETE by a stranger leaves the registration alone.
  EXPECT_EQ(status(relay.registration("DELETE", reg)), "401 bad signature\n");
  EXPECT_EQ(relay.relay().store().size(), 1u);
  // Without the secret argument the call goes out unsigned, and the relay's status and body come
  // back in the error's message.
  auto unsignedCall = relayCall("DELETE", registerURL, reg, 10s);
  ASSERT_FALSE(unsignedCall);
  EXPECT_EQ(unsignedCall.error().message(), "relay returned HTTP 401: bad signature\n");
  ASSERT_TRUE(relayCall("DELETE", registerURL, reg, 10s, secret));
  EXPECT_EQ(relay.relay().store().size(), 0u);

  // Who may register is still decided first, by address.
  relayServer narrow(
      {.allowRegistrant = *AllowList::parse({"10.0.0.0/8"}, "--allow-registrant"), .wire = secret});
  // This request is unsigned as well; 403 instead of 401 shows that the address is checked before
  // the signature.
  EXPECT_EQ(status(narrow.registration("POST", reg)), "403 forbidden\n");
}

TEST(RelayServiceConcurrent, OperatorEndpoints) {
  relayServer relay({.insecureNoSignature = true});
  EXPECT_EQ(status(relay.send("GET", "/healthz", std::nullopt)), "200 ok\n");
  EXPECT_EQ(status(relay.send("GET", "/nowhere", std::nullopt)), "404 404 page not found\n");
  EXPECT_EQ(status(relay.send("POST", "/metrics", "")), "405 method not allowed\n");
  // Unsigned webhooks pass without any secret.
  testing::webhookFixture h = loadWebhook("issue_comment-created");
  // Only the event header is sent. No target is registered yet, so nothing is delivered and the
  // histogram below stays at 0.
  EXPECT_EQ(relay.hook({{{"X-Gitea-Event", "issue_comment"}}, h.body}).status, 200);
  const std::string metrics = relay.send("GET", "/metrics", std::nullopt).body;
  // The counters and the histogram are listed with 0 before anything has happened, so a reader
  // finds each series from the start.
  for (std::string line : {"# TYPE korvo_relay_webhooks_total counter\n",
                           "# TYPE korvo_relay_delivery_seconds histogram\n",
                           "korvo_relay_delivery_seconds_bucket{le=\"+Inf\"} 0\n",
                           "korvo_relay_dropped_total{reason=\"queue-full\"} 0\n",
                           "korvo_relay_dropped_total{reason=\"dead\"} 0\n"}) {
    EXPECT_THAT(metrics, HasSubstr(line));
  }

  // Metrics count for everyone, but name targets only for this machine.
  ASSERT_EQ(relay.registration("POST", {"o/r", 0, "", "http://127.0.0.1:9/secret-target"}).status,
            200);
  // Called without a socket, because a loopback connection could not show a peer from another
  // network.
  for (std::string_view peer : {"10.1.2.3:4444", "127.0.0.1:4444"}) {
    SCOPED_TRACE(peer);
    http::ServerRequest req;
    req.method = "GET";
    req.remoteAddr = peer;
    http::ServerResponse res;
    relay.relay().HandleMetrics(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr("\nkorvo_relay_queued 0\n"));
    EXPECT_THAT(res.body, HasSubstr("\nkorvo_relay_registrations 1\n"));
    // The URL appears in the queue depths, so it must be there for the loopback peer and missing
    // for the other.
    EXPECT_EQ(res.body.find("secret-target") != std::string::npos, peer.starts_with("127."));
  }

  // Registrations and deliveries name the services' addresses: this machine only.
  for (auto handler : {&Relay::HandleRegistrations, &Relay::HandleDeliveries}) {
    http::ServerRequest req;
    req.method = "GET";
    req.remoteAddr = "10.1.2.3:4444";
    http::ServerResponse res;
    (relay.relay().*handler)(req, res);
    EXPECT_EQ(res.status, 403);
    // IPv6 loopback, in brackets before the port, counts as this machine too.
    req.remoteAddr = "[::1]:4444";
    // A fresh response, so the 403 from the first call cannot leak into this check.
    http::ServerResponse ok;
    (relay.relay().*handler)(req, ok);
    EXPECT_EQ(ok.status, 200);
  }
}

}  // namespace
}  // namespace korvo::relay
