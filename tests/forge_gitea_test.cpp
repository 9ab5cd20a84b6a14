// The forge commands and the dispatcher's forge calls against a real forge (Gitea, started by
// scripts/gitea over HTTPS with a test CA), driven as a user and an agent in a slot do: real
// git pushes, then korvo, then the forge's own API to read back what happened.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "tests/fake_relay.h"
#include "tests/fake_server.h"
#include "tests/git_repo.h"
#include "tests/gitea.h"
#include "tests/korvo_cli.h"
#include "tests/korvo_process.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeServer;
using testing::ForgeUser;
using testing::KorvoResult;

using Env = std::vector<std::pair<std::string, std::string>>;

// "2024-03-05" and "2024-03-05 09:05" of a forge timestamp as written.
std::string dateOf(const nlohmann::json& stamp) {
  // A forge timestamp is ISO 8601 text, so its first ten characters are the date. Nothing is
  // converted between time zones: the digits are the ones the forge wrote.
  return stamp.get<std::string>().substr(0, 10);
}
std::string dateTimeOf(const nlohmann::json& stamp) {
  // Sixteen characters reach up to the minutes. Index 10 is the "T" between date and time, so
  // "2024-03-05T09:05:07Z" is cut to "2024-03-05T09:05" and then gets a space there. The stamp
  // must be longer than ten characters.
  std::string s = stamp.get<std::string>().substr(0, 16);
  s[10] = ' ';
  return s;
}

// Gives each test a new repository on the forge and three ways to act on it: user() makes an
// account with a chosen permission, korvo() runs the command line program, and api() reads the
// forge directly, so that what korvo printed can be checked against a second source.
class GiteaForge : public testing::GiteaTest {
 protected:
  void SetUp() override {
    GiteaTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the code below would go on to use a forge that isn't there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto r = forge().createRepo(unique("forge"));
    ASSERT_TRUE(r) << r.error().message();
    repo = *r;
  }

  // Creates an account under a unique name and makes it a collaborator of repo. It returns a
  // value, so it can't use the ASSERT macros; when creation fails, the test is marked failed and
  // the caller gets an empty user.
  ForgeUser user(const std::string& prefix, const std::string& permission) {
    auto u = forge().createUser(unique(prefix));
    EXPECT_TRUE(u) << u.error().message();
    if (!u) return {};
    auto s = forge().addCollaborator(repo, u->name, permission);
    EXPECT_TRUE(s) << s.error().message();
    return *u;
  }

  // Calls the forge without going through korvo, using the forge's own token, so issues made here
  // belong to the admin. A status other than want fails the test but doesn't stop it, and the
  // caller then gets null JSON.
  nlohmann::json api(int want, const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr) {
    auto r = forge().expect(want, method, path, body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nlohmann::json();
  }

  // Runs korvo in dir with the forge's client environment plus extra. The token or credentials
  // path comes only through extra, so each call decides whose identity it uses. PWD is set to
  // match the directory the process is started in.
  KorvoResult korvo(std::vector<std::string> args, const fs::path& dir, Env extra = {},
                    std::optional<std::string> input = std::nullopt) {
    Env env = forge().clientEnv(home.string());
    env.emplace_back("PWD", dir.string());
    env.insert(env.end(), extra.begin(), extra.end());
    // The option goes in after the subcommand: "comment" is one word, the others take two places.
    // {"pr", "list"} becomes pr list --host H, and {"comment", "7"} becomes comment --host H 7.
    // For "api" the second place is the path. args must therefore hold at least that many words.
    args.insert(args.begin() + (args[0] == "comment" ? 1 : 2), {"--host", forge().host});
    return testing::runKorvo({args, env, dir.string(), std::move(input)});
  }

  // Must stay above home: members are initialised in the order they are declared, and home is made
  // from tmp.
  TempDir tmp;
  const fs::path home = tmp.dir("home");
  // In the form owner/name, as createRepo returns it, so it fits straight into API paths and web
  // addresses.
  std::string repo;
};

// Walks one agent through a whole exchange: comment on an issue, open two pull requests, list,
// comment on and view them, then merge both. The steps build on each other: the pull request
// numbers are computed from the issue's, and the list of closed ones is empty only because nothing
// has been merged yet.
TEST_F(GiteaForge, CommentsIssuesAndPullRequestsAsAnAgentInASlot) {
  const ForgeUser agent = user("slot", "write");
  const std::string web = forge().url + "/" + repo;
  const auto issue = api(201, "POST", "/repos/" + repo + "/issues",
                         {{"title", "Flaky test"}, {"body", "It fails."}});
  const int64_t n = issue["number"];

  // The slot's checkout: its origin is the forge, its identity in the credentials file.
  const fs::path slot = tmp.path() / "work/korvo-slot-1";
  const Env gitEnv = forge().clientEnv(home.string());
  // The clone address carries the agent's name and token, so later pushes to origin authenticate
  // without a prompt.
  testing::git(tmp.path(), {"clone", "-q", forge().gitURL(repo, agent), slot.string()}, gitEnv);
  // The order matters: the loop leaves feat/two checked out, and the first pr create below takes
  // its head from that.
  for (const std::string branch : {"feat/one", "feat/two"}) {
    // Both branches start at origin/main and add different files, so merging one causes no
    // conflict in the other.
    testing::git(slot, {"checkout", "-q", "-b", branch, "origin/main"});
    // substr(5) drops "feat/", so feat/one writes one.txt. The stream is a temporary that closes
    // at the end of the statement, so the text is on disk before git add runs.
    std::ofstream(slot / (branch.substr(5) + ".txt")) << branch << "\n";
    testing::git(slot, {"add", "."});
    testing::git(slot, {"commit", "-q", "-m", "add " + branch});
    testing::git(slot, {"push", "-q", "origin", branch}, gitEnv);
  }
  const fs::path credentials = tmp.path() / "credentials.json";
  // The key equals the name of the checkout's directory. asSlot passes only the path of this file,
  // with no token and no slot name, so korvo has to find the right entry by itself.
  std::ofstream(credentials) << nlohmann::json{
      {"korvo-slot-1", {{"forgejo_token", agent.token}, {"forgejo_username", agent.name}}}};
  const Env asSlot = {{"KORVO_CREDENTIALS_PATH", credentials.string()}};
  const Env withToken = {{"FORGEJO_TOKEN", agent.token}};

  // comment, then issue view shows it; the repository comes from the origin remote.
  KorvoResult r =
      korvo({"comment", std::to_string(n), "--body", "On it <now> & then"}, slot, withToken);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto comments = api(200, "GET", fmt::format("/repos/{}/issues/{}/comments", repo, n));
  ASSERT_EQ(comments.size(), 1u);
  // Standard output is the new comment's id and a newline, nothing else.
  EXPECT_EQ(r.out, fmt::format("{}\n", comments[0]["id"].get<int64_t>()));
  EXPECT_EQ(comments[0]["body"], "On it <now> & then");
  EXPECT_EQ(comments[0]["user"]["login"], agent.name);

  r = korvo({"issue", "view", std::to_string(n), "--comments"}, slot, withToken);
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the whole output, so spacing and separators count too. The header shows the issue's
  // date only, while the comment's line goes down to the minute. The angle brackets and ampersand
  // must come through unescaped.
  EXPECT_EQ(r.out, fmt::format("# #{} Flaky test (open)\n\n@{} \u00b7 {} \u00b7 {}/issues/{}\n\n"
                               "It fails.\n\n---\n**@{}** \u00b7 {}\n\nOn it <now> & then\n",
                               n, forge().admin, dateOf(issue["created_at"]), web, n, agent.name,
                               dateTimeOf(comments[0]["created_at"])));

  // pr create under the slot's identity, head from the current branch (feat/two), then from
  // standard input on feat/one.
  r = korvo({"pr", "create", "--title", "feat: two", "--body", "Second."}, slot, asSlot);
  ASSERT_EQ(r.status, 0) << r.err;
  // feat/two is opened first, so if the issue is 1, feat/two gets 2 and feat/one gets 3. Creating
  // anything else in this repository in between would shift both numbers.
  const int64_t two = n + 1;  // issues and pull requests share one sequence
  EXPECT_EQ(r.out, fmt::format("#{} feat: two\n{}/pulls/{}\n", two, web, two));
  // No head is given to pr create, so the branch has to be switched first.
  testing::git(slot, {"checkout", "-q", "feat/one"});
  r = korvo({"pr", "create", "--title", "feat: one", "--stdin"}, slot, asSlot, "From stdin.\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const int64_t one = n + 2;
  EXPECT_EQ(r.out, fmt::format("#{} feat: one\n{}/pulls/{}\n", one, web, one));
  auto pr = api(200, "GET", fmt::format("/repos/{}/pulls/{}", repo, one));
  EXPECT_EQ(pr["user"]["login"], agent.name);
  EXPECT_EQ(pr["head"]["ref"], "feat/one");
  EXPECT_EQ(pr["base"]["ref"], "main");
  EXPECT_EQ(pr["body"], "From stdin.\n");

  // The expected line of one pull request, with the same column widths as the header checked
  // below: 6, 10 and 40 characters, left-aligned, then the address.
  auto row = [&](int64_t number, const std::string& title) {
    return fmt::format("{:<6} {:<10} {:<40} {}/pulls/{}\n", number, "open", title, web, number);
  };
  r = korvo({"pr", "list"}, slot, asSlot);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(fmt::format("{:<6} {:<10} {:<40} URL\n{}\n", "INDEX", "STATE",
                                            "TITLE", std::string(90, '-'))))
      << r.out;
  // Rows are searched for one by one, so the test doesn't depend on the order in which the list
  // shows them.
  EXPECT_NE(r.out.find(row(one, "feat: one")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(row(two, "feat: two")), std::string::npos) << r.out;
  r = korvo({"pr", "ls", "--state", "closed"}, slot, asSlot);
  EXPECT_EQ(r.out, "No pull requests found.\n") << r.err;

  // A review comment, then pr view with the thread.
  r = korvo({"comment", std::to_string(one), "--stdin"}, slot, withToken, "Looks good.\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The comments of a pull request are read under the issues path, because the forge treats its
  // thread as that of an issue with the same number.
  const auto thread = api(200, "GET", fmt::format("/repos/{}/issues/{}/comments", repo, one));
  ASSERT_EQ(thread.size(), 1u);
  r = korvo({"pr", "view", std::to_string(one), "--comments"}, slot, asSlot);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            fmt::format("# #{} feat: one (open)\n\n@{} \u00b7 feat/one \u2192 main \u00b7 "
                        "{}/pulls/{}\n\n{}\n\n---\n**@{}** \u00b7 {}\n\n{}\n",
                        one, agent.name, web, one, pr["body"].get<std::string>(), agent.name,
                        dateTimeOf(thread[0]["created_at"]), thread[0]["body"].get<std::string>()));

  // Merge both, once each. The forge checks mergeability in the background (again for the
  // second after the first changed main) and asks to try again later meanwhile, as a person
  // would.
  auto merge = [&](int64_t number, std::vector<std::string> extra) {
    std::vector<std::string> args = {"pr", "merge", std::to_string(number)};
    args.insert(args.end(), extra.begin(), extra.end());
    KorvoResult m;
    // At most 100 tries with 200 ms between them, so about 20 s of waiting plus the runs
    // themselves. Only the "try again later" answer is repeated; success or another error ends the
    // loop at once. If the tries run out, the last result is returned and the caller's comparison
    // fails, showing its error text.
    for (int attempt = 0; attempt < 100; ++attempt) {
      m = korvo(args, slot, asSlot);
      if (m.err.find("Please try again later") == std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    return m;
  };
  r = merge(one, {});
  EXPECT_EQ(r.out, fmt::format("PR #{} merged.\n", one)) << r.err;
  r = merge(two, {"--style", "merge"});
  EXPECT_EQ(r.out, fmt::format("PR #{} merged.\n", two)) << r.err;
  for (int64_t number : {one, two}) {
    EXPECT_EQ(api(200, "GET", fmt::format("/repos/{}/pulls/{}", repo, number))["merged"], true);
  }
  // Merging again what is already merged has to fail with exit status 1 and pass on the forge's
  // HTTP status.
  r = korvo({"pr", "merge", std::to_string(one)}, slot, asSlot);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(fmt::format("Error: merge PR #{}: HTTP 405: ", one))) << r.err;
}

// Issues from creation to closing, and the API escape hatch, as an agent in a slot would use
// them: --json read back against what the forge itself says.
TEST_F(GiteaForge, IssuesEndToEndAndTheApi) {
  const ForgeUser agent = user("slot", "write");
  const fs::path slot = tmp.path() / "work/korvo-slot-1";
  testing::git(tmp.path(), {"clone", "-q", forge().gitURL(repo, agent), slot.string()},
               forge().clientEnv(home.string()));
  // The agent's own token, used for all its korvo calls here. The label is the exception: it is
  // created with the forge's token.
  const Env as = {{"FORGEJO_TOKEN", agent.token}};

  // A label through api (POST from fields), then an issue carrying it.
  KorvoResult r = korvo(
      {"api", "repos/{owner}/{repo}/labels", "--field", "name=bug", "--raw-field", "color=ee0701"},
      slot, {{"FORGEJO_TOKEN", forge().token}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["name"], "bug");
  r = korvo({"issue", "create", "--title", "Flaky <test>", "--label", "bug", "--stdin"}, slot, as,
            "It fails.\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The first line reads like "#12 Flaky <test>". Dropping the "#" leaves "12 Flaky <test>", and
  // stoll stops at the space, giving 12.
  const auto lines = r.out.substr(0, r.out.find('\n'));
  const int64_t n = std::stoll(lines.substr(1));
  EXPECT_EQ(r.out, fmt::format("#{} Flaky <test>\n{}/{}/issues/{}\n", n, forge().url, repo, n));
  auto issue = api(200, "GET", fmt::format("/repos/{}/issues/{}", repo, n));
  EXPECT_EQ(issue["user"]["login"], agent.name);
  EXPECT_EQ(issue["labels"][0]["name"], "bug");
  // The newline at the end of standard input is kept in the body.
  EXPECT_EQ(issue["body"], "It fails.\n");

  // A pull request is not an issue to issue list.
  testing::git(slot, {"checkout", "-q", "-b", "feat/x"});
  // An empty commit is enough here: it gives feat/x something main lacks, without touching a file.
  testing::git(slot, {"commit", "-q", "--allow-empty", "-m", "x"});
  testing::git(slot, {"push", "-q", "origin", "feat/x"}, forge().clientEnv(home.string()));
  ASSERT_EQ(korvo({"pr", "create", "--title", "feat: x"}, slot, as).status, 0);
  r = korvo({"issue", "list", "--json"}, slot, as);
  ASSERT_EQ(r.status, 0) << r.err;
  auto list = nlohmann::json::parse(r.out);
  // The pull request shares the issue numbering, so it would show up as a second entry if it
  // weren't filtered out.
  ASSERT_EQ(list.size(), 1u) << r.out;
  EXPECT_EQ(list[0]["number"], n);
  // korvo's JSON is flatter than the forge's: labels are plain names and the author is a plain
  // login, where the API gives objects.
  EXPECT_EQ(list[0]["labels"], nlohmann::json::array({"bug"}));
  EXPECT_EQ(list[0]["author"], agent.name);
  EXPECT_EQ(list[0]["created_at"], issue["created_at"]);
  EXPECT_EQ(list[0]["closed_at"], nullptr);
  r = korvo({"issue", "list", "--label", "bug", "--state", "closed"}, slot, as);
  EXPECT_EQ(r.out, "No issues found.\n") << r.err;

  // Closed with a last word, viewed with its thread, reopened.
  r = korvo({"issue", "close", std::to_string(n), "--comment", "Fixed by feat/x."}, slot, as);
  EXPECT_EQ(r.out, fmt::format("Issue #{} closed.\n", n)) << r.err;
  r = korvo({"issue", "view", std::to_string(n), "--json=state,closed_at,comments"}, slot, as);
  ASSERT_EQ(r.status, 0) << r.err;
  auto viewed = nlohmann::json::parse(r.out);
  // Read again, because the copy fetched earlier predates the closing and doesn't have its
  // closed_at.
  issue = api(200, "GET", fmt::format("/repos/{}/issues/{}", repo, n));
  EXPECT_EQ(viewed["state"], "closed");
  EXPECT_EQ(viewed["closed_at"], issue["closed_at"]);
  ASSERT_EQ(viewed["comments"].size(), 1u);
  EXPECT_EQ(viewed["comments"][0]["body"], "Fixed by feat/x.");
  EXPECT_EQ(viewed["comments"][0]["author"], agent.name);
  r = korvo({"issue", "reopen", std::to_string(n)}, slot, as);
  EXPECT_EQ(r.out, fmt::format("Issue #{} reopened.\n", n)) << r.err;
  EXPECT_EQ(api(200, "GET", fmt::format("/repos/{}/issues/{}", repo, n))["state"], "open");

  // api: a GET with fields in the query, and a refusal with the forge's own words.
  r = korvo({"api", "repos/{owner}/{repo}/issues", "--method", "GET", "--field", "state=all",
             "--field", "type=pulls"},
            slot, as);
  ASSERT_EQ(r.status, 0) << r.err;
  // The issue is in the same repository, so the first title also shows that the type field reached
  // the forge as a query filter.
  EXPECT_EQ(nlohmann::json::parse(r.out)[0]["title"], "feat: x");
  r = korvo({"api", "repos/{owner}/{repo}/issues/999999"}, slot, as);
  EXPECT_EQ(r.status, 1);
  // Only the last line of standard error is checked, so other output may come before it.
  EXPECT_TRUE(testing::lastLine(r.err).starts_with("Forgejo returned HTTP 404: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

// Pull requests end to end: listed and read as JSON, diffed, checked out by another slot,
// closed, merged with the head branch deleted.
TEST_F(GiteaForge, PullRequestsEndToEnd) {
  // One agent owns both checkouts used here; the second stands for another slot working on the
  // same repository.
  const ForgeUser agent = user("slot", "write");
  const Env gitEnv = forge().clientEnv(home.string());
  const fs::path slot = tmp.path() / "work/korvo-slot-1";
  testing::git(tmp.path(), {"clone", "-q", forge().gitURL(repo, agent), slot.string()}, gitEnv);
  const Env as = {{"FORGEJO_TOKEN", agent.token}};
  std::vector<int64_t> numbers;
  // Each round opens its pull request while its branch is checked out, which is how korvo learns
  // the head. The numbers are stored in the same order: one, two, three.
  for (const std::string branch : {"feat/one", "feat/two", "feat/three"}) {
    testing::git(slot, {"checkout", "-q", "-b", branch, "origin/main"});
    std::ofstream(slot / (branch.substr(5) + ".txt")) << branch << "\n";
    testing::git(slot, {"add", "."});
    testing::git(slot, {"commit", "-q", "-m", "add " + branch});
    testing::git(slot, {"push", "-q", "origin", branch}, gitEnv);
    KorvoResult r =
        korvo({"pr", "create", "--title", "PR " + branch, "--json=number,head,merged"}, slot, as);
    ASSERT_EQ(r.status, 0) << r.err;
    auto created = nlohmann::json::parse(r.out);
    EXPECT_EQ(created["head"], branch);
    EXPECT_EQ(created["merged"], false);
    numbers.push_back(created["number"]);
  }
  const std::string one = std::to_string(numbers[0]), two = std::to_string(numbers[1]),
                    three = std::to_string(numbers[2]);

  KorvoResult r = korvo({"pr", "list", "--limit", "2", "--json=number"}, slot, as);
  ASSERT_EQ(r.status, 0) << r.err;
  // Three pull requests are open at this point, so getting two back shows that the limit works.
  EXPECT_EQ(nlohmann::json::parse(r.out).size(), 2u) << r.out;
  r = korvo({"pr", "diff", two}, slot, as);
  EXPECT_EQ(r.status, 0) << r.err;
  // two.txt is new on this branch: the hunk header says no lines on the old side and one line on
  // the new side.
  EXPECT_NE(r.out.find("+++ b/two.txt\n@@ -0,0 +1 @@\n+feat/two\n"), std::string::npos) << r.out;

  // Another slot's checkout of the second pull request: a new local branch at its head.
  const fs::path other = tmp.path() / "work/korvo-slot-2";
  // A fresh clone has a local main but no local feat/two, so the checkout below has to create that
  // branch.
  testing::git(tmp.path(), {"clone", "-q", forge().gitURL(repo, agent), other.string()}, gitEnv);
  r = korvo({"pr", "checkout", two}, other, as);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Switched to a new branch feat/two at PR #{}.\n", two));
  EXPECT_EQ(testing::git(other, {"branch", "--show-current"}), "feat/two\n");
  // Equal commit ids show that the new branch sits on the very commit the first slot pushed, not
  // merely on a branch with the same name.
  EXPECT_EQ(testing::git(other, {"rev-parse", "HEAD"}),
            testing::git(slot, {"rev-parse", "feat/two"}));

  r = korvo({"pr", "close", three}, slot, as);
  EXPECT_EQ(r.out, fmt::format("PR #{} closed.\n", three)) << r.err;
  auto closed = api(200, "GET", fmt::format("/repos/{}/pulls/{}", repo, three));
  EXPECT_EQ(closed["state"], "closed");
  // A merged pull request is also in state "closed", as checked further down, so merged is what
  // tells the two cases apart.
  EXPECT_EQ(closed["merged"], false);

  // Merged with the head branch deleted; the forge checks mergeability in the background and
  // asks to try again later meanwhile.
  for (int attempt = 0; attempt < 100; ++attempt) {
    r = korvo({"pr", "merge", one, "--delete-branch"}, slot, as);
    if (r.err.find("Please try again later") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(r.out, fmt::format("PR #{} merged.\nDeleted branch feat/one.\n", one)) << r.err;
  forge().expect(404, "GET", fmt::format("/repos/{}/branches/feat%2Fone", repo));
  r = korvo({"pr", "view", one, "--json=state,merged,merged_at"}, slot, as);
  auto merged = nlohmann::json::parse(r.out);
  EXPECT_EQ(merged["state"], "closed");
  EXPECT_EQ(merged["merged"], true);
  EXPECT_EQ(merged["merged_at"],
            api(200, "GET", fmt::format("/repos/{}/pulls/{}", repo, one))["merged_at"]);
}

// Runs the dispatcher against the real forge, with a fake slot and a fake relay around it. The
// same command comes first from a user who may only read, then from one who may write. The forge's
// answer about their permission decides whether the slot is woken, and the issue's comments show
// what was posted and by whom.
TEST_F(GiteaForge, DispatcherChecksTheCommenterAndAcknowledgesAsTheSlot) {
  const ForgeUser agent = user("slot", "write");
  const ForgeUser writer = user("writer", "write");
  const ForgeUser reader = user("reader", "read");
  const int64_t n = api(201, "POST", "/repos/" + repo + "/issues", {{"title", "Crash"}})["number"];

  testing::FakeRelay relay;
  FakeServer slot;
  slot.on("GET", "/healthz", FakeResponse{200, R"({"slot":"korvo-slot-1"})"});
  slot.on("POST", "/wakeup", FakeResponse{200, ""});

  const int port = testing::freePort();
  // The dispatcher gets two identities: the forge's token for its own calls and the agent's as the
  // slot's token, which the acknowledgement is posted with. SSL_CERT_FILE lets it accept the test
  // CA's certificate.
  testing::KorvoProcess dispatcher(
      {"dispatcher", "run", "--port", std::to_string(port), "--repo", repo, "--slot",
       "korvo-slot-1=" + slot.url(), "--slot-token", "korvo-slot-1=" + agent.token, "--relay",
       relay.url(), "--forgejo-url", forge().url, "--forgejo-token", forge().token, "--state-file",
       (tmp.path() / "state.json").string()},
      tmp.path().string(), {{"HOME", home.string()}, {"SSL_CERT_FILE", forge().caFile}});
  // Posting before the dispatcher listens would be refused, so the test waits for this line first.
  ASSERT_TRUE(dispatcher.waitForStderr(fmt::format("dispatcher: listening on :{}", port)))
      << dispatcher.err();

  http::Client client(30s);
  // Posts one comment event as if it came from the given user. The answer is 200 for a refused
  // command too, so callers have to look elsewhere for the outcome. A failed ASSERT leaves only
  // this lambda, not the test.
  auto wake = [&](const ForgeUser& from, const std::string& comment) {
    nlohmann::ordered_json ev = {
        {"event", "issue_comment"}, {"repo", repo},      {"issue", n},
        {"title", "Crash"},         {"user", from.name}, {"comment", comment}};
    auto res =
        client.post(fmt::format("http://127.0.0.1:{}/wakeup", port), "application/json", ev.dump());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200) << res->body;
  };

  // The forge says "read": refused, nothing dispatched, nothing posted.
  wake(reader, "/claude take this");
  EXPECT_TRUE(dispatcher.waitForStderr(fmt::format(
      "dispatcher: refused /claude from user={} issue={} repo={}: permission \"read\" is below "
      "\"write\"",
      reader.name, n, repo)))
      << dispatcher.err();
  // Checked only after the refusal has been logged, when the decision is known to have been made.
  EXPECT_TRUE(slot.requests().empty());

  // A write collaborator: dispatched, and acknowledged on the issue under the slot's identity
  // before /wakeup answers.
  wake(writer, "/claude fix the crash");
  // The slot was asked for its health first and then sent the wakeup, so the wakeup is at index 1.
  // The refused command added no request.
  ASSERT_EQ(slot.requests().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(slot.requests()[1].body)["intent"], "fix the crash");
  const auto comments = api(200, "GET", fmt::format("/repos/{}/issues/{}/comments", repo, n));
  // Exactly one comment also proves that the reader's refusal posted nothing on the issue.
  ASSERT_EQ(comments.size(), 1u) << comments.dump();
  EXPECT_EQ(comments[0]["body"],
            "Picked up by **korvo-slot-1** \u2014 I'll get started on: fix the crash");
  EXPECT_EQ(comments[0]["user"]["login"], agent.name);

  // SIGTERM is an orderly stop: the dispatcher must exit with status 0, not die from the signal.
  dispatcher.signal(SIGTERM);
  EXPECT_EQ(dispatcher.wait(), 0) << dispatcher.err();
}

}  // namespace
}  // namespace korvo
