// `korvo forgejo mirror-repo` as an operator runs it (build/korvo), against a fake forge over
// HTTPS. The real forge of the test suite meets it in tests/forge_admin_gitea_test.cpp.
#include "toolkit/forgejo_mirror.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_server.h"
#include "tests/korvo_cli.h"

namespace korvo {
namespace {

using ::testing::EndsWith;
using testing::FakeResponse;
using testing::FakeServer;
using testing::KorvoResult;
using testing::RecordedRequest;
using testing::runKorvo;

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(MirrorName, LastPieceOfTheURLWithoutGit) {
  EXPECT_EQ(mirrorNameFromURL("https://git.example.org/group/tool.git"), "tool");
  EXPECT_EQ(mirrorNameFromURL("https://git.example.org/group/tool"), "tool");
  // The host part is set off by a colon, not a slash, so only the slash after "group" counts.
  EXPECT_EQ(mirrorNameFromURL("git@host:group/tool.git"), "tool");
  EXPECT_EQ(mirrorNameFromURL("https://git.example.org/group/"), "");
  // No slash at all: the whole string, less its suffix, is the name.
  EXPECT_EQ(mirrorNameFromURL("tool.git"), "tool");
  EXPECT_EQ(mirrorNameFromURL("tool.git.git"), "tool.git");  // one suffix only
}

// Runs the real command line against one HTTPS fake forge per test. Cases that share this forge
// also share its list of recorded requests.
class MirrorRepo : public ::testing::Test {
 protected:
  // Puts the two command words in front of args, so a case lists only what follows them.
  // SSL_CERT_FILE makes the child process accept the fake forge's certificate, and a HOME that
  // does not exist keeps settings of the machine's user out of the result.
  KorvoResult mirror(std::vector<std::string> args, Env env = {{"FORGEJO_TOKEN", "tok"}}) {
    args.insert(args.begin(), {"forgejo", "mirror-repo"});
    env.insert(env.begin(), {{"SSL_CERT_FILE", forge.caFile()}, {"HOME", "/nonexistent"}});
    return runKorvo({std::move(args), std::move(env), "/"});
  }
  std::string host() const { return fmt::format("127.0.0.1:{}", forge.port()); }

  FakeServer forge{FakeServer::Scheme::https};
};

// Checks the whole successful path: flags and environment in, exactly one request out, two lines
// printed. The body is compared as text, so key order and escaping are pinned as well.
TEST_F(MirrorRepo, OneMigrationRequestAndTwoLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantBody;
    std::string wantOut;
    // Used by the rows that stop after wantOut; the last row replaces it to add KORVO_REPO.
    Env env = {{"FORGEJO_TOKEN", "tok"}};
  };
  // The first row cannot tell --owner from the hint's owner, as both are "zembric"; the second
  // can, since it creates the repository for "someone". The last row shows that an interval of
  // "nonsense" is passed on unchecked.
  const std::vector<Case> cases = {
      {"name inferred, defaults",
       {"https://git.example.org/group/tool.git", "--owner", "zembric"},
       R"({"clone_addr":"https://git.example.org/group/tool.git","repo_name":"tool",)"
       R"("repo_owner":"zembric","mirror":true,"mirror_interval":"8h0m0s","private":false})",
       "Mirrored: https://forge.example/x/y\nAdd to sourcebot configmap: \"zembric/tool\"\n"},
      {"explicit name, interval and private; the hint names the default repository's owner",
       {"--owner", "someone", "--name", "my \"tool\"", "--mirror-interval", "1h", "--private",
        "https://git.example.org/group/tool"},
       R"({"clone_addr":"https://git.example.org/group/tool","repo_name":"my \"tool\"",)"
       R"("repo_owner":"someone","mirror":true,"mirror_interval":"1h","private":true})",
       "Mirrored: https://forge.example/x/y\n"
       "Add to sourcebot configmap: \"zembric/my \\\"tool\\\"\"\n"},
      {"a URL ending in a slash sends an empty name; the hint follows KORVO_REPO",
       {"https://git.example.org/group/", "--owner", "o", "--mirror-interval", "nonsense"},
       R"({"clone_addr":"https://git.example.org/group/","repo_name":"","repo_owner":"o",)"
       R"("mirror":true,"mirror_interval":"nonsense","private":false})",
       "Mirrored: https://forge.example/x/y\nAdd to sourcebot configmap: \"acme/\"\n",
       {{"FORGEJO_TOKEN", "tok"}, {"KORVO_REPO", "acme/monorepo"}}},
  };
  // The extra "id" member shows that the parser ignores keys it does not read.
  forge.on(
      "POST", "/api/v1/repos/migrate",
      FakeResponse(201, R"({"id":9,"full_name":"x/y","html_url":"https://forge.example/x/y"})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The forge is shared by all rows and its list keeps growing, so each row is measured against
    // the count before it.
    const size_t before = forge.requests().size();
    std::vector<std::string> args = c.args;
    // A host written with a trailing slash addresses the same URL.
    args.insert(args.end(), {"--host", host() + "/"});
    KorvoResult r = mirror(args, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, "");
    std::vector<RecordedRequest> reqs = forge.requests();
    // Has to be an ASSERT: with no request recorded, back() on the empty vector would be
    // undefined.
    ASSERT_EQ(reqs.size(), before + 1);
    const RecordedRequest& req = reqs.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1/repos/migrate");
    EXPECT_EQ(req.query, "");
    EXPECT_EQ(req.header("Authorization"), "token tok");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.body, c.wantBody);
  }
}

// Covers refusals made before any request, refusals by the forge and a success reply that cannot
// be parsed. Each row must exit with 1 and leave standard output empty.
TEST_F(MirrorRepo, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    FakeResponse reply;
    std::string wantErr;
    // Rows that fail before the network is used set this to 0, and the reply they carry is never
    // served.
    size_t wantRequests = 1;
    Env env = {{"FORGEJO_TOKEN", "tok"}};
  };
  const std::string url = "https://git.example.org/g/tool.git";
  // The 409 row wants a text that differs from the message in its reply, which proves that the
  // body is not used. The 304 row keeps the space after the colon although the body is empty.
  const std::vector<Case> cases = {
      {"no token comes before no owner",
       {url},
       {},
       "no token found; set FORGEJO_TOKEN or configure tea",
       0,
       {}},
      {"no owner", {url}, {}, "--owner is required", 0},
      {"409, whatever the body",
       {url, "--owner", "o"},
       {409, R"({"message":"The repository with the same name already exists."})"},
       "repository already exists on Forgejo"},
      {"another refusal, body trimmed",
       {url, "--owner", "o"},
       {422, "\n {\"message\":\"You can not import from disallowed hosts.\"} \n"},
       "Forgejo returned HTTP 422: {\"message\":\"You can not import from disallowed hosts.\"}"},
      {"a redirect that reaches the program",
       {url, "--owner", "o"},
       {304, ""},
       "Forgejo returned HTTP 304: "},
      {"success that is not JSON",
       {url, "--owner", "o"},
       {201, "<html>"},
       "parsing response: invalid character '<' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row starts its request count at zero and lets each row set its own
    // reply. The mirror() helper is not used here because it passes the certificate of the
    // fixture's forge.
    FakeServer fresh(FakeServer::Scheme::https);
    fresh.on("POST", "/api/v1/repos/migrate", c.reply);
    std::vector<std::string> args = {"forgejo", "mirror-repo", "--host",
                                     fmt::format("127.0.0.1:{}", fresh.port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env = c.env;
    env.insert(env.begin(), {{"SSL_CERT_FILE", fresh.caFile()}, {"HOME", "/nonexistent"}});
    KorvoResult r = runKorvo({args, env, "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message is expected twice: first behind "Error: " and again, bare, as the last line.
    // What stands between the two is left open.
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: " + c.wantErr + "\n"));
    EXPECT_THAT(r.err, EndsWith("\n" + c.wantErr + "\n"));
    EXPECT_EQ(fresh.requests().size(), c.wantRequests);
  }

  // These two runs go through the fixture's forge, which no row above has touched. The first fails
  // while the URL is parsed, the second on the argument count.
  KorvoResult badHost = mirror({url, "--owner", "o", "--host", "bad host"});
  EXPECT_THAT(badHost.err, EndsWith("\nparse \"https://bad host/api/v1/repos/migrate\": invalid "
                                    "character \" \" in host name\n"));
  KorvoResult noURL = mirror({"--owner", "o"});
  EXPECT_THAT(noURL.err, EndsWith("\naccepts 1 arg(s), received 0\n"));
  // Confirms that neither run got as far as sending something.
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace korvo
