// build/korvo-relay as an operator runs it: its command line, a restart, signals.
#include <signal.h>

#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "tests/korvo_cli.h"
#include "tests/korvo_process.h"
#include "tests/temp_dir.h"
#include "tests/webhooks.h"

namespace korvo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The port from the start line "relay: serving on 127.0.0.1:PORT with N registrations
// loaded"; 0 when the relay did not come up.
int startedPort(KorvoProcess& relay) {
  // Waits for the last words of the start line, so the port before them is already in the captured
  // text.
  if (!relay.waitForStderr("registrations loaded")) return 0;
  const std::string err = relay.err();
  size_t at = err.find("serving on 127.0.0.1:");
  if (at == std::string::npos) return 0;
  return std::stoi(err.substr(at + 21));
}

Result<http::Response> call(std::string method, int port, std::string_view path,
                            std::optional<std::string> body = std::nullopt,
                            http::Headers headers = {}) {
  // Each call uses a client of its own with a 10 second limit. An HTTP refusal such as 401 is
  // still a value whose status can be read; the Result is empty of a response when the exchange
  // itself failed.
  return http::Client(10s).send(http::Request{std::move(method),
                                              fmt::format("http://127.0.0.1:{}{}", port, path),
                                              std::move(headers), std::move(body)});
}

TEST(RelayBlackbox, CommandLineErrors) {
  TempDir dir;
  const std::string home = dir.path().string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string wantErr;
  };
  // Except where the secret is the subject, each case supplies one, so that a missing secret
  // cannot be the error reported. The CIDR case puts a valid range before the bad one to show that
  // the message names the offending value.
  for (const Case& c : std::vector<Case>{
           {"no secret", {}, {}, "Error: no webhook secret: give --secret-file"},
           {"insecure with a secret",
            {"--insecure-no-signature"},
            {{"KORVO_RELAY_SECRET", "x"}},
            "Error: --insecure-no-signature cannot be combined with a secret"},
           {"bad CIDR",
            {"--allow-target", "10.0.0.0/8", "--allow-target", "nonsense"},
            {{"KORVO_RELAY_SECRET", "x"}},
            "Error: invalid --allow-target \"nonsense\": expected a CIDR such as 10.0.0.0/8"},
           {"bad duration",
            {"--expiry", "5"},
            {{"KORVO_RELAY_SECRET", "x"}},
            "Error: invalid --expiry \"5\": time: missing unit in duration \"5\""},
           {"zero duration",
            {"--retry-base", "0s"},
            {{"KORVO_RELAY_SECRET", "x"}},
            "Error: invalid --retry-base \"0s\": must be positive"},
           {"unreadable secret file",
            {"--secret-file", home + "/absent"},
            {},
            "Error: reading --secret-file: open " + home + "/absent: no such file or directory"},
           {"bad listen address",
            {"--listen", "18090"},
            {{"KORVO_RELAY_SECRET", "x"}},
            "Error: invalid --listen \"18090\": expected host:port, such as :18090"},
           {"unknown flag",
            {"--bogus"},
            {{"KORVO_RELAY_SECRET", "x"}},
            "Error: unknown flag: --bogus"},
       }) {
    SCOPED_TRACE(c.name);
    // A copy, as the case is const. HOME is the temporary directory, so a default path derived
    // from it stays out of the real home.
    auto env = c.env;
    env.emplace_back("HOME", home);
    KorvoResult r = runKorvo({.args = c.args, .env = env, .binary = relayBinary()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.wantErr));
  }

  KorvoResult help = runKorvo(
      {.args = {"--help"}, .env = {{"XDG_STATE_HOME", home + "/state"}}, .binary = relayBinary()});
  EXPECT_EQ(help.status, 0);
  for (std::string flag : {"--listen", "--store", "--secret-file", "--insecure-no-signature",
                           "--allow-forge", "--allow-registrant", "--allow-target", "--expiry",
                           "--retry-base", "--delivery-timeout", "--dead-probe-interval"}) {
    // The leading spaces tie the match to the flag's entry in the list, not to a mention of it in
    // running text.
    EXPECT_THAT(help.out, HasSubstr("      " + flag)) << flag;
  }
  // The default store path shown in the help must follow XDG_STATE_HOME.
  EXPECT_THAT(help.out, HasSubstr(home + "/state/korvo-relay/registrations.json"));
}

// Every registration acknowledged comes back after a restart, after a clean stop and after
// a kill -9 right behind the last answer alike.
TEST(RelayBlackbox, RestartKeepsEveryRegistration) {
  for (int end : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(end);
    TempDir dir;
    const std::string store = (dir.path() / "store" / "registrations.json").string();
    // Port 0 lets the system pick a free port, so each start has to read its port from the log.
    // The store path is what the two runs have in common.
    const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--store", store};
    const std::vector<std::pair<std::string, std::string>> env = {{"KORVO_RELAY_SECRET", "s3cret"}};
    const std::string json = "application/json";
    const std::string kept =
        R"({"repo":"o/r","issue":42,"branch":"fix","url":"http://127.0.0.1:20002/wakeup"})";
    {
      KorvoProcess relay(Executable{relayBinary()}, args, dir.path().string(), env);
      int port = startedPort(relay);
      ASSERT_GT(port, 0) << relay.err();
      EXPECT_THAT(relay.err(), HasSubstr("with 0 registrations loaded"));
      std::vector<std::string> records;
      for (int i = 0; i < 200; ++i) {
        // Doubled braces are fmt's escape for single ones. This gives 200 different issues spread
        // over 40 URLs: i = 0 is issue 1 at /w0, i = 40 is issue 41 at /w0 again, and i = 199 is
        // issue 200 at /w39.
        records.push_back(fmt::format(
            R"({{"repo":"o/r","issue":{},"url":"http://127.0.0.1:20001/w{}"}})", i + 1, i % 40));
      }
      records.push_back(kept);
      // The 202nd record, without an issue. It is deleted again below, which leaves the 201
      // expected after the restart and shows that a removal is kept as well.
      records.push_back(R"({"repo":"o/r","url":"http://127.0.0.1:20003/wakeup"})");
      for (const std::string& r : records) {
        auto res = call("POST", port, "/register", r, {{"Content-Type", json}});
        ASSERT_TRUE(res.has_value());
        ASSERT_EQ(res->status, 200) << res->body;
      }
      auto removed = call("DELETE", port, "/register", records.back(), {{"Content-Type", json}});
      ASSERT_TRUE(removed.has_value());
      ASSERT_EQ(removed->body, "{\"removed\":true}\n");
      // Sent with no pause after the answer, so under SIGKILL whatever the relay had acknowledged
      // but not yet written out would be missing below. This covers the death of the process, not
      // a power failure.
      relay.signal(end);
      if (end == SIGTERM) {
        EXPECT_EQ(relay.wait(), 0);
        EXPECT_THAT(relay.err(), HasSubstr("relay: stopped"));
      } else {
        // Killed by a signal, the relay has no exit status of its own, and wait gives -1.
        EXPECT_EQ(relay.wait(), -1);
      }
    }
    // The first relay has ended by now, so the two never use the store at the same time.
    KorvoProcess relay(Executable{relayBinary()}, args, dir.path().string(), env);
    int port = startedPort(relay);
    ASSERT_GT(port, 0) << relay.err();
    EXPECT_THAT(relay.err(), HasSubstr("with 201 registrations loaded"));
    auto list = call("GET", port, "/registrations");
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(list->body,
                HasSubstr(R"({"repo":"o/r","issue":200,"url":"http://127.0.0.1:20001/w39",)"));
    // Swaps the closing brace for a comma, because the listing adds more fields after those that
    // were registered.
    EXPECT_THAT(list->body, HasSubstr(kept.substr(0, kept.size() - 1) + ","));
    // The port with its host: a bare "20003" may well turn up in a time's fraction.
    EXPECT_THAT(list->body, Not(HasSubstr("127.0.0.1:20003")));
    relay.signal(SIGINT);
    EXPECT_EQ(relay.wait(), 0);
  }
}

TEST(RelayBlackbox, HangupReadsTheSecretsAgain) {
  TempDir dir;
  const std::string secrets = (dir.path() / "secrets").string();
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // relay starts.
  std::ofstream(secrets) << "old\n";
  KorvoProcess relay(Executable{relayBinary()},
                     {"--listen", "127.0.0.1:0", "--store", (dir.path() / "s.json").string(),
                      "--secret-file", secrets},
                     dir.path().string());
  int port = startedPort(relay);
  ASSERT_GT(port, 0) << relay.err();
  webhookFixture hook = loadWebhook("push");
  // Signed with a secret that is not in the file yet: the same request is refused now and accepted
  // after the reload.
  const http::Headers headers = signedHeaders(hook, "new");
  EXPECT_EQ(call("POST", port, "/hooks/forge", hook.body, headers)->status, 401);

  // The new secret beside the old one: both pass until the old one goes.
  std::ofstream(secrets) << "old\nnew\n";
  // The signal is handled in the relay's own time, so the test waits for the log line before it
  // sends the request again. The 2 counts the secrets read.
  relay.signal(SIGHUP);
  ASSERT_TRUE(relay.waitForStderr("relay: secrets reloaded (2)"));
  EXPECT_EQ(call("POST", port, "/hooks/forge", hook.body, headers)->status, 200);
  // A list that no longer reads keeps the secrets in force.
  std::filesystem::remove(secrets);
  relay.signal(SIGHUP);
  ASSERT_TRUE(relay.waitForStderr("relay: keeping the old secrets: reading --secret-file"));
  // Another delivery ID, so this is not a repeat of the delivery just accepted. The headers are
  // replaced before signing because signedHeaders works from the fixture.
  hook.headers = {{"X-Gitea-Event", "push"}, {"X-Gitea-Delivery", "another"}};
  hook.headers = signedHeaders(hook, "old");
  // With the file gone, a 200 for the old secret shows that the failed reload did not empty the
  // list.
  EXPECT_EQ(call("POST", port, "/hooks/forge", hook.body, hook.headers)->status, 200);
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0);

  // Neither a secret file nor a secret in the environment is given here, since the flag cannot be
  // combined with one.
  KorvoProcess unsigned_(Executable{relayBinary()},
                         {"--listen", "127.0.0.1:0", "--store", (dir.path() / "u.json").string(),
                          "--insecure-no-signature"},
                         dir.path().string());
  ASSERT_GT(startedPort(unsigned_), 0) << unsigned_.err();
  EXPECT_THAT(unsigned_.err(),
              HasSubstr("relay: accepting unsigned webhooks (--insecure-no-signature)"));
  unsigned_.signal(SIGTERM);
  EXPECT_EQ(unsigned_.wait(), 0);
}

}  // namespace
}  // namespace korvo::testing
