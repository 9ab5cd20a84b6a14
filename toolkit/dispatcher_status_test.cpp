/*
 * Exercises how a dispatcher reports on itself: its metrics page, the liveness it derives from
 * probing busy slots, and the status view with its JSON, HTML and terminal renderings. The
 * fixture's tests drive a real dispatcher against fake slots on a clock they move by hand, then
 * read metrics, snapshots or status back. The view tests skip the dispatcher and pass hand-built
 * slots, queue, liveness and recent requests to makeStatusView, so each state and link follows
 * from known times. The command tests serve encoded views over HTTP from a small scripted server
 * and compare what runDispatcherStatus prints, once or as a watch.
 */
#include "toolkit/dispatcher_status.h"

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/dispatcher_fixture.h"
#include "tests/labels.h"
#include "toolkit/dispatcher.h"

namespace korvo {
namespace {

using testing::DispatcherTest;
using testing::FakeSlot;
using namespace std::chrono_literals;

// Base of all the test times. It is 2023-11-14T22:13:20Z, so at(60) must appear as 22:14:20Z in
// the encoded document below.
constexpr int64_t kT0 = 1700000000;

gotext::Time at(int64_t seconds) {
  return gotext::Time{kT0 + seconds, 0, 0};
}

// Builds a queued event for the hand-made views. Those tests pass the intent to queuedWork
// separately, so the Comment here does not decide what intent a view shows.
wakeupEvent request(int64_t issue) {
  wakeupEvent ev;
  ev.Event = "issue_comment";
  ev.Repo = "o/r";
  ev.Issue = issue;
  ev.User = "alice";
  ev.Comment = "/claude fix";
  return ev;
}

// The sample lines of a metrics page whose names start with prefix.
std::vector<std::string> samples(const std::string& page, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(page);
  // Keeps the page's own order, so the comparisons below pin the order of labels and buckets as
  // well as their values. HELP and TYPE lines start with a hash sign and therefore never match a
  // metric name.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// A dispatcher on a clock the test moves, in seconds after kT0.
class DispatcherStatus : public DispatcherTest {
 protected:
  // The returned dispatcher keeps pointers into the fixture: its clock, its log and its fake
  // forge. The tests hold it in a local declared after the fake slots, so it is destroyed before
  // the slots and before the fixture.
  std::unique_ptr<Dispatcher> makeTimed(std::vector<SlotConfig> slots,
                                        std::string commenterPermission = "none",
                                        std::chrono::milliseconds slotTimeout = 5s) {
    DispatcherOptions o;
    o.selfURL = "http://192.0.2.10:18081";
    o.slots = std::move(slots);
    // One fake forge both receives the acknowledgements and answers the permission lookups, so a
    // test can fail the former and set the latter on the same object.
    o.commenter = forge;
    o.permissions = forge;
    o.commenterPermission = std::move(commenterPermission);
    o.logger = &log.logger();
    // Read again at each call, so a store to clock takes effect at once for every later timestamp
    // without rebuilding the dispatcher.
    o.now = [this] { return at(clock.load()); };
    o.slotTimeout = slotTimeout;
    o.forgeURL = "https://forge.test/";
    return NewDispatcher(std::move(o));
  }
  // Finds an issue's slot by looking through a snapshot, so tests need not assume which free slot
  // the dispatcher picks. Status is checked along with the issue number, so a slot that is not
  // busy can't match.
  std::string busySlotOf(Dispatcher& d, int64_t issue) {
    for (const auto& [name, s] : d.slotsSnapshot()) {
      if (s.Status == slotStatus::busy && s.AssignedIssue == issue) return name;
    }
    return "";
  }

  // Atomic because the dispatcher may read it through o.now on another thread while the test moves
  // it.
  std::atomic<int64_t> clock{0};
};

// Eight events go in, each meant to end in a known outcome, and the counters must add up to those
// eight. The order matters: every step relies on the slot and queue state left by the one before
// it.
TEST_F(DispatcherStatus, MetricsCountAKnownSequenceOfRequests) {
  FakeSlot s1("korvo-slot-1"), s2("korvo-slot-2");
  forge->setPermission("alice", "write");
  forge->setPermission("mallory", "read");
  auto d = makeTimed({s1.config(), s2.config()}, "write");
  // Any name other than the first slot's selects s2, a failed lookup included. That is why first
  // and second are asserted before they are used here.
  auto slot = [&](const std::string& name) { return name == "korvo-slot-1" ? &s1 : &s2; };

  d->handleEvent(comment(1, "/claude fix it"));    // assigned
  d->handleEvent(comment(1, "/claude and this"));  // follow-up
  d->handleEvent(comment(2, "/claude other"));     // assigned
  clock = 10;
  // Comments fail for just the one request that follows. The request is still queued, so a failed
  // acknowledgement raises its own counter and leaves the outcome alone.
  forge->failComments("Forgejo returned HTTP 500: down");
  d->handleEvent(comment(3, "/claude later"));  // queued, its acknowledgement fails
  forge->failComments("");
  d->handleEvent(comment(3, "/claude later, better"));  // queue updated
  wakeupEvent refused = comment(4, "/claude please");
  refused.User = "mallory";
  d->handleEvent(refused);  // refused
  const std::string first = busySlotOf(*d, 1), second = busySlotOf(*d, 2);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The slot refuses the follow-up for #1, which gives one "dropped" outcome and one failed "post"
  // call. Its normal answer has to be restored afterwards, since this same slot is later handed
  // #3.
  slot(first)->wakeup(500, "full");
  d->handleEvent(comment(1, "/claude once more"));  // dropped: its slot's post fails
  slot(first)->wakeup(200);

  clock = 70;
  d->slotFree(first);  // busy for 70 s; the drain hands #3 over after 60 s in the queue
  // The hand-over of #3 is work that follows slotFree, so the test waits for it before asking
  // which slot holds the issue.
  d->waitForTasks();
  ASSERT_EQ(busySlotOf(*d, 3), first);
  clock = 100;
  // The pull request is recorded while the slot still works on #2. Once the slot is free, a
  // comment on #15 finds its way back to it, which is the "pr-owner" outcome rather than a plain
  // "assigned".
  d->slotOpenedPR(second, 15);
  d->slotFree(second);  // busy for 100 s
  d->waitForTasks();
  d->handleEvent(comment(15, "/claude review fixes"));  // pr-owner
  ASSERT_EQ(busySlotOf(*d, 15), second);

  const std::string page = d->metrics().registry.render();
  // The counts sum to 8, one for each handleEvent call. Handing over #3 adds nothing here,
  // although it does appear as "drained" in the recent list.
  EXPECT_EQ(samples(page, "korvo_dispatcher_requests_total"),
            (std::vector<std::string>{
                R"(korvo_dispatcher_requests_total{outcome="assigned"} 2)",
                R"(korvo_dispatcher_requests_total{outcome="follow-up"} 1)",
                R"(korvo_dispatcher_requests_total{outcome="pr-owner"} 1)",
                R"(korvo_dispatcher_requests_total{outcome="queued"} 1)",
                R"(korvo_dispatcher_requests_total{outcome="queue-updated"} 1)",
                R"(korvo_dispatcher_requests_total{outcome="dropped"} 1)",
                R"(korvo_dispatcher_requests_total{outcome="refused"} 1)",
            }));
  // Kinds of call that never failed are still listed with 0, so the series exist before their
  // first failure.
  EXPECT_EQ(samples(page, "korvo_dispatcher_slot_calls_failed_total"),
            (std::vector<std::string>{
                R"(korvo_dispatcher_slot_calls_failed_total{call="identity"} 0)",
                R"(korvo_dispatcher_slot_calls_failed_total{call="post"} 1)",
                R"(korvo_dispatcher_slot_calls_failed_total{call="probe"} 0)",
            }));
  EXPECT_EQ(samples(page, "korvo_dispatcher_acks_failed_total"),
            (std::vector<std::string>{"korvo_dispatcher_acks_failed_total 1"}));
  // #3 was queued at 10 and handed over at 70, so it waited 60 s. Bucket bounds are inclusive and
  // cumulative: le="60" already counts it, and so does every larger bound.
  EXPECT_EQ(samples(page, "korvo_dispatcher_queue_wait_seconds"),
            (std::vector<std::string>{
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="1"} 0)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="10"} 0)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="60"} 1)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="300"} 1)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="900"} 1)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="1800"} 1)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="3600"} 1)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="7200"} 1)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="14400"} 1)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="28800"} 1)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="86400"} 1)",
                R"(korvo_dispatcher_queue_wait_seconds_bucket{le="+Inf"} 1)",
                "korvo_dispatcher_queue_wait_seconds_sum 60",
                "korvo_dispatcher_queue_wait_seconds_count 1",
            }));
  // First slot: 0 to 70, second slot: 0 to 100, which gives the sum of 170. Both exceed 60 and
  // fall under 300, so the count jumps from 0 to 2 there. The assignments of #3 and #15 are still
  // running and are not observed yet.
  EXPECT_EQ(samples(page, "korvo_dispatcher_busy_seconds_"),
            (std::vector<std::string>{
                R"(korvo_dispatcher_busy_seconds_bucket{le="60"} 0)",
                R"(korvo_dispatcher_busy_seconds_bucket{le="300"} 2)",
                R"(korvo_dispatcher_busy_seconds_bucket{le="900"} 2)",
                R"(korvo_dispatcher_busy_seconds_bucket{le="1800"} 2)",
                R"(korvo_dispatcher_busy_seconds_bucket{le="3600"} 2)",
                R"(korvo_dispatcher_busy_seconds_bucket{le="7200"} 2)",
                R"(korvo_dispatcher_busy_seconds_bucket{le="14400"} 2)",
                R"(korvo_dispatcher_busy_seconds_bucket{le="28800"} 2)",
                R"(korvo_dispatcher_busy_seconds_bucket{le="86400"} 2)",
                R"(korvo_dispatcher_busy_seconds_bucket{le="+Inf"} 2)",
                "korvo_dispatcher_busy_seconds_sum 170",
                "korvo_dispatcher_busy_seconds_count 2",
            }));
  EXPECT_EQ(samples(page, "korvo_dispatcher_queue_length"),
            (std::vector<std::string>{"korvo_dispatcher_queue_length 0"}));
  // Both slots are busy again at the end, one with #3 and the other with #15.
  EXPECT_EQ(samples(page, "korvo_dispatcher_slots"),
            (std::vector<std::string>{
                R"(korvo_dispatcher_slots{state="free"} 0)",
                R"(korvo_dispatcher_slots{state="busy"} 2)",
                R"(korvo_dispatcher_slots{state="unreachable"} 0)",
                R"(korvo_dispatcher_slots{state="long-running"} 0)",
            }));
  EXPECT_EQ(samples(page, "korvo_dispatcher_relay_registered"),
            (std::vector<std::string>{"korvo_dispatcher_relay_registered 0"}));
  EXPECT_EQ(samples(page, "korvo_dispatcher_matrix_sync_errors_total"),
            (std::vector<std::string>{"korvo_dispatcher_matrix_sync_errors_total 0"}));

  // The same requests, newest first, as the status lists them.
  std::vector<std::string> outcomes;
  for (const statusRecent& r : d->status().recent) {
    outcomes.push_back(r.request.outcome + " #" + std::to_string(r.request.issue));
  }
  // Nine entries for eight events: the extra one is "drained #3", recorded when the queued request
  // reached its slot. It sits between the dropped follow-up and the request on #15 because it
  // happened between them.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"pr-owner #15", "drained #3", "dropped #1",
                                                "refused #4", "queue-updated #3", "queued #3",
                                                "assigned #2", "follow-up #1", "assigned #1"}));
}

// Probes, routings and status reads on threads of their own.
KORVO_LABEL_SUITE(concurrency, DispatcherStatus);

// Walks one busy slot through failing, recovering and failing again. Three failed probes in a row
// make it unreachable, yet the verdict changes just what is reported: the assignment and the work
// sent to the slot stay as they were.
TEST_F(DispatcherStatus, ProbesMarkABusySlotUnreachableAndReachableWithoutTouchingIt) {
  FakeSlot s1("korvo-slot-1"), s2("korvo-slot-2");
  s2.healthz(503, "");  // free: never probed, so never unreachable
  auto d = makeTimed({s1.config(), s2.config()});
  d->handleEvent(comment(7, "/claude go"));
  ASSERT_EQ(busySlotOf(*d, 7), "korvo-slot-1");
  const auto before = d->slotsSnapshot();
  // Taken after the assignment, so any health check made while routing is left out and the later
  // difference counts probes alone.
  const size_t checks = s1.healthChecks();

  auto lastLines = [&] { return log.last(1); };
  auto stateOf1 = [&] { return d->status().slots[0]; };
  s1.healthz(503, "down");
  for (int round = 1; round <= 2; ++round) {
    d->probeBusySlots();
    // After one or two failures the count is visible but the state is still busy. The log check
    // below confirms that nothing was written about it either.
    EXPECT_EQ(stateOf1().state, "busy");
    EXPECT_EQ(stateOf1().probeFailures, round);
  }
  EXPECT_EQ(lastLines(), std::vector<std::string>{"dispatcher: assigned issue=7 repo=o/r to "
                                                  "slot=korvo-slot-1"});
  // The third failure brings the verdict and its log line. The fourth still raises the count to 4
  // but logs nothing new, as the last two lines are the assignment and that single message.
  d->probeBusySlots();
  d->probeBusySlots();
  EXPECT_EQ(log.last(2), (std::vector<std::string>{"dispatcher: assigned issue=7 repo=o/r to "
                                                   "slot=korvo-slot-1",
                                                   "dispatcher: slot korvo-slot-1 unreachable: 3 "
                                                   "probes in a row failed (last: healthz "
                                                   "returned 503)"}));
  EXPECT_EQ(stateOf1().state, "unreachable");
  EXPECT_EQ(stateOf1().probeFailures, 4);
  EXPECT_EQ(stateOf1().lastAnswer, "healthz returned 503");
  EXPECT_EQ(d->status().totals.unreachable, 1);
  // Four rounds cost the busy slot four checks, while the free one got none even though its health
  // endpoint would have failed.
  EXPECT_EQ(s1.healthChecks(), checks + 4);
  EXPECT_EQ(s2.healthChecks(), 0u);

  s1.healthz(200, R"({"slot":"korvo-slot-1"})");
  d->probeBusySlots();
  d->probeBusySlots();
  EXPECT_EQ(lastLines(), std::vector<std::string>{"dispatcher: slot korvo-slot-1 reachable again"});
  EXPECT_EQ(stateOf1().state, "busy");
  // Recovery clears the count, so the wrong identity below needs three failures of its own to make
  // the slot unreachable again.
  EXPECT_EQ(stateOf1().probeFailures, 0);
  EXPECT_EQ(stateOf1().lastAnswer, "ok");

  // A wrong identity is a failed probe like any other; neither verdict moved the work.
  s1.healthz(200, R"({"slot":"korvo-slot-9"})");
  for (int i = 0; i < 3; ++i) d->probeBusySlots();
  EXPECT_EQ(stateOf1().state, "unreachable");
  // The encoded answers are compared with the snapshot taken before the first probe, so a change
  // to any field they carry would show up here.
  EXPECT_EQ(encodeSlotsAnswer(d->slotsSnapshot(), 0), encodeSlotsAnswer(before, 0));
  EXPECT_TRUE(s1.wakeups().size() == 1 && s2.wakeups().empty());

  // Freed by a person, the slot's record of failures ends with its assignment.
  d->slotFree("korvo-slot-1");
  d->waitForTasks();
  // The slot would still answer with the wrong identity. Being free it is not probed, so this
  // round must not start a new count.
  d->probeBusySlots();
  EXPECT_EQ(stateOf1().state, "free");
  EXPECT_EQ(stateOf1().probeFailures, 0);
}

// With a single slot, a request for a second issue has to queue. Each step then checks that the
// status shows the queue as it is at that moment.
TEST_F(DispatcherStatus, StatusFollowsEveryChangeOfTheQueue) {
  FakeSlot s1("korvo-slot-1");
  auto d = makeTimed({s1.config()});
  auto intents = [&] {
    std::vector<std::string> out;
    for (const statusQueued& q : d->status().queue) out.push_back(q.intent);
    return out;
  };
  d->handleEvent(comment(1, "/claude busy"));
  EXPECT_EQ(intents(), std::vector<std::string>{});
  d->handleEvent(comment(2, "/claude first words"));
  EXPECT_EQ(intents(), std::vector<std::string>{"first words"});
  clock = 30;
  d->handleEvent(comment(2, "/claude better words"));  // replaced in place: same length
  EXPECT_EQ(intents(), std::vector<std::string>{"better words"});
  // The new wording arrived at 30, but the entry keeps the time it first joined, so rewording a
  // request does not reset its wait.
  EXPECT_EQ(d->status().queue[0].queuedAt, at(0));
  d->handleEvent(comment(1, "/claude and more"));  // a follow-up: the queue stays
  EXPECT_EQ(intents(), std::vector<std::string>{"better words"});
  d->slotFree("korvo-slot-1");
  d->waitForTasks();
  EXPECT_EQ(intents(), std::vector<std::string>{});
  // The drained request left the queue and became the slot's assignment, so it is neither lost nor
  // listed twice.
  EXPECT_EQ(d->status().slots[0].assignedIssue, 2);
}

// Shows that a probe in flight does not block the dispatcher for others. The fake would answer
// after 30 s while slot calls are limited to 3 s, so the probe ends by that limit and not by an
// answer.
TEST_F(DispatcherStatus, AHangingProbeHoldsUpNeitherRoutingNorStatus) {
  FakeSlot hung("korvo-slot-1"), other("korvo-slot-2");
  auto d = makeTimed({hung.config(), other.config()}, "none", 3s);
  d->handleEvent(comment(1, "/claude work"));
  ASSERT_EQ(busySlotOf(*d, 1), "korvo-slot-1");
  hung.server().on("GET", "/healthz", testing::FakeResponse(200, "", "text/plain", {}, 30s));

  std::stop_source stop;
  // The hung server has already recorded the requests made for #1. Waiting for one more than that
  // proves the probe itself has arrived before the test goes on.
  const size_t seen = hung.server().requests().size();
  auto probing = std::async(std::launch::async, [&] { d->probeBusySlots(stop.get_token()); });
  ASSERT_TRUE(hung.server().waitForRequests(seen + 1, 10s));
  // While the probe waits on the hung listener, a request is routed and the status read.
  d->handleEvent(comment(2, "/claude more"));
  EXPECT_EQ(busySlotOf(*d, 2), "korvo-slot-2");
  EXPECT_EQ(d->status().totals.busy, 2);
  // Proves the two calls above finished while the probe was still waiting. Without this check they
  // might merely have run after it.
  EXPECT_EQ(probing.wait_for(0s), std::future_status::timeout);
  // The slot-call limit ends it (a stop would end it sooner); one failure, no verdict yet.
  probing.get();
  EXPECT_EQ(d->status().slots[0].probeFailures, 1);
  EXPECT_EQ(d->status().slots[0].state, "busy");
}

// Covers the order in which a slot's state is chosen. The view is made at 14401 with a limit of 4
// h, or 14400 s, so an assignment from 0 is over the limit and one from 100, 14301 s old, is not.
TEST(DispatcherStatusView, StatesLinksAndTotals) {
  auto busy = [](std::string name, int64_t issue, int64_t since) {
    slotState s;
    s.Config = {name, "http://127.0.0.1:1", "secret"};
    s.Status = slotStatus::busy;
    s.AssignedIssue = issue;
    s.AssignedRepo = "o/r";
    s.AssignedAt = at(since);
    return s;
  };
  std::map<std::string, slotState> slots = {
      {"a", busy("a", 1, 0)},                   // long-running: 4h and a second
      {"b", busy("b", 2, 100)},                 // busy
      {"c", busy("c", 3, 0)},                   // unreachable beats long-running
      {"d", busy("d", 4, 200)},                 // unreachable during an older assignment only
      {"e", slotState{{"e", "http://x", ""}}},  // free, with a pull request it opened
      {"f", busy("f", 5, 100)},                 // a repository that is no owner/name: no link
  };
  // The slot has a pull request number but no repository, and a link needs both.
  slots["e"].OpenedPR = 9;
  slots["e"].AssignedRepo = "";
  slots["f"].AssignedRepo = "o/r/../x";
  std::map<std::string, slotLiveness::entry> live;
  // An entry holds the last answer, its time, the failures in a row, the verdict, and the start of
  // the assignment it was made for. The last field must match the slot's AssignedAt: for "c" both
  // are 0, while for "d" 50 differs from 200, so its old verdict is ignored.
  live["c"] = {"healthz returned 503", at(14000), 5, true, at(0)};
  live["d"] = {"ok", at(14000), 0, true, at(50)};
  std::vector<queuedWork> queue = {{request(8), "fix <b>it</b>", at(14400)}};
  std::vector<routedRequest> recent = {{at(14000), "queued", "o/r", 8, "alice", "", "fix", ""}};

  statusView v = makeStatusView({slots, queue, live, recent, at(14401), 4h, "https://forge.test/"});
  std::vector<std::string> states;
  for (const statusSlot& s : v.slots) states.push_back(s.name + "=" + s.state);
  EXPECT_EQ(states, (std::vector<std::string>{"a=long-running", "b=busy", "c=unreachable", "d=busy",
                                              "e=free", "f=busy"}));
  EXPECT_EQ(v.slots[0].link, "https://forge.test/o/r/issues/1");
  EXPECT_EQ(v.slots[2].probeFailures, 5);
  EXPECT_EQ(v.slots[3].probeFailures, 0);
  EXPECT_EQ(v.slots[4].link, "");
  EXPECT_EQ(v.slots[4].prLink, "");  // no repository known for it
  EXPECT_EQ(v.slots[5].link, "");
  EXPECT_EQ(v.queue[0].link, "https://forge.test/o/r/issues/8");
  EXPECT_EQ(v.recent[0].link, "https://forge.test/o/r/issues/8");
  // In order: slots, free, busy, unreachable, long-running, queued. Each slot counts under one
  // state, so 1 + 3 + 1 + 1 gives the 6 slots; b, d and f are the busy ones.
  EXPECT_EQ(v.totals, (statusTotals{6, 1, 3, 1, 1, 1}));

  // Without a --long-running limit nothing is long-running.
  statusView never = makeStatusView({slots, queue, live, recent, at(14401), 0s, ""});
  EXPECT_EQ(never.slots[0].state, "busy");
  EXPECT_EQ(never.slots[0].link, "");
}

TEST(DispatcherStatusView, DocumentKeepsTheSlotsAnswerAndReadsBack) {
  slotState s;
  s.Config = {"korvo-slot-1", "http://127.0.0.1:19999", "never-shown"};
  s.Status = slotStatus::busy;
  s.AssignedIssue = 42;
  s.AssignedRepo = "o/r";
  s.AssignedAt = at(0);
  s.OpenedPR = 43;
  std::map<std::string, slotState> slots = {{"korvo-slot-1", s}};
  wakeupEvent ev;
  ev.Event = "issue_comment";
  ev.Repo = "o/r";
  ev.Issue = 44;
  ev.User = "bob";
  ev.Comment = "/claude <script>alert(1)</script>";
  std::vector<queuedWork> queue = {{ev, "<script>alert(1)</script>", at(30)}};
  std::map<std::string, slotLiveness::entry> live = {
      {"korvo-slot-1", {"ok", at(50), 0, false, at(0)}}};
  std::vector<routedRequest> recent = {
      {at(30), "queued", "o/r", 44, "bob", "", "<script>alert(1)</script>", ""}};
  statusView v = makeStatusView({slots, queue, live, recent, at(60), 4h, "https://f.test"});

  const std::string doc = encodeStatus(v);
  EXPECT_EQ(
      doc,
      R"({"generated_at":"2023-11-14T22:14:20Z","queue_length":1,"slots":{"korvo-slot-1":)"
      R"({"Config":{"Name":"korvo-slot-1","URL":"http://127.0.0.1:19999"},"status":"busy",)"
      R"("assigned_issue":42,"assigned_repo":"o/r","assigned_at":"2023-11-14T22:13:20Z",)"
      R"("opened_pr":43,"state":"busy","last_answer":"ok","last_answer_at":)"
      R"("2023-11-14T22:14:10Z","link":"https://f.test/o/r/issues/42","pr_link":)"
      R"("https://f.test/o/r/pulls/43"}},"queue":[{"evt":{"event":"issue_comment","repo":"o/r",)"
      R"("issue":44,"user":"bob","comment":"/claude \u003cscript\u003ealert(1)\u003c/script\u003e"},)"
      R"("intent":"\u003cscript\u003ealert(1)\u003c/script\u003e","position":1,"queued_at":)"
      R"("2023-11-14T22:13:50Z","link":"https://f.test/o/r/issues/44"}],"recent":[{"at":)"
      R"("2023-11-14T22:13:50Z","outcome":"queued","repo":"o/r","issue":44,"user":"bob",)"
      R"("intent":"\u003cscript\u003ealert(1)\u003c/script\u003e","link":)"
      R"("https://f.test/o/r/issues/44"}],"totals":{"slots":1,"free":0,"busy":1,)"
      R"("unreachable":0,"long_running":0,"queued":1}})"
      "\n");
  // The queue encoded apart, as GET /status does once per snapshot, gives the same bytes.
  const std::string queueJSON = encodeStatusQueue(queue, "https://f.test");
  // The encoder takes the queue's text ready-made, so that text has to be byte for byte what it
  // would have written itself.
  EXPECT_EQ(encodeStatus(v, &queueJSON), doc);
  auto back = parseStatus(doc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);

  // Counts that are no counts: the view would write back what it cannot read.
  for (std::string_view bad :
       {"[]", R"({"slots":[]})", R"({"queue":{}})", R"({"slots":{"a":{"assigned_issue":"1"}}})",
        R"({"totals":{"queued":-1}})", R"({"totals":{"busy":-2}})",
        R"({"totals":{"slots":4294967296}})"}) {
    // Besides wrong JSON types, negative totals are rejected, and so is 4294967296, which is 2 to
    // the 32nd and does not fit in 32 bits.
    EXPECT_FALSE(parseStatus(bad)) << bad;
  }
}

// Slot name, user and intent each carry markup, and each must reach the page as text.
TEST(DispatcherStatusView, PageEscapesEveryOutsideText) {
  slotState s;
  s.Config = {"korvo-slot-<1>", "http://127.0.0.1:19999", ""};
  std::map<std::string, slotState> slots = {{s.Config.Name, s}};
  wakeupEvent ev;
  ev.Repo = "o/r";
  ev.Issue = 5;
  ev.User = "\"><img src=x onerror=alert(1)>";
  std::vector<queuedWork> queue = {{ev, "<script>alert('x')</script> & more", at(0)}};
  statusView v = makeStatusView({slots, queue, {}, {}, at(65), 4h, "https://f.test"});
  const std::string page = renderStatusPage(v, 5);
  // Searching for a bare opening tag works because the page has no script or image of its own, so
  // any match would come from the inputs.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more"),
            std::string::npos);
  EXPECT_NE(page.find("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(page.find("korvo-slot-&lt;1&gt;"), std::string::npos);
  EXPECT_NE(page.find(R"(<a href="https://f.test/o/r/issues/5">o/r#5</a>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta http-equiv="refresh" content="5">)"), std::string::npos);
  EXPECT_NE(page.find("<td>1m</td>"), std::string::npos);  // the queued request's age
}

// A view of two busy slots (one of them unreachable), a free one and two queued requests.
statusView sampleView() {
  std::map<std::string, slotState> slots;
  // Issue 0 stands for no assignment: the repository and start time are then left unset, as for
  // the third slot.
  auto add = [&](std::string name, slotStatus status, int64_t issue, int64_t since) {
    slotState& s = slots[name];
    s.Config = {name, "http://127.0.0.1:1", ""};
    s.Status = status;
    s.AssignedIssue = issue;
    s.AssignedRepo = issue ? "o/r" : "";
    if (issue) s.AssignedAt = at(since);
  };
  add("korvo-slot-1", slotStatus::busy, 42, 0);
  add("korvo-slot-2", slotStatus::busy, 7, 3000);
  add("korvo-slot-3", slotStatus::free, 0, 0);
  slots["korvo-slot-1"].OpenedPR = 43;
  // The second answer contains a line break on purpose, which the table has to turn into a space
  // to keep one row per slot. Its last field equals that slot's start of 3000, so the unreachable
  // verdict applies.
  std::map<std::string, slotLiveness::entry> live = {
      {"korvo-slot-1", {"ok", at(8000), 0, false, at(0)}},
      {"korvo-slot-2", {"healthz unreachable: connect:\nrefused", at(8040), 3, true, at(3000)}}};
  wakeupEvent a = request(44), b;
  // A chat message has a room and neither repository nor issue, so its WORK column shows "chat"
  // and the room.
  b.Event = "matrix_message";
  b.User = "@ana:x";
  b.MatrixRoomID = "!room:x";
  std::vector<queuedWork> queue = {
      {a, "make the flaky test pass reliably and write down why it failed", at(7900)},
      {b, "(no specific instructions)", at(8000)}};
  return makeStatusView({slots, queue, live, {}, at(8100), 4h, ""});
}

TEST(DispatcherStatusCommand, TablesFitTheWidthAndCutTheLastColumn) {
  const std::string ruler(90, '-');
  // Ages count from 8100: the first slot's 8100 s give 2h15m, the second's 5100 s give 1h25m, and
  // the older request's 200 s give 3m. The two cut rows end at exactly 90 characters, the three
  // dots included.
  EXPECT_EQ(renderStatusTable(sampleView(), 90),
            "SLOT          STATE        WORK    SINCE  PR   LAST ANSWER\n" + ruler +
                "\n"
                "korvo-slot-1  busy         o/r#42  2h15m  #43  ok, 1m ago\n"
                "korvo-slot-2  unreachable  o/r#7   1h25m  -    healthz unreachable: connect: "
                "refused (3...\n"
                "korvo-slot-3  free         -       -      -    -\n"
                "\n"
                "POS  AGE  WORK          REQUESTER  INTENT\n" +
                ruler +
                "\n"
                "1    3m   o/r#44        alice      make the flaky test pass reliably and write "
                "down why...\n"
                "2    1m   chat !room:x  @ana:x     (no specific instructions)\n"
                "\n"
                "3 slots: 1 free, 1 busy, 1 unreachable, 0 long-running; 2 queued\n");
}

// A dispatcher's /status that answers the documents it is given in turn, the last one
// again and again, and stops the watch once it has served `stopAfter` requests.
class FakeStatus {
 public:
  // Needs at least one answer, since the handler indexes from the end of the list. Give stopAfter
  // a number well above the expected requests when the test does not watch.
  FakeStatus(std::vector<std::pair<int, std::string>> answers, size_t stopAfter)
      : answers_(std::move(answers)), stopAfter_(stopAfter) {
    server_.on("GET", "/status", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mu_);
      // Once the list is used up, the index stays on the last answer.
      const auto& [status, body] = answers_[std::min(served_, answers_.size() - 1)];
      // The stop is requested before the final answer is sent. The watch still shows that answer,
      // as the two-frame test below expects.
      if (++served_ >= stopAfter_) stop.request_stop();
      return testing::FakeResponse(status, body, status == 200 ? "application/json" : "text/plain");
    });
  }
  std::string url() const { return server_.url(); }
  std::stop_source stop;

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> answers_;  // guarded by mu_
  size_t served_ = 0;                                 // guarded by mu_
  const size_t stopAfter_;
  // Declared last so that it is destroyed first, before the mutex and answers its handler uses.
  testing::FakeServer server_;
};

// A single read returns its failure as a Status and prints nothing on the output. The cases also
// show that a trailing slash in the URL is accepted and that tables are 100 wide when no width is
// given.
TEST(DispatcherStatusCommand, OnceAsTablesOrJSONAndItsErrors) {
  const std::string doc = encodeStatus(sampleView());
  FakeStatus fake({{200, doc}}, 1000);
  struct Case {
    std::string url;
    bool json;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {fake.url(), true, doc, ""},
      {fake.url() + "/", false, renderStatusTable(sampleView(), 100), ""},
      {testing::deadURL(), false, "",
       "reading dispatcher status: Get \"http://127.0.0.1:1/status\": connect: connection "
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::ostringstream out, err;
    Status st = runDispatcherStatus({c.url, c.json}, out, err);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(st ? "" : st.error().message(), c.err);
  }
  FakeStatus old({{404, "404 page not found\n"}}, 1000);
  std::ostringstream out, err;
  Status st = runDispatcherStatus({old.url()}, out, err);
  ASSERT_FALSE(st);
  // The message carries the response body with its trailing newline removed.
  EXPECT_EQ(st.error().message(), "dispatcher returned HTTP 404: 404 page not found");
  // The answer is a 200, but its document does not parse; the parser's message then comes back
  // behind the same prefix as a failed connection.
  FakeStatus garbled({{200, "{\"slots\":[]}"}}, 1000);
  st = runDispatcherStatus({garbled.url()}, out, err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "reading dispatcher status: json: cannot unmarshal array into field \"slots\" of type "
            "object");
}

TEST(DispatcherStatusCommand, WatchPrintsALinePerChangeOrRedraws) {
  statusView v = sampleView();
  const std::string a = encodeStatus(v);
  v.generatedAt = at(9000);  // only the times move: no change
  v.slots[0].lastAnswerAt = at(8990);
  const std::string sameAsA = encodeStatus(v);
  v.queue.pop_back();
  // The view is edited after it was built, so the total has to be lowered by hand to agree with
  // the shorter queue.
  v.totals.queued = 1;
  const std::string b = encodeStatus(v);

  // Six polls yield two lines: sameAsA and the second b change nothing. The two equal failures
  // give a single warning, go to err, and do not end the watch with an error.
  FakeStatus lines({{200, a}, {200, sameAsA}, {500, "boom"}, {500, "boom"}, {200, b}, {200, b}}, 6);
  std::ostringstream out, err;
  ASSERT_TRUE(runDispatcherStatus({lines.url(), false, 1ms}, out, err, lines.stop.get_token()));
  EXPECT_EQ(out.str(), a + b);
  EXPECT_EQ(err.str(), "warning: dispatcher returned HTTP 500: boom\n");

  FakeStatus frames({{200, a}, {503, "starting"}}, 2);
  std::ostringstream screen;
  ASSERT_TRUE(runDispatcherStatus({frames.url(), false, 1ms, /*terminal=*/true, 90}, screen, err,
                                  frames.stop.get_token()));
  // Each frame starts with the terminal sequences for cursor home and clear screen. On a terminal
  // a failed poll takes the table's place in the frame, so it is seen after the redraw.
  EXPECT_EQ(screen.str(), "\x1b[H\x1b[2J" + renderStatusTable(sampleView(), 90) +
                              "\nevery 1ms; Ctrl-C to stop\n"
                              "\x1b[H\x1b[2Jdispatcher returned HTTP 503: starting\n"
                              "\nevery 1ms; Ctrl-C to stop\n");

  // With --json a terminal gets the lines too.
  FakeStatus json({{200, a}}, 3);
  std::ostringstream jsonOut;
  ASSERT_TRUE(
      runDispatcherStatus({json.url(), true, 1ms, true}, jsonOut, err, json.stop.get_token()));
  // Three identical answers, one line: the terminal flag does not bring back the redrawing here.
  EXPECT_EQ(jsonOut.str(), a);
}

// Durations are cut, never rounded up, and show at most two units: 3599 s stays 59m, and 90000 s,
// which is 25 h, becomes 1d1h. Negative ones show as 0s.
TEST(DispatcherStatusView, ShortDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {{-5s, "0s"},    {0s, "0s"},      {59s, "59s"},       {60s, "1m"},
                        {3599s, "59m"}, {3600s, "1h0m"}, {86399s, "23h59m"}, {90000s, "1d1h"}};
  for (const Case& c : cases) EXPECT_EQ(shortDuration(c.d), c.want);
}

}  // namespace
}  // namespace korvo
