// `korvo forgejo provision` as an operator runs it (build/korvo), against a fake forge over
// HTTPS that keeps accounts and passwords and checks the token request's Basic credentials.
// The real forge of the test suite meets the same command in tests/forge_admin_gitea_test.cpp.
#include "toolkit/forgejo_provision.h"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/base64.h"
#include "platform/json.h"
#include "tests/fake_server.h"
#include "tests/korvo_cli.h"
#include "tests/korvo_process.h"
#include "tests/labels.h"
#include "tests/temp_dir.h"
#include "toolkit/credentials.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using testing::FakeResponse;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::KorvoResult;
using ::testing::Not;
using testing::RecordedRequest;
using testing::runKorvo;

// Calls the function directly, without a forge. The cases cover the legacy form, numbered slots,
// and names that only look numbered, such as one with a trailing space or a digit in the middle.
TEST(SlotUsername, FollowsTheOperatorAndTheSlotNumber) {
  struct Case {
    std::string agent, op, slot, want;
  };
  const std::vector<Case> cases = {
      {"claude", "", "korvo-slot-3", "korvo-slot-3-bot"},
      {"qwen", "", "sandbox", "sandbox-bot"},
      {"claude", "qeb", "korvo-slot-1", "claude-qeb-1"},
      {"qwen", "qeb", "korvo-slot-12", "qwen-qeb-12"},
      {"claude", "qeb", "sandbox", "claude-qeb-sandbox"},
      {"claude", "qeb", "korvo-slot-007", "claude-qeb-007"},  // leading zeros kept
      {"Claude", "QEB", "a-b-4", "Claude-QEB-4"},             // prefixes used as typed
      {"claude", "qeb", "korvo-slot-3-old", "claude-qeb-korvo-slot-3-old"},
      {"claude", "qeb", "korvo-slot-3 ", "claude-qeb-korvo-slot-3 "},
      {"claude", "qeb", "slot3", "claude-qeb-slot3"},  // the hyphen is part of the pattern
      // Only ASCII digits count: an Arabic-Indic digit is not a slot number.
      {"claude", "qeb", "korvo-slot-\u0663", "claude-qeb-korvo-slot-\u0663"},
  };
  // The trace names the slot, so a failing case can be found in the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(slotUsername(c.agent, c.op, c.slot), c.want);
  }
}

// Checks length, alphabet and distribution over many passwords. The distribution is the part that
// a mistake in the byte limit would break while each single password still looked right.
TEST(RandomPassword, ThirtyTwoCharactersUniformOverTheAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::map<char, int> counts;
  std::set<std::string> seen;
  constexpr int kPasswords = 20000;
  for (int i = 0; i < kPasswords; ++i) {
    auto pw = randomPassword();
    // A fatal assertion, because the lines below dereference the result.
    ASSERT_TRUE(pw) << pw.error().message();
    ASSERT_EQ(pw->size(), 32u);
    for (char c : *pw) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << *pw;
      ++counts[c];
    }
    seen.insert(*pw);
  }
  // With 62^32 possible values a repeat among 20,000 is practically impossible, so a duplicate
  // points to a broken random source.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kPasswords));
  // The loop below visits only characters that occurred. This check makes sure that none is absent
  // from the map and so left untested.
  ASSERT_EQ(counts.size(), alphabet.size());
  // 640,000 draws: about 10,323 per character with a deviation near 100. Taking a byte
  // modulo 62 would give the first eight characters a quarter more.
  const double mean = 32.0 * kPasswords / 62;
  for (const auto& [c, n] : counts) {
    // Five percent of the mean is about 516, roughly five deviations: wide enough that chance does
    // not fail the test, narrow enough to show a modulo bias.
    EXPECT_NEAR(n, mean, mean * 0.05) << c;
  }
}

// The forge's admin API as korvo uses it: accounts with passwords, tokens issued only to a
// user who authenticates with the current password, collaborators. Failures are scripted
// per route with fail().
class FakeForge {
 public:
  // Each handler captures this and locks mu_, because the server answers on its own threads. The
  // routes share passwords_, so a password set through one is the one checked by another.
  FakeForge() {
    // The search text is everything after "search=", so that parameter has to come last: in
    // "limit=50&search=claude-qeb-1" find gives 9, and the name starts at 9 + 7 = 16.
    server.onPrefix("GET", "/api/v1/admin/users", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      nlohmann::json list = nlohmann::json::array();
      // Like the real search: a substring match, so near names come back too.
      std::string search = r.query.substr(r.query.find("search=") + 7);
      for (const auto& [login, pw] : passwords_) {
        if (login.find(search) != std::string::npos) list.push_back({{"id", 1}, {"login", login}});
      }
      return FakeResponse(200, json::encode(list));
    });
    server.onPrefix("POST", "/api/v1/admin/users", [this](const RecordedRequest& r) {
      auto body = json::parse(r.body);
      std::lock_guard lock(mu_);
      std::string user = (*body)["username"];
      // Creating an account twice is refused, so a command that skipped the lookup would fail here
      // for an existing user.
      if (passwords_.contains(user))
        return FakeResponse(422, R"({"message":"user already exists"})");
      passwords_[user] = (*body)["password"];
      return FakeResponse(201, R"({"id": 7, "login": ")" + user + R"("})");
    });
    // The trailing slash sets this prefix apart from the creation route; whatever follows it is
    // taken as the login.
    server.onPrefix("PATCH", "/api/v1/admin/users/", [this](const RecordedRequest& r) {
      auto body = json::parse(r.body);
      std::lock_guard lock(mu_);
      std::string user = r.path.substr(std::string("/api/v1/admin/users/").size());
      if (!passwords_.contains(user)) return FakeResponse(404, R"({"message":"not found"})");
      passwords_[user] = (*body)["password"];
      return FakeResponse(200, R"({"login": ")" + user + R"("})");
    });
    server.onPrefix("POST", "/api/v1/users/", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      // Cuts "/api/v1/users/claude-qeb-1/tokens" first to "claude-qeb-1/tokens" and then, at the
      // slash, to the login.
      std::string user = r.path.substr(std::string("/api/v1/users/").size());
      user = user.substr(0, user.find('/'));
      auto it = passwords_.find(user);
      // A token is issued only for the password currently stored. A run that asked before its
      // password change, or with the one used at creation, would get 401.
      if (it == passwords_.end() ||
          r.header("Authorization") != "Basic " + base64::encode(user + ":" + it->second)) {
        return FakeResponse(401, R"({"message":"unauthorized"})");
      }
      // The counter is shared by all users, so the first token of a run ends in 1 and the next in
      // 2 whoever asks. In the format string {0} is that counter, {1} the login, and doubled
      // braces are literal ones.
      return FakeResponse(
          201, fmt::format(R"({{"id":{0},"name":"n","sha1":"tok-{1}-{0}"}})", ++tokens_, user));
    });
    // Accepts a grant for any repository and user; tests that need another answer script it with
    // fail().
    server.onPrefix("PUT", "/api/v1/repos/",
                    [](const RecordedRequest&) { return FakeResponse(204, ""); });
  }

  // The fixed password stands for one the command cannot know, so getting a token for this account
  // proves that it was replaced first.
  void addUser(const std::string& login) {
    std::lock_guard lock(mu_);
    passwords_[login] = "old-password";
  }
  std::set<std::string> users() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [login, pw] : passwords_) out.insert(login);
    return out;
  }
  // The next request to method and exact path (query aside) gets this answer.
  void fail(const std::string& method, const std::string& path, FakeResponse response) {
    server.on(method, path, std::move(response));
  }
  std::string host() const { return fmt::format("127.0.0.1:{}", server.port()); }

  // "METHOD /path?query" of every request, in order.
  std::vector<std::string> lines() const {
    // Gives the tests one readable list to compare, so an extra, missing or reordered request
    // fails the comparison.
    std::vector<std::string> out;
    for (const RecordedRequest& r : server.requests()) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

 private:
  // Mutable so that const members can lock it too.
  mutable std::mutex mu_;
  std::map<std::string, std::string> passwords_;  // guarded by mu_
  int tokens_ = 0;                                // guarded by mu_

 public:
  // Last, so that it stops (and joins its threads) before the state its answers use goes.
  FakeServer server{FakeServer::Scheme::https};
};

// Runs the real program against the given forge. SSL_CERT_FILE makes it accept the fake server's
// certificate, while HOME and KORVO_CREDENTIALS_PATH point into the temporary directory, so the
// tester's own files are neither read nor changed.
KorvoResult provisionAt(const FakeForge& forge, const TempDir& home, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env) {
  // Inserted in front, so the caller's arguments follow the subcommand and host.
  args.insert(args.begin(), {"forgejo", "provision", "--host", forge.host()});
  // The caller's variables come last, so that they win.
  env.insert(env.begin(),
             {{"SSL_CERT_FILE", forge.server.caFile()},
              {"HOME", home.path().string()},
              {"KORVO_CREDENTIALS_PATH", (home.path() / "creds" / "credentials.json").string()},
              {"KORVO_EMAIL_DOMAIN", "bots.example"}});
  return runKorvo({std::move(args), std::move(env), "/"});
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected content
// fails without a separate check.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a new forge and a new home directory, so accounts, token numbers and saved
// credentials do not carry over.
class ForgejoProvision : public ::testing::Test {
 protected:
  KorvoResult provision(std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env = {
                            {"FORGEJO_TOKEN", "admin-tok"}}) {
    return provisionAt(forge, home, std::move(args), std::move(env));
  }

  FakeForge forge;
  TempDir home;
  // Initialised from home, so it has to be declared after it.
  fs::path credentials = home.path() / "creds" / "credentials.json";
};

// Replaces the random password with a fixed marker so that whole bodies can be compared. The
// pattern demands exactly 32 letters or digits; a password of another shape stays in place and
// fails the comparison.
std::string withoutPassword(std::string body) {
  static const RE2 password(R"("password":"[A-Za-z0-9]{32}")");
  RE2::GlobalReplace(&body, password, R"("password":"<32>")");
  return body;
}

// One account exists and the other does not, so a single run covers both branches: slot 1 must
// skip the creation request and slot 2 must make it. The two repositories show that each account
// is granted access to each of them, in the order given.
TEST_F(ForgejoProvision, CreatesMissingAccountsRenewsExistingOnesAndGrantsAccess) {
  forge.addUser("claude-qeb-1");
  forge.addUser("claude-qeb-10");  // a near name on the search page is not the account
  // Scripts the "already granted" answer for one of the four grants; the run must still succeed.
  forge.fail("PUT", "/api/v1/repos/team-x/tool.kit/collaborators/claude-qeb-1",
             FakeResponse(422, R"({"message":"already a collaborator"})"));
  // Taken before and after the run to bracket the Unix time that becomes part of the token name.
  const long long before = std::time(nullptr);
  KorvoResult r =
      provision({"--operator", "qeb", "--slot", "korvo-slot-1", "--slot", "korvo-slot-2", "--repo",
                 "zembric/korvo", "--repo", "team-x/tool.kit"});
  const long long after = std::time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The token suffixes 1 and 2 come from the fake's counter and show that the slots were handled
  // in command-line order.
  EXPECT_EQ(
      r.out,
      "SLOT                 USERNAME                       CREATED  TOKEN\n" +
          std::string(90, '-') +
          "\n"
          "korvo-slot-1         claude-qeb-1                   no       tok-claude-qeb-1-1\n"
          "korvo-slot-2         claude-qeb-2                   yes      tok-claude-qeb-2-2\n");
  // Five requests for the existing account and six for the new one, the extra being the POST to
  // admin/users. In both groups the password change comes before the token request.
  EXPECT_EQ(forge.lines(), (std::vector<std::string>{
                               "GET /api/v1/admin/users?limit=50&search=claude-qeb-1",
                               "PATCH /api/v1/admin/users/claude-qeb-1",
                               "POST /api/v1/users/claude-qeb-1/tokens",
                               "PUT /api/v1/repos/zembric/korvo/collaborators/claude-qeb-1",
                               "PUT /api/v1/repos/team-x/tool.kit/collaborators/claude-qeb-1",
                               "GET /api/v1/admin/users?limit=50&search=claude-qeb-2",
                               "POST /api/v1/admin/users",
                               "PATCH /api/v1/admin/users/claude-qeb-2",
                               "POST /api/v1/users/claude-qeb-2/tokens",
                               "PUT /api/v1/repos/zembric/korvo/collaborators/claude-qeb-2",
                               "PUT /api/v1/repos/team-x/tool.kit/collaborators/claude-qeb-2",
                           }));

  std::vector<RecordedRequest> reqs = forge.server.requests();
  ASSERT_EQ(reqs.size(), 11u);
  std::map<std::string, std::string> setPasswords;
  for (const RecordedRequest& req : reqs) {
    SCOPED_TRACE(req.method + " " + req.path);
    // Every request, with a body or not, names JSON both ways.
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "application/json");
    if (req.path.ends_with("/tokens")) {
      EXPECT_THAT(req.header("Authorization"), ::testing::StartsWith("Basic "));
      auto body = json::parseObject(req.body);
      ASSERT_TRUE(body);
      // Checks the scopes by themselves first; the comparison of the whole body below also rules
      // out extra members.
      EXPECT_EQ(json::encode(nlohmann::ordered_json::parse(req.body)["scopes"]),
                R"(["write:repository","write:issue","read:user"])");
      std::string name = (*body)["name"];
      // Cuts the prefix off a name such as "korvo-slot-1700000000" and keeps the seconds.
      long long stamp = std::stoll(name.substr(std::string("korvo-slot-").size()));
      EXPECT_TRUE(name.starts_with("korvo-slot-") && stamp >= before && stamp <= after) << name;
      EXPECT_EQ(req.body, fmt::format(R"({{"name":"{}","scopes":["write:repository",)"
                                      R"("write:issue","read:user"]}})",
                                      name));
    } else {
      // Everything except the token request must use the admin token.
      EXPECT_EQ(req.header("Authorization"), "token admin-tok");
    }
    if (req.method == "GET") {
      EXPECT_EQ(req.body, "");
    }
    if (req.method == "PUT") {
      EXPECT_EQ(req.body, R"({"permission":"write"})");
    }
    if (req.method == "PATCH") {
      std::string user = req.path.substr(req.path.rfind('/') + 1);
      EXPECT_EQ(withoutPassword(req.body),
                fmt::format(R"({{"login_name":"{}","password":"<32>","source_id":0}})", user));
      // Remembers the password each account ended up with, for the checks after the loop.
      setPasswords[user] = (*json::parse(req.body))["password"];
    }
  }
  // Index 6 is the creation request: slot 1 fills 0 to 4, and slot 2 starts with its lookup at 5.
  EXPECT_EQ(withoutPassword(reqs[6].body),
            R"({"email":"claude-qeb-2@bots.example","login_name":"claude-qeb-2",)"
            R"("must_change_password":false,"password":"<32>","send_notify":false,)"
            R"("source_id":0,"username":"claude-qeb-2"})");
  // The token is requested with the password just set, which differs from the creation's.
  std::string createPassword = (*json::parse(reqs[6].body))["password"];
  EXPECT_NE(createPassword, setPasswords["claude-qeb-2"]);
  // Each slot must get a password of its own, not one shared by the run.
  EXPECT_NE(setPasswords["claude-qeb-1"], setPasswords["claude-qeb-2"]);
  // Index 8 is slot 2's token request, two after its creation at 6 and one after its password
  // change at 7.
  EXPECT_EQ(reqs[8].header("Authorization"),
            "Basic " + base64::encode("claude-qeb-2:" + setPasswords["claude-qeb-2"]));
  // Passwords never leave the program otherwise.
  for (const auto& [user, pw] : setPasswords) {
    EXPECT_EQ(r.out.find(pw), std::string::npos);
  }
  // Without --save the credentials file must not be created at all.
  EXPECT_FALSE(fs::exists(credentials));
}

// Runs the same two slots in each format. One account exists beforehand, so both values of Created
// appear.
TEST(ForgejoProvisionOutput, FormatsAreComparedExactly) {
  // The long slot name has 26 characters and overflows its 20-character column: it is printed
  // whole and pushes the rest of its row to the right. Its username is exactly 30 long and fills
  // its column.
  const std::string table =
      "SLOT                 USERNAME                       CREATED  TOKEN\n" +
      std::string(90, '-') +
      "\n"
      "sandbox              sandbox-bot                    yes      tok-sandbox-bot-1\n"
      "a-very-long-slot-name-here a-very-long-slot-name-here-bot no       "
      "tok-a-very-long-slot-name-here-bot-2\n";
  struct Case {
    std::string format;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"table", table},
      {"JSON", table},
      {"yaml", table},
      {"shell",
       "--slot-token sandbox=tok-sandbox-bot-1\n"
       "--slot-token a-very-long-slot-name-here=tok-a-very-long-slot-name-here-bot-2\n"},
      {"json",
       "[\n"
       "  {\n"
       "    \"Slot\": \"sandbox\",\n"
       "    \"Username\": \"sandbox-bot\",\n"
       "    \"Token\": \"tok-sandbox-bot-1\",\n"
       "    \"Created\": true\n"
       "  },\n"
       "  {\n"
       "    \"Slot\": \"a-very-long-slot-name-here\",\n"
       "    \"Username\": \"a-very-long-slot-name-here-bot\",\n"
       "    \"Token\": \"tok-a-very-long-slot-name-here-bot-2\",\n"
       "    \"Created\": false\n"
       "  }\n"
       "]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // A new forge for each case restarts the token counter, which the expected texts rely on.
    FakeForge forge;
    TempDir home;
    forge.addUser("a-very-long-slot-name-here-bot");
    KorvoResult r = provisionAt(forge, home,
                                {"--slot", "sandbox", "--slot", "a-very-long-slot-name-here",
                                 "--format", c.format, "--admin-token", "flag-tok"},
                                {{"FORGEJO_TOKEN", "env-tok"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
    // --admin-token wins over the environment.
    EXPECT_EQ(forge.server.requests().at(0).header("Authorization"), "token flag-tok");
  }
}

// Each case makes one step fail and checks the message, the empty standard output and the exact
// requests made. The request list shows that the run stopped at the failing step and did not go on
// to later ones.
TEST_F(ForgejoProvision, FailuresEndTheRunWithNothingPrinted) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Prepares the forge before the run; nullptr when the arguments alone cause the failure.
    std::function<void(FakeForge&)> script;
    std::string wantErr;
    std::vector<std::string> wantRequests;  // path of each request
    // Cases that leave this out get a valid admin token. The first two pass an empty list instead,
    // so no token can be found.
    std::vector<std::pair<std::string, std::string>> env = {{"FORGEJO_TOKEN", "admin-tok"}};
  };
  const std::string check = "GET /api/v1/admin/users?limit=50&search=";
  // The first case has neither a slot nor a token and expects the slot message, which fixes the
  // order of those two checks. The bad --repo cases expect no requests, even when a valid
  // repository comes first.
  const std::vector<Case> cases = {
      {"no slot, before the token lookup", {}, nullptr, "at least one --slot is required", {}, {}},
      {"no token",
       {"--slot", "korvo-slot-1"},
       nullptr,
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
       "--admin-token or FORGEJO_TOKEN, or configure tea)",
       {},
       {}},
      {"repo without a slash, after the token lookup",
       {"--slot", "korvo-slot-1", "--repo", "zembric/korvo", "--repo", "zembric"},
       nullptr,
       "--repo \"zembric\" must be in owner/repo format",
       {}},
      {"a repo that could address another endpoint",
       {"--slot", "korvo-slot-1", "--repo", "zembric/korvo", "--repo", "a/b/c"},
       nullptr,
       "invalid repo \"a/b/c\": expected owner/name made of letters, digits, \"-\", \"_\" and "
       "\".\"",
       {}},
      {"a dot segment",
       {"--slot", "korvo-slot-1", "--repo", "../admin"},
       nullptr,
       "invalid repo \"../admin\": expected owner/name made of letters, digits, \"-\", \"_\" "
       "and \".\"",
       {}},
      {"search refused",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         f.fail("GET", "/api/v1/admin/users", {403, "forbidden"});
       },
       "checking user \"korvo-slot-1-bot\": GET admin/users returned HTTP 403",
       {check + "korvo-slot-1-bot"}},
      {"search answer not a list",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         // Valid JSON of the wrong type: the message must name the type received.
         f.fail("GET", "/api/v1/admin/users", {200, R"({"data":[]})"});
       },
       "checking user \"korvo-slot-1-bot\": parse admin users: json: cannot unmarshal object "
       "into value of type array",
       {check + "korvo-slot-1-bot"}},
      {"creation refused: the first slot stays provisioned",
       {"--slot", "korvo-slot-1", "--slot", "korvo-slot-2"},
       [](FakeForge& f) {
         // Slot 1 runs to the end and slot 2 fails at creation. Its three requests appear in the
         // list, yet its token is not printed. The padded body shows that the message trims white
         // space.
         f.addUser("korvo-slot-1-bot");
         f.fail("POST", "/api/v1/admin/users", {422, "  {\"message\":\"e-mail in use\"}\n"});
       },
       "creating user \"korvo-slot-2-bot\": create user \"korvo-slot-2-bot\": HTTP 422: "
       "{\"message\":\"e-mail in use\"}",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot",
        "POST /api/v1/users/korvo-slot-1-bot/tokens", check + "korvo-slot-2-bot",
        "POST /api/v1/admin/users"}},
      {"password refused",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         f.addUser("korvo-slot-1-bot");
         f.fail("PATCH", "/api/v1/admin/users/korvo-slot-1-bot", {500, "boom\n"});
       },
       "setting password for \"korvo-slot-1-bot\": set password for \"korvo-slot-1-bot\": HTTP "
       "500: boom",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot"}},
      {"only the exact status counts: 204 for the password",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         // The fake would accept this change; only the scripted status differs from the 200 that
         // setPassword requires. The empty body leaves the message ending in "HTTP 204: ".
         f.addUser("korvo-slot-1-bot");
         f.fail("PATCH", "/api/v1/admin/users/korvo-slot-1-bot", {204, ""});
       },
       "setting password for \"korvo-slot-1-bot\": set password for \"korvo-slot-1-bot\": HTTP "
       "204: ",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot"}},
      {"only the exact status counts: 200 for a user creation",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         // The account is not added beforehand, so the lookup finds nothing and the run reaches
         // the creation step.
         f.fail("POST", "/api/v1/admin/users", {200, "{}"});
       },
       "creating user \"korvo-slot-1-bot\": create user \"korvo-slot-1-bot\": HTTP 200: {}",
       {check + "korvo-slot-1-bot", "POST /api/v1/admin/users"}},
      {"token refused",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         f.addUser("korvo-slot-1-bot");
         f.fail("POST", "/api/v1/users/korvo-slot-1-bot/tokens",
                {422, R"({"message":"access token name has been used already"})"});
       },
       "generating token for \"korvo-slot-1-bot\": generate token for \"korvo-slot-1-bot\": "
       "HTTP 422: {\"message\":\"access token name has been used already\"}",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot",
        "POST /api/v1/users/korvo-slot-1-bot/tokens"}},
      {"token answer without sha1",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         f.addUser("korvo-slot-1-bot");
         // A correct status with an incomplete body: the 201 alone must not count as success.
         f.fail("POST", "/api/v1/users/korvo-slot-1-bot/tokens", {201, R"({"id":3})"});
       },
       "generating token for \"korvo-slot-1-bot\": generate token for \"korvo-slot-1-bot\": "
       "response missing sha1 field",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot",
        "POST /api/v1/users/korvo-slot-1-bot/tokens"}},
      {"token answer with an empty sha1",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         f.addUser("korvo-slot-1-bot");
         // An empty value has to give the same message as a missing one.
         f.fail("POST", "/api/v1/users/korvo-slot-1-bot/tokens", {201, R"({"sha1":""})"});
       },
       "generating token for \"korvo-slot-1-bot\": generate token for \"korvo-slot-1-bot\": "
       "response missing sha1 field",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot",
        "POST /api/v1/users/korvo-slot-1-bot/tokens"}},
      {"token answered 200 instead of 201",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         f.addUser("korvo-slot-1-bot");
         // The body holds a usable sha1, but the status is checked first and is not 201.
         f.fail("POST", "/api/v1/users/korvo-slot-1-bot/tokens", {200, R"({"sha1":"x"})"});
       },
       "generating token for \"korvo-slot-1-bot\": generate token for \"korvo-slot-1-bot\": "
       "HTTP 200: {\"sha1\":\"x\"}",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot",
        "POST /api/v1/users/korvo-slot-1-bot/tokens"}},
      {"token answer not JSON",
       {"--slot", "korvo-slot-1"},
       [](FakeForge& f) {
         f.addUser("korvo-slot-1-bot");
         // A parse error is passed on as it is, so this message lacks the inner "generate token
         // for" part that the status errors carry.
         f.fail("POST", "/api/v1/users/korvo-slot-1-bot/tokens", {201, "<html>"});
       },
       "generating token for \"korvo-slot-1-bot\": parse token response: invalid character "
       "'<' looking for beginning of value",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot",
        "POST /api/v1/users/korvo-slot-1-bot/tokens"}},
      {"only 204 and 422 count for a grant",
       {"--slot", "korvo-slot-1", "--repo", "o/r"},
       [](FakeForge& f) {
         f.addUser("korvo-slot-1-bot");
         // Even a success status such as 201 is refused for a grant when it is not the one
         // expected.
         f.fail("PUT", "/api/v1/repos/o/r/collaborators/korvo-slot-1-bot", {201, "{}"});
       },
       "granting \"korvo-slot-1-bot\" access to o/r: add collaborator \"korvo-slot-1-bot\" to "
       "o/r: HTTP 201: {}",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot",
        "POST /api/v1/users/korvo-slot-1-bot/tokens",
        "PUT /api/v1/repos/o/r/collaborators/korvo-slot-1-bot"}},
      {"grant refused",
       {"--slot", "korvo-slot-1", "--repo", "o/r"},
       [](FakeForge& f) {
         f.addUser("korvo-slot-1-bot");
         f.fail("PUT", "/api/v1/repos/o/r/collaborators/korvo-slot-1-bot",
                {404, R"({"message":"repo not found"})"});
       },
       "granting \"korvo-slot-1-bot\" access to o/r: add collaborator \"korvo-slot-1-bot\" to "
       "o/r: HTTP 404: {\"message\":\"repo not found\"}",
       {check + "korvo-slot-1-bot", "PATCH /api/v1/admin/users/korvo-slot-1-bot",
        "POST /api/v1/users/korvo-slot-1-bot/tokens",
        "PUT /api/v1/repos/o/r/collaborators/korvo-slot-1-bot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge forge;
    TempDir home;
    // An empty std::function throws when called, so cases without a script skip it.
    if (c.script) c.script(forge);
    KorvoResult r = provisionAt(forge, home, c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The same text is expected twice: on the first line after "Error: " and again, without that
    // prefix, as the last line.
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: " + c.wantErr + "\n"));
    EXPECT_THAT(r.err, EndsWith("\n" + c.wantErr + "\n"));
    // Compares the full list, so one request too many also fails the case.
    EXPECT_EQ(forge.lines(), c.wantRequests);
  }
}

// Points the command at a free local port instead of the fake server, so the failure comes from
// the connection and not from an HTTP status.
TEST_F(ForgejoProvision, UnreachableForgeGivesTheClientError) {
  const std::string host = fmt::format("127.0.0.1:{}", testing::freePort());
  KorvoResult r = runKorvo({{"forgejo", "provision", "--host", host, "--slot", "s-1"},
                            {{"FORGEJO_TOKEN", "secret-admin"}, {"HOME", home.path().string()}},
                            "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("\nchecking user \"s-1-bot\": "));
  // The request carried the admin token in a header; the error text must not repeat it.
  EXPECT_THAT(r.err, Not(HasSubstr("secret-admin")));
}

// Saving has to merge into the file: replace the slot's forge token, add its username, and leave
// the Matrix values and the entry of another identity as they were.
TEST_F(ForgejoProvision, SaveKeepsMatrixValuesAndOtherIdentities) {
  fs::create_directories(credentials.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(credentials)
      << R"({"korvo-slot-1": {"forgejo_token": "old", "matrix_token": "mt",)"
      << R"( "matrix_mxid": "@m:x"}, "korvo-dispatcher": {"matrix_token": "d"}})";
  forge.addUser("claude-qeb-1");
  KorvoResult r = provision({"--operator", "qeb", "--slot", "korvo-slot-1", "--slot",
                             "korvo-slot-2", "--save", "--format", "shell"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "--slot-token korvo-slot-1=tok-claude-qeb-1-1\n"
            "--slot-token korvo-slot-2=tok-claude-qeb-2-2\n");
  // Compared as whole text, which also fixes the indentation and the order of the entries: the
  // existing dispatcher entry first, then the slots by name.
  EXPECT_EQ(readFile(credentials),
            "{\n"
            "  \"korvo-dispatcher\": {\n"
            "    \"matrix_token\": \"d\"\n"
            "  },\n"
            "  \"korvo-slot-1\": {\n"
            "    \"forgejo_token\": \"tok-claude-qeb-1-1\",\n"
            "    \"forgejo_username\": \"claude-qeb-1\",\n"
            "    \"matrix_token\": \"mt\",\n"
            "    \"matrix_mxid\": \"@m:x\"\n"
            "  },\n"
            "  \"korvo-slot-2\": {\n"
            "    \"forgejo_token\": \"tok-claude-qeb-2-2\",\n"
            "    \"forgejo_username\": \"claude-qeb-2\"\n"
            "  }\n"
            "}\n");
}

TEST_F(ForgejoProvision, FailedSaveWarnsPerSlotAndTheRunSucceeds) {
  // A file where the credentials' directory should be.
  std::ofstream(home.path() / "blocker") << "x";
  // A directory cannot be created below a regular file, so each save fails whatever rights the
  // test runs with.
  const std::string path = (home.path() / "blocker" / "credentials.json").string();
  KorvoResult r = provisionAt(forge, home, {"--slot", "s-1", "--slot", "s-2", "--save"},
                              {{"FORGEJO_TOKEN", "t"}, {"KORVO_CREDENTIALS_PATH", path}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string why = "mkdir " + (home.path() / "blocker").string() + ": not a directory";
  // One warning per slot shows that the first failed save did not stop the second slot.
  EXPECT_EQ(r.err, "warning: could not save credentials for s-1: " + why +
                       "\n"
                       "warning: could not save credentials for s-2: " +
                       why + "\n");
  // The accounts and tokens exist despite the failed saves, so the table must still list them.
  EXPECT_THAT(r.out, HasSubstr("\ns-1                  s-1-bot"));
  EXPECT_THAT(r.out, HasSubstr("\ns-2                  s-2-bot"));
}

// Forge and Matrix provisioning of several slots, each in a process of its own and all at
// once, into one credentials file: every value of every slot is kept.
KORVO_LABEL_TEST(concurrency, ForgejoProvision, ConcurrentSavesFromSeveralProcessesKeepEveryEntry);
TEST_F(ForgejoProvision, ConcurrentSavesFromSeveralProcessesKeepEveryEntry) {
  constexpr int kSlots = 6;
  std::vector<std::thread> runs;
  // Sized before the threads start: each one writes its own element, and the vector never
  // reallocates under them.
  std::vector<KorvoResult> results(kSlots);
  for (int i = 0; i < kSlots; ++i) {
    // Captures i by value because the loop goes on changing it while the threads run.
    runs.emplace_back([&, i] {
      results[i] = provision({"--slot", fmt::format("korvo-slot-{}", i + 1), "--save"});
    });
  }
  // Joining first guarantees that all processes have finished before their results and the file
  // are read.
  for (auto& t : runs) t.join();
  for (const KorvoResult& r : results) EXPECT_EQ(r.status, 0) << r.err;
  // Reads the file through the same code that the commands use, with an environment holding only
  // the path.
  auto all = loadAllCredentials(MapEnvironment({{"KORVO_CREDENTIALS_PATH", credentials.string()}}));
  ASSERT_TRUE(all) << all.error().message();
  // A save that overwrote another process's entry would leave fewer than six.
  ASSERT_EQ(all->size(), static_cast<size_t>(kSlots));
  for (int i = 1; i <= kSlots; ++i) {
    const slotCredentials& c = all->at(fmt::format("korvo-slot-{}", i));
    EXPECT_EQ(c.ForgejoUsername, fmt::format("korvo-slot-{}-bot", i));
    // Only the start is compared, because the number at the end depends on which process reached
    // the forge first.
    EXPECT_THAT(c.ForgejoToken, ::testing::StartsWith(fmt::format("tok-korvo-slot-{}-bot-", i)));
  }
}

}  // namespace
}  // namespace korvo
