/*
 * Drives the dispatcher against fake slots and a fake forge and checks where each request ends up.
 * Requests enter through handleEvent, matrixCallback or, where parsing and permissions do not
 * matter, straight through dispatchIssue. The results are read from the messages the slots
 * received, the comments posted, the log, and snapshots of slots and queue. Saving and queue
 * draining run as background tasks, so tests call waitForTasks before they read the state file or
 * rely on a drained queue. Many log checks compare exact lines, so rewording a message in the
 * dispatcher means changing it here too.
 */
#include <gtest/gtest.h>

#include "tests/dispatcher_fixture.h"
#include "tests/labels.h"
#include "toolkit/dispatcher.h"

namespace korvo {
namespace {

using testing::DispatcherTest;
using testing::FakeSlot;
using testing::PostedComment;
using Lines = std::vector<std::string>;
using Comments = std::vector<PostedComment>;

KORVO_LABEL_SUITE(concurrency, Routing);

class Routing : public DispatcherTest {};

// One slot reports another's name, one passes the health check but refuses the message, and the
// third accepts. The request must pass over the first two, log why, and leave both free.
TEST_F(Routing, AssignsToAFreeSlotThatProvesItsIdentity) {
  FakeSlot impostor("korvo-slot-1");
  impostor.healthz(200, R"({"slot":"korvo-slot-7"})");
  FakeSlot down("korvo-slot-2");
  down.wakeup(503, "  busy booting\n");
  FakeSlot good("korvo-slot-3");
  auto d = make({impostor.config(), down.config(), good.config("slot3-token")}, statePath());

  // The command stands mid-line in mixed case, and the intent ends with its line: "thanks" must
  // not appear in it.
  wakeupEvent ev = comment(42, "please /Claude fix the flaky test\nthanks");
  ev.Title = "Flaky <test>";
  d->handleEvent(ev);

  EXPECT_TRUE(impostor.wakeups().empty());
  EXPECT_EQ(good.wakeups(),
            Lines{R"({"dispatcher_url":"http://192.0.2.10:18081","event":"dispatch",)"
                  R"("forgejo_token":"slot3-token","intent":"fix the flaky test","issue":42,)"
                  R"("repo":"o/r","title":"Flaky \u003ctest\u003e","user":"alice"})"});
  EXPECT_EQ(
      log.lines(),
      (Lines{
          R"(dispatcher: slot korvo-slot-1 identity check failed: identity mismatch: expected "korvo-slot-1", got "korvo-slot-7")",
          "dispatcher: slot korvo-slot-2 unreachable: slot returned HTTP 503: busy booting",
          "dispatcher: assigned issue=42 repo=o/r to slot=korvo-slot-3"}));
  // Posted with the token of the slot that took the work, not with the default one.
  EXPECT_EQ(
      forge->comments(),
      (Comments{{"slot3-token", "o/r", 42,
                 "Picked up by **korvo-slot-3** — I'll get started on: fix the flaky test"}}));
  auto slots = d->slotsSnapshot();
  EXPECT_EQ(slots["korvo-slot-1"].Status, slotStatus::free);
  EXPECT_EQ(slots["korvo-slot-2"].Status, slotStatus::free);
  EXPECT_EQ(slots["korvo-slot-3"].Status, slotStatus::busy);
  EXPECT_EQ(slots["korvo-slot-3"].AssignedIssue, 42);
  // The save may still be running when handleEvent returns.
  d->waitForTasks();
  EXPECT_NE(stateFileContent().find(R"("assigned_issue": 42)"), std::string::npos);
}

// Calls verifySlotIdentity directly, so only the health answer counts and no request is routed.
TEST_F(Routing, IdentityAnswersThatPassAndFail) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // empty: passes
  };
  // The first five pass because the body names no other slot: it is empty, not JSON, or has a
  // blank, non-string or matching name. The last two fail on the status alone, even where the body
  // has the right name.
  const std::vector<Case> cases = {
      {200, "", ""},
      {200, "korvo-slot-1 is alive", ""},
      {200, R"({"slot":""})", ""},
      {200, R"({"slot":5})", ""},
      {200, R"({"slot":"korvo-slot-1","port":19999})", ""},
      {200, R"({"slot":"Korvo-Slot-1"})",
       R"(identity mismatch: expected "korvo-slot-1", got "Korvo-Slot-1")"},
      {204, "", "healthz returned 204"},
      {500, R"({"slot":"korvo-slot-1"})", "healthz returned 500"},
  };
  FakeSlot slot("korvo-slot-1");
  auto d = make({slot.config()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    slot.healthz(c.status, c.body);
    Status s = d->verifySlotIdentity(slot.config());
    EXPECT_EQ(s ? "" : s.error().message(), c.wantErr);
  }
  // With no listener there is no status to judge, and the connection error is wrapped in the
  // message.
  EXPECT_EQ(
      d->verifySlotIdentity({"x", testing::deadURL(), ""}).error().message(),
      R"(healthz unreachable: Get "http://127.0.0.1:1/healthz": connect: connection refused)");
}

// Both slots are up, so a request landing on the wrong one would be noticed.
TEST_F(Routing, FollowUpsStickToTheBusySlotAndAreDroppedWhenItIsDown) {
  FakeSlot s1("korvo-slot-1");
  FakeSlot s2("korvo-slot-2");
  auto d = make({s1.config(), s2.config()}, statePath());
  ASSERT_EQ(d->dispatchIssue("first", comment(7, "")), Outcome::assigned);
  // Finds out which slot took the work instead of assuming the order in which free slots are
  // tried.
  const std::string busy = d->slotsSnapshot()["korvo-slot-1"].Status == slotStatus::busy
                               ? "korvo-slot-1"
                               : "korvo-slot-2";
  FakeSlot& busySlot = busy == "korvo-slot-1" ? s1 : s2;
  FakeSlot& other = busy == "korvo-slot-1" ? s2 : s1;

  EXPECT_EQ(d->dispatchIssue("second", comment(7, "")), Outcome::followUp);
  EXPECT_EQ(busySlot.wakeups().size(), 2u);
  EXPECT_TRUE(other.wakeups().empty());
  // A follow-up sends no identity check.
  EXPECT_EQ(busySlot.healthChecks(), 1u);
  EXPECT_EQ(forge->comments().back(),
            (PostedComment{"default-token", "o/r", 7,
                           "**" + busy + "** received your follow-up: second"}));
  EXPECT_EQ(log.lines().back(),
            "dispatcher: routed follow-up for issue=7 repo=o/r to existing slot=" + busy);

  // The busy slot goes down: the request is dropped, not rerouted, not queued.
  busySlot.wakeup(500, "gone");
  // Taken before the failing request, to show that a drop posts no comment.
  const size_t comments = forge->comments().size();
  EXPECT_EQ(d->dispatchIssue("third", comment(7, "")), Outcome::dropped);
  EXPECT_EQ(log.lines().back(),
            "dispatcher: sticky slot " + busy + " unreachable: slot returned HTTP 500: gone");
  EXPECT_EQ(forge->comments().size(), comments);
  EXPECT_TRUE(other.wakeups().empty());
  EXPECT_TRUE(d->queueSnapshot().empty());
  // A failed follow-up does not free the slot: it still holds issue 7.
  EXPECT_EQ(d->slotsSnapshot()[busy].Status, slotStatus::busy);
}

// Both slots are free, so only the recorded pull request can explain why slot 2 is chosen.
TEST_F(Routing, CommentsOnAPullRequestGoBackToTheSlotThatOpenedIt) {
  FakeSlot s1("korvo-slot-1");
  FakeSlot s2("korvo-slot-2");
  auto d = make({s1.config(), s2.config("tok2")});
  ASSERT_EQ(d->slotOpenedPR("korvo-slot-2", 15), Dispatcher::Notice::accepted);

  EXPECT_EQ(d->dispatchIssue("address review", comment(15, "")), Outcome::prOwner);
  EXPECT_EQ(s2.wakeups().size(), 1u);
  EXPECT_TRUE(s1.wakeups().empty());
  auto slot = d->slotsSnapshot()["korvo-slot-2"];
  EXPECT_EQ(slot.Status, slotStatus::busy);
  EXPECT_EQ(slot.AssignedIssue, 15);
  // Cleared when the slot took the work; the next request finds it because it is busy with issue
  // 15, hence followUp and not prOwner.
  EXPECT_EQ(slot.OpenedPR, 0);
  EXPECT_EQ(log.lines().back(),
            "dispatcher: routed PR follow-up for issue=15 repo=o/r to PR-owner slot=korvo-slot-2");
  EXPECT_EQ(forge->comments().back(),
            (PostedComment{"tok2", "o/r", 15,
                           "Picked up by **korvo-slot-2** — I'll get started on: address review"}));
  EXPECT_EQ(d->dispatchIssue("more", comment(15, "")), Outcome::followUp);
  EXPECT_EQ(s2.wakeups().size(), 2u);
}

// Covers the owner in three states: busy with other work, failing the identity check, and refusing
// the message. Only the first lets the request go to another slot.
TEST_F(Routing, APullRequestOwnerThatIsBusyOrFailingIsHandledApart) {
  FakeSlot s1("korvo-slot-1");
  FakeSlot s2("korvo-slot-2");
  auto d = make({s1.config(), s2.config()});
  // Busy with other work: the request goes to another free slot.
  d->slotOpenedPR("korvo-slot-1", 15);
  // Slot 2 fails its health check for one request, which forces the other work onto slot 1, the
  // owner.
  s2.healthz(500, "");
  ASSERT_EQ(d->dispatchIssue("other work", comment(3, "")), Outcome::assigned);
  s2.healthz(200, "");
  EXPECT_EQ(d->dispatchIssue("review", comment(15, "")), Outcome::assigned);
  EXPECT_EQ(log.lines().back(), "dispatcher: assigned issue=15 repo=o/r to slot=korvo-slot-2");

  // A free owner that fails its identity check: dropped, even with nothing else to do.
  d->slotFree("korvo-slot-1");
  // Both slots are freed so that slot 2 stands ready during the drops below: it could take the
  // request but must not be offered it.
  d->slotFree("korvo-slot-2");
  d->waitForTasks();
  d->slotOpenedPR("korvo-slot-1", 16);
  s1.healthz(200, R"({"slot":"korvo-slot-9"})");
  EXPECT_EQ(d->dispatchIssue("x", comment(16, "")), Outcome::dropped);
  EXPECT_EQ(
      log.lines().back(),
      R"(dispatcher: PR-owner slot korvo-slot-1 identity check failed: identity mismatch: expected "korvo-slot-1", got "korvo-slot-9")");
  // The identity check passes again, so this time the request fails at the post, the second way an
  // owner can drop it.
  s1.healthz(200, "");
  s1.wakeup(404, "no");
  EXPECT_EQ(d->dispatchIssue("x", comment(16, "")), Outcome::dropped);
  EXPECT_EQ(log.lines().back(),
            "dispatcher: PR-owner slot korvo-slot-1 unreachable: slot returned HTTP 404: no");
  // A drop leaves the ownership in place, so a later comment on 16 still goes to slot 1 first.
  EXPECT_EQ(d->slotsSnapshot()["korvo-slot-1"].OpenedPR, 16);
  EXPECT_EQ(d->slotsSnapshot()["korvo-slot-2"].Status, slotStatus::free);
}

// The only slot is taken first, so what follows must queue. Entries are kept apart by issue and
// repository.
TEST_F(Routing, EveryoneBusyQueuesOneEntryPerIssue) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()}, statePath());
  ASSERT_EQ(d->dispatchIssue("a", comment(1, "")), Outcome::assigned);

  EXPECT_EQ(d->dispatchIssue("b", comment(2, "")), Outcome::queued);
  EXPECT_EQ(d->dispatchIssue("c", comment(3, "", "o/other")), Outcome::queued);
  // The same issue from another user replaces both the event and the intent, but the entry keeps
  // its place at the front.
  wakeupEvent again = comment(2, "");
  again.User = "bob";
  EXPECT_EQ(d->dispatchIssue("b2", again), Outcome::updated);

  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].Intent, "b2");
  EXPECT_EQ(queue[0].Evt.User, "bob");
  EXPECT_EQ(queue[1].Evt.Repo, "o/other");
  EXPECT_EQ(log.last(3), (Lines{"dispatcher: queued issue=2 repo=o/r (queue len=1)",
                                "dispatcher: queued issue=3 repo=o/other (queue len=2)",
                                "dispatcher: updated queued intent for issue=2 repo=o/r"}));
  // One pickup, two queued notices and one update, in that order; indexes 1 and 3 are the two on
  // issue 2.
  auto comments = forge->comments();
  ASSERT_EQ(comments.size(), 4u);
  EXPECT_EQ(comments[1],
            (PostedComment{"default-token", "o/r", 2,
                           "All slots are currently busy — your request has been queued and will "
                           "be picked up when one becomes available."}));
  EXPECT_EQ(comments[3],
            (PostedComment{"default-token", "o/r", 2,
                           "Your request is already queued — updated the intent to: b2"}));
  d->waitForTasks();
  EXPECT_NE(stateFileContent().find(R"("intent": "b2")"), std::string::npos);
}

// Walks one dispatcher through each kind of acknowledgement while the forge refuses comments. Each
// failure may add a log line but must not change an outcome or stop the queue from draining.
TEST_F(Routing, CommentFailuresAreLoggedAndTheOutcomeStands) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()});
  forge->failComments("Forgejo returned HTTP 500: down");
  EXPECT_EQ(d->dispatchIssue("a", comment(1, "")), Outcome::assigned);
  EXPECT_EQ(d->dispatchIssue("a", comment(1, "")), Outcome::followUp);
  EXPECT_EQ(d->dispatchIssue("b", comment(2, "")), Outcome::queued);
  EXPECT_EQ(d->dispatchIssue("b", comment(2, "")), Outcome::updated);
  // Freeing the slot hands it the queued issue 2 in the background. The wait makes sure the slot
  // is busy with it before the stop arrives; otherwise the stop would find nothing to free.
  d->slotFree("korvo-slot-1");
  d->waitForTasks();
  d->handleEvent(comment(2, "/claude stop"));
  // Each failure line follows the line of the outcome it belongs to, since the comment is posted
  // last.
  EXPECT_EQ(
      log.lines(),
      (Lines{"dispatcher: assigned issue=1 repo=o/r to slot=korvo-slot-1",
             "dispatcher: post ack comment failed: Forgejo returned HTTP 500: down",
             "dispatcher: routed follow-up for issue=1 repo=o/r to existing slot=korvo-slot-1",
             "dispatcher: post follow-up ack comment failed: Forgejo returned HTTP 500: down",
             "dispatcher: queued issue=2 repo=o/r (queue len=1)",
             "dispatcher: post queued-ack comment failed: Forgejo returned HTTP 500: down",
             "dispatcher: updated queued intent for issue=2 repo=o/r",
             "dispatcher: post queue-update-ack comment failed: Forgejo returned HTTP 500: down",
             "dispatcher: slot korvo-slot-1 marked free",
             "dispatcher: queue drain: assigned issue=2 repo=o/r to slot=korvo-slot-1",
             "dispatcher: post queue-drain ack failed: Forgejo returned HTTP 500: down",
             "dispatcher: slot korvo-slot-1 marked free after stop",
             "dispatcher: post stop-ack comment failed: Forgejo returned HTTP 500: down"}));
}

// Feeds chat requests in both ways, through the callback and as a posted event.
TEST_F(Routing, MatrixRequestsAreRoutedWithoutComments) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()}, "", "bot-token");
  // The prefix is matched without regard to case, and outer blanks are cut. Unlike in an issue
  // comment, the text after a newline stays part of the intent.
  d->matrixCallback("!room:h", "@ann:h", "  !Claude please look at\nthe failing build ");
  // Neither of the next two is a command, since the prefix must open the message. They leave no
  // log line and no wakeup.
  d->matrixCallback("!room:h", "@ann:h", "hello");
  d->matrixCallback("!room:h", "@ann:h", "please !claude");
  // No text after the prefix, so the default intent is used. Another sender in the same room still
  // counts as a follow-up.
  d->matrixCallback("!room:h", "@bob:h", "!claude");
  // Leaves MatrixSource, User and Title unset. The message still says matrix_source true because
  // it goes by the room, and the blank comment becomes the default intent.
  wakeupEvent posted;
  posted.Event = "matrix_message";
  posted.Comment = "  ";
  posted.MatrixRoomID = "!room:h";
  d->handleEvent(posted);
  // A forge request does not join the chat work on the busy slot, so it has to queue.
  EXPECT_EQ(d->dispatchIssue("x", comment(5, "")), Outcome::queued);

  EXPECT_EQ(
      s1.wakeups(),
      (Lines{
          R"({"dispatcher_url":"http://192.0.2.10:18081","event":"dispatch","intent":"please look at\nthe failing build",)"
          R"("issue":0,"matrix_bot_token":"bot-token","matrix_room_id":"!room:h","matrix_source":true,)"
          R"("repo":"","title":"Matrix message from @ann:h","user":"@ann:h"})",
          R"x({"dispatcher_url":"http://192.0.2.10:18081","event":"dispatch","intent":"(no specific instructions)",)x"
          R"("issue":0,"matrix_bot_token":"bot-token","matrix_room_id":"!room:h","matrix_source":true,)"
          R"("repo":"","title":"Matrix message from @bob:h","user":"@bob:h"})",
          R"x({"dispatcher_url":"http://192.0.2.10:18081","event":"dispatch","intent":"(no specific instructions)",)x"
          R"("issue":0,"matrix_bot_token":"bot-token","matrix_room_id":"!room:h","matrix_source":true,)"
          R"("repo":"","title":"","user":""})"}));
  EXPECT_EQ(
      log.lines(),
      (Lines{
          R"(dispatcher: matrix_message room=!room:h user=@ann:h intent="please look at\nthe failing build")",
          "dispatcher: assigned issue=0 repo= to slot=korvo-slot-1",
          R"x(dispatcher: matrix_message room=!room:h user=@bob:h intent="(no specific instructions)")x",
          "dispatcher: routed follow-up for issue=0 repo= to existing slot=korvo-slot-1",
          R"x(dispatcher: matrix_message room=!room:h user= intent="(no specific instructions)")x",
          "dispatcher: routed follow-up for issue=0 repo= to existing slot=korvo-slot-1",
          "dispatcher: queued issue=5 repo=o/r (queue len=1)"}));
  // Only the forge request was acknowledged.
  EXPECT_EQ(forge->comments().size(), 1u);

  // Without a bot token the message carries none.
  auto plain = make({s1.config()});
  EXPECT_EQ(plain->dispatchMsg("i", "korvo-slot-1", posted).find("matrix_bot_token"),
            std::string::npos);
}

// Chat requests carry no repository and no issue: their room keeps them apart. A request
// follows up only on a slot working for its own room, and the queue holds one entry per
// room; forge requests never meet chat requests.
TEST_F(Routing, ChatRequestsFromDifferentRoomsNeverMeet) {
  FakeSlot s1("korvo-slot-1"), s2("korvo-slot-2");
  auto d = make({s1.config(), s2.config()}, statePath());
  // Sets neither repository nor issue, so the room is the only thing that can tell these events
  // apart.
  const auto chat = [](const std::string& room, const std::string& text) {
    wakeupEvent ev;
    ev.Event = "matrix_message";
    ev.User = "@ann:h";
    ev.Comment = text;
    ev.MatrixRoomID = room;
    ev.MatrixSource = true;
    return ev;
  };
  // Has the same empty repository and issue 0 as the chat events; only the lack of a room
  // separates it from them.
  wakeupEvent bare = comment(0, "/claude", "");  // a forge request without repository

  struct Step {
    wakeupEvent ev;
    Outcome want;
  };
  // The order matters: the first two steps fill both slots, so each later request either follows
  // up in its own room or goes to the queue.
  const std::vector<Step> steps = {
      {chat("!a:h", "one"), Outcome::assigned},  // a slot for room a
      {chat("!b:h", "two"), Outcome::assigned},  // the other slot, not a follow-up on a's
      {chat("!a:h", "one more"), Outcome::followUp},
      {bare, Outcome::queued},                   // never a follow-up on a chat slot
      {chat("!c:h", "three"), Outcome::queued},  // every slot busy: one entry per room
      {chat("!d:h", "four"), Outcome::queued},
      {chat("!c:h", "three, better"), Outcome::updated},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ev.MatrixRoomID + " " + step.ev.Comment);
    EXPECT_EQ(d->dispatchIssue(step.ev.Comment, step.ev), step.want);
  }
  auto queue = d->queueSnapshot();
  // Seven requests leave three entries: two were assigned, one was a follow-up, and one updated
  // room c's entry in place.
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].Evt.Repo, "");
  EXPECT_EQ(queue[1].Intent, "three, better");
  EXPECT_EQ(queue[2].Intent, "four");

  // The freed slot of room a takes the oldest entry; from then on it belongs to that work,
  // and room a's requests wait in the queue.
  const std::string aSlot = s1.wakeups().size() == 2 ? "korvo-slot-1" : "korvo-slot-2";
  d->slotFree(aSlot);
  d->waitForTasks();
  EXPECT_EQ(d->dispatchIssue("again", bare), Outcome::followUp);
  EXPECT_EQ(d->dispatchIssue("back", chat("!a:h", "back")), Outcome::queued);
  // The bare request left the queue and room a's joined it behind rooms c and d, which makes three
  // again.
  EXPECT_EQ(d->queueSnapshot().size(), 3u);
  // Even the forge request gets no comment, as it has no issue to carry one.
  EXPECT_EQ(forge->comments().size(), 0u);
}

// None of these events may reach a slot, post a comment or cause a save.
TEST_F(Routing, EventTypesAndCommentsWithoutACommand) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()}, statePath());
  // Plain comments are passed over silently: the expected log starts with the action_run line.
  d->handleEvent(comment(1, "no command here"));
  wakeupEvent ev;
  ev.Event = "action_run";
  ev.Repo = "o/r";
  ev.Branch = "main";
  ev.Status = "failure";
  d->handleEvent(ev);
  // A newline, a byte that is not valid UTF-8 and a quote mark must all come out escaped on a
  // single log line.
  ev.Event = "push\n\xff\"";
  d->handleEvent(ev);
  EXPECT_EQ(log.lines(),
            (Lines{"dispatcher: action_run event repo=o/r branch=main status=failure (no action)",
                   R"(dispatcher: ignoring event type "push\n\xff\"")"}));
  EXPECT_TRUE(s1.wakeups().empty());
  EXPECT_TRUE(forge->comments().empty());
  d->waitForTasks();
  // No request was routed, so the state file was not even created.
  EXPECT_FALSE(std::filesystem::exists(statePath()));
}

// Follows one slot through a stop by comment, a stop with nothing to stop, and a stop by a closed
// pull request whose signal fails.
TEST_F(Routing, StopByCommentAndByClosedPullRequest) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()}, statePath());
  ASSERT_EQ(d->dispatchIssue("work", comment(42, "")), Outcome::assigned);
  d->slotOpenedPR("korvo-slot-1", 50);
  // Kept to show that a stop clears the issue, repository and pull request but leaves the
  // assignment time alone.
  const gotext::Time assignedAt = d->slotsSnapshot()["korvo-slot-1"].AssignedAt;

  // "Cancel" works as a stop word in any case, in mid-line and with a trailing blank.
  d->handleEvent(comment(42, "ok /claude Cancel \nplease"));
  EXPECT_EQ(s1.wakeups().back(), R"({"event":"stop","issue":42,"repo":"o/r"})");
  auto slot = d->slotsSnapshot()["korvo-slot-1"];
  EXPECT_EQ(slot.Status, slotStatus::free);
  EXPECT_EQ(slot.AssignedIssue, 0);
  EXPECT_EQ(slot.AssignedRepo, "");
  EXPECT_EQ(slot.OpenedPR, 0);
  EXPECT_EQ(slot.AssignedAt, assignedAt);
  EXPECT_EQ(forge->comments().back(),
            (PostedComment{"default-token", "o/r", 42, "Stopping work on this issue."}));
  EXPECT_EQ(log.lines().back(), "dispatcher: slot korvo-slot-1 marked free after stop");

  // Nothing busy with the issue: only logged, nothing saved, the comment posted all the same.
  d->waitForTasks();
  // With the file gone, its absence after the next stop shows that a stop which changes nothing
  // saves nothing.
  std::filesystem::remove(statePath());
  d->handleEvent(comment(42, "/claude stop"));
  d->waitForTasks();
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  EXPECT_EQ(log.lines().back(), "dispatcher: no busy slot found for stop: repo=o/r issue=42");
  EXPECT_EQ(forge->comments().back().body, "Stopping work on this issue.");
  // One pickup and two stop notices, the second for a stop that found no slot.
  EXPECT_EQ(forge->comments().size(), 3u);

  // A closed pull request that is the slot's assigned issue stops it, even when its listener
  // is down.
  ASSERT_EQ(d->dispatchIssue("pr work", comment(60, "")), Outcome::assigned);
  // The slot must be freed even though it cannot be told; otherwise a dead listener would hold it
  // busy for good.
  s1.wakeup(500, "dead");
  wakeupEvent closed;
  closed.Event = "pull_request_closed";
  closed.Repo = "o/r";
  closed.Issue = 60;
  closed.Status = "merged";
  d->handleEvent(closed);
  // A repeated close finds the slot already free and only logs that.
  d->handleEvent(closed);
  EXPECT_EQ(
      log.last(5),
      (Lines{"dispatcher: PR#60 merged in repo=o/r — stopping any assigned slot",
             "dispatcher: stop signal to slot korvo-slot-1 failed: slot returned HTTP 500: dead",
             "dispatcher: slot korvo-slot-1 marked free after stop",
             "dispatcher: PR#60 merged in repo=o/r — stopping any assigned slot",
             "dispatcher: no busy slot found for stop: repo=o/r issue=60"}));
  EXPECT_EQ(d->slotsSnapshot()["korvo-slot-1"].Status, slotStatus::free);
  // Only the pickup of issue 60 was added: stopping through a closed pull request posts no
  // comment.
  EXPECT_EQ(forge->comments().size(), 4u);
  d->waitForTasks();
  // The file removed above is back, written by the saves since then.
  EXPECT_TRUE(std::filesystem::exists(statePath()));
}

// Who may summon an agent: the commenter's permission on the event's repository.
TEST_F(Routing, CommenterPermissionGatesRequestsAndStops) {
  struct Case {
    std::string required;
    std::string user;
    std::string level;  // "error:<message>" for a failing check
    bool allowed;
    std::string wantLine;
  };
  // An unknown level such as "superuser" ranks below "write" and is refused, as is a user whose
  // lookup fails. With "none" required, a reader gets through.
  const std::vector<Case> cases = {
      {"write", "wendy", "write", true},
      {"write", "adam", "admin", true},
      {"write", "olga", "owner", true},
      {"write", "rita", "read", false,
       R"(dispatcher: refused /claude from user=rita issue=9 repo=o/r: permission "read" is below "write")"},
      {"write", "nobody", "none", false,
       R"(dispatcher: refused /claude from user=nobody issue=9 repo=o/r: permission "none" is below "write")"},
      {"write", "odd", "superuser", false,
       R"(dispatcher: refused /claude from user=odd issue=9 repo=o/r: permission "superuser" is below "write")"},
      {"write", "ghost", "error:Forgejo returned HTTP 404: user does not exist", false,
       "dispatcher: refused /claude from user=ghost issue=9 repo=o/r: permission check failed: "
       "Forgejo returned HTTP 404: user does not exist"},
      {"admin", "wendy", "write", false,
       R"(dispatcher: refused /claude from user=wendy issue=9 repo=o/r: permission "write" is below "admin")"},
      {"none", "rita", "read", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.required + " " + c.user);
    // Each case gets its own slot, log, forge and dispatcher, so the counts below start from zero.
    FakeSlot s1("korvo-slot-1");
    testing::CapturedLog caught;
    auto f = std::make_shared<testing::FakeForge>();
    f->setPermission(c.user, c.level);
    DispatcherOptions o;
    o.slots = {s1.config()};
    o.commenter = f;
    o.permissions = f;
    o.commenterPermission = c.required;
    o.logger = &caught.logger();
    Dispatcher d(o);

    wakeupEvent ev = comment(9, "/claude do it");
    ev.User = c.user;
    d.handleEvent(ev);
    // The same user then sends a stop, which must pass the same check: no exemption for ending
    // work.
    ev.Comment = "/claude stop";
    d.handleEvent(ev);
    if (c.allowed) {
      // One dispatch and one stop message, with a pickup comment and a stop comment to match.
      EXPECT_EQ(s1.wakeups().size(), 2u);
      EXPECT_EQ(f->comments().size(), 2u);
    } else {
      EXPECT_TRUE(s1.wakeups().empty());
      // No request of any kind, so the refusal comes before even the health check.
      EXPECT_TRUE(s1.server().requests().empty());
      EXPECT_TRUE(f->comments().empty());
      EXPECT_EQ(caught.lines(), (Lines{c.wantLine, c.wantLine}));
    }
    // Two events make two asks, so an answer is not kept from one request to the next.
    EXPECT_EQ(f->permissionAsks().size(), c.required == "none" ? 0u : 2u);
    if (c.required != "none") {
      EXPECT_EQ(f->permissionAsks()[0], "o/r " + c.user);
    }
  }
  // A comment without a command asks nothing.
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()});
  d->handleEvent(comment(1, "hello"));
  EXPECT_TRUE(forge->permissionAsks().empty());
}

}  // namespace
}  // namespace korvo
