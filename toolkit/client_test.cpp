/*
 * Exercises the forge access code end to end: token lookup, the repository check, the request
 * families, repository inference and the reply readers. Token tests write configuration files into
 * a temporary home directory and hand its path over in a MapEnvironment, while the working
 * directory decides which slot applies. Request tests register replies on a local HTTPS fake
 * forge, make the calls, then read the recorded requests back to check addresses, headers and
 * bodies. Remote inference runs real git in freshly made working copies. Error messages are mostly
 * compared in full, so rewording one in the code under test means changing it here too.
 */
#include "toolkit/client.h"

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fake_server.h"
#include "tests/git_repo.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"
#include "toolkit/credentials.h"
#include "toolkit/settings.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, because an ofstream makes a file but not its directories.
// Opening truncates, so a second call for the same path replaces the earlier text; tests use this
// to swap a configuration halfway through.
void writeAll(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A home directory with optional tea configs and credentials, and a slot worktree in it.
class Resolvers : public ::testing::Test {
 protected:
  // Must stay the first member: the three paths below are initialised from it, and members are
  // initialised in declaration order.
  TempDir tmp;
  fs::path home = tmp.dir("home");
  // The directory's name is also the key under which the tests file this slot's entry in
  // credentials.json; renaming one without the other makes the slot lookups miss.
  fs::path slot = tmp.dir("work/korvo-slot-2");
  fs::path outside = tmp.dir("elsewhere");

  // This location is consulted before the one macTea writes, as the table cases that fill both
  // show.
  void tea(std::string_view yaml) { writeAll(home / ".config/tea/config.yml", yaml); }
  void macTea(std::string_view yaml) {
    writeAll(home / "Library/Application Support/tea/config.yml", yaml);
  }
  void credentials(std::string_view json) {
    writeAll(home / ".config/korvo/credentials.json", json);
  }
  // Starts from HOME alone, so variables of the machine running the tests cannot reach the
  // resolvers. An extra with an empty value is still set, which lets tests tell an empty variable
  // from an absent one.
  MapEnvironment env(std::initializer_list<std::pair<const std::string, std::string>> extra = {}) {
    MapEnvironment e{{"HOME", home.string()}};
    for (const auto& [k, v] : extra) e.set(k, v);
    return e;
  }
};

// The first login whose host name matches ends the whole search, across both files. A file that
// cannot be read as the expected YAML, a login with a bad URL and a file without a match only move
// the search on.
TEST_F(Resolvers, TeaConfigFirstMatchingLoginDecides) {
  struct Case {
    std::string name, config, macConfig, host, want;
  };
  // In the empty-token case the first login for git.example.org has the token "", so the answer is
  // "": neither "later" from the same file nor "mac" from the second one is used.
  const std::vector<Case> cases = {
      {"port in the URL matches the bare host",
       "logins:\n  - url: https://git.example.org:3000\n    token: t1\n", "", "git.example.org",
       "t1"},
      {"matching is case-sensitive", "logins:\n  - url: https://Git.example.org\n    token: t1\n",
       "", "git.example.org", ""},
      {"first match with an empty token ends the search",
       "logins:\n  - url: https://git.example.org\n    token: \"\"\n"
       "  - url: https://git.example.org\n    token: later\n",
       "logins:\n  - url: https://git.example.org\n    token: mac\n", "git.example.org", ""},
      {"second file when the first has no match",
       "logins:\n  - url: https://other.example.org\n    token: t1\n",
       "logins:\n  - url: https://git.example.org\n    token: mac\n", "git.example.org", "mac"},
      {"unparsable YAML is passed over", "logins: [ {url: \n",
       "logins:\n  - url: https://git.example.org\n    token: mac\n", "git.example.org", "mac"},
      {"wrong shape is passed over", "logins: just-text\n",
       "logins:\n  - url: https://git.example.org\n    token: mac\n", "git.example.org", "mac"},
      {"unparsable URL is passed over",
       "logins:\n  - url: \"https://git.example.org:x/\"\n    token: bad\n"
       "  - url: http://user@git.example.org/\n    token: good\n",
       "", "git.example.org", "good"},
      {"other keys ignored",
       "logins:\n  - name: main\n    url: https://git.example.org\n    user: me\n    token: t\n"
       "preferences: {editor: vi}\n",
       "", "git.example.org", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home directory, so both locations are cleared first; otherwise a file
    // left by an earlier case could answer for this one.
    fs::remove_all(home / ".config");
    fs::remove_all(home / "Library");
    // An empty string in the table means that the file does not exist at all, not that it is
    // empty.
    if (!c.config.empty()) tea(c.config);
    if (!c.macConfig.empty()) macTea(c.macConfig);
    EXPECT_EQ(tokenFromTeaConfig(env(), c.host), c.want);
  }
  // Without HOME there is no path to build, and the answer is still "" and not a failure.
  EXPECT_EQ(tokenFromTeaConfig(MapEnvironment(), "git.example.org"), "");
}

// Sets up a tea login and a slot entry together, so that each expectation shows which source wins
// when several could answer.
TEST_F(Resolvers, ForgeTokens) {
  tea("logins:\n  - url: https://git.example.org\n    token: from-tea\n");
  credentials(R"({"korvo-slot-2": {"forgejo_token": "from-slot", "matrix_token": "m-slot"}})");
  {
    // The slot is derived from the process's working directory, so each block enters its directory
    // before resolving anything.
    ScopedChdir cd(outside);
    EXPECT_EQ(*resolveToken(env({{"FORGEJO_TOKEN", "from-env"}}), "git.example.org"), "from-env");
    // A variable that is set but empty counts as unset, and the lookup goes on to tea's
    // configuration.
    EXPECT_EQ(*resolveToken(env({{"FORGEJO_TOKEN", ""}}), "git.example.org"), "from-tea");
    EXPECT_EQ(*resolveForgejoToken(env(), "git.example.org"), "from-tea");
    // This host has no tea login, so both resolvers run out of sources here; their messages
    // differ, and callers show them as they are.
    auto none = resolveToken(env(), "other.example.org");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
    auto noneForgejo = resolveForgejoToken(env(), "other.example.org");
    ASSERT_FALSE(noneForgejo);
    EXPECT_EQ(noneForgejo.error().message(),
              "no Forgejo token found; set FORGEJO_TOKEN, run 'korvo forgejo provision --save', "
              "or configure tea");
  }
  {
    ScopedChdir cd(slot);
    EXPECT_EQ(*resolveForgejoToken(env(), "git.example.org"), "from-slot");
    // No tea login exists for the host "x", but the slot does have a token, so this shows the
    // variable beating the slot.
    EXPECT_EQ(*resolveForgejoToken(env({{"FORGEJO_TOKEN", "from-env"}}), "x"), "from-env");
    // resolveToken never looks at the slot.
    EXPECT_EQ(*resolveToken(env(), "git.example.org"), "from-tea");
    // A broken credentials file is passed over quietly.
    credentials("{broken");
    EXPECT_EQ(*resolveForgejoToken(env(), "git.example.org"), "from-tea");
  }
}

// The order checked here is MATRIX_TOKEN, the slot's matrix_token, then MATRIX_BOT_TOKEN. The
// whole test runs inside the slot, so only the credentials file decides whether the slot step
// yields anything.
TEST_F(Resolvers, MatrixAndSourcebotTokens) {
  ScopedChdir cd(slot);
  // No credentials file: the slot step falls through to the shared bot token.
  EXPECT_EQ(*resolveMatrixToken(env({{"MATRIX_BOT_TOKEN", "bot"}})), "bot");
  credentials(R"({"korvo-slot-2": {"matrix_token": "m-slot"}})");
  // The same environment gave "bot" two steps earlier; the new slot entry now comes first.
  EXPECT_EQ(*resolveMatrixToken(env({{"MATRIX_BOT_TOKEN", "bot"}})), "m-slot");
  EXPECT_EQ(*resolveMatrixToken(env({{"MATRIX_TOKEN", "m-env"}})), "m-env");
  // Takes the slot's token away again. With MATRIX_TOKEN empty and no bot token, no source is left
  // and the error appears.
  fs::remove(home / ".config/korvo/credentials.json");
  auto noMatrix = resolveMatrixToken(env({{"MATRIX_TOKEN", ""}}));
  ASSERT_FALSE(noMatrix);
  EXPECT_EQ(noMatrix.error().message(),
            "no Matrix token found; set MATRIX_TOKEN, run 'korvo matrix provision --save', or set "
            "MATRIX_BOT_TOKEN");

  const std::string noSourcebot =
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/korvo/sourcebot-token";
  EXPECT_EQ(resolveSourcebotToken(env()).error().message(), noSourcebot);
  // The surrounding spaces and the newline are not part of the token: "  sb-token\n" is read as
  // "sb-token".
  writeAll(home / ".config/korvo/sourcebot-token", "  sb-token\n");
  EXPECT_EQ(*resolveSourcebotToken(env()), "sb-token");
  EXPECT_EQ(*resolveSourcebotToken(env({{"SOURCEBOT_TOKEN", "sb-env"}})), "sb-env");
  // A file of nothing but white space trims to an empty token, which is reported exactly like a
  // missing file.
  writeAll(home / ".config/korvo/sourcebot-token", " \n\t\n");
  EXPECT_EQ(resolveSourcebotToken(env()).error().message(), noSourcebot);
}

// ---- Forge REST access ------------------------------------------------------------------

using testing::FakeResponse;
using testing::RecordedRequest;

// Accepted names come back unchanged, since none of the permitted characters needs escaping in a
// path segment. A leading dot, as in "a.b/.c", is fine; only a part that is exactly "." or ".." is
// refused.
TEST(RepoPath, OnlyOwnerSlashNameOfForgeNameCharactersReachesAPath) {
  for (const char* ok : {"o/r", "Zembric/korvo", "my-org_1/repo.name", "a.b/.c", "x/y.git"}) {
    SCOPED_TRACE(ok);
    auto p = repoPath(ok);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, ok);
  }
  // Each entry breaks the rule in its own way: extra slashes, an empty part, dot segments, a
  // space, URL punctuation, a control character, non-ASCII bytes. In the first one, "?x=" would
  // turn whatever suffix the caller appends into a query value.
  for (const char* bad :
       {"a/b/issues/1/comments?x=", "o", "/r", "o/", "", "../r", "o/..", "./r", "o/r s", "o/r?x",
        "o/r#f", "o%2Fr/x", "o/r\n", "o/r\xc3\xa9", "o\\r/x", "o/r/"}) {
    SCOPED_TRACE(bad);
    auto p = repoPath(bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "invalid repo " + gotext::quote(bad) +
                                       ": expected owner/name made of letters, digits, \"-\", "
                                       "\"_\" and \".\"");
  }
}

// An HTTPS fake forge trusted through SSL_CERT_FILE for the calls made in this process.
class ForgeCalls : public ::testing::Test {
 protected:
  // Declared before host, which is read from it during construction.
  testing::TrustedFakeServer forge;
  const std::string host = forge.host();

  // Valid only while a test has made a single call, because it expects exactly one recorded
  // request. It uses EXPECT and not ASSERT, since ASSERT macros need a function returning void,
  // and so it must avoid calling back() on an empty list itself.
  RecordedRequest only() {
    auto rs = forge.requests();
    EXPECT_EQ(rs.size(), 1u);
    return rs.empty() ? RecordedRequest{} : rs.back();
  }
};

// Walks both pull-request helpers through success, a failing status and a malformed address. The
// fake forge keeps its record through the whole test, so the order of the steps matters to the
// checks on recorded requests.
TEST_F(ForgeCalls, PullRequestCallsAddressAuthoriseAndJudge) {
  forge.on("GET", "/api/v1/repos/o/r/pulls/7", FakeResponse{200, "{\"number\":7}\n"});
  // Two trailing slashes on the base and one leading slash on the path must collapse into the
  // address registered above; a doubled slash would miss it.
  auto body = forgejoGet(forge.url() + "//", "/repos/o/r/pulls/7", "tok");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "{\"number\":7}\n");
  RecordedRequest get = only();
  EXPECT_EQ(get.header("Authorization"), "token tok");
  EXPECT_EQ(get.header("Accept"), "application/json");
  EXPECT_EQ(get.header("Content-Type"), "");

  // Below 300 only; the body trimmed in the error. A 3xx that the client does not follow
  // (no Location) reaches the caller and fails.
  forge.on("GET", "/api/v1/missing", FakeResponse{404, "{\"message\":\"not found\"}\n"});
  forge.on("GET", "/api/v1/choices", FakeResponse{300, " many \n", "text/plain"});
  EXPECT_EQ(forgejoGet(forge.url(), "missing", "t").error().message(),
            "Forgejo returned HTTP 404: {\"message\":\"not found\"}");
  EXPECT_EQ(forgejoGet(forge.url(), "choices", "t").error().message(),
            "Forgejo returned HTTP 300: many");

  // forgejoPost never judges: the status and the whole body come back.
  forge.on("POST", "/api/v1/repos/o/r/pulls", FakeResponse{422, "{\"message\":\"exists\"}\n"});
  auto posted = forgejoPost(forge.url() + "/", "/repos/o/r/pulls", "tok", R"({"a":1})");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 422);
  EXPECT_EQ(posted->body, "{\"message\":\"exists\"}\n");
  // Takes the last entry and not only(), because the three GET calls above are recorded as well.
  RecordedRequest post = forge.requests().back();
  EXPECT_EQ(post.body, R"({"a":1})");
  EXPECT_EQ(post.header("Authorization"), "token tok");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Accept"), "application/json");

  // A host that does not form a URL fails before anything is sent.
  const size_t sent = forge.requests().size();
  // The message quotes the URL with "/api/v1/x" already in it: the address is joined first and
  // parsed afterwards.
  EXPECT_EQ(forgejoGet("https://bad host", "x", "t").error().message(),
            "parse \"https://bad host/api/v1/x\": invalid character \" \" in host name");
  EXPECT_EQ(forgejoPost("https://h:port", "x", "t", "{}").error().message(),
            "parse \"https://h:port/api/v1/x\": invalid port \":port\" after host");
  EXPECT_EQ(forge.requests().size(), sent);
}

// The replies are held back for 25 seconds, well past the 15-second limit, so a call can only
// finish in time by giving up.
TEST_F(ForgeCalls, PullRequestCallsGiveUpAfterFifteenSeconds) {
  const std::chrono::seconds stall(25);
  forge.on("GET", "/api/v1/slow", FakeResponse{200, "[]", "application/json", {}, stall});
  forge.on("POST", "/api/v1/slow", FakeResponse{201, "{}", "application/json", {}, stall});
  const auto started = std::chrono::steady_clock::now();
  // Both calls run at once, so the test waits about 15 seconds. One after the other they would
  // take about 30, and the elapsed-time check against 25 at the end would fail.
  auto get = std::async(std::launch::async, [&] { return forgejoGet(forge.url(), "slow", "t"); });
  auto post =
      std::async(std::launch::async, [&] { return forgejoPost(forge.url(), "slow", "t", "{}"); });
  auto g = get.get();
  auto p = post.get();
  ASSERT_FALSE(g);
  ASSERT_FALSE(p);
  EXPECT_EQ(g.error().message(),
            "Get \"" + forge.url() + "/api/v1/slow\": request timed out after 15s");
  EXPECT_EQ(p.error().message(),
            "Post \"" + forge.url() + "/api/v1/slow\": request timed out after 15s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, stall);
}

// The full address is passed in here, since newGetRequest adds no prefix of its own, unlike
// forgejoGet, which puts "/api/v1/" between base and path.
TEST_F(ForgeCalls, IssueCallsHaveNoLimitAndTheIssueRules) {
  forge.on("GET", "/api/v1/repos/o/r/issues/1", FakeResponse{200, "{}"});
  auto req = newGetRequest(forge.url() + "/api/v1/repos/o/r/issues/1", "tok");
  ASSERT_TRUE(req);
  auto body = forgejoCall(*req, issueCallClient(settings::kDefaultHttpStall));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "{}");
  EXPECT_EQ(only().header("Authorization"), "token tok");
}

// Covers the points where the Actions calls differ from the pull-request calls: the status limit,
// the untrimmed error body and the JSON decoding done inside get.
TEST_F(ForgeCalls, ActionsClientSucceedsBelow400AndKeepsTheBodyUntrimmed) {
  forgejoClient c = newForgejoClient(host, "o/r", "tok", settings::kDefaultHttpStall);
  EXPECT_EQ(c.repo, "o/r");
  forge.on("GET", "/api/v1/repos/o/r/actions/runs",
           FakeResponse{200, "{\"total_count\":1} trailing text"});
  // The reply carries text after its JSON value; only the first value is read, so this still
  // succeeds.
  auto v = c.get("/repos/o/r/actions/runs");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["total_count"], 1);
  EXPECT_EQ(only().header("Authorization"), "token tok");

  // The same status 300 that fails in forgejoGet counts as success here, because the limit is 400.
  forge.on("GET", "/api/v1/moved", FakeResponse{300, "{\"ok\":true}", "application/json"});
  forge.on("GET", "/api/v1/gone", FakeResponse{404, "{\"message\":\"gone\"}\n"});
  forge.on("GET", "/api/v1/garbled", FakeResponse{200, "{\"a\":"});
  EXPECT_TRUE(c.get("moved"));
  // The newline at the end of the body stays in the message, whereas forgejoGet would drop it.
  EXPECT_EQ(c.get("gone").error().message(), "HTTP 404: {\"message\":\"gone\"}\n");
  EXPECT_EQ(c.get("garbled").error().message(), "unexpected EOF");
}

TEST(NewPostRequest, CarriesBodyAndTheThreeHeaders) {
  auto req = newPostRequest("https://forge.example/api/v1/repos/migrate", "tok", R"({"x":1})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, "https://forge.example/api/v1/repos/migrate");
  EXPECT_EQ(req->body, R"({"x":1})");
  EXPECT_EQ(req->headers, (http::Headers{{"Authorization", "token tok"},
                                         {"Content-Type", "application/json"},
                                         {"Accept", "application/json"}}));
  // The DEL byte in the host makes the URL malformed, so no request is built.
  EXPECT_FALSE(newPostRequest("https://h\x7f/x", "t", ""));
}

// A git working copy whose origin is url (none when url is empty).
fs::path gitRepo(const TempDir& tmp, const std::string& name, const std::string& url) {
  fs::path dir = tmp.path() / name;
  testing::initRepo(dir, url);
  return dir;
}

TEST(RepoFromGitRemote, EveryFormOfRemoteInARealWorkingCopy) {
  TempDir tmp;
  struct Case {
    // Rows that leave wantErr out get an empty string, which the loop reads as "expected to
    // succeed".
    std::string remote, want, wantErr;
  };
  // After a ".git" ending is dropped, the expected result is the last two pieces of the remote:
  // "forge.example:group/sub/name" gives "sub/name". "name.git" shrinks to the single piece
  // "name", which is not enough, and the error quotes the remote as git printed it.
  const std::vector<Case> cases = {
      {"https://forge.example/owner/name.git", "owner/name"},
      {"ssh://git@forge.example:2222/owner/name", "owner/name"},
      {"http://user@127.0.0.1:3000/owner/name", "owner/name"},
      {"forge.example:owner/name.git", "owner/name"},
      {"git@forge.example:owner/name.git", "owner/name"},
      {"forge.example:group/sub/name", "sub/name"},
      {"https://forge.example/name", "forge.example/name"},
      {"/srv/git/owner/name.git", "owner/name"},
      {"name", "", "cannot parse repo from remote URL \"name\""},
      {"name.git", "", "cannot parse repo from remote URL \"name\""},
  };
  proc::SystemRunner runner;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    // Each case gets a directory of its own (r0, r1 and so on), so no origin set by an earlier
    // case is met.
    fs::path dir = gitRepo(tmp, fmt::format("r{}", n++), c.remote);
    auto repo = repoFromGitRemote(runner, dir.string());
    if (c.wantErr.empty()) {
      ASSERT_TRUE(repo) << repo.error().message();
      EXPECT_EQ(*repo, c.want);
    } else {
      ASSERT_FALSE(repo);
      EXPECT_EQ(repo.error().message(), c.wantErr);
    }
  }

  // No origin, and no working copy at all: git's failure, wrapped.
  auto noOrigin = repoFromGitRemote(runner, gitRepo(tmp, "bare", "").string());
  ASSERT_FALSE(noOrigin);
  EXPECT_EQ(noOrigin.error().message(), "git remote get-url origin: exit status 2");
  // repoOrInferred names no directory, so git runs in the current one. Git also searches upwards,
  // so this relies on the temporary directory not lying inside a working copy.
  ScopedChdir cd(tmp.dir("plain"));
  auto none = repoOrInferred("", runner);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "--repo not set and could not infer from git remote: git remote get-url origin: "
            "exit status 128");
  // Still in the directory where inference has just failed: a repository given by the caller is
  // returned without asking git.
  EXPECT_EQ(*repoOrInferred("given/repo", runner), "given/repo");
}

TEST(ForgeReplies, DatesAndLists) {
  // An offset other than UTC makes a conversion visible: 23:07 at +09:00 is 14:07 in UTC, and the
  // expected text keeps 23:07. The nine seconds are simply dropped.
  auto t = gotext::parseRFC3339("2024-03-05T23:07:09+09:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(forgeDate(*t), "2024-03-05");
  EXPECT_EQ(forgeDateTime(*t), "2024-03-05 23:07");
  EXPECT_EQ(forgeDate(gotext::zeroTime()), "0001-01-01");

  EXPECT_EQ(parseList("null")->size(), 0u);
  EXPECT_EQ(parseList("[{}, {}]")->size(), 2u);
  EXPECT_EQ(parseList("{\"message\":\"x\"}").error().message(),
            "json: cannot unmarshal object into value of type array");
  // Starts with a marker value, so the null case below can show that out was left untouched and
  // not cleared.
  std::string login = "unchanged";
  EXPECT_TRUE(getNested(nlohmann::json::parse(R"({"user":null})"), "user", "login", login));
  EXPECT_EQ(login, "unchanged");
  EXPECT_TRUE(
      getNested(nlohmann::json::parse(R"({"user":{"login":"ann"}})"), "user", "login", login));
  EXPECT_EQ(login, "ann");
  // A non-null member of the wrong type is an error naming the outer field, unlike the null member
  // above.
  EXPECT_EQ(getNested(nlohmann::json::parse(R"({"user":"ann"})"), "user", "login", login)
                .error()
                .message(),
            "json: cannot unmarshal string into field \"user\" of type object");
}

}  // namespace
}  // namespace korvo
