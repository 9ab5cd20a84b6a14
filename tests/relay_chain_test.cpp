// Forge events through korvo-relay to the real services: the dispatcher and a slot's
// listener register with a real relay, and a webhook signed as the forge signs it, or sent by
// the real forge of the test suite, ends as one WAKEUP dispatch line in the slot's log.
#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "tests/eventually.h"
#include "tests/fake_server.h"
#include "tests/gitea.h"
#include "tests/korvo_cli.h"
#include "tests/relay_chain.h"
#include "tests/webhooks.h"

namespace korvo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Posts a webhook to the relay as the forge does; the relay's answer.
std::string postHook(const relayChain& chain, const std::string& event, const std::string& delivery,
                     const std::string& body) {
  webhookFixture hook{{{"Content-Type", "application/json"},
                       {"X-Gitea-Event", event},
                       {"X-Gitea-Event-Type", event},
                       {"X-Gitea-Delivery", delivery}},
                      body};
  hook.headers = signedHeaders(hook, "s3cret");
  auto r = http::Client(10s).send(
      http::Request{"POST", chain.relayURL() + "/hooks/forge", hook.headers, hook.body});
  if (!r) return r.error().message();
  return fmt::format("{} {}", r->status, r->body);
}

// The chain, with KORVO_SHARED_SECRET on every process when sharedSecret is not empty: a
// comment reaches the slot, agent done frees it, and a closed pull request stops it.
void forgeEventsReachTheRealServices(const std::string& sharedSecret) {
  std::vector<std::pair<std::string, std::string>> env;
  if (!sharedSecret.empty()) env.emplace_back("KORVO_SHARED_SECRET", sharedSecret);
  FakeServer forge;
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           FakeResponse(200, R"({"permission":"write"})"));
  forge.expect("POST", "/api/v1/repos/o/r/issues/7/comments", FakeResponse(201, "{}"));
  relayChain chain({.repo = "o/r",
                    .forgeURL = forge.url(),
                    .forgePort = forge.port(),
                    .forgeToken = "forge-token",
                    .secret = "s3cret",
                    .env = std::move(env)});
  if (!chain.skipReason().empty()) GTEST_SKIP() << chain.skipReason();
  ASSERT_TRUE(chain.ok()) << chain.error();

  const std::string comment =
      R"({"action":"created","issue":{"number":7,"title":"Flaky test"},)"
      R"("comment":{"body":"please /claude fix the flaky test\nthanks","user":{"login":"alice"}},)"
      R"("repository":{"full_name":"o/r"},"sender":{"login":"alice"}})";
  // The dispatcher and the slot both registered for the repository.
  EXPECT_EQ(postHook(chain, "issue_comment", "d-1", comment),
            "200 {\"delivery\":\"d-1\",\"event\":\"issue_comment\",\"targets\":2}\n");
  ASSERT_TRUE(eventually([&] { return !chain.wakeupLog().empty(); })) << chain.logs();
  ASSERT_TRUE(eventually([&] { return forge.requests().size() >= 2; })) << chain.logs();
  const std::string line = chain.wakeupLog();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  auto msg = nlohmann::json::parse(line.substr(line.find("WAKEUP ") + 7));
  EXPECT_EQ(msg["event"], "dispatch");
  EXPECT_EQ(msg["intent"], "fix the flaky test");
  EXPECT_EQ(msg["issue"], 7);
  const RecordedRequest ack = forge.requests().back();
  EXPECT_EQ(ack.path, "/api/v1/repos/o/r/issues/7/comments");
  EXPECT_THAT(ack.body, HasSubstr(fmt::format("Picked up by **{}**", chain.slot())));
  EXPECT_EQ(chain.slotState()["status"], "busy");
  EXPECT_EQ(chain.slotState()["assigned_issue"], 7);

  EXPECT_EQ(chain.agentDone(), 0);
  EXPECT_EQ(chain.slotState()["status"], "free");

  // Busy again, then the pull request with the slot's issue number closes.
  EXPECT_THAT(postHook(chain, "issue_comment", "d-2", comment), HasSubstr("\"targets\":2"));
  ASSERT_TRUE(eventually([&] { return chain.slotState()["status"] == "busy"; })) << chain.logs();
  const std::string closed =
      R"({"action":"closed","number":7,"pull_request":{"title":"Fix","merged":true,)"
      R"("head":{"ref":"fix"}},"repository":{"full_name":"o/r"},"sender":{"login":"alice"}})";
  EXPECT_THAT(postHook(chain, "pull_request", "d-3", closed),
              HasSubstr(R"("event":"pull_request_closed","targets":2)"));
  EXPECT_TRUE(eventually([&] { return chain.slotState()["status"] == "free"; })) << chain.logs();

  // Every delivery, to the dispatcher and to the slot, was taken.
  EXPECT_TRUE(eventually([&] {
    auto r = http::Client(10s).get(chain.relayURL() + "/deliveries");
    if (!r) return false;
    size_t ok = 0;
    for (size_t at = 0; (at = r->body.find("\"outcome\":\"ok\"", at)) != std::string::npos; ++at) {
      ++ok;
    }
    return ok == 6;
  })) << chain.logs();
  if (!sharedSecret.empty()) {
    auto r = http::Client(10s).post(chain.dispatcherURL() + "/wakeup", "application/json",
                                    R"({"event":"pull_request_closed","repo":"o/r","issue":7})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "bad signature\n");
  }

  EXPECT_EQ(chain.stop(), (std::vector<int>{0, 0, 0})) << chain.logs();
  // Both services took their registrations away at exit (signed, with the secret on).
  const std::string logs = chain.logs();
  size_t removed = 0;
  for (size_t at = 0; (at = logs.find("relay: deregistered ", at)) != std::string::npos; ++at) {
    ++removed;
  }
  EXPECT_EQ(removed, 2u) << logs;
}

TEST(RelayChain, SignedForgeEventsReachTheRealServices) {
  forgeEventsReachTheRealServices("");
}

// With KORVO_SHARED_SECRET on every process, the relay's deliveries, the dispatch and stop
// messages and agent done are all signed and taken; an unsigned /wakeup is refused.
TEST(RelayChain, WithASharedSecretEveryHopIsSigned) {
  forgeEventsReachTheRealServices("wire-s3cret");
}

class RelayChainGitea : public GiteaTest {};

TEST_F(RelayChainGitea, ACommentOnTheForgeReachesTheSlotAndItsAcknowledgementTheIssue) {
  auto repoName = forge().createRepo(unique("relay"));
  ASSERT_TRUE(repoName) << repoName.error().message();
  const std::string repo = *repoName;
  TempDir home;
  const auto env = forge().clientEnv(home.path().string());
  const int forgePort = std::stoi(forge().host.substr(forge().host.rfind(':') + 1));
  relayChain chain({.repo = repo,
                    .forgeURL = forge().url,
                    .forgePort = forgePort,
                    .forgeToken = forge().token,
                    .secret = "s3cret",
                    .env = env});
  if (!chain.skipReason().empty()) GTEST_SKIP() << chain.skipReason();
  ASSERT_TRUE(chain.ok()) << chain.error();

  // The hook as an operator sets it up: type gitea, JSON, the relay's secret.
  auto hook = forge().expect(201, "POST", "/repos/" + repo + "/hooks",
                             {{"type", "gitea"},
                              {"active", true},
                              {"events", {"issue_comment", "pull_request", "pull_request_comment"}},
                              {"config",
                               {{"url", chain.relayURL() + "/hooks/forge"},
                                {"content_type", "json"},
                                {"secret", "s3cret"}}}});
  ASSERT_TRUE(hook) << hook.error().message();
  auto issue = forge().expect(201, "POST", "/repos/" + repo + "/issues", {{"title", "Flaky test"}});
  ASSERT_TRUE(issue) << issue.error().message();
  const int64_t n = (*issue)["number"];

  auto korvo = [&](std::vector<std::string> args) {
    auto e = env;
    e.emplace_back("FORGEJO_TOKEN", forge().token);
    args.insert(args.end(), {"--host", forge().host, "--repo", repo});
    return runKorvo({.args = args, .env = e, .dir = home.path().string()});
  };
  KorvoResult r = korvo({"comment", std::to_string(n), "--body", "/claude fix the flaky test"});
  ASSERT_EQ(r.status, 0) << r.err;

  ASSERT_TRUE(eventually([&] { return !chain.wakeupLog().empty(); })) << chain.logs();
  const std::string line = chain.wakeupLog();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  auto msg = nlohmann::json::parse(line.substr(line.find("WAKEUP ") + 7));
  EXPECT_EQ(msg["event"], "dispatch");
  EXPECT_EQ(msg["intent"], "fix the flaky test");
  EXPECT_EQ(msg["issue"], n);
  const std::string ack = fmt::format(
      "Picked up by **{}** \u2014 I'll get started on: fix the flaky test", chain.slot());
  EXPECT_TRUE(eventually([&] {
    auto comments =
        forge().expect(200, "GET", fmt::format("/repos/{}/issues/{}/comments", repo, n));
    if (!comments) return false;
    for (const auto& c : *comments) {
      if (c["body"] == ack) return true;
    }
    return false;
  })) << chain.logs();
  EXPECT_EQ(chain.agentDone(), 0);
  EXPECT_EQ(chain.slotState()["status"], "free");

  // A pull request whose number is the slot's issue: closing it frees the slot.
  ASSERT_TRUE(forge().expect(201, "POST", "/repos/" + repo + "/contents/fix.txt",
                             {{"content", "Zml4Cg=="}, {"message", "fix"}, {"new_branch", "fix"}}));
  auto pr = forge().expect(201, "POST", "/repos/" + repo + "/pulls",
                           {{"head", "fix"}, {"base", "main"}, {"title", "Fix the flaky test"}});
  ASSERT_TRUE(pr) << pr.error().message();
  const int64_t p = (*pr)["number"];
  r = korvo({"comment", std::to_string(p), "--body", "/claude review this"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually([&] {
    auto s = chain.slotState();
    return s["status"] == "busy" && s["assigned_issue"] == p;
  })) << chain.logs();
  ASSERT_TRUE(forge().expect(201, "PATCH", fmt::format("/repos/{}/pulls/{}", repo, p),
                             {{"state", "closed"}}));
  EXPECT_TRUE(eventually([&] { return chain.slotState()["status"] == "free"; })) << chain.logs();
  EXPECT_EQ(chain.stop(), (std::vector<int>{0, 0, 0})) << chain.logs();
  // Both services took their registrations away at exit (signed, with the secret on).
  const std::string logs = chain.logs();
  size_t removed = 0;
  for (size_t at = 0; (at = logs.find("relay: deregistered ", at)) != std::string::npos; ++at) {
    ++removed;
  }
  EXPECT_EQ(removed, 2u) << logs;
}

// Forges never send a webhook twice: a "/claude" comment made while the dispatcher is down
// is found by its sweep after it starts and routed once; when the relay's retry then
// delivers the webhook after all, it is ignored.
TEST_F(RelayChainGitea, ACommentMadeWhileTheDispatcherIsDownIsRoutedOnceAfterItStarts) {
  auto repoName = forge().createRepo(unique("reconcile"));
  ASSERT_TRUE(repoName) << repoName.error().message();
  const std::string repo = *repoName;
  TempDir home;
  const auto env = forge().clientEnv(home.path().string());
  const int forgePort = std::stoi(forge().host.substr(forge().host.rfind(':') + 1));
  // Retries seconds apart: the dispatcher is back, and has swept, before the relay's retry.
  relayChain chain({.repo = repo,
                    .forgeURL = forge().url,
                    .forgePort = forgePort,
                    .forgeToken = forge().token,
                    .secret = "s3cret",
                    .env = env,
                    .dispatcherFlags = {"--reconcile", "--status-comment"},
                    .relayRetryBase = "6s"});
  if (!chain.skipReason().empty()) GTEST_SKIP() << chain.skipReason();
  ASSERT_TRUE(chain.ok()) << chain.error();
  ASSERT_TRUE(forge().expect(201, "POST", "/repos/" + repo + "/hooks",
                             {{"type", "gitea"},
                              {"active", true},
                              {"events", {"issue_comment"}},
                              {"config",
                               {{"url", chain.relayURL() + "/hooks/forge"},
                                {"content_type", "json"},
                                {"secret", "s3cret"}}}}));
  auto issue = forge().expect(201, "POST", "/repos/" + repo + "/issues", {{"title", "Down"}});
  ASSERT_TRUE(issue) << issue.error().message();
  const int64_t n = (*issue)["number"];
  // The first sweep has set where the next one starts.
  ASSERT_TRUE(eventually([&] { return chain.dispatcherStateFile().contains("newest_event_at"); }))
      << chain.logs();

  chain.killDispatcher();
  auto e = env;
  e.emplace_back("FORGEJO_TOKEN", forge().token);
  KorvoResult r =
      runKorvo({.args = {"comment", std::to_string(n), "--body", "/claude fix it while I am away",
                         "--host", forge().host, "--repo", repo},
                .env = e,
                .dir = home.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto posted = forge().expect(200, "GET", fmt::format("/repos/{}/issues/{}/comments", repo, n));
  ASSERT_TRUE(posted && posted->size() == 1);
  const int64_t id = (*posted)[0]["id"];
  // The relay tried the dispatcher and waits to try again.
  ASSERT_TRUE(eventually([&] {
    auto reg = http::Client(10s).get(chain.relayURL() + "/registrations");
    return reg && reg->body.find("\"state\":\"retrying\"") != std::string::npos;
  })) << chain.logs();

  ASSERT_TRUE(chain.startDispatcher()) << chain.logs();
  const auto logged = [&](const std::string& line) {
    return eventually([&] { return chain.logs().find(line) != std::string::npos; });
  };
  EXPECT_TRUE(logged(fmt::format(
      "dispatcher: reconcile: comment {} on issue={} repo={} was never delivered; routing it", id,
      n, repo)))
      << chain.logs();
  EXPECT_TRUE(logged(fmt::format(
      "dispatcher: ignoring comment {} on issue={} repo={}: already acted on", id, n, repo)))
      << chain.logs();
  const std::string log = chain.wakeupLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("\"intent\":\"fix it while I am away\""), std::string::npos) << log;
  // One acknowledgement on the issue, with its status.
  const std::string ack = fmt::format(
      "Picked up by **{0}** \u2014 I'll get started on: fix it while I am away\n\n"
      "**Status:** picked up by **{0}**",
      chain.slot());
  EXPECT_TRUE(eventually([&] {
    auto list = forge().expect(200, "GET", fmt::format("/repos/{}/issues/{}/comments", repo, n));
    return list && list->size() == 2 && (*list)[1]["body"] == ack;
  })) << chain.logs();
  EXPECT_EQ(chain.dispatcherStateFile()["acted_comments"], nlohmann::json({id})) << chain.logs();
  EXPECT_EQ(chain.stop(), (std::vector<int>{0, 0, 0})) << chain.logs();
}

}  // namespace
}  // namespace korvo::testing
