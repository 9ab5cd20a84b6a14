// comment, issue view and the pr group as a user runs them: the built executable against an
// HTTPS fake forge trusted through SSL_CERT_FILE, in real git working copies.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "tests/fake_server.h"
#include "tests/git_repo.h"
#include "tests/korvo_cli.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeServer;
using testing::KorvoResult;
using testing::RecordedRequest;
using testing::runKorvo;

// A raw string because the message itself holds quotes. Both comment and issue view, and pr list,
// must refuse this name: put into a request path as it stands, a/b/issues/1/comments?x= would
// address the comments of issue 1 in a/b and leave the rest of the path as a query value.
const std::string kInvalidRepo =
    R"(invalid repo "a/b/issues/1/comments?x=": expected owner/name made of letters, digits, "-", "_" and ".")";

// A new instance is built for each test, so scripted answers, recorded requests, directories and
// extraEnv start afresh and request counts can be exact. Members are initialised in the order
// written: home needs tmp, host needs forge, and checkout needs both tmp and host, so reordering
// them would read members that do not exist yet.
class ForgeCommands : public ::testing::Test {
 protected:
  FakeServer forge{FakeServer::Scheme::https};
  TempDir tmp;
  const fs::path home = tmp.dir("home");
  const std::string host = forge.url().substr(std::string("https://").size());
  // A working copy whose origin is on the forge, on branch feat/x.
  const fs::path checkout = [this] {
    // This runs while the fixture is being constructed. The origin URL is what lets commands
    // without a repository argument infer o/r, and the branch name is what pr create sends as its
    // head.
    fs::path dir = tmp.path() / "checkout";
    testing::initRepo(dir, "https://" + host + "/o/r.git");
    testing::git(dir, {"checkout", "-q", "-b", "feat/x"});
    return dir;
  }();
  // Has no origin and no current branch, so a command run here succeeds only if it was told
  // everything that it would otherwise infer from git.
  const fs::path outside = tmp.dir("not-a-checkout");
  // Added to the environment by run() alone; tests that call runKorvo directly do not get it.
  // Tests assign the whole vector, which replaces what an earlier step had put there.
  std::vector<std::pair<std::string, std::string>> extraEnv;

  // korvo in dir with the forge trusted and, unless token is empty, FORGEJO_TOKEN.
  KorvoResult run(std::vector<std::string> args, const fs::path& dir,
                  std::optional<std::string> input = std::nullopt,
                  const std::string& token = "tok") {
    // HOME is the empty directory made above, so no settings are found under it, and PWD agrees
    // with the directory the command starts in.
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home.string()}, {"SSL_CERT_FILE", forge.caFile()}, {"PWD", dir.string()}};
    // An empty token leaves the variable out altogether instead of setting it to an empty value,
    // which is how the "no token found" case is produced.
    if (!token.empty()) env.emplace_back("FORGEJO_TOKEN", token);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Puts --host right after the command's name. The groups pr and issue have a subcommand, so
    // there it goes in at index 2: "pr list" becomes "pr list --host H", while "comment 12"
    // becomes "comment --host H 12". args must therefore not be empty, and must hold at least two
    // words for pr and issue, or the insertion point lies past the end.
    args.insert(args.begin() + (args[0] == "pr" || args[0] == "issue" ? 2 : 1), {"--host", host});
    return runKorvo({args, env, dir.string(), std::move(input)});
  }
  KorvoResult run(std::vector<std::string> args) { return run(std::move(args), checkout); }

  // The request that reached the forge last. With none recorded the test fails and gets an empty
  // request, since back() on an empty list is undefined and ASSERT macros cannot be used in a
  // function that returns a value.
  RecordedRequest last() {
    auto rs = forge.requests();
    EXPECT_FALSE(rs.empty());
    return rs.empty() ? RecordedRequest{} : rs.back();
  }
};

// The message printed after "Error:" and once more alone on the last line.
void expectFailure(const KorvoResult& r, const std::string& message) {
  // What stands between the two copies of the message is left open. For a message M, "Error: M\n"
  // alone does not pass: the second check needs a line that consists of M and nothing else, with a
  // newline before it.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: " + message + "\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + message + "\n")) << r.err;
}

// ---- comment ----------------------------------------------------------------------------

TEST_F(ForgeCommands, CommentPostsTheBodyAndPrintsTheNewID) {
  forge.on("POST", "/api/v1/repos/o/r/issues/12/comments", FakeResponse{201, R"({"id":9007})"});
  // Answers with a different id from the route above, so the printed number tells which repository
  // was called.
  forge.on("POST", "/api/v1/repos/given/repo/issues/5/comments", FakeResponse{201, R"({"id":1})"});

  KorvoResult r = run({"comment", "12", "--body", "<b> & \"q\""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "9007\n");
  EXPECT_EQ(r.err, "");
  RecordedRequest req = last();
  EXPECT_EQ(req.body, R"({"body":"\u003cb\u003e \u0026 \"q\""})");
  EXPECT_EQ(req.header("Authorization"), "token tok");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");

  // Standard input verbatim, its final newline included.
  r = run({"comment", "+12", "--stdin"}, checkout, "line one\nline two\n");
  // The id 9007 belongs to the route of issue 12, so a number written with a plus sign is read as
  // the plain one.
  EXPECT_EQ(r.out, "9007\n") << r.err;
  EXPECT_EQ(last().body, R"({"body":"line one\nline two\n"})");

  // A positional repository wins over --repo, and nothing is inferred.
  r = run({"comment", "given/repo", "5", "--repo", "flag/repo", "--body", "x"}, outside);
  // The id 1 comes from given/repo alone. flag/repo has no scripted answer, and the directory has
  // no origin from which a repository could be inferred.
  EXPECT_EQ(r.out, "1\n") << r.err;
}

// Covers refusals made before any request and failures reported by the forge in one table; the
// request count at the end separates the two kinds.
TEST_F(ForgeCommands, CommentAndIssueRefusals) {
  // The blanks and newlines around this body must be gone from the message, which ends in "HTTP
  // 403: forbidden".
  forge.on("POST", "/api/v1/repos/o/r/issues/1/comments", FakeResponse{403, "  forbidden\n\n"});
  // A redirect status is reported with its body like an error status; it does not count as a
  // posted comment.
  forge.on("POST", "/api/v1/repos/o/r/issues/2/comments",
           FakeResponse{302, "elsewhere", "text/plain"});
  // The status is the one for success, so this failure has to come from parsing the body.
  forge.on("POST", "/api/v1/repos/o/r/issues/3/comments", FakeResponse{201, "<html>"});
  forge.on("GET", "/api/v1/repos/o/r/issues/4", FakeResponse{404, "{\"message\":\"gone\"}\n"});
  forge.on("GET", "/api/v1/repos/o/r/issues/5", FakeResponse{200, R"({"number":"5"})"});
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Works as a mark, not as a path: the loop runs the command in outside for whatever non-empty
    // value stands here, and in checkout otherwise.
    fs::path dir = {};
    // Not the same as an empty string: nullopt supplies no input, while "" supplies input that is
    // empty, as the --stdin case with an empty body needs.
    std::optional<std::string> input = std::nullopt;
    std::string token = "tok";
  };
  // The first twelve cases must fail without a request; the last five use the five routes above,
  // one each. A case added here that reaches the forge changes the count checked after the loop.
  // "-3" shows that a negative number is read as an argument and refused as a number, not taken
  // for a flag.
  const std::vector<Case> cases = {
      {{"comment", "0", "--body", "x"}, "issue must be a positive integer, got \"0\""},
      {{"comment", "-3", "--body", "x"}, "issue must be a positive integer, got \"-3\""},
      {{"comment", "12abc", "--body", "x"}, "issue must be a positive integer, got \"12abc\""},
      {{"comment", "o/r", "1", "2"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"issue", "view"}, "accepts between 1 and 2 arg(s), received 0"},
      // The repository is settled before the number is read.
      {{"comment", "x", "--body", "b"},
       "--repo not set and could not infer from git remote: git remote get-url origin: exit "
       "status 128",
       "outside"},
      {{"comment", "1", "--stdin", "--body", "b"}, "--body and --stdin are mutually exclusive"},
      {{"comment", "1", "--stdin"}, "comment body is empty; use --body or --stdin", {}, ""},
      {{"comment", "1"}, "comment body is empty; use --body or --stdin"},
      {{"comment", "1", "--body", "b"},
       "no token found; set FORGEJO_TOKEN or configure tea",
       {},
       std::nullopt,
       ""},
      {{"comment", "a/b/issues/1/comments?x=", "1", "--body", "b"}, kInvalidRepo},
      {{"issue", "view", "--repo", "a/b/issues/1/comments?x=", "1"}, kInvalidRepo},
      {{"comment", "1", "--body", "b"}, "Forgejo returned HTTP 403: forbidden"},
      {{"comment", "2", "--body", "b"}, "Forgejo returned HTTP 302: elsewhere"},
      {{"comment", "3", "--body", "b"},
       "parsing response: invalid character '<' looking for beginning of value"},
      {{"issue", "view", "4"}, "Forgejo returned HTTP 404: {\"message\":\"gone\"}"},
      {{"issue", "view", "5"},
       "parsing response: json: cannot unmarshal string into field \"number\" of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    KorvoResult r = run(c.args, c.dir.empty() ? checkout : outside, c.input, c.token);
    expectFailure(r, c.message);
    // Holds for every case, so a script that captures standard output never takes part of a
    // failure for an id or an issue.
    EXPECT_EQ(r.out, "");
  }
  // Only the five scripted calls reached the forge.
  EXPECT_EQ(forge.requests().size(), 5u);
}

// The calls without a time limit of their own (issue calls, Actions calls) end when the
// forge accepts a request and then sends nothing for KORVO_HTTP_STALL.
TEST_F(ForgeCommands, CallsWithoutATimeLimitFailWhenTheForgeStopsAnswering) {
  // Ten minutes is far longer than the stall limits of 1s and 1.5s set below, so a call that ends
  // soon was ended by that limit and not by the answer.
  const FakeResponse never{200, "{}", "application/json", {}, std::chrono::minutes(10)};
  forge.on("GET", "/api/v1/repos/o/r/issues/7", never);
  forge.on("POST", "/api/v1/repos/o/r/issues/7/comments", never);
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", never);
  const std::string api = forge.url() + "/api/v1/repos/o/r";
  extraEnv = {{"KORVO_HTTP_STALL", "1s"}};
  // The message names the method and the full URL, with "Get" here and "Post" for the comment
  // below, so a user can tell which call hung.
  expectFailure(run({"issue", "view", "7"}),
                "Get \"" + api + "/issues/7\": server stopped answering: nothing received for 1s");
  expectFailure(
      run({"comment", "7", "--body", "b"}),
      "Post \"" + api + "/issues/7/comments\": server stopped answering: nothing received for 1s");
  // Called directly because run() treats only pr and issue as groups and would put --host between
  // ci and status. The limit is given as 1500ms and comes back as 1.5s in the message, which shows
  // that it is printed from the parsed duration and not from the text given.
  KorvoResult r = runKorvo({{"ci", "status", "3", "--host", host, "--repo", "o/r"},
                            {{"SSL_CERT_FILE", forge.caFile()},
                             {"FORGEJO_TOKEN", "tok"},
                             {"KORVO_HTTP_STALL", "1500ms"}}});
  EXPECT_EQ(r.status, 1);
  // Only the two ends of the line are compared, because the URL carries a query between them that
  // this test does not pin.
  EXPECT_TRUE(
      testing::lastLine(r.err).starts_with("fetching run 3: Get \"" + api + "/actions/runs?"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\": server stopped answering: nothing received for 1.5s\n"))
      << r.err;
  // One request for each of the three commands: a stalled call is given up and not tried again.
  EXPECT_EQ(forge.requests().size(), 3u);

  // A value that is not a duration is refused before any request.
  for (const char* bad : {"soon", "-1s"}) {
    // "soon" cannot be parsed at all, while "-1s" has the form of a duration but is negative. Both
    // are refused with the value quoted, and the unchanged count of three after the loop shows
    // that neither led to a request.
    extraEnv = {{"KORVO_HTTP_STALL", bad}};
    r = run({"issue", "view", "7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        testing::lastLine(r.err).starts_with(fmt::format("invalid KORVO_HTTP_STALL \"{}\": ", bad)))
        << r.err;
  }
  EXPECT_EQ(forge.requests().size(), 3u);
}

// ---- issue view ---------------------------------------------------------------------------

TEST_F(ForgeCommands, IssueViewPrintsTheIssueAndItsComments) {
  // 01:30 at +09:00 is the previous day in UTC: dates come in the offset written.
  forge.on("GET", "/api/v1/repos/o/r/issues/42",
           FakeResponse{200, R"({"number":42,"title":"Flaky test","state":"open",
             "body":"It fails.\n\nSometimes.","user":{"login":"ann","id":3},
             "created_at":"2024-03-05T01:30:00+09:00","html_url":"https://f/o/r/issues/42",
             "labels":[]})"});
  forge.on("GET", "/api/v1/repos/o/r/issues/42/comments",
           FakeResponse{200, R"([{"id":1,"body":"ends in a newline\n","user":{"login":"bob"},
              "created_at":"2024-03-06T23:59:59-05:00"},
             {"id":2,"body":"second","user":{"login":"cy"},"created_at":"2024-03-07T00:00:00Z"}])"});
  forge.on("GET", "/api/v1/repos/o/r/issues/7",
           FakeResponse{200, R"({"number":7,"title":"Empty","state":"closed","body":"",
             "user":{"login":"ann"},"created_at":"2023-12-31T23:00:00Z","html_url":"u"})"});
  forge.on("GET", "/api/v1/repos/o/r/issues/7/comments", FakeResponse{500, " down \n"});

  // Shared by the runs with and without --comments, so the comments can only be added after this
  // text and not alter it. The date is the one in created_at as written; in UTC 01:30 at +09:00
  // would be 16:30 on 4 March.
  const std::string issue42 =
      "# #42 Flaky test (open)\n\n"
      "@ann \u00b7 2024-03-05 \u00b7 https://f/o/r/issues/42\n\n"
      "It fails.\n\nSometimes.\n";
  KorvoResult r = run({"issue", "view", "42"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, issue42);
  EXPECT_EQ(last().header("Authorization"), "token tok");
  EXPECT_EQ(last().header("Accept"), "application/json");

  // The repository is given as the first argument here, so the command needs no working copy.
  r = run({"issue", "view", "o/r", "42", "--comments"}, outside);
  EXPECT_EQ(r.status, 0) << r.err;
  // A comment is followed by one newline whatever its body ends in. The first body brings its own,
  // so two newlines follow it, and then the next block opens with another before its rule. The
  // times keep the offset written: 23:59:59-05:00 prints as 23:59 on the same day.
  EXPECT_EQ(r.out, issue42 +
                       "\n---\n**@bob** \u00b7 2024-03-06 23:59\n\nends in a newline\n\n"
                       "\n---\n**@cy** \u00b7 2024-03-07 00:00\n\nsecond\n");
  // The comments are the second call of the run, so the last request is theirs; it asks for up to
  // 50.
  EXPECT_EQ(last().query, "limit=50");

  // The issue stays on the output when its comments cannot be fetched.
  r = run({"issue", "view", "7", "--comments"});
  // An empty body is shown by a placeholder, so that it does not look like output that was cut
  // off.
  EXPECT_EQ(r.out, "# #7 Empty (closed)\n\n@ann \u00b7 2023-12-31 \u00b7 u\n\n_(no body)_\n");
  expectFailure(r, "fetching comments: Forgejo returned HTTP 500: down");
}

// ---- pr -----------------------------------------------------------------------------------

const std::string kCreated =
    R"({"number":17,"title":"feat: x","state":"open","html_url":"https://f/o/r/pulls/17",
        "user":{"login":"korvo-slot-2"},"head":{"ref":"feat/x"},"base":{"ref":"main"}})";

// The forge gives the same answer to every create call, so what tells the runs apart is the
// request body, not the output.
TEST_F(ForgeCommands, PrCreateFromTheCurrentBranch) {
  forge.on("POST", "/api/v1/repos/o/r/pulls", FakeResponse{201, kCreated});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(tmp.path() / "body.md") << "from the file\n";

  KorvoResult r = run({"pr", "create", "--title", "feat: x", "--body", "b <1>"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "#17 feat: x\nhttps://f/o/r/pulls/17\n");
  RecordedRequest req = last();
  // Neither --head nor --base was given: the head is the checkout's current branch and the base
  // falls back to main.
  EXPECT_EQ(req.body,
            R"({"base":"main","body":"b \u003c1\u003e","head":"feat/x","title":"feat: x"})");
  EXPECT_EQ(req.header("Authorization"), "token tok");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");

  // Body sources: standard input, then the file, then --body.
  const std::string file = (tmp.path() / "body.md").string();
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> input;
    std::string body;
  };
  // Each case drops the strongest source of the one before. In the last, an empty --body-file
  // counts as not given, so --body is used and no file with an empty name is opened.
  const std::vector<Case> cases = {
      {{"--stdin", "--body-file", file, "--body", "flag"}, "from stdin\n", "from stdin\n"},
      {{"--body-file", file, "--body", "flag"}, std::nullopt, "from the file\n"},
      {{"--body-file", "", "--body", "flag"}, std::nullopt, "flag"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"pr", "create", "--title", "t", "--base", "dev"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    r = run(args, checkout, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    auto body = nlohmann::json::parse(last().body);
    EXPECT_EQ(body["body"], c.body);
    EXPECT_EQ(body["base"], "dev");
  }

  // A detached checkout has no current branch: the head is sent empty.
  testing::git(checkout, {"checkout", "-q", "--detach"});
  // The two extra words are accepted and leave no trace in the request.
  r = run({"pr", "create", "--title", "t", "extra", "args"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without a body source the body is sent empty; unlike comment, pr create does not insist on
  // one.
  EXPECT_EQ(last().body, R"({"base":"main","body":"","head":"","title":"t"})");
}

TEST_F(ForgeCommands, PrCreateInASlotUsesTheSlotsOwnToken) {
  // The directory's name equals a key of the credentials file written below; that match is what
  // selects the token.
  const fs::path slot = tmp.path() / "work/korvo-slot-2";
  // The origin has the SSH form here, and the request must still reach o/r, so inferring the
  // repository has to understand both this form and the HTTPS one of checkout.
  testing::initRepo(slot, "git@" + host + ":o/r.git");
  testing::git(slot, {"checkout", "-q", "-b", "slot-2/fix"});
  // Two slots with different tokens, so that taking the first entry instead of the matching one
  // would show in the Authorization header.
  std::ofstream(tmp.path() / "credentials.json")
      << R"({"korvo-slot-1":{"forgejo_token":"one"},"korvo-slot-2":{"forgejo_token":"two"}})";
  forge.on("POST", "/api/v1/repos/o/r/pulls", FakeResponse{201, kCreated});

  // Passes no FORGEJO_TOKEN, so the credentials file is the source left for a token. The same
  // command and environment serve both runs; only the directory differs.
  auto inSlot = [&](const fs::path& dir) {
    return runKorvo({{"pr", "create", "--host", host, "--title", "t"},
                     {{"HOME", home.string()},
                      {"SSL_CERT_FILE", forge.caFile()},
                      {"PWD", dir.string()},
                      {"KORVO_CREDENTIALS_PATH", (tmp.path() / "credentials.json").string()}},
                     dir.string()});
  };
  KorvoResult r = inSlot(slot);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last().header("Authorization"), "token two");
  EXPECT_EQ(nlohmann::json::parse(last().body)["head"], "slot-2/fix");

  // Outside a slot the same run finds no token of its own.
  r = inSlot(checkout);
  expectFailure(r,
                "no Forgejo token found; set FORGEJO_TOKEN, run 'korvo forgejo provision --save', "
                "or configure tea");
  // The second run ended for want of a token before it sent anything.
  EXPECT_EQ(forge.requests().size(), 1u);
}

// The expected table fixes the widths: 6 for the number, 10 for the state and 40 for the title,
// with a space after each. Longer numbers and states would push the row to the right, as
// "in-between-states" does, and only titles are shortened.
TEST_F(ForgeCommands, PrListTable) {
  // The longest title printed whole and the shortest one cut. 39 bytes stay as they are; 40 bytes
  // become the first 36 and three dots, 39 again, followed by one space of padding and one
  // separator.
  const std::string t39(39, 'a'), t40 = std::string(39, 'b') + "c";
  // "é" takes bytes 36 and 37: the cut falls inside it.
  const std::string split = std::string(35, 'd') + "\u00e9" + "tail-of-a-long-title";
  // The handler answers by query, so the full list appears only if the command sends exactly the
  // defaults, state open and limit 20. It holds references to the titles above, so no request may
  // arrive once this test body has ended.
  forge.on("GET", "/api/v1/repos/o/r/pulls", [&](const RecordedRequest& req) {
    if (req.query == "state=open&limit=20") {
      return FakeResponse{
          200,
          nlohmann::json::array(
              {
                  {{"number", 7}, {"title", t39}, {"state", "open"}, {"html_url", "https://f/7"}},
                  {{"number", 123456},
                   {"title", t40},
                   {"state", "open"},
                   {"html_url", "https://f/123456"}},
                  {{"number", 9}, {"title", split}, {"state", "open"}, {"html_url", "https://f/9"}},
                  {{"number", 10},
                   {"title", "\u00e9t\u00e9"},
                   {"state", "in-between-states"},
                   {"html_url", "u"}},
              })
              .dump()};
    }
    // A JSON null in place of an array must be taken as an empty list, which gives the "No pull
    // requests found." line below.
    return FakeResponse{200, "null"};
  });

  KorvoResult r = run({"pr", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Cutting counts bytes and padding counts characters. The third title keeps 35 letters and the
  // first byte of the two-byte letter, hence the lone \xc3 before the dots. The fourth title is 3
  // characters in 5 bytes and gets 37 spaces to reach 40; counted in bytes it would get 35.
  EXPECT_EQ(r.out, "INDEX  STATE      TITLE                                    URL\n" +
                       std::string(90, '-') + "\n" + "7      open       " + t39 +
                       "  https://f/7\n" + "123456 open       " + std::string(36, 'b') +
                       "...  https://f/123456\n" + "9      open       " + std::string(35, 'd') +
                       "\xc3..." + "  https://f/9\n" + "10     in-between-states \u00e9t\u00e9" +
                       std::string(37, ' ') + " u\n");

  // ls, the state passed through, and --repo before the subcommand's name.
  r = runKorvo({{"pr", "--repo", "o/r", "--host", host, "ls", "--state", "merged"},
                {{"SSL_CERT_FILE", forge.caFile()}, {"FORGEJO_TOKEN", "t"}},
                outside.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No pull requests found.\n");
  EXPECT_EQ(last().path, "/api/v1/repos/o/r/pulls");
  // The limit stays at 20 when a state is given, and the state is sent on as the user typed it.
  EXPECT_EQ(last().query, "state=merged&limit=20");
}

TEST_F(ForgeCommands, PrViewAndMerge) {
  forge.on("GET", "/api/v1/repos/o/r/pulls/17",
           FakeResponse{200, R"({"number":17,"title":"feat: x","state":"open","body":"Why.",
             "html_url":"https://f/o/r/pulls/17","user":{"login":"korvo-slot-2"},
             "head":{"ref":"feat/x"},"base":{"ref":"main"},"created_at":"2024-01-01T00:00:00Z"})"});
  // A pull request's conversation is fetched under the issue with the same number, which is why
  // this route says issues and not pulls.
  forge.on("GET", "/api/v1/repos/o/r/issues/17/comments",
           FakeResponse{200, R"([{"id":5,"body":"LGTM","user":{"login":"ann"},
             "created_at":"2024-01-02T09:05:00+02:00"}])"});
  // This and the next route have no body, and one answers 204, the other 200. Both must count as
  // merged, so the command may not try to parse an answer.
  forge.on("POST", "/api/v1/repos/o/r/pulls/17/merge", FakeResponse{204, "", ""});
  forge.on("POST", "/api/v1/repos/o/r/pulls/18/merge", FakeResponse{200, ""});
  forge.on("POST", "/api/v1/repos/o/r/pulls/19/merge",
           FakeResponse{405, "{\"message\":\"not mergeable\"}\n"});

  const std::string view =
      "# #17 feat: x (open)\n\n"
      "@korvo-slot-2 \u00b7 feat/x \u2192 main \u00b7 https://f/o/r/pulls/17\n\nWhy.\n";
  KorvoResult r = run({"pr", "view", "17"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, view);
  r = run({"pr", "view", "17", "--comments"});
  // The comment's time keeps its written offset as in issue view: 09:05+02:00 prints as 09:05, not
  // as 07:05.
  EXPECT_EQ(r.out, view + "\n---\n**@ann** \u00b7 2024-01-02 09:05\n\nLGTM\n") << r.err;
  EXPECT_EQ(last().query, "limit=50");

  r = run({"pr", "merge", "17"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "PR #17 merged.\n");
  // Squash is what is sent when no --style is given; the next two runs name their style.
  EXPECT_EQ(last().body, R"({"Do":"squash"})");
  r = run({"pr", "merge", "18", "--style", "rebase"});
  EXPECT_EQ(r.out, "PR #18 merged.\n") << r.err;
  EXPECT_EQ(last().body, R"({"Do":"rebase"})");
  r = run({"pr", "merge", "19", "--style", "merge"});
  // A refused merge names the pull request and passes on the forge's own body without its final
  // newline.
  expectFailure(r, "merge PR #19: HTTP 405: {\"message\":\"not mergeable\"}");
}

// What agents read: one JSON document on standard output, forge meanings kept.
TEST_F(ForgeCommands, JsonOnCommentAndPullRequests) {
  forge.on("POST", "/api/v1/repos/o/r/issues/12/comments",
           FakeResponse{201, R"({"id":9007,"body":"b","user":{"login":"ann"},
             "html_url":"https://f/o/r/issues/12#issuecomment-9007",
             "created_at":"2024-03-05T01:30:00+09:00","updated_at":"2024-03-05T01:30:00+09:00"})"});
  KorvoResult r = run({"comment", "12", "--body", "b", "--json=id,html_url,created_at"});
  EXPECT_EQ(r.status, 0) << r.err;
  // created_at keeps the forge's text, offset included, where the plain view shortens dates.
  EXPECT_EQ(r.out, R"({"id":9007,"html_url":"https://f/o/r/issues/12#issuecomment-9007",)"
                   R"("created_at":"2024-03-05T01:30:00+09:00"})"
                   "\n");
  EXPECT_EQ(r.err, "");

  forge.on("GET", "/api/v1/repos/o/r/pulls/17",
           FakeResponse{200, R"({"number":17,"title":"feat: x","state":"closed","merged":true,
             "merged_at":"2024-01-03T10:00:00Z","user":{"login":"korvo-slot-2"},
             "head":{"ref":"feat/x","sha":"abc"},"base":{"ref":"main"},"labels":[{"name":"ci"}]})"});
  forge.on("GET", "/api/v1/repos/o/r/issues/17/comments", FakeResponse{200, "[]"});
  // Asking for the comments field is enough to get the comments; --comments is not needed with it.
  r = run({"pr", "view", "17", "--json=state,merged,merged_at,head,head_sha,labels,comments"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The fields come in the command's own order, not the one asked for: merged_at was third in the
  // request and is printed after labels. head is reduced to the branch name, with the commit apart
  // as head_sha, and labels to their names.
  EXPECT_EQ(r.out, R"({"state":"closed","merged":true,"head":"feat/x","head_sha":"abc",)"
                   R"("labels":["ci"],"merged_at":"2024-01-03T10:00:00Z","comments":[]})"
                   "\n");
  // A mistyped field is named with the valid ones, and nothing is asked of the forge.
  const size_t asked = forge.requests().size();
  r = run({"pr", "view", "17", "--json=merge"});
  expectFailure(r,
                "unknown JSON field \"merge\"; valid fields: author, base, body, closed_at, "
                "comments, created_at, draft, head, head_sha, html_url, labels, mergeable, merged, "
                "merged_at, number, state, title, updated_at");
  EXPECT_EQ(forge.requests().size(), asked);
}

// pr checkout with real git: origin is a bare repository whose refs/pull/7/head is the pull
// request's head, as the forge keeps it.
TEST_F(ForgeCommands, PrCheckoutSwitchesOnlyWhereNothingIsLost) {
  // The path ends in o/r.git because the runs in the clone below give no --repo: the repository
  // has to be inferred from this origin, and the scripted route is that of o/r.
  const fs::path bare = tmp.path() / "remote/o/r.git";
  fs::create_directories(bare.parent_path());
  testing::git(tmp.path(), {"init", "-q", "--bare", bare.string()});
  const fs::path author = tmp.path() / "author";
  testing::initRepo(author, bare.string());
  std::ofstream(author / "a.txt") << "a\n";
  testing::git(author, {"add", "."});
  testing::git(author, {"commit", "-q", "-m", "a"});
  testing::git(author, {"push", "-q", "origin", "main"});
  testing::git(author, {"checkout", "-q", "-b", "feat/x"});
  std::ofstream(author / "x.txt") << "x\n";
  testing::git(author, {"add", "."});
  testing::git(author, {"commit", "-q", "-m", "x"});
  // The commit is pushed under the pull ref alone and origin gets no branch feat/x. A clone
  // fetches branches and not refs/pull, so pr checkout has to fetch the head itself.
  testing::git(author, {"push", "-q", "origin", "HEAD:refs/pull/7/head"});
  const std::string sha(gotext::trimSpace(testing::git(author, {"rev-parse", "HEAD"})));
  // Head and base name the same repository, so this is not a fork's pull request, and the new
  // branch is expected to be tied to the head branch on origin.
  forge.on(
      "GET", "/api/v1/repos/o/r/pulls/7",
      FakeResponse{
          200, nlohmann::json{{"number", 7},
                              {"head",
                               {{"ref", "feat/x"}, {"sha", sha}, {"repo", {{"full_name", "o/r"}}}}},
                              {"base", {{"ref", "main"}, {"repo", {{"full_name", "o/r"}}}}}}
                   .dump()});
  const fs::path work = tmp.path() / "work";
  testing::git(tmp.path(), {"clone", "-q", bare.string(), work.string()});
  // The commit id that a revision resolves to in the clone, used to see whether a branch has
  // moved.
  auto at = [&](const std::string& rev) {
    return std::string(gotext::trimSpace(testing::git(work, {"rev-parse", rev})));
  };
  auto current = [&] {
    return std::string(gotext::trimSpace(testing::git(work, {"branch", "--show-current"})));
  };

  // No local branch: made at the head, pushing and pulling to the head branch on origin.
  KorvoResult r = run({"pr", "checkout", "7"}, work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Switched to a new branch feat/x at PR #7.\n");
  EXPECT_EQ(current(), "feat/x");
  EXPECT_EQ(at("HEAD"), sha);
  // Set although origin has no such branch here, so the setting must be written without relying on
  // the remote branch being present.
  EXPECT_EQ(gotext::trimSpace(testing::git(work, {"config", "branch.feat/x.merge"})),
            "refs/heads/feat/x");

  // A local branch behind the head is fast-forwarded; one at it is switched to.
  testing::git(work, {"checkout", "-q", "main"});
  // Moves feat/x back to main, one commit behind the head. Git refuses to force a branch that is
  // checked out, hence the switch to main first.
  testing::git(work, {"branch", "-f", "feat/x", "main"});
  r = run({"pr", "checkout", "7"}, work);
  EXPECT_EQ(r.out, "Switched to branch feat/x at PR #7.\n") << r.err;
  EXPECT_EQ(at("HEAD"), sha);
  // Run once more while feat/x is already current and at the head: repeating the command is
  // harmless and reports the same.
  r = run({"pr", "checkout", "7"}, work);
  EXPECT_EQ(r.out, "Switched to branch feat/x at PR #7.\n") << r.err;

  // Refused, and nothing changes: a local branch with commits of its own, local changes to
  // a tracked file, no working copy, a repository that is not origin's.
  testing::git(work, {"checkout", "-q", "main"});
  testing::git(work, {"branch", "-f", "feat/x", "main"});
  testing::git(work, {"checkout", "-q", "feat/x"});
  // Now feat/x has the commit "mine" and lacks "x", while the head has "x" and lacks "mine".
  // Neither contains the other, so a fast-forward is impossible.
  testing::git(work, {"commit", "-q", "--allow-empty", "-m", "mine"});
  const std::string mine = at("feat/x");
  testing::git(work, {"checkout", "-q", "main"});
  expectFailure(run({"pr", "checkout", "7"}, work),
                "local branch feat/x has commits that PR #7 lacks, and the PR has commits it "
                "lacks; nothing was changed");
  EXPECT_EQ(current(), "main");
  EXPECT_EQ(at("feat/x"), mine);

  // a.txt is tracked, so this counts as an uncommitted change. The three refusals that follow are
  // decided locally; the request count taken next is compared after the last of them.
  std::ofstream(work / "a.txt") << "edited\n";
  const size_t asked = forge.requests().size();
  expectFailure(run({"pr", "checkout", "7"}, work),
                "the working copy has uncommitted changes; commit or stash them before pr "
                "checkout");
  EXPECT_EQ(testing::git(work, {"diff", "--stat"}).empty(), false);
  r = run({"pr", "checkout", "7", "--repo", "o/r"}, outside);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(testing::lastLine(r.err).starts_with(
      "pr checkout needs a git working copy: git rev-parse --show-toplevel: exit status 128: "))
      << r.err;
  // Undoes the edit, so that the next refusal can only come from the repository name and not from
  // the changed file.
  testing::git(work, {"checkout", "-q", "a.txt"});
  expectFailure(run({"pr", "checkout", "7", "--repo", "other/r"}, work),
                "--repo other/r is not the origin remote's repository o/r");
  EXPECT_EQ(forge.requests().size(), asked);
  EXPECT_EQ(current(), "main");
}

// A local branch that tracks some other branch is not the pull request's, whatever its
// commits: a fork's pull request from its main would otherwise move the local main, which
// tracks origin's main, onto the fork's commits, and a plain git push would publish them
// there. A fork's branch that pr checkout made itself tracks nothing and is brought up to
// date.
TEST_F(ForgeCommands, PrCheckoutLeavesBranchesThatTrackAnotherAlone) {
  const fs::path bare = tmp.path() / "remote/o/r.git";
  fs::create_directories(bare.parent_path());
  testing::git(tmp.path(), {"init", "-q", "--bare", bare.string()});
  const fs::path author = tmp.path() / "author";
  testing::initRepo(author, bare.string());
  testing::git(author, {"push", "-q", "origin", "main"});
  // Adds an empty commit on top of the author's current one and pushes it to the given ref alone,
  // returning its id. Calls build a single chain, so each returned commit descends from the ones
  // before, and origin's main stays at the first commit.
  auto commitAs = [&](const std::string& ref) {
    testing::git(author, {"commit", "-q", "--allow-empty", "-m", ref});
    testing::git(author, {"push", "-q", "origin", "HEAD:" + ref});
    return std::string(gotext::trimSpace(testing::git(author, {"rev-parse", "HEAD"})));
  };
  // Scripts the forge's answer for one pull request into o/r. headRepo decides whether it comes
  // from a fork: alice/r does, o/r does not.
  auto pull = [&](int number, const std::string& head, const std::string& headRepo,
                  const std::string& sha) {
    forge.on("GET", fmt::format("/api/v1/repos/o/r/pulls/{}", number),
             FakeResponse{
                 200,
                 nlohmann::json{
                     {"number", number},
                     {"head", {{"ref", head}, {"sha", sha}, {"repo", {{"full_name", headRepo}}}}},
                     {"base", {{"ref", "main"}, {"repo", {{"full_name", "o/r"}}}}}}
                     .dump()});
  };
  // One commit ahead of main, so the local main could be fast-forwarded to it without conflict.
  // The refusal below must therefore rest on what the branch tracks and not on its commits.
  const std::string forkMain = commitAs("refs/pull/8/head");
  pull(8, "main", "alice/r", forkMain);
  const std::string forkTopic = commitAs("refs/pull/9/head");
  pull(9, "topic", "alice/r", forkTopic);
  // Pull request 10 has the same fork and branch name as 9 and one commit more. It stands in for a
  // fork's branch that has grown since it was first checked out.
  const std::string forkTopicLater = commitAs("refs/pull/10/head");
  pull(10, "topic", "alice/r", forkTopicLater);
  // The same commit again, this time as a pull request from o/r itself, so the tracking rule is
  // also tested where no fork is involved.
  testing::git(author, {"push", "-q", "origin", forkMain + ":refs/pull/11/head"});
  pull(11, "feat/y", "o/r", forkMain);

  const fs::path work = tmp.path() / "work";
  testing::git(tmp.path(), {"clone", "-q", bare.string(), work.string()});
  // Makes feat/y at main's commit without switching to it. Its name matches the head branch of
  // pull request 11, yet it tracks origin/main and not origin/feat/y.
  testing::git(work, {"branch", "--track", "feat/y", "origin/main"});
  auto at = [&](const std::string& rev) {
    return std::string(gotext::trimSpace(testing::git(work, {"rev-parse", rev})));
  };
  const std::string main = at("main");

  for (const auto& [number, branch, tracked] :
       {std::tuple{8, "main", "origin/main"}, std::tuple{11, "feat/y", "origin/main"}}) {
    SCOPED_TRACE(number);
    expectFailure(run({"pr", "checkout", std::to_string(number)}, work),
                  fmt::format("local branch {} tracks {}, not PR #{}'s head branch; nothing was "
                              "changed",
                              branch, tracked, number));
    // Both branches started at main's commit, so one expected id serves for both; the check after
    // it shows that the current branch was not switched either.
    EXPECT_EQ(at(branch), main);
    EXPECT_EQ(gotext::trimSpace(testing::git(work, {"branch", "--show-current"})), "main");
  }

  KorvoResult r = run({"pr", "checkout", "9"}, work);
  EXPECT_EQ(r.out, "Switched to a new branch topic at PR #9.\n") << r.err;
  testing::git(work, {"checkout", "-q", "main"});
  r = run({"pr", "checkout", "10"}, work);
  EXPECT_EQ(r.out, "Switched to branch topic at PR #10.\n") << r.err;
  // topic was left at pull request 9's commit and is now at 10's: a branch that tracks nothing is
  // judged by its commits, and this one could be fast-forwarded.
  EXPECT_EQ(at("HEAD"), forkTopicLater);
  // Ahead of the pull request: switched to as it is.
  testing::git(work, {"commit", "-q", "--allow-empty", "-m", "mine"});
  const std::string mine = at("HEAD");
  testing::git(work, {"checkout", "-q", "main"});
  r = run({"pr", "checkout", "10"}, work);
  EXPECT_EQ(r.status, 0) << r.err;
  // The local commit is kept: a branch that already contains the pull request's head is not moved
  // back to it.
  EXPECT_EQ(at("HEAD"), mine);
}

TEST_F(ForgeCommands, PrRefusals) {
  // Creating expects 201, so a 200 is reported as a failure even though its body looks like a pull
  // request. The blanks around the body are trimmed in the message.
  forge.on("POST", "/api/v1/repos/o/r/pulls", FakeResponse{200, " {\"number\":1}\n"});
  forge.on("GET", "/api/v1/repos/o/r/pulls/2", FakeResponse{200, R"({"head":"feat"})"});
  // Fields missing from the answer do not stop pr view, so the run for number 3 gets as far as the
  // comments, whose answer is an object where a list is needed.
  forge.on("GET", "/api/v1/repos/o/r/pulls/3", FakeResponse{200, R"({"number":3})"});
  forge.on("GET", "/api/v1/repos/o/r/issues/3/comments", FakeResponse{200, R"({"id":1})"});
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool outsideCheckout = false;
  };
  // The number is checked first, then the repository, then what the command needs beyond that: "pr
  // view abc" complains of the number even outside a working copy, where "pr view 1" complains of
  // the repository. pr create outside fails on the branch because --repo has settled the
  // repository.
  const std::vector<Case> cases = {
      {{"pr", "create"}, "required flag(s) \"title\" not set"},
      // Numbers are checked before the repository is looked for.
      {{"pr", "view", "0"}, "PR number must be a positive integer, got \"0\"", true},
      {{"pr", "view", "abc"}, "PR number must be a positive integer, got \"abc\"", true},
      {{"pr", "merge", "-1"}, "PR number must be a positive integer, got \"-1\"", true},
      {{"pr", "view", "1", "2"}, "accepts 1 arg(s), received 2"},
      {{"pr", "view", "1"},
       "--repo not set and could not infer from git remote: git remote get-url origin: exit "
       "status 128",
       true},
      {{"pr", "list", "--repo", "a/b/issues/1/comments?x="}, kInvalidRepo},
      {{"pr", "create", "--repo", "o/r", "--title", "t"},
       "--head not set and could not determine current branch: exit status 128",
       true},
      {{"pr", "create", "--title", "t", "--body-file", "/nonexistent/body.md"},
       "reading /nonexistent/body.md: open /nonexistent/body.md: no such file or directory"},
      {{"pr", "create", "--title", "t"}, "create PR: HTTP 200: {\"number\":1}"},
      {{"pr", "view", "2"},
       "parsing response: json: cannot unmarshal string into field \"head\" of type object"},
      {{"pr", "view", "3", "--comments"},
       "parsing comments: json: cannot unmarshal object into value of type array"},
      {{"pr", "view", "4"}, "Forgejo returned HTTP 404: 404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    KorvoResult r = run(c.args, c.outsideCheckout ? outside : checkout);
    expectFailure(r, c.message);
  }
  // One request each from the create case and the views of 2 and 4, and two from the view of 3,
  // which also asks for comments. Number 4 has no scripted route; its 404 is the fake forge's
  // default and is counted as well.
  EXPECT_EQ(forge.requests().size(), 5u);
}

}  // namespace
}  // namespace korvo
