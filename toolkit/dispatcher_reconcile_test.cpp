#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json.h"
#include "tests/dispatcher_fixture.h"
#include "tests/gate.h"
#include "tests/labels.h"
#include "toolkit/dispatcher_status.h"

namespace korvo {
namespace {

using testing::DispatcherTest;
using testing::FakeSlot;
using Lines = std::vector<std::string>;

// The forge's comment listing: the comments given, filtered and paged as the real forge
// does (updated at or after since, oldest created first), and every call recorded.
class FakeComments final : public ForgeComments {
 public:
  Result<std::vector<forgeComment>> listComments(const std::string& repo, gotext::Time since,
                                                 int page, int limit) override {
    if (hold) hold->enter();
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("{} since={} page={} limit={}", repo,
                                 gotext::formatRFC3339Nano(gotext::toUTC(since)), page, limit));
    if (!error_.empty()) return fail(std::exchange(error_, {}));
    std::vector<forgeComment> matching;
    for (const forgeComment& c : comments_) {
      if (!gotext::before(c.Updated, since)) matching.push_back(c);
    }
    std::vector<forgeComment> out;
    for (size_t i = static_cast<size_t>((page - 1) * limit);
         i < matching.size() && out.size() < static_cast<size_t>(limit); ++i) {
      out.push_back(matching[i]);
    }
    return out;
  }
  Result<std::string> issueTitle(const std::string&, int64_t issue) override {
    return fmt::format("Issue {}", issue);
  }

  // A comment created (and last updated) `at` seconds after the fixture's clock.
  void add(int64_t id, int64_t issue, std::string body, int64_t at, int64_t updated = 0,
           std::string user = "alice") {
    std::lock_guard lock(mu_);
    comments_.push_back(
        {id, issue, std::move(user), std::move(body), time(at), time(updated ? updated : at)});
  }
  void failNext(std::string message) {
    std::lock_guard lock(mu_);
    error_ = std::move(message);
  }
  Lines calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  static gotext::Time time(int64_t at) { return gotext::Time{1700000000 + at, 0, 0}; }
  testing::Gate* hold = nullptr;  // each listing waits here first

 private:
  std::mutex mu_;
  std::vector<forgeComment> comments_;  // oldest created first
  Lines calls_;
  std::string error_;
};

class Reconcile : public DispatcherTest {
 protected:
  std::unique_ptr<Dispatcher> makeReconciling(std::vector<SlotConfig> slots) {
    DispatcherOptions o;
    o.selfURL = "http://192.0.2.10:18081";
    o.slots = std::move(slots);
    o.commenter = forge;
    o.permissions = forge;
    o.commenterPermission = "write";
    o.stateFile = statePath();
    o.logger = &log.logger();
    o.now = [] { return gotext::Time{1700000000, 500000000, 3600}; };
    o.reconcile = true;
    o.repo = "o/r";
    o.comments = comments;
    return NewDispatcher(std::move(o));
  }
  static wakeupEvent hook(int64_t issue, std::string text) { return comment(issue, text); }

  std::shared_ptr<FakeComments> comments = std::make_shared<FakeComments>();
};

// Sweeps run beside webhooks and routing.
KORVO_LABEL_SUITE(concurrency, Reconcile);

// A sweep routes each "/claude" comment that no webhook brought, as its webhook would have
// been routed (the permission check included); a comment is acted on once, whether its
// webhook comes before the sweep or after it.
TEST_F(Reconcile, SweepsRouteWhatNoWebhookBroughtAndNothingTwice) {
  forge->setPermission("alice", "write");
  forge->setPermission("mallory", "read");
  FakeSlot s1("korvo-slot-1"), s2("korvo-slot-2");
  auto d = makeReconciling({s1.config(), s2.config()});

  // The first sweep starts from now: the requests of the margin before belonged to whoever
  // ran then, and are taken as acted on.
  comments->add(10, 1, "/claude from before", -60);
  ASSERT_TRUE(d->reconcileOnce());
  EXPECT_EQ(comments->calls(), (Lines{"o/r since=2023-11-14T22:08:20.5Z page=1 limit=50"}));
  EXPECT_EQ(d->metrics().reconciled.value(), 0u);
  // Where the next sweep starts is on disk at once: a restart must not start afresh.
  d->waitForTasks();
  EXPECT_EQ((*json::parse(stateFileContent()))["newest_event_at"], "2023-11-14T22:13:20.5Z");

  comments->add(11, 1, "please /claude fix one\nthanks", 10);
  comments->add(12, 1, "no command here", 11);
  comments->add(13, 2, "/claude fix two", 12);
  comments->add(14, 3, "/claude let me in", 13, 0, "mallory");
  comments->add(15, 4, "/claude edited into a request", -3600, 14);
  // Comment 13's webhook came; 11's did not.
  d->handleEvent(hook(2, "/claude fix two"), 13);
  ASSERT_TRUE(d->reconcileOnce());
  // From the newest time seen, less the margin.
  EXPECT_EQ(comments->calls(), (Lines{"o/r since=2023-11-14T22:08:20.5Z page=1 limit=50"}));
  EXPECT_EQ(d->metrics().reconciled.value(), 2u);  // 11 dispatched, 14 refused
  // 11's webhook comes late, and a second sweep finds them all again.
  d->handleEvent(hook(1, "please /claude fix one\nthanks"), 11);
  ASSERT_TRUE(d->reconcileOnce());
  EXPECT_EQ(comments->calls(), (Lines{"o/r since=2023-11-14T22:08:34Z page=1 limit=50"}));
  d->waitForTasks();

  EXPECT_EQ(s1.wakeups().size() + s2.wakeups().size(), 2u);
  EXPECT_NE(d->metrics().registry.render().find("\nkorvo_dispatcher_reconciled_comments_total 2\n"),
            std::string::npos);
  auto slots = d->slotsSnapshot();
  std::set<int64_t> issues{slots["korvo-slot-1"].AssignedIssue,
                           slots["korvo-slot-2"].AssignedIssue};
  EXPECT_EQ(issues, (std::set<int64_t>{1, 2}));
  EXPECT_EQ(forge->comments().size(), 2u);
  const Lines want = {
      "dispatcher: reconcile: comment 11 on issue=1 repo=o/r was never delivered; routing it",
      "dispatcher: reconcile: comment 14 on issue=3 repo=o/r was never delivered; routing it",
      R"(dispatcher: refused /claude from user=mallory issue=3 repo=o/r: permission "read" is below "write")",
      "dispatcher: reconcile: routed 2 comments",
      "dispatcher: ignoring comment 11 on issue=1 repo=o/r: already acted on",
  };
  Lines got;
  for (const std::string& l : log.lines()) {
    if (l.find("comment 1") != std::string::npos || l.find("refused") != std::string::npos ||
        l.find("reconcile") != std::string::npos) {
      got.push_back(l);
    }
  }
  EXPECT_EQ(got, want);

  // The state file keeps the newest time seen and the comments acted on, oldest first.
  auto state = json::parse(stateFileContent());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["newest_event_at"], "2023-11-14T22:13:34Z");
  EXPECT_EQ((*state)["acted_comments"], nlohmann::json({10, 13, 11, 14}));

  // A restart takes both back: nothing is acted on again.
  d.reset();
  auto again = makeReconciling({s1.config(), s2.config()});
  again->load();
  ASSERT_TRUE(again->reconcileOnce());
  EXPECT_EQ(comments->calls(), (Lines{"o/r since=2023-11-14T22:08:34Z page=1 limit=50"}));
  EXPECT_EQ(again->metrics().reconciled.value(), 0u);
}

// A long listing is read a bounded number of pages per sweep; the next sweep goes on from
// the last comment read. A failed sweep is logged and its comments are covered by the next.
TEST_F(Reconcile, ListingsArePagedWithABoundAndFailedSweepsRetried) {
  forge->setPermission("alice", "write");
  FakeSlot s1("korvo-slot-1");
  auto d = makeReconciling({s1.config()});
  ASSERT_TRUE(d->reconcileOnce());
  comments->calls();
  for (int i = 1; i <= 1100; ++i) {
    comments->add(100 + i, 1, i == 1050 ? "/claude the one" : "chatter", 10 + i / 10);
  }
  comments->failNext("Forgejo returned HTTP 500: down");
  EXPECT_FALSE(d->reconcileOnce());
  EXPECT_EQ(log.lines().back(),
            "dispatcher: reconcile: sweep failed: Forgejo returned HTTP 500: down");
  EXPECT_EQ(comments->calls().size(), 1u);

  ASSERT_TRUE(d->reconcileOnce());
  Lines calls = comments->calls();
  ASSERT_EQ(calls.size(), 20u);
  EXPECT_EQ(calls.back(), "o/r since=2023-11-14T22:08:20.5Z page=20 limit=50");
  EXPECT_TRUE(s1.wakeups().empty());
  // Comment 1000 was created at +110 s: the next sweep goes on from there.
  ASSERT_TRUE(d->reconcileOnce());
  EXPECT_EQ(comments->calls(), (Lines{"o/r since=2023-11-14T22:15:10Z page=1 limit=50",
                                      "o/r since=2023-11-14T22:15:10Z page=2 limit=50",
                                      "o/r since=2023-11-14T22:15:10Z page=3 limit=50"}));
  d->waitForTasks();
  ASSERT_EQ(s1.wakeups().size(), 1u);
  EXPECT_NE(s1.wakeups()[0].find(R"("intent":"the one")"), std::string::npos);
  EXPECT_EQ(d->metrics().reconciled.value(), 1u);
}

// The end of serving stops a sweep at its next step: a listing in flight ends, no more
// pages are read, and where the next sweep starts stays as it was.
TEST_F(Reconcile, AStoppedSweepEndsAtItsNextStep) {
  FakeSlot s1("korvo-slot-1");
  auto d = makeReconciling({s1.config()});
  ASSERT_TRUE(d->reconcileOnce());
  for (int i = 1; i <= 120; ++i) comments->add(i, 1, "/claude go", 10);
  comments->calls();
  testing::Gate gate;
  comments->hold = &gate;
  std::thread sweep([&] { EXPECT_TRUE(d->reconcileOnce()); });
  ASSERT_TRUE(gate.waitEntered(1));
  d->stopSweeps();
  gate.open();
  sweep.join();
  EXPECT_EQ(comments->calls().size(), 1u);
  EXPECT_TRUE(s1.wakeups().empty());
  EXPECT_TRUE(d->reconcileOnce());
  EXPECT_TRUE(comments->calls().empty());
}

// Without --reconcile a comment id changes nothing, and the state file has no members of it;
// a state file of the format before loads with the switch on and off.
TEST_F(Reconcile, WithoutTheSwitchCommentIDsChangeNothing) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()}, statePath());
  d->handleEvent(hook(1, "/claude one"), 7);
  d->handleEvent(hook(1, "/claude one"), 7);
  d->waitForTasks();
  EXPECT_EQ(s1.wakeups().size(), 2u);
  const std::string before = stateFileContent();
  EXPECT_EQ(before.find("acted"), std::string::npos);
  EXPECT_EQ(before.find("newest_event_at"), std::string::npos);
  d.reset();

  auto on = makeReconciling({s1.config()});
  on->load();
  auto slots = on->slotsSnapshot();
  EXPECT_EQ(slots["korvo-slot-1"].AssignedIssue, 1);
}

}  // namespace
}  // namespace korvo
