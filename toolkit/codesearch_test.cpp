// Code search: the repository filter and request record in-process, and both commands run as
// a user runs them (build/korvo) against a fake Sourcebot over HTTPS.
#include "toolkit/codesearch.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "tests/fake_server.h"
#include "tests/korvo_cli.h"

namespace korvo {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::KorvoResult;
using testing::lastLine;
using testing::runKorvo;

// Each case pins the whole filter string, so anchors, grouping and the joining space are checked
// together. One name gives repo:^zembric/korvo$ with no parentheses, while two are wrapped as
// ^(a|b)$ so that both anchors bind to every alternative. With an empty query the string ends at
// the $ with no trailing space.
TEST(RepoFilterQuery, AnchorsAndEscapesEachRepository) {
  struct Case {
    std::string query;
    std::vector<std::string> repos;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"foo", {}, "foo"},
      {"", {}, ""},
      {"foo", {"zembric/korvo"}, "repo:^zembric/korvo$ foo"},
      {"foo", {"a.b/x", "c/y"}, R"(repo:^(a\.b/x|c/y)$ foo)"},
      {"", {"a", "b"}, "repo:^(a|b)$"},
      {"x", {"a,b"}, "repo:^a,b$ x"},  // never split at commas
      {"x", {R"(\.+*?()[]{}|^$)"}, R"(repo:^\\\.\+\*\?\(\)\[\]\{\}\|\^\$$ x)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repoFilterQuery(c.query, c.repos), c.want) << c.query;
  }
}

// Compiles the filter with RE2 itself, so the escaping is judged by what it matches and not by how
// it is spelled. Each name holds characters that mean something else in a pattern: left unescaped,
// org/re[po] would match org/rep and not its own text.
TEST(RepoFilterQuery, EscapedNamesMatchOnlyThemselvesInRE2) {
  const std::vector<std::string> names = {"a.b/x",   "org/re[po]",      "o/(x|y)", "o/a+b*c?",
                                          "o/{1,2}", R"(o/back\slash)", "o/^$"};
  for (const std::string& name : names) {
    const std::string filter = repoFilterQuery("", {name});
    // Only the part after the repo: prefix is a regular expression; the prefix belongs to the
    // query syntax.
    const RE2 re(filter.substr(std::string("repo:").size()));
    ASSERT_TRUE(re.ok()) << filter;
    EXPECT_TRUE(RE2::PartialMatch(name, re)) << filter;
    // PartialMatch accepts a hit anywhere in the text, so it is the closing $ in the filter that
    // has to reject the name with an extra x.
    EXPECT_FALSE(RE2::PartialMatch(name + "x", re)) << filter;
  }
  // An unescaped dot would match any character and let a.b select axb as well.
  const RE2 dotted(repoFilterQuery("", {"a.b"}).substr(5));
  EXPECT_FALSE(RE2::PartialMatch("axb", dotted));
}

// The braces fill query, matches, contextLines and maxFileCount in that order, so {"q", 5, 0, 10}
// loses only contextLines.
TEST(SearchRequest, LeavesZeroMembersOut) {
  EXPECT_EQ(encodeSearchRequest({"q", 5, 0, 10}), R"({"query":"q","matches":5,"maxFileCount":10})");
  EXPECT_EQ(encodeSearchRequest({"q", 0, 0, 0}), R"({"query":"q"})");
  EXPECT_EQ(encodeSearchRequest({"a<b", -1, 3, 0}),
            R"({"query":"a\u003cb","matches":-1,"contextLines":3})");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server and an
// empty request log. Within one test the log keeps growing across korvo calls.
struct CodesearchCLI : ::testing::Test {
  FakeServer sourcebot{FakeServer::Scheme::https};

  // Passing env replaces the default list, token included, which is how a test runs the command
  // without a key. The home, certificate and host entries are appended either way.
  KorvoResult korvo(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {
                        {"SOURCEBOT_TOKEN", "sb-key"}}) {
    // With no real home directory, a token file under ~/.config/korvo cannot stand in for a
    // missing SOURCEBOT_TOKEN.
    env.emplace_back("HOME", "/nonexistent");
    // The command talks HTTPS to the fake server, so it has to be given the certificate authority
    // that the server's certificate comes from.
    env.emplace_back("SSL_CERT_FILE", sourcebot.caFile());
    env.emplace_back("KORVO_SOURCEBOT_HOST", "127.0.0.1:" + std::to_string(sourcebot.port()));
    return runKorvo({std::move(args), std::move(env)});
  }
};

// Two files: one with language, link and three kinds of chunks; one with neither.
constexpr const char* kTwoFiles = R"({
  "files": [
    {"fileName": {"text": "toolkit/ci_logs.cpp"}, "repository": "zembric/korvo",
     "language": "C++", "webUrl": "https://forge.example/zembric/korvo/src/ci_logs.cpp",
     "branches": ["main"],
     "chunks": [
       {"content": "a\nb\n\n", "contentStart": {"lineNumber": 7}, "matchRanges": []},
       {"content": "ctx\nmatch here  \n", "contentStart": {"lineNumber": 10},
        "matchRanges": [{"start": {"lineNumber": 12}}, {"start": {"lineNumber": 15}}]}
     ]},
    {"fileName": {"text": "README"}, "repository": "zembric/docs", "language": "",
     "webUrl": "", "chunks": [{"content": "only", "contentStart": {"lineNumber": 1}}]}
  ],
  "isSearchExhaustive": %s,
  "stats": {"totalMatchCount": 4, "actualMatchCount": 4, "fileCount": 9, "duration": %s}
})";

// Fills the two placeholders in order: once the first %s is replaced, the second find lands on the
// duration. Both values go in as raw JSON, so they must be literals such as false or 1999999.
std::string twoFiles(const std::string& exhaustive, const std::string& duration) {
  std::string body = kTwoFiles;
  body.replace(body.find("%s"), 2, exhaustive);
  body.replace(body.find("%s"), 2, duration);
  return body;
}

// The label is the first match line if there is one, else the line where the chunk starts: L12 for
// the chunk starting at 10 with matches at 12 and 15, L7 for the one without matches. Trailing
// newlines are dropped but trailing spaces stay. An empty language or link removes its part of the
// block, as for README.
constexpr const char* kTwoFilesReport =
    "## toolkit/ci_logs.cpp  [zembric/korvo]  (C++)\n"
    "   https://forge.example/zembric/korvo/src/ci_logs.cpp\n"
    "   L7: a\n"
    "b\n"
    "   L12: ctx\n"
    "match here  \n"
    "\n"
    "## README  [zembric/docs]\n"
    "   L1: only\n"
    "\n";

// The header takes its 9 files from the reply's stats, while the statistics line also gives the 2
// files really listed. Durations are cut to whole milliseconds: 1999999 ns prints as 1ms and
// 999999 ns as 0ms.
TEST_F(CodesearchCLI, SearchReportLayout) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string reply;
    std::string wantOut;
  };
  const std::vector<Case> cases = {
      {"no files, even with stats",
       {"--stats"},
       R"({"files":[],"stats":{"fileCount":0}})",
       "No results.\n"},
      {"null reply", {}, "null", "No results.\n"},
      {"exhaustive",
       {},
       twoFiles("true", "5"),
       std::string("# 4 match(es) across 9 file(s)\n\n") + kTwoFilesReport},
      {"truncated, stats rounded down",
       {"--stats"},
       twoFiles("false", "1999999"),
       std::string("# 4 match(es) across 9 file(s) (results truncated — use --files or narrow "
                   "your query)\n\n") +
           kTwoFilesReport +
           "# stats: 2 files shown / 9 total, 4 matches, 1ms, exhaustive=false\n"},
      {"under a millisecond",
       {"--stats"},
       twoFiles("true", "999999"),
       std::string("# 4 match(es) across 9 file(s)\n\n") + kTwoFilesReport +
           "# stats: 2 files shown / 9 total, 4 matches, 0ms, exhaustive=true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sourcebot.on("POST", "/api/search", FakeResponse(200, c.reply));
    std::vector<std::string> args = {"codesearch", "search", "needle"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    KorvoResult r = korvo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    // The truncation note is part of the report on stdout, so stderr stays empty in that case too.
    EXPECT_EQ(r.err, "");
  }
}

// Shows the flag defaults, 5 matches and 10 files with no context, and that an explicit 0 removes
// a member instead of bringing its default back. In the last case the filter's b\.c appears as
// b\\.c because JSON escapes the backslash.
TEST_F(CodesearchCLI, SearchSendsTheFilteredRequestWithTheKey) {
  struct Case {
    std::vector<std::string> args;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {{"needle"}, R"({"query":"needle","matches":5,"maxFileCount":10})"},
      {{"needle", "--matches", "0", "--context", "0"}, R"({"query":"needle","maxFileCount":10})"},
      {{"", "--repo", "a", "--repo", "b.c", "--context", "2", "--files", "-1"},
       R"({"query":"repo:^(a|b\\.c)$","matches":5,"contextLines":2,"maxFileCount":-1})"},
  };
  sourcebot.on("POST", "/api/search", FakeResponse(200, R"({"files":null})"));
  for (const Case& c : cases) {
    std::vector<std::string> args = {"codesearch", "search"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KorvoResult r = korvo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto seen = sourcebot.requests();
    // The log covers all cases so far, so the newest request is at the back; calling back() on an
    // empty list would be undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body, c.wantBody);
    EXPECT_EQ(seen.back().header("X-Sourcebot-Api-Key"), "sb-key");
    EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
  }
}

// The name zembric/korvo has 13 characters, so 37 spaces fill it to 50 before the two separating
// ones. A name of 60 is neither cut nor padded.
TEST_F(CodesearchCLI, ReposListsNamesPaddedToFifty) {
  const std::string longName(60, 'n');
  sourcebot.expect(
      "GET", "/api/repos",
      FakeResponse(200, R"([{"repoId":1,"repoName":"zembric/korvo","webUrl":"https://f/k"},
                            {"repoId":2,"repoName":")" +
                            longName + R"(","webUrl":"https://f/l","indexedAt":"2025-01-01"}])"));
  KorvoResult r = korvo({"codesearch", "repos"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zembric/korvo" + std::string(37, ' ') + "  https://f/k\n" + longName +
                       "  https://f/l\n");
  EXPECT_EQ(sourcebot.requests().at(0).header("X-Sourcebot-Api-Key"), "sb-key");

  sourcebot.on("GET", "/api/repos", FakeResponse(200, "[]"));
  r = korvo({"codesearch", "repos", "--host", "127.0.0.1:" + std::to_string(sourcebot.port())});
  EXPECT_EQ(r.out, "No repositories indexed.\n");
}

// Branches, match lines and the exact duration, which the text report omits or rounds, must
// survive in the JSON.
TEST_F(CodesearchCLI, JsonKeepsWhatTheTextLeavesOut) {
  sourcebot.on("POST", "/api/search", FakeResponse(200, twoFiles("false", "1999999")));
  KorvoResult r = korvo({"codesearch", "search", "needle", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["is_search_exhaustive"], false);
  EXPECT_EQ(doc["total_match_count"], 4);
  EXPECT_EQ(doc["file_count"], 9);
  EXPECT_EQ(doc["duration_ns"], 1999999);
  ASSERT_EQ(doc["files"].size(), 2u);
  EXPECT_EQ(doc["files"][0]["branches"], nlohmann::json::array({"main"}));
  // The line a chunk is labelled with in the text, beside where it starts and its matches.
  EXPECT_EQ(doc["files"][0]["chunks"][1], (nlohmann::json{{"line", 12},
                                                          {"content", "ctx\nmatch here  \n"},
                                                          {"content_start_line", 10},
                                                          {"match_start_lines", {12, 15}}}));
  r = korvo({"codesearch", "search", "needle", "--json=file_count"});
  // Compared as text, so the compact form and the closing newline are checked too.
  EXPECT_EQ(r.out, "{\"file_count\":9}\n");

  sourcebot.on("GET", "/api/repos",
               FakeResponse(200, R"([{"repoId":1,"repoName":"zembric/korvo","webUrl":"https://f/k",
                                     "codeHostType":"gitea"}])"));
  r = korvo({"codesearch", "repos", "--json=repo_name,code_host_type,web_url"});
  EXPECT_EQ(r.out,
            R"([{"repo_name":"zembric/korvo","code_host_type":"gitea","web_url":"https://f/k"}])"
            "\n")
      << r.err;
  // The count taken here shows that an unknown field name is rejected before anything is sent.
  const size_t sent = sourcebot.requests().size();
  r = korvo({"codesearch", "repos", "--json=name"});
  EXPECT_EQ(
      lastLine(r.err),
      "unknown JSON field \"name\"; valid fields: code_host_type, indexed_at, repo_display_name, "
      "repo_id, repo_name, web_url");
  EXPECT_EQ(sourcebot.requests().size(), sent);
}

// Covers refusals by status, replies that do not decode and a missing key. Body text in the
// message is trimmed, so " boom \n" becomes boom, and an empty body leaves the message ending
// after the colon.
TEST_F(CodesearchCLI, FailuresPrintNothingOnStdout) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    FakeResponse reply;
    std::string wantErr;
    bool withToken = true;
  };
  const std::vector<Case> cases = {
      {"refused search",
       {"search", "x"},
       {404, "not found\n", "text/plain"},
       "Sourcebot returned HTTP 404: not found"},
      {"refused list",
       {"repos"},
       {500, " boom \n", "text/plain"},
       "Sourcebot returned HTTP 500: boom"},
      {"redirect is a failure",
       {"repos"},
       {302, "", "text/plain"},
       "Sourcebot returned HTTP 302: "},
      {"search not JSON",
       {"search", "x"},
       {200, "<html>"},
       "parsing response: invalid character '<' looking for beginning of value"},
      {"search wrong type",
       {"search", "x"},
       {200, R"({"files":[{"chunks":{}}]})"},
       R"(parsing response: json: cannot unmarshal object into field "chunks" of type array)"},
      {"list not an array",
       {"repos"},
       {200, R"({"repos":[]})"},
       "parsing response: json: cannot unmarshal object into value of type array"},
      {"no key",
       {"repos"},
       {200, "[]"},
       "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
       "~/.config/korvo/sourcebot-token",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both endpoints get the same reply, so a case need not say which one its command calls.
    sourcebot.on("POST", "/api/search", c.reply);
    sourcebot.on("GET", "/api/repos", c.reply);
    std::vector<std::string> args = {"codesearch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Starts empty, so the case without a token does not pick up the default key. Its reply is a
    // valid empty list, which leaves the missing key as the only cause of failure.
    std::vector<std::pair<std::string, std::string>> env;
    if (c.withToken) env.emplace_back("SOURCEBOT_TOKEN", "sb-key");
    KorvoResult r = korvo(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lastLine(r.err), c.wantErr);
  }
}

// The default key is set and no reply is registered, so the errors come from the argument checks
// alone. The two commands word theirs differently: repos treats the extra word as an unknown
// command, search counts its arguments.
TEST_F(CodesearchCLI, ArgumentRulesComeBeforeAnyRequest) {
  KorvoResult r = korvo({"codesearch", "repos", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), R"(unknown command "extra" for "korvo codesearch repos")");
  r = korvo({"codesearch", "search", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "accepts 1 arg(s), received 2");
  EXPECT_TRUE(sourcebot.requests().empty());
}

}  // namespace
}  // namespace korvo
