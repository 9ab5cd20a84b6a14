#include "toolkit/client.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/temp_dir.h"
#include "toolkit/credentials.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

void writeAll(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A home directory with optional tea configs and credentials, and a slot worktree in it.
class Resolvers : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.dir("home");
  fs::path slot = tmp.dir("work/korvo-slot-2");
  fs::path outside = tmp.dir("elsewhere");

  void tea(std::string_view yaml) { writeAll(home / ".config/tea/config.yml", yaml); }
  void macTea(std::string_view yaml) {
    writeAll(home / "Library/Application Support/tea/config.yml", yaml);
  }
  void credentials(std::string_view json) {
    writeAll(home / ".config/korvo/credentials.json", json);
  }
  MapEnvironment env(std::initializer_list<std::pair<const std::string, std::string>> extra = {}) {
    MapEnvironment e{{"HOME", home.string()}};
    for (const auto& [k, v] : extra) e.set(k, v);
    return e;
  }
};

TEST_F(Resolvers, TeaConfigFirstMatchingLoginDecides) {
  struct Case {
    std::string name, config, macConfig, host, want;
  };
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
    fs::remove_all(home / ".config");
    fs::remove_all(home / "Library");
    if (!c.config.empty()) tea(c.config);
    if (!c.macConfig.empty()) macTea(c.macConfig);
    EXPECT_EQ(tokenFromTeaConfig(env(), c.host), c.want);
  }
  EXPECT_EQ(tokenFromTeaConfig(MapEnvironment(), "git.example.org"), "");
}

TEST_F(Resolvers, ForgeTokens) {
  tea("logins:\n  - url: https://git.example.org\n    token: from-tea\n");
  credentials(R"({"korvo-slot-2": {"forgejo_token": "from-slot", "matrix_token": "m-slot"}})");
  {
    ScopedChdir cd(outside);
    EXPECT_EQ(*resolveToken(env({{"FORGEJO_TOKEN", "from-env"}}), "git.example.org"), "from-env");
    EXPECT_EQ(*resolveToken(env({{"FORGEJO_TOKEN", ""}}), "git.example.org"), "from-tea");
    EXPECT_EQ(*resolveForgejoToken(env(), "git.example.org"), "from-tea");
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
    EXPECT_EQ(*resolveForgejoToken(env({{"FORGEJO_TOKEN", "from-env"}}), "x"), "from-env");
    // resolveToken never looks at the slot.
    EXPECT_EQ(*resolveToken(env(), "git.example.org"), "from-tea");
    // A broken credentials file is passed over quietly.
    credentials("{broken");
    EXPECT_EQ(*resolveForgejoToken(env(), "git.example.org"), "from-tea");
  }
}

TEST_F(Resolvers, MatrixAndSourcebotTokens) {
  ScopedChdir cd(slot);
  // No credentials file: the slot step falls through to the shared bot token.
  EXPECT_EQ(*resolveMatrixToken(env({{"MATRIX_BOT_TOKEN", "bot"}})), "bot");
  credentials(R"({"korvo-slot-2": {"matrix_token": "m-slot"}})");
  EXPECT_EQ(*resolveMatrixToken(env({{"MATRIX_BOT_TOKEN", "bot"}})), "m-slot");
  EXPECT_EQ(*resolveMatrixToken(env({{"MATRIX_TOKEN", "m-env"}})), "m-env");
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
  writeAll(home / ".config/korvo/sourcebot-token", "  sb-token\n");
  EXPECT_EQ(*resolveSourcebotToken(env()), "sb-token");
  EXPECT_EQ(*resolveSourcebotToken(env({{"SOURCEBOT_TOKEN", "sb-env"}})), "sb-env");
  writeAll(home / ".config/korvo/sourcebot-token", " \n\t\n");
  EXPECT_EQ(resolveSourcebotToken(env()).error().message(), noSourcebot);
}

}  // namespace
}  // namespace korvo
