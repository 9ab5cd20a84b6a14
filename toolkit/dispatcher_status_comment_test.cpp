#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/dispatcher_fixture.h"
#include "tests/gate.h"
#include "tests/labels.h"
#include "toolkit/dispatcher.h"

namespace korvo {
namespace {

using testing::DispatcherTest;
using testing::FakeSlot;
using testing::PostedComment;
using Lines = std::vector<std::string>;

// Edits go out on a task of their own beside the routing.
KORVO_LABEL_SUITE(concurrency, StatusComment);

class StatusComment : public DispatcherTest {
 protected:
  StatusComment() { statusComment = true; }

  // The bodies of the comments the forge holds, by id from 1.
  Lines bodies() const {
    Lines out;
    for (size_t id = 1; id <= forge->comments().size(); ++id) out.push_back(forge->body(id));
    return out;
  }
};

constexpr std::string_view kQueued =
    "All slots are currently busy — your request has been queued and will be picked up when "
    "one becomes available.";

// A request that waits, is picked up, opens a pull request and ends shows it all in the one
// comment that acknowledged it; every acknowledgement of its work after the first is an
// edit, under the token that posted the comment.
TEST_F(StatusComment, OneCommentFollowsTheWorkFromTheQueueToItsEnd) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config("tok1")}, statePath());
  ASSERT_EQ(d->dispatchIssue("a", comment(1, "")), Outcome::assigned);
  ASSERT_EQ(d->dispatchIssue("b", comment(2, "")), Outcome::queued);
  ASSERT_EQ(d->dispatchIssue("c", comment(3, "")), Outcome::queued);
  d->waitForTasks();
  EXPECT_EQ(bodies(), (Lines{"Picked up by **korvo-slot-1** — I'll get started on: a\n\n"
                             "**Status:** picked up by **korvo-slot-1**",
                             std::string(kQueued) + "\n\n**Status:** queued — position 1 of 2",
                             std::string(kQueued) + "\n\n**Status:** queued — position 2 of 2"}));
  // The first acknowledgement of each went out as always.
  const std::vector<PostedComment> posted = forge->comments();
  EXPECT_EQ(posted[0], (PostedComment{"tok1", "o/r", 1,
                                      "Picked up by **korvo-slot-1** — I'll get started on: a"}));
  EXPECT_EQ(posted[1], (PostedComment{"default-token", "o/r", 2, std::string(kQueued)}));

  ASSERT_EQ(d->dispatchIssue("b2", comment(2, "")), Outcome::updated);
  ASSERT_EQ(d->dispatchIssue("more", comment(1, "")), Outcome::followUp);
  d->slotOpenedPR("korvo-slot-1", 7);
  d->waitForTasks();
  EXPECT_EQ(bodies(), (Lines{"**korvo-slot-1** received your follow-up: more\n\n"
                             "**Status:** **korvo-slot-1** opened pull request "
                             "[#7](https://forge.example/o/r/pulls/7)",
                             "Your request is already queued — updated the intent to: b2\n\n"
                             "**Status:** queued — position 1 of 2",
                             std::string(kQueued) + "\n\n**Status:** queued — position 2 of 2"}));
  // The slot's record carries its comment and who posted it, the queue's theirs.
  std::string state = stateFileContent();
  EXPECT_NE(state.find("\"opened_pr\": 7,\n      \"status_comment_id\": 1,\n"
                       "      \"status_comment_by\": \"korvo-slot-1\"\n"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find("\"intent\": \"b2\",\n      \"status_comment_id\": 2\n"), std::string::npos)
      << state;

  // Done: the slot takes the oldest entry, whose comment (the default identity's) says so,
  // and the one behind it moves up.
  d->slotFree("korvo-slot-1");
  d->waitForTasks();
  EXPECT_EQ(bodies(), (Lines{"**korvo-slot-1** received your follow-up: more\n\n"
                             "**Status:** done — **korvo-slot-1** has finished; pull request "
                             "[#7](https://forge.example/o/r/pulls/7)",
                             "Picked up by **korvo-slot-1** — I'll get started on: b2\n\n"
                             "**Status:** picked up by **korvo-slot-1**",
                             std::string(kQueued) + "\n\n**Status:** queued — position 1 of 1"}));

  // Stopped: the stop's acknowledgement is the comment's too.
  d->handleEvent(comment(2, "/claude stop"));
  d->waitForTasks();
  EXPECT_EQ(forge->body(2),
            "Stopping work on this issue.\n\n**Status:** stopped — **korvo-slot-1** was stopped");
  EXPECT_EQ(forge->body(3),
            "Picked up by **korvo-slot-1** — I'll get started on: c\n\n"
            "**Status:** picked up by **korvo-slot-1**");
  EXPECT_EQ(forge->comments().size(), 3u);
  for (const PostedComment& e : forge->edits()) {
    SCOPED_TRACE(e.body);
    EXPECT_EQ(e.token, e.issue == 1 ? "tok1" : "default-token");
  }
  state = stateFileContent();
  EXPECT_NE(state.find("\"status_comment_id\": 3\n"), std::string::npos) << state;
}

// Without the switch nothing is edited and the records have no comment members.
TEST_F(StatusComment, WithoutTheSwitchEveryAcknowledgementIsAComment) {
  statusComment = false;
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config("tok1")}, statePath());
  d->dispatchIssue("a", comment(1, ""));
  d->dispatchIssue("b", comment(2, ""));
  d->slotOpenedPR("korvo-slot-1", 7);
  d->slotFree("korvo-slot-1");
  d->waitForTasks();
  EXPECT_TRUE(forge->edits().empty());
  EXPECT_EQ(forge->comments().size(), 3u);
  EXPECT_EQ(stateFileContent().find("status_comment"), std::string::npos);
}

// A deleted comment is posted anew and the new one followed from then on; a forge that
// refuses is logged; neither changes the routing.
TEST_F(StatusComment, ADeletedCommentIsPostedAnewAndFailuresOnlyLogged) {
  FakeSlot s1("korvo-slot-1");
  auto d = make({s1.config()}, statePath());
  ASSERT_EQ(d->dispatchIssue("a", comment(1, "")), Outcome::assigned);
  d->waitForTasks();
  forge->deleteComment(1);
  d->slotOpenedPR("korvo-slot-1", 7);
  d->waitForTasks();
  ASSERT_EQ(forge->comments().size(), 2u);
  EXPECT_EQ(forge->body(2),
            "Picked up by **korvo-slot-1** — I'll get started on: a\n\n"
            "**Status:** **korvo-slot-1** opened pull request "
            "[#7](https://forge.example/o/r/pulls/7)");
  EXPECT_TRUE(log.has(
      "dispatcher: status comment 1 on issue=1 repo=o/r is gone or locked; posting a new one"));
  EXPECT_NE(stateFileContent().find("\"status_comment_id\": 2"), std::string::npos);

  forge->failEdits("Forgejo returned HTTP 500: down");
  d->slotFree("korvo-slot-1");
  EXPECT_EQ(d->dispatchIssue("b", comment(2, "")), Outcome::assigned);
  d->waitForTasks();
  EXPECT_TRUE(log.has(
      "dispatcher: status comment 2 on issue=1 repo=o/r: edit failed: Forgejo returned HTTP "
      "500: down"));
  EXPECT_EQ(d->slotsSnapshot()["korvo-slot-1"].AssignedIssue, 2);
}

// A forge that does not answer an edit holds no routing up: edits go out after the lock,
// one at a time, on a task of their own.
TEST_F(StatusComment, RoutingIsNotHeldUpByAHangingEdit) {
  class HangingForge final : public ForgejoCommenter {
   public:
    explicit HangingForge(std::shared_ptr<testing::FakeForge> inner) : inner_(std::move(inner)) {}
    Status PostComment(const std::string& r, int64_t i, const std::string& b) override {
      return inner_->PostComment(r, i, b);
    }
    Result<int64_t> createComment(const std::string& r, int64_t i, const std::string& b) override {
      return inner_->createComment(r, i, b);
    }
    Result<Comment> editComment(const std::string& r, int64_t id, const std::string& b) override {
      gate.enter();
      return inner_->editComment(r, id, b);
    }
    Result<std::optional<std::string>> commentBody(const std::string& r, int64_t id) override {
      return inner_->commentBody(r, id);
    }
    std::shared_ptr<ForgejoCommenter> withToken(const std::string&) const override {
      return nullptr;
    }
    testing::Gate gate;

   private:
    std::shared_ptr<testing::FakeForge> inner_;
  };
  auto hanging = std::make_shared<HangingForge>(forge);
  FakeSlot s1("korvo-slot-1"), s2("korvo-slot-2");
  DispatcherOptions o;
  o.slots = {s1.config(), s2.config()};
  o.commenter = hanging;
  o.commenterPermission = "none";
  o.stateFile = statePath();
  o.statusComment = true;
  o.logger = &log.logger();
  Dispatcher d(o);
  ASSERT_EQ(d.dispatchIssue("a", comment(1, "")), Outcome::assigned);
  ASSERT_TRUE(hanging->gate.waitEntered(1));
  ASSERT_EQ(d.dispatchIssue("b", comment(2, "")), Outcome::assigned);
  ASSERT_EQ(d.dispatchIssue("c", comment(3, "")), Outcome::queued);
  EXPECT_EQ(d.slotFree("korvo-slot-1"), Dispatcher::Notice::accepted);
  EXPECT_EQ(d.slotOpenedPR("korvo-slot-2", 9), Dispatcher::Notice::accepted);
  EXPECT_EQ(forge->comments().size(), 3u);
  hanging->gate.open();
  d.waitForTasks();
  EXPECT_EQ(forge->body(3),
            "Picked up by **korvo-slot-1** — I'll get started on: c\n\n"
            "**Status:** picked up by **korvo-slot-1**");
}

// After a restart the records' comments live on: the first edit reads the comment's own
// acknowledgement back from the forge. Without the switch they are dropped at the next save.
TEST_F(StatusComment, CommentsOfAStateFileLiveOnAfterARestart) {
  FakeSlot s1("korvo-slot-1");
  {
    auto d = make({s1.config()}, statePath());
    d->dispatchIssue("a", comment(1, ""));
    d->dispatchIssue("b", comment(2, ""));
    d->waitForTasks();
  }
  auto d = make({s1.config()}, statePath());
  d->load();
  d->slotOpenedPR("korvo-slot-1", 7);
  d->waitForTasks();
  EXPECT_EQ(forge->body(1),
            "Picked up by **korvo-slot-1** — I'll get started on: a\n\n"
            "**Status:** **korvo-slot-1** opened pull request "
            "[#7](https://forge.example/o/r/pulls/7)");
  d->slotFree("korvo-slot-1");
  d->waitForTasks();
  EXPECT_EQ(forge->body(2),
            "Picked up by **korvo-slot-1** — I'll get started on: b\n\n"
            "**Status:** picked up by **korvo-slot-1**");
  EXPECT_EQ(forge->comments().size(), 2u);
  d.reset();

  statusComment = false;
  auto plain = make({s1.config()}, statePath());
  plain->load();
  plain->slotOpenedPR("korvo-slot-1", 8);
  plain->waitForTasks();
  EXPECT_EQ(stateFileContent().find("status_comment"), std::string::npos);
}

}  // namespace
}  // namespace korvo
