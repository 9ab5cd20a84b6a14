// `issue view` in-process, and the readers of the forge's issue replies. The command's
// requests and refusals as a user meets them are in tests/forge_commands_blackbox_test.cpp.
#include "toolkit/issue.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/command_harness.h"

namespace korvo {
namespace {

using testing::FakeResponse;

// Each case states either an entry count or an exact message, and an empty wantErr says which one
// applies. Null is accepted for the whole list and for one entry, and absent members are accepted
// too, so only a wrong JSON type makes the reader fail.
TEST(IssueReplies, CommentsReadLikeTheForgesJson) {
  struct Case {
    std::string name;
    std::string text;
    size_t wantCount;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"null is no comments", "null", 0, ""},
      {"a null entry is an empty comment", "[null,{\"id\":2,\"body\":\"b\"}]", 2, ""},
      {"missing members stay empty", "[{}]", 1, ""},
      {"an object where a list belongs", "{\"id\":1}", 0,
       "json: cannot unmarshal object into value of type array"},
      {"a wrongly typed member", "[{\"id\":\"1\"}]", 0,
       "json: cannot unmarshal string into field \"id\" of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseIssueComments(c.text);
    if (c.wantErr.empty()) {
      // An ASSERT leaves the whole test, not just this round of the loop, so a failed result is
      // never dereferenced below, and the cases after it do not run.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.wantCount);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
    }
  }
}

// The default value of env is lost when addIssueCommands is passed as a function, so whoever calls
// it has to hand over an Environment explicitly.
class IssueCommand : public testing::ForgeCommandTest {
 protected:
  IssueCommand() : ForgeCommandTest(addIssueCommands) {}
};

// The only positional argument is the issue number, so the repository has to come from the origin
// remote, here o/r. Two requests need that name, yet the list of child processes holds a single
// git call.
TEST_F(IssueCommand, ViewInfersTheRepositoryOnceForTheIssueAndItsComments) {
  forge.expect("GET", "/api/v1/repos/o/r/issues/3",
               FakeResponse{200, R"({"number":3,"title":"T","state":"open","body":"",
                 "user":{"login":"ann"},"created_at":"2024-03-05T01:30:00Z","html_url":"u"})"});
  forge.expect("GET", "/api/v1/repos/o/r/issues/3/comments", FakeResponse{200, "[]"});
  h.processes.expect({"git", "remote", "get-url", "origin"}, "git@" + host + ":o/r.git\n");

  testing::CommandOutcome r = run({"issue", "view", "3", "--comments"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The date is cut out of created_at, the empty body becomes the placeholder, and the empty
  // thread adds nothing after it, not even a separator.
  EXPECT_EQ(r.out, "# #3 T (open)\n\n@ann \u00b7 2024-03-05 \u00b7 u\n\n_(no body)_\n");
  EXPECT_EQ(children(), std::vector<std::string>{"git remote get-url origin"});
}

// With the token emptied, both runs must fail, and the message shows which check came first: 0 is
// refused as an issue number, while the valid 1 gets as far as the missing token. Neither run may
// reach the forge.
TEST_F(IssueCommand, TheArgumentsAreSettledBeforeTheToken) {
  h.env.set("FORGEJO_TOKEN", "");
  EXPECT_EQ(run({"issue", "view", "o/r", "0"}).message(),
            "issue must be a positive integer, got \"0\"");
  EXPECT_EQ(run({"issue", "view", "o/r", "1"}).message(),
            "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(forge.requests().empty());
}

// n issues numbered from first down, as the forge lists them; every tenth a pull request.
std::string issuePage(int first, int n) {
  nlohmann::json page = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    // Numbers fall from first, so issuePage(100, 50) covers 100 to 51 and issuePage(50, 7) covers
    // 50 to 44.
    const int number = first - i;
    nlohmann::json issue = {{"number", number},
                            {"title", fmt::format("t{}", number)},
                            {"state", "open"},
                            {"html_url", fmt::format("u/{}", number)},
                            {"labels", {{{"id", 1}, {"name", "bug"}}}}};
    // An object that is not null is enough to mark a pull request; the value of "merged" plays no
    // part in that.
    if (number % 10 == 0) issue["pull_request"] = {{"merged", false}};
    page.push_back(issue);
  }
  return page.dump();
}

TEST_F(IssueCommand, ListPagesAndLeavesPullRequestsOut) {
  std::vector<std::string> queries;
  // The handler holds queries by reference and keeps serving the second run below, which is why
  // the vector is cleared in between.
  forge.on("GET", "/api/v1/repos/o/r/issues", [&](const testing::RecordedRequest& req) {
    queries.push_back(req.query);
    // The page number ends the query, so a suffix test can tell the pages apart. Whatever is not
    // page 1 gets seven entries, fewer than the 50 asked for, and that short page has to end the
    // listing.
    return FakeResponse{200, req.query.ends_with("page=1") ? issuePage(100, 50) : issuePage(50, 7)};
  });
  testing::CommandOutcome r = run({"issue", "list", "o/r", "--limit", "60", "--label", "bug",
                                   "--label", "needs info", "--state", "all", "--json=number"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The limit of 60 is above kIssuePage, so each request asks for 50. The comma between the labels
  // stays literal while the space inside one becomes a plus sign.
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "state=all&type=issues&labels=bug,needs+info&limit=50&page=1",
                         "state=all&type=issues&labels=bug,needs+info&limit=50&page=2"}));
  // 45 issues of the first page, 6 of the short second one: 51 below the limit.
  auto list = nlohmann::json::parse(r.out);
  ASSERT_EQ(list.size(), 51u);
  // 100 is a multiple of ten and so left out as a pull request, which makes 99 the first entry; 44
  // is the last number of the second page.
  EXPECT_EQ(list[0], (nlohmann::json{{"number", 99}}));
  EXPECT_EQ(list[50], (nlohmann::json{{"number", 44}}));

  // The default: 20 open issues in one request, as a table.
  queries.clear();
  // The handler ignores the limit and again returns 50 entries, 45 of them issues, so the command
  // itself has to cut the table at 20.
  r = run({"issue", "list", "o/r"});
  EXPECT_EQ(queries, std::vector<std::string>{"state=open&type=issues&limit=20&page=1"});
  EXPECT_TRUE(r.out.starts_with("INDEX  STATE      TITLE                                    URL\n" +
                                std::string(90, '-') + "\n99     open       t99"))
      << r.out;
  // Two lines for the heading and its rule, then one line per issue.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 20);
}

// The forge is sent label ids while the user gives names, so the names are looked up before the
// POST. A name that is not found then stops the command while nothing has been created.
TEST_F(IssueCommand, CreateFindsTheLabelsFirst) {
  forge.on("GET", "/api/v1/repos/o/r/labels",
           FakeResponse{200, R"([{"id":3,"name":"bug"},{"id":5,"name":"ci"}])"});
  forge.on("POST", "/api/v1/repos/o/r/issues",
           FakeResponse{201, R"({"number":8,"title":"Crash","state":"open","body":"Trace.\n",
             "html_url":"https://f/o/r/issues/8","user":{"login":"ann"},
             "labels":[{"name":"ci"},{"name":"bug"}],"created_at":"2024-03-05T01:30:00Z"})"});
  h.in.str("Trace.\n");
  testing::CommandOutcome r = run({"issue", "create", "o/r", "--title", "Crash", "--stdin",
                                   "--label", "ci", "--label", "bug", "--label", "ci"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "#8 Crash\nhttps://f/o/r/issues/8\n");
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /api/v1/repos/o/r/labels",
                                              "POST /api/v1/repos/o/r/issues"}));
  EXPECT_EQ(forge.requests()[0].query, "limit=50&page=1");
  // The ids follow the order of the flags, not of the forge's list: ci gives 5, bug gives 3, and
  // the second ci is dropped. The body keeps the newline read from standard input.
  EXPECT_EQ(forge.requests()[1].body, R"({"title":"Crash","body":"Trace.\n","labels":[5,3]})");

  // Without labels nothing is looked up; --json gives the issue as created.
  r = run({"issue", "create", "o/r", "--title", "Crash", "--json=number,labels,created_at"});
  EXPECT_EQ(r.out,
            "{\"number\":8,\"labels\":[\"ci\",\"bug\"],\"created_at\":\"2024-03-05T01:30:00Z\"}\n")
      << r.err;
  EXPECT_EQ(forge.requests().back().body, R"({"title":"Crash","body":""})");
  const size_t sent = forge.requests().size();

  // Refused before the issue exists.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--label", "nope"}, "label \"nope\" not found in o/r"},
      {{"--title", " "}, "--title must not be empty"},
      {{"--body", "b", "--stdin"}, "--body and --stdin are mutually exclusive"},
  };
  for (const Case& c : cases) {
    // The arguments of a case follow a valid title, so a second --title replaces the first, and
    // each refusal is due to what the case adds.
    std::vector<std::string> argv = {"issue", "create", "o/r", "--title", "Crash"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(argv).message(), c.message);
  }
  EXPECT_EQ(run({"issue", "create", "o/r"}).message(), "required flag(s) \"title\" not set");
  // The unknown label can only be refused after the labels were fetched, so GET requests are
  // allowed here; a POST would mean that an issue was created.
  for (size_t i = sent; i < forge.requests().size(); ++i)
    EXPECT_EQ(forge.requests()[i].method, "GET");
}

TEST_F(IssueCommand, CloseAndReopenWithAComment) {
  forge.on("POST", "/api/v1/repos/o/r/issues/4/comments", FakeResponse{201, R"({"id":1})"});
  forge.on("PATCH", "/api/v1/repos/o/r/issues/4", FakeResponse{201, R"({"number":4})"});
  forge.on("PATCH", "/api/v1/repos/o/r/issues/5", FakeResponse{404, "not found\n"});

  testing::CommandOutcome r = run({"issue", "close", "o/r", "4", "--comment", "Fixed in #9."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Issue #4 closed.\n");
  // The comment has to be posted before the state changes. This is an ASSERT because the checks
  // below index the first two requests.
  ASSERT_EQ(seen(), (std::vector<std::string>{"POST /api/v1/repos/o/r/issues/4/comments",
                                              "PATCH /api/v1/repos/o/r/issues/4"}));
  EXPECT_EQ(forge.requests()[0].body, R"({"body":"Fixed in #9."})");
  EXPECT_EQ(forge.requests()[1].body, R"({"state":"closed"})");
  EXPECT_EQ(forge.requests()[1].header("Content-Type"), "application/json");

  r = run({"issue", "reopen", "--repo", "o/r", "4"});
  EXPECT_EQ(r.out, "Issue #4 reopened.\n") << r.err;
  // The requests of both runs pile up in one list, so the latest is taken from its end.
  EXPECT_EQ(forge.requests().back().body, R"({"state":"open"})");

  // The reply body ends in a newline that the message must not carry.
  EXPECT_EQ(run({"issue", "close", "o/r", "5"}).message(), "Forgejo returned HTTP 404: not found");
  EXPECT_EQ(run({"issue", "close", "o/r", "0"}).message(),
            "issue must be a positive integer, got \"0\"");
}

TEST_F(IssueCommand, ViewAsJsonFetchesTheThreadOnlyWhenAskedFor) {
  forge.on("GET", "/api/v1/repos/o/r/issues/3",
           FakeResponse{200, R"({"number":3,"title":"T","state":"closed","body":"",
             "user":{"login":"ann"},"created_at":"2024-03-05T01:30:00+09:00","html_url":"u",
             "closed_at":"2024-03-06T00:00:00Z","labels":null})"});
  forge.on("GET", "/api/v1/repos/o/r/issues/3/comments",
           FakeResponse{200, R"([{"id":9,"body":"b","user":{"login":"bo"},
             "created_at":"2024-03-05T02:00:00Z","html_url":"u#9"}])"});
  testing::CommandOutcome r = run({"issue", "view", "o/r", "3", "--json=state,closed_at,labels"});
  // The fields come out in the record's order, so labels precedes closed_at although it was asked
  // for last. The null labels of the reply are written as an empty array.
  EXPECT_EQ(r.out, R"({"state":"closed","labels":[],"closed_at":"2024-03-06T00:00:00Z"})"
                   "\n")
      << r.err;
  EXPECT_EQ(seen(), std::vector<std::string>{"GET /api/v1/repos/o/r/issues/3"});
  r = run({"issue", "view", "o/r", "3", "--json=number,comments"});
  // The nested comment is written with all its fields, whatever was selected for the issue. Its
  // reply has no updated_at, hence the null.
  EXPECT_EQ(r.out, R"({"number":3,"comments":[{"id":9,"author":"bo","body":"b","html_url":"u#9",)"
                   R"("created_at":"2024-03-05T02:00:00Z","updated_at":null}]})"
                   "\n")
      << r.err;
  // A field that does not exist is named before anything is asked.
  const size_t before = forge.requests().size();
  EXPECT_EQ(run({"issue", "view", "o/r", "3", "--json=merged"}).message(),
            "unknown JSON field \"merged\"; valid fields: author, body, closed_at, comments, "
            "created_at, html_url, labels, number, state, title, updated_at");
  EXPECT_EQ(forge.requests().size(), before);
}

}  // namespace
}  // namespace korvo
