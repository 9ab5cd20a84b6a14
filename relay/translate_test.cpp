/*
 * Follows webhooks from their headers and body to the record's JSON. Stored fixtures take the
 * whole way through header reading, translation and encoding, small inline bodies enter at
 * translateWebhook with an event and type of their own, and the choice of headers is tested by
 * itself. Results are flattened to one string, so a single comparison covers the kind of result,
 * the members, their order and the empty ones left out.
 */
#include "relay/translate.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "tests/webhooks.h"

namespace korvo::relay {
namespace {

// Puts the headers, in their order, into one contiguous vector, as the span parameter of
// readForgeHeaders requires.
std::vector<http::HeaderView> views(const http::Headers& h) {
  return {h.begin(), h.end()};
}

// The fixture through header reading and translation: the record's JSON, or "ignored".
std::string translated(const std::string& fixture) {
  testing::webhookFixture hook = testing::loadWebhook(fixture);
  // Held in a local because a span does not own its elements; the vector has to live through the
  // call below.
  auto headers = views(hook.headers);
  forgeHeaders h = readForgeHeaders(headers);
  auto t = translateWebhook(h.event, h.type, hook.body);
  // Has to come first: t may be dereferenced only when it holds a value.
  if (!t) return "not JSON";
  // Names the event and type as read from the headers, so a row for an ignored fixture checks the
  // header reading too.
  if (t->kind == translation::Kind::ignored) return "ignored " + h.event + "/" + h.type;
  if (t->kind == translation::Kind::invalid) return "invalid " + t->reason;
  return encodeEvent(t->event);
}

TEST(RelayTranslate, ForgeDeliveriesBecomeEventRecords) {
  struct Case {
    std::string fixture, want;
  };
  for (
      const Case& c : std::vector<Case>{
          // Captured from the real forge.
          {"issue_comment-created",
           R"({"event":"issue_comment","repo":"korvo-admin/demo","issue":1,"title":"First issue","user":"korvo-admin","comment":"comment to trigger webhook","comment_id":7})"},
          {"issue_comment-created-on-pull",
           R"({"event":"issue_comment","repo":"korvo-admin/demo","issue":2,"title":"Add feature","user":"korvo-admin","comment":"comment on the PR","comment_id":8})"},
          {"pull_request-closed-merged",
           R"({"event":"pull_request_closed","repo":"korvo-admin/demo","issue":2,"title":"Add feature","user":"korvo-admin","branch":"feature","status":"merged"})"},
          {"pull_request-opened", "ignored pull_request/pull_request"},
          {"push", "ignored push/push"},
          // The Actions notifications, in the forges' shapes.
          {"action_run_success",
           R"({"event":"action_run","repo":"korvo-admin/demo","title":"Speed up \u003cbuilds\u003e \u0026 tests","user":"korvo-slot-2","branch":"main","status":"success","workflow":"ci.yml"})"},
          {"action_run_failure-pull",
           R"({"event":"action_run","repo":"korvo-admin/demo","issue":7,"title":"Fix the flaky test","user":"korvo-slot-2","branch":"fix-flaky","status":"failure","workflow":"lint.yml"})"},
          {"workflow_run-completed",
           R"({"event":"action_run","repo":"korvo-admin/demo","title":"Add feature","user":"korvo-slot-2","branch":"feature","status":"failure","workflow":"ci.yml"})"},
      }) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(translated(c.fixture), c.want);
  }
}

TEST(RelayTranslate, ActionsAndConditions) {
  // Flattens the result as translated does, but takes the event and type directly, so a row can
  // combine values that no fixture has.
  auto run = [](std::string_view event, std::string_view type, std::string_view body) {
    auto t = translateWebhook(event, type, body);
    if (!t) return "not JSON: " + t.error().message();
    // Spelled as std::string because the lambda's return type is deduced: a bare literal would be
    // a const char* and clash with the other returns.
    if (t->kind == translation::Kind::ignored) return std::string("ignored");
    if (t->kind == translation::Kind::invalid) return "invalid: " + t->reason;
    return encodeEvent(t->event);
  };
  // A member without braces around it, spliced in as the last one before each body's closing
  // brace.
  const std::string repo = R"("repository":{"full_name":"o/r"})";
  struct Case {
    // The name only labels a failure; event, type and body are the arguments of run, and want is
    // its result.
    std::string name, event, type, body, want;
  };
  // Rows worth knowing before a change: the comment id 12345678901 does not fit in 32 bits, so it
  // must stay an int64_t all the way. A string where the issue number belongs reads as 0 and a
  // number as the title reads as empty, so both vanish from the JSON while the record stands. The
  // run "#12" with an unreadable payload keeps its issue and merely lacks a branch. The array
  // "[1,2]" is valid JSON and therefore invalid as a payload, not a parse error.
  for (
      const Case& c : std::vector<Case>{
          {"comment edited", "issue_comment", "issue_comment",
           R"({"action":"edited","issue":{"number":3},)" + repo + "}", "ignored"},
          {"comment deleted", "issue_comment", "pull_request_comment",
           R"({"action":"deleted","issue":{"number":3},)" + repo + "}", "ignored"},
          {"commenter from sender", "issue_comment", "issue_comment",
           R"({"action":"created","issue":{"number":3},"comment":{"body":"/claude go"},"sender":{"login":"ann"},)" +
               repo + "}",
           R"({"event":"issue_comment","repo":"o/r","issue":3,"user":"ann","comment":"/claude go"})"},
          {"comment id", "issue_comment", "issue_comment",
           R"({"action":"created","issue":{"number":3},"comment":{"id":12345678901,"body":"x"},)" +
               repo + "}",
           R"({"event":"issue_comment","repo":"o/r","issue":3,"comment":"x","comment_id":12345678901})"},
          {"issues event is not a comment", "issues", "issue_comment",
           R"({"action":"created",)" + repo + "}", "ignored"},
          {"closed without merge", "pull_request", "pull_request",
           R"({"action":"closed","number":5,"pull_request":{"merged":false,"head":{"ref":"b"}},)" +
               repo + "}",
           R"({"event":"pull_request_closed","repo":"o/r","issue":5,"branch":"b","status":"closed"})"},
          {"pull request review type", "pull_request", "pull_request_review_approved",
           R"({"action":"closed",)" + repo + "}", "ignored"},
          {"run recovered", "action_run_recover", "action_run_recover",
           R"({"run":{"repository":{"full_name":"o/r"}}})", "ignored"},
          {"failure named by the type only", "action_run", "action_run_failure",
           R"({"run":{"repository":{"full_name":"o/r"},"prettyref":"dev","status":"failure"}})",
           R"({"event":"action_run","repo":"o/r","branch":"dev","status":"failure"})"},
          {"pull request run with a bad payload", "action_run_success", "action_run_success",
           R"({"run":{"repository":{"full_name":"o/r"},"prettyref":"#12","event_payload":"{not json"}})",
           R"({"event":"action_run","repo":"o/r","issue":12})"},
          {"workflow run in progress", "workflow_run", "workflow_run",
           R"({"action":"in_progress",)" + repo + "}", "ignored"},
          {"workflow path from the run", "workflow_run", "workflow_run",
           R"({"action":"completed","workflow_run":{"path":".gitea/workflows/deploy.yml@refs/heads/main","head_branch":"main","conclusion":"success"},)" +
               repo + "}",
           R"({"event":"action_run","repo":"o/r","branch":"main","status":"success","workflow":"deploy.yml"})"},
          {"numbers of the wrong type read as empty", "issue_comment", "issue_comment",
           R"({"action":"created","issue":{"number":"3","title":7},)" + repo + "}",
           R"({"event":"issue_comment","repo":"o/r"})"},
          {"no repository", "issue_comment", "issue_comment", R"({"action":"created"})",
           "invalid: the payload names no repository"},
          {"not an object", "issue_comment", "issue_comment", "[1,2]",
           "invalid: the payload is no object"},
      }) {
    // Several rows share the same event and type, so the name is what tells them apart in a
    // failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.event, c.type, c.body), c.want);
  }
}

// Checks which family wins, what a missing type becomes and where the delivery comes from.
TEST(RelayTranslate, HeaderFamilies) {
  struct Case {
    std::string name;
    http::Headers headers;
    std::string event, type, delivery;
  };
  // The first row lists Gitea's event ahead of Forgejo's, and Forgejo must still win for event and
  // delivery alike. In the Gogs row the type header belongs to Gitea, so it is passed over and the
  // type falls back to "push". X-GitHub-Event belongs to none of the three families, which leaves
  // all fields empty.
  for (const Case& c : std::vector<Case>{
           {"forgejo first",
            {{"X-Gitea-Event", "push"},
             {"X-Forgejo-Event", "issue_comment"},
             {"X-Forgejo-Event-Type", "pull_request_comment"},
             {"X-Gitea-Delivery", "g"},
             {"X-Forgejo-Delivery", "f"}},
            "issue_comment",
            "pull_request_comment",
            "f"},
           {"missing type is the event",
            {{"X-Gitea-Event", "pull_request"}, {"X-Gitea-Delivery", "g"}},
            "pull_request",
            "pull_request",
            "g"},
           {"type of the same family only",
            {{"X-Gogs-Event", "push"}, {"X-Gitea-Event-Type", "issue_comment"}},
            "push",
            "push",
            ""},
           {"none", {{"X-GitHub-Event", "push"}}, "", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto v = views(c.headers);
    forgeHeaders h = readForgeHeaders(v);
    // An absent header shows up as an empty string, so the "none" row needs no separate check.
    EXPECT_EQ(h.event, c.event);
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.delivery, c.delivery);
  }
}

}  // namespace
}  // namespace korvo::relay
