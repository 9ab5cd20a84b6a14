// `korvo keycloak add-user` as an operator runs it (build/korvo). The stand-in kubectl runs the
// shell line it is given in a real bash, with the pod's administrator password in its
// environment and a stand-in kcadm.sh in place of the pod's, so the tests see what words the
// tool would receive.
#include "toolkit/keycloak.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_kubectl.h"
#include "tests/korvo_cli.h"

namespace korvo {
namespace {

using ::testing::EndsWith;
using testing::FakeKubectl;
using testing::KorvoResult;
using testing::runKorvo;
using ::testing::StartsWith;

using Argv = std::vector<std::string>;

TEST(ShellQuote, OneSingleQuotedWord) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("O'Neil"), R"('O'\''Neil')");
  EXPECT_EQ(shellQuote("a b$c"), "'a b$c'");
  EXPECT_EQ(shellQuote("''"), R"(''\'''\''')");
}

// kubectl exec as the pod would run it: "$8" is the line for bash -c; kcadm.sh is replaced
// by a stand-in that records its words (NUL-separated, one file per call) and speaks on
// both streams. The stand-in fails when its first word is in $d/fail.
constexpr const char* kPod = R"SH(
[ "$6 $7" = "bash -c" ] || { echo "unexpected: $*" >&2; exit 99; }
cat >"$d/kcadm.sh" <<'TOOL'
#!/bin/bash
d=$(dirname "$0")
k=$(ls "$d" | grep -c '^kcadm\.call\.')
printf '%s\0' "$@" >"$d/kcadm.call.$((k + 1))"
echo "kcadm: $1"
echo "kcadm note: $1" >&2
if grep -qx -- "$1" "$d/fail" 2>/dev/null; then exit 1; fi
exit 0
TOOL
chmod +x "$d/kcadm.sh"
KEYCLOAK_ADMIN_PASSWORD='pa ss $word "x' bash -c "${8//\/opt\/bitnami\/keycloak\/bin\/kcadm.sh/$d/kcadm.sh}")SH";

class KeycloakAddUser : public ::testing::Test {
 protected:
  KorvoResult addUser(Argv args, std::string path = {}) {
    args.insert(args.begin(), {"keycloak", "add-user"});
    // In the fake's directory, so that a command that escaped its quotes leaves its traces there.
    return runKorvo({std::move(args),
                     {{"PATH", path.empty() ? kubectl.path() : path}},
                     kubectl.dir().string()});
  }
  std::vector<Argv> toolCalls() const {
    std::vector<Argv> out;
    for (int n = 1;; ++n) {
      std::ifstream in(kubectl.dir() / ("kcadm.call." + std::to_string(n)), std::ios::binary);
      if (!in) return out;
      Argv argv;
      for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
      out.push_back(std::move(argv));
    }
  }

  FakeKubectl kubectl{kPod};
};

const Argv kLogin = {"config",     "credentials",
                     "--config",   "/tmp/kcadm.config",
                     "--server",   "http://localhost:8080",
                     "--realm",    "master",
                     "--user",     "keycloak",
                     "--password", "pa ss $word \"x"};

TEST_F(KeycloakAddUser, ShellLineAsWrittenAndToolOutputPassedThrough) {
  KorvoResult r = addUser({"--email", "jane@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(kubectl.calls().size(), 1u);
  EXPECT_EQ(kubectl.calls()[0],
            (Argv{"-n", "authentication", "exec", "statefulset/keycloak", "--", "bash", "-c",
                  "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config "
                  "/tmp/kcadm.config --server http://localhost:8080 --realm master --user "
                  "keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\" && "
                  "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config -r "
                  "'kube' -s email='jane@example.com' -s username='jane@example.com' -s "
                  "enabled=true -s emailVerified=true -s firstName='' -s lastName=''"}));
  EXPECT_EQ(toolCalls(),
            (std::vector<Argv>{
                kLogin,
                {"create", "users", "--config", "/tmp/kcadm.config", "-r", "kube", "-s",
                 "email=jane@example.com", "-s", "username=jane@example.com", "-s", "enabled=true",
                 "-s", "emailVerified=true", "-s", "firstName=", "-s", "lastName="},
            }));
  // The tool's own lines come first, as they were written; then the success line, unquoted.
  EXPECT_EQ(r.out, "kcadm: config\nkcadm: create\nuser jane@example.com created in realm kube\n");
  EXPECT_EQ(r.err, "kcadm note: config\nkcadm note: create\n");
}

TEST_F(KeycloakAddUser, ShellCharactersInValuesArriveUnchanged) {
  const std::string email = "o'neil+$HOME@example.com";
  const std::string first = "Jo `id` $(whoami) \"q\"";
  const std::string last = "O'Neil; touch pwned & echo x | cat > y";
  const std::string realm = "my realm's";
  KorvoResult r = addUser({"--email", email, "--first-name", first, "--last-name", last, "--realm",
                           realm, "--namespace", "auth-2", "--workload", "pod/keycloak-0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Argv> calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Argv(calls[0].begin(), calls[0].begin() + 7),
            (Argv{"-n", "auth-2", "exec", "pod/keycloak-0", "--", "bash", "-c"}));
  EXPECT_EQ(toolCalls(),
            (std::vector<Argv>{
                kLogin,
                {"create", "users", "--config", "/tmp/kcadm.config", "-r", realm, "-s",
                 "email=" + email, "-s", "username=" + email, "-s", "enabled=true", "-s",
                 "emailVerified=true", "-s", "firstName=" + first, "-s", "lastName=" + last}}));
  EXPECT_FALSE(std::filesystem::exists(kubectl.dir() / "pwned"));
  EXPECT_THAT(r.out, EndsWith("\nuser " + email + " created in realm " + realm + "\n"));
}

TEST_F(KeycloakAddUser, Failures) {
  KorvoResult noEmail = addUser({"--first-name", "Jane"});
  EXPECT_EQ(noEmail.status, 1);
  EXPECT_THAT(noEmail.err, EndsWith("\n--email is required\n"));
  EXPECT_TRUE(kubectl.calls().empty());

  // A refused login stops the line before the creation.
  std::ofstream(kubectl.dir() / "fail") << "config\n";
  KorvoResult refused = addUser({"--email", "jane@example.com"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "kcadm: config\n");
  EXPECT_THAT(refused.err, StartsWith("kcadm note: config\nError: kubectl exec failed: exit "
                                      "status 1\nUsage:"));
  EXPECT_THAT(refused.err, EndsWith("\nkubectl exec failed: exit status 1\n"));
  EXPECT_EQ(toolCalls().size(), 1u);

  KorvoResult missing = addUser({"--email", "jane@example.com"}, "/nonexistent");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, EndsWith("\nkubectl exec failed: exec: \"kubectl\": executable file "
                                    "not found in $PATH\n"));
}

}  // namespace
}  // namespace korvo
