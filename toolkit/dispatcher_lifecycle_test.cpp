/*
 * Runs a dispatcher against fake slot listeners and a fake forge, and checks how freed slots take
 * up queued work and what is logged, commented and saved on the way. Work enters through
 * dispatchIssue, an event or a restored state file; a free notice, a stop or startDrain then
 * starts a drain as a background task. A test therefore calls waitForTasks before it reads
 * anything that drain may still be changing.
 */
#include <filesystem>
#include <set>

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

class Lifecycle : public DispatcherTest {
 protected:
  // Repo stays empty and the issue stays 0, which is why the drain posts no comment for this
  // request and logs "issue=0 repo=".
  static wakeupEvent matrixRequest(std::string text) {
    wakeupEvent ev;
    ev.Event = "matrix_message";
    ev.User = "@ann:h";
    ev.Comment = std::move(text);
    ev.MatrixRoomID = "!r:h";
    ev.MatrixSource = true;
    return ev;
  }
};

// One slot and three requests: the first takes the slot, the other two wait in order of arrival,
// and each free notice hands out exactly one of them.
TEST_F(Lifecycle, SlotFreeHandsTheOldestQueuedRequestToTheFreedSlot) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config("tok1")}, statePath());
  ASSERT_EQ(d->dispatchIssue("first", comment(1, "")), Outcome::assigned);
  ASSERT_EQ(d->dispatchIssue("second", comment(2, "")), Outcome::queued);
  ASSERT_EQ(d->dispatchIssue("third", matrixRequest("third")), Outcome::queued);

  ASSERT_EQ(d->slotFree("korvo-slot-1"), Dispatcher::Notice::accepted);
  d->waitForTasks();
  // The whole body is compared as text, so an added field or a change in the alphabetical key
  // order fails here.
  EXPECT_EQ(
      s1.wakeups().back(),
      R"({"dispatcher_url":"http://192.0.2.10:18081","event":"dispatch","forgejo_token":"tok1",)"
      R"("intent":"second","issue":2,"repo":"o/r","title":"Issue 2","user":"alice"})");
  // slotFree logs its line before it starts the drain, so the order of these two lines is fixed
  // even though the drain is a separate task.
  EXPECT_EQ(log.last(2),
            (Lines{"dispatcher: slot korvo-slot-1 marked free",
                   "dispatcher: queue drain: assigned issue=2 repo=o/r to slot=korvo-slot-1"}));
  // The pick-up comment is posted with the token of the slot that took the work, here tok1.
  EXPECT_EQ(forge->comments().back(),
            (PostedComment{"tok1", "o/r", 2,
                           "Picked up by **korvo-slot-1** — I'll get started on: second"}));
  auto slot = d->slotsSnapshot()["korvo-slot-1"];
  EXPECT_EQ(slot.Status, slotStatus::busy);
  EXPECT_EQ(slot.AssignedIssue, 2);
  ASSERT_EQ(d->queueSnapshot().size(), 1u);
  // drainOne saves again after the assignment; with only the save made by slotFree, the file would
  // still show the slot without issue 2.
  EXPECT_NE(stateFileContent().find(R"("assigned_issue": 2)"), std::string::npos);

  // The queued Matrix request is handed out without a comment.
  const size_t comments = forge->comments().size();
  d->slotFree("korvo-slot-1");
  d->waitForTasks();
  EXPECT_EQ(log.last(1),
            Lines{"dispatcher: queue drain: assigned issue=0 repo= to slot=korvo-slot-1"});
  EXPECT_EQ(forge->comments().size(), comments);
  EXPECT_TRUE(d->queueSnapshot().empty());
  EXPECT_NE(s1.wakeups().back().find(R"("matrix_room_id":"!r:h")"), std::string::npos);
}

TEST_F(Lifecycle, NoticesForFreeUnknownAndPullRequestOpeningSlots) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()}, statePath());

  // Already free: saved and answered all the same.
  EXPECT_EQ(d->slotFree("korvo-slot-1"), Dispatcher::Notice::accepted);
  d->waitForTasks();
  EXPECT_TRUE(std::filesystem::exists(statePath()));
  // The file is removed so that its absence below proves that notices for unknown slots return
  // before save().
  std::filesystem::remove(statePath());
  // Slot names are matched exactly, so a difference in case alone makes the slot unknown.
  EXPECT_EQ(d->slotFree("Korvo-Slot-1"), Dispatcher::Notice::unknownSlot);
  EXPECT_EQ(d->slotOpenedPR("korvo-slot-9", 3), Dispatcher::Notice::unknownSlot);
  d->waitForTasks();
  EXPECT_FALSE(std::filesystem::exists(statePath()));

  ASSERT_EQ(d->dispatchIssue("work", comment(4, "")), Outcome::assigned);
  EXPECT_EQ(d->slotOpenedPR("korvo-slot-1", 15), Dispatcher::Notice::accepted);
  auto slot = d->slotsSnapshot()["korvo-slot-1"];
  EXPECT_EQ(slot.Status, slotStatus::busy);
  EXPECT_EQ(slot.OpenedPR, 15);
  d->slotFree("korvo-slot-1");
  // No wait is needed for this read: slotFree releases the slot before it returns, and the queue
  // is empty, so the drain changes nothing.
  slot = d->slotsSnapshot()["korvo-slot-1"];
  EXPECT_EQ(slot.Status, slotStatus::free);
  // A free notice keeps the recorded pull request, whereas stopSlotForIssue resets it to 0.
  EXPECT_EQ(slot.OpenedPR, 15);
  EXPECT_TRUE(gotext::isZero(slot.AssignedAt));
  d->waitForTasks();
  // The released slot is written without repository or issue, its zero time appears as year 1, and
  // an empty queue is saved as null.
  EXPECT_EQ(stateFileContent(), R"({
  "slots": {
    "korvo-slot-1": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z",
      "opened_pr": 15
    }
  },
  "queue": null
})");
  // This is the full log of the test, so it also shows that the two notices for unknown slots log
  // nothing.
  EXPECT_EQ(log.lines(), (Lines{"dispatcher: slot korvo-slot-1 marked free",
                                "dispatcher: assigned issue=4 repo=o/r to slot=korvo-slot-1",
                                "dispatcher: slot korvo-slot-1 recorded opened PR #15",
                                "dispatcher: slot korvo-slot-1 marked free"}));
}

// A drain that finds no taker must neither lose nor reorder work: drainOne only copies the front
// entry and pops it once a slot has accepted it.
KORVO_LABEL_TEST(concurrency, Lifecycle, ADrainWhoseSlotsFailKeepsTheQueueInOrder);
TEST_F(Lifecycle, ADrainWhoseSlotsFailKeepsTheQueueInOrder) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()}, statePath());
  ASSERT_EQ(d->dispatchIssue("a", comment(1, "")), Outcome::assigned);
  ASSERT_EQ(d->dispatchIssue("b", comment(2, "")), Outcome::queued);
  ASSERT_EQ(d->dispatchIssue("c", comment(3, "")), Outcome::queued);

  // The listener answers under another slot's name, so the drain fails at the identity check and
  // sends no wakeup.
  s1.healthz(200, R"({"slot":"korvo-slot-2"})");
  d->slotFree("korvo-slot-1");
  d->waitForTasks();
  // An empty health body passes the identity check, so this second drain gets as far as the wakeup
  // and fails there instead.
  s1.healthz(200, "");
  s1.wakeup(500, "full");
  // Called directly, the drain runs on this thread and is over when the call returns.
  d->tryDrainQueue();

  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].Intent, "b");
  EXPECT_EQ(queue[1].Intent, "c");
  EXPECT_EQ(d->slotsSnapshot()["korvo-slot-1"].Status, slotStatus::free);
  // One line for each drain: when no slot takes the front entry, drainOne returns false and the
  // loop ends instead of retrying.
  EXPECT_EQ(
      log.last(2),
      (Lines{
          R"(dispatcher: queue drain: slot korvo-slot-1 identity check failed: identity mismatch: expected "korvo-slot-1", got "korvo-slot-2")",
          "dispatcher: queue drain: slot korvo-slot-1 unreachable: slot returned HTTP 500: full"}));
}

// A free slot whose listener is down must not hold queued work back from a free slot whose
// listener answers, and a drain serves every free slot that takes work.
KORVO_LABEL_TEST(concurrency, Lifecycle, ADrainPassesOverADeadFreeSlotAndFillsEveryFreeSlot);
TEST_F(Lifecycle, ADrainPassesOverADeadFreeSlotAndFillsEveryFreeSlot) {
  FakeSlot s1("korvo-slot-1");
  FakeSlot s2("korvo-slot-2");
  FakeSlot s3("korvo-slot-3");
  auto d = make({s1.config(), s2.config(), s3.config()}, statePath());
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(d->dispatchIssue("w", comment(i, "")), Outcome::assigned);
  for (int i = 4; i <= 6; ++i) ASSERT_EQ(d->dispatchIssue("q", comment(i, "")), Outcome::queued);

  // Slot 1 goes down while busy; slot 2 finishes; slot 1 is freed by a stop.
  s1.healthz(503, "");
  // The wakeup fails as well, so the stop message below cannot be delivered; the slot has to be
  // freed all the same.
  s1.wakeup(503, "");
  d->slotFree("korvo-slot-2");
  d->waitForTasks();
  EXPECT_EQ(d->slotsSnapshot()["korvo-slot-2"].AssignedIssue, 4);
  d->handleEvent(comment(1, "/claude stop"));
  d->waitForTasks();
  // Slot 1 is free but dead: issue 5 waits rather than going there.
  EXPECT_EQ(d->slotsSnapshot()["korvo-slot-1"].Status, slotStatus::free);
  // Issue 4 went to slot 2, so 5 and 6 are the two still waiting.
  ASSERT_EQ(d->queueSnapshot().size(), 2u);

  // Slots 2 and 3 both finish: the one drain run by each notice hands out what fits.
  d->slotFree("korvo-slot-2");
  d->slotFree("korvo-slot-3");
  d->waitForTasks();
  EXPECT_TRUE(d->queueSnapshot().empty());
  auto slots = d->slotsSnapshot();
  EXPECT_EQ(slots["korvo-slot-1"].Status, slotStatus::free);
  // The two drains may overlap, so the check is on which issues were handed out, not on which slot
  // got which.
  std::set<int64_t> issues{slots["korvo-slot-2"].AssignedIssue,
                           slots["korvo-slot-3"].AssignedIssue};
  EXPECT_EQ(issues, (std::set<int64_t>{5, 6}));
  EXPECT_TRUE(
      log.has("dispatcher: queue drain: slot korvo-slot-1 identity check failed: healthz "
              "returned 503"));
}

KORVO_LABEL_TEST(concurrency, Lifecycle, StartUpDrainHandsOutARestoredQueueToEveryFreeSlot);
TEST_F(Lifecycle, StartUpDrainHandsOutARestoredQueueToEveryFreeSlot) {
  FakeSlot s1("korvo-slot-1");
  FakeSlot s2("korvo-slot-2");
  // The file names no slots; the two free ones come from the configuration given to make. With
  // three entries and two slots, one drain hands out "one" and "two" and then stops.
  ASSERT_TRUE(files::writeFileAtomic(statePath(), R"({"slots":{},"queue":[
      {"evt":{"event":"issue_comment","repo":"o/r","issue":1},"intent":"one"},
      {"evt":{"event":"issue_comment","repo":"o/r","issue":2},"intent":"two"},
      {"evt":{"event":"issue_comment","repo":"o/r","issue":3},"intent":"three"}]})"));
  auto d = make({s1.config(), s2.config()}, statePath());
  d->load();
  d->startDrain();
  d->waitForTasks();
  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].Intent, "three");
  EXPECT_EQ(s1.wakeups().size() + s2.wakeups().size(), 2u);
  // The seeded text has no space after the colon, so finding one here proves that the file was
  // rewritten after the drain.
  EXPECT_NE(stateFileContent().find(R"("intent": "three")"), std::string::npos);
}

}  // namespace
}  // namespace korvo
