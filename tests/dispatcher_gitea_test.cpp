// The dispatcher's life of a request on the real forge (Gitea, from scripts/gitea): its
// living status comment, edited through the forge's own API as the request moves.
#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "tests/eventually.h"
#include "tests/fake_relay.h"
#include "tests/fake_server.h"
#include "tests/gitea.h"
#include "tests/korvo_process.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;
using testing::ForgeUser;

// Runs a real dispatcher process against a real Gitea, with its one slot and its relay faked
// inside the test process. Each test gets a new repository; wake() and post() send the dispatcher
// its events over HTTP, and comments() reads the outcome back from the forge. startDispatcher()
// has to come before either of them, since it picks the port they use.
class DispatcherGitea : public testing::GiteaTest {
 protected:
  void SetUp() override {
    GiteaTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before the forge is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto r = forge().createRepo(unique("disp"));
    ASSERT_TRUE(r) << r.error().message();
    repo = *r;
    // The name must match the one startDispatcher() passes with --slot.
    slot.on("GET", "/healthz", FakeResponse{200, R"({"slot":"korvo-slot-1"})"});
    slot.on("POST", "/wakeup", FakeResponse{200, ""});
  }

  // A wrong status is a non-fatal failure and yields null. A caller that then converts a missing
  // field to a number, as newIssue() does, throws, and gtest reports that as a failure of the
  // test.
  nlohmann::json api(int want, const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr) {
    auto r = forge().expect(want, method, path, body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nlohmann::json();
  }
  int64_t newIssue(const std::string& title) {
    return api(201, "POST", "/repos/" + repo + "/issues", {{"title", title}})["number"];
  }
  nlohmann::json comments(int64_t issue) {
    return api(200, "GET", fmt::format("/repos/{}/issues/{}/comments", repo, issue));
  }

  // `dispatcher run` with one fake slot against the forge, with the extra flags.
  std::unique_ptr<testing::KorvoProcess> startDispatcher(std::vector<std::string> extra) {
    port = testing::freePort();
    std::vector<std::string> args = {"dispatcher",
                                     "run",
                                     "--port",
                                     std::to_string(port),
                                     "--repo",
                                     repo,
                                     "--slot",
                                     "korvo-slot-1=" + slot.url(),
                                     "--relay",
                                     relay.url(),
                                     "--forgejo-url",
                                     forge().url,
                                     "--forgejo-token",
                                     forge().token,
                                     "--commenter-permission",
                                     "none",
                                     "--state-file",
                                     (tmp.path() / "state.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // HOME keeps the process out of the user's own home directory, and SSL_CERT_FILE makes it
    // accept the certificate authority of the test's Gitea.
    auto d = std::make_unique<testing::KorvoProcess>(
        args, tmp.path().string(),
        std::vector<std::pair<std::string, std::string>>{{"HOME", tmp.path().string()},
                                                         {"SSL_CERT_FILE", forge().caFile}});
    // Requests sent before this line appears could be refused, as the port may not be open yet.
    EXPECT_TRUE(d->waitForStderr(fmt::format("dispatcher: listening on :{}", port))) << d->err();
    return d;
  }
  // Returns the HTTP status, or 0 when no answer came, so a comparison with 200 fails in that case
  // too.
  int post(const std::string& path, const nlohmann::json& body) {
    auto res = http::Client(30s).post(fmt::format("http://127.0.0.1:{}{}", port, path),
                                      "application/json", body.dump());
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->status : 0;
  }
  int wake(int64_t issue, const std::string& comment) {
    return post("/wakeup", {{"event", "issue_comment"},
                            {"repo", repo},
                            {"issue", issue},
                            {"title", "T"},
                            {"user", forge().admin},
                            {"comment", comment}});
  }

  // In owner/name form, as the API paths and the --repo flag need it.
  std::string repo;
  // The process from startDispatcher() belongs to the test body, so it is destroyed before this
  // directory and the fake servers it talks to.
  TempDir tmp;
  testing::FakeRelay relay;
  FakeServer slot;
  int port = 0;
};

// A request that waits in the queue, is picked up, opens a pull request and finishes: the
// issue holds one comment, whose text moves through those states.
TEST_F(DispatcherGitea, OneStatusCommentMovesThroughTheRequestsLife) {
  // Two issues for one slot: the first request occupies it, so the second has to queue.
  const int64_t first = newIssue("First");
  const int64_t second = newIssue("Second");
  auto d = startDispatcher({"--status-comment"});
  ASSERT_EQ(wake(first, "/claude take the first"), 200);
  ASSERT_EQ(wake(second, "/claude fix the second"), 200);

  const std::string queued =
      "All slots are currently busy \u2014 your request has been queued and will be picked up "
      "when one becomes available.";
  // The one comment on the issue reads `want`, eventually.
  auto reads = [&](const std::string& want) {
    // Kept outside the lambda so that a timeout can report the text seen last.
    std::string last;
    bool ok = eventually([&] {
      auto list = comments(second);
      // Exactly one comment is required at every step, so a state posted as a new comment instead
      // of an edit fails here.
      if (list.size() != 1) {
        last = list.dump();
        return false;
      }
      last = list[0]["body"];
      return last == want;
    });
    EXPECT_TRUE(ok) << "reads: " << last << "\nwanted: " << want << "\n" << d->err();
  };
  // Position 1 of 1, because the first request is already with the slot and no longer counts as
  // queued.
  reads(queued + "\n\n**Status:** queued \u2014 position 1 of 1");

  // Freeing the slot is enough to hand it the queued request; no new wake-up is sent.
  ASSERT_EQ(post("/slot/free", {{"slot", "korvo-slot-1"}}), 200);
  reads(
      "Picked up by **korvo-slot-1** \u2014 I'll get started on: fix the second\n\n"
      "**Status:** picked up by **korvo-slot-1**");

  // A real pull request, reported by the slot.
  api(201, "POST", "/repos/" + repo + "/contents/fix.txt",
      {{"content", "Zml4Cg=="}, {"message", "fix"}, {"branch", "main"}, {"new_branch", "fix"}});
  // The pull request needs a head branch that differs from main, which the commit above creates
  // through new_branch.
  const int64_t pr = api(201, "POST", "/repos/" + repo + "/pulls",
                         {{"title", "Fix"}, {"head", "fix"}, {"base", "main"}})["number"];
  // The report names no issue: the dispatcher finds it through the slot's current assignment.
  ASSERT_EQ(post("/slot/opened-pr", {{"slot", "korvo-slot-1"}, {"pr", pr}}), 200);
  const std::string link = fmt::format("[#{}]({}/{}/pulls/{})", pr, forge().url, repo, pr);
  reads(
      "Picked up by **korvo-slot-1** \u2014 I'll get started on: fix the second\n\n"
      "**Status:** **korvo-slot-1** opened pull request " +
      link);

  // Now the queue is empty, so the slot stays free and the comment closes as done, still carrying
  // the link.
  ASSERT_EQ(post("/slot/free", {{"slot", "korvo-slot-1"}}), 200);
  reads(
      "Picked up by **korvo-slot-1** \u2014 I'll get started on: fix the second\n\n"
      "**Status:** done \u2014 **korvo-slot-1** has finished; pull request " +
      link);
  // Posted once, edited since, by the dispatcher's own account.
  auto list = comments(second);
  // Fatal on a mismatch, because the next line indexes the list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["user"]["login"], forge().admin);

  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0) << d->err();
}

}  // namespace
}  // namespace korvo
