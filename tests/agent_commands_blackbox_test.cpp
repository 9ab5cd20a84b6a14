// The one-shot agent commands as a user runs them: register and deregister against a fake
// relay, done and opened-pr (and dispatcher broadcast, signed alike) against a fake dispatcher.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fake_relay.h"
#include "tests/fake_server.h"
#include "tests/korvo_cli.h"
#include "tests/temp_dir.h"
#include "toolkit/wire.h"

namespace korvo {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::KorvoResult;
using testing::RecordedRequest;
using testing::runKorvo;

// The message the entry point prints last, alone on its line.
bool endsWithMessage(const KorvoResult& r, const std::string& message) {
  // The message has to appear twice: after "Error: " on the first line, and again as the last
  // line. What comes between is not checked, and the two may share a newline, so "Error: m\nm\n"
  // passes. A message that itself ends in a newline must keep it, which shows as a blank line
  // after it.
  return r.err.starts_with("Error: " + message + "\n") && r.err.ends_with("\n" + message + "\n");
}

// The cases share one relay, whose recorded requests pile up, so each case looks at the last one
// and at the running total.
TEST(RegisterCommands, SendTheRecordAndPrintWhatWasDone) {
  testing::FakeRelay relay;
  const std::string url = "http://10.0.0.5:20001/wakeup";
  struct Case {
    std::vector<std::string> args;
    std::string method, body, out;
  };
  // The expected bodies fix the key order as repo, issue, branch, url and show that a flag not
  // given leaves its key out altogether. Without --repo the record names zembric/korvo. In the
  // deregister case --all is accepted beside --issue and --branch and leaves no trace in the body.
  const std::vector<Case> cases = {
      {{"register", "--issue", "144", "--url", url},
       "POST",
       R"({"repo":"zembric/korvo","issue":144,"url":")" + url + R"("})",
       "registered: relay={R} repo=zembric/korvo url=" + url + "\n"},
      {{"register", "--branch", "feat/x", "--url", url, "--repo", "o/r"},
       "POST",
       R"({"repo":"o/r","branch":"feat/x","url":")" + url + R"("})",
       "registered: relay={R} repo=o/r url=" + url + "\n"},
      {{"deregister", "--issue", "5", "--branch", "b", "--all", "--url", url},
       "DELETE",
       R"({"repo":"zembric/korvo","issue":5,"branch":"b","url":")" + url + R"("})",
       "deregistered: relay={R} repo=zembric/korvo url=" + url + "\n"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--relay", relay.url()});
    KorvoResult r = runKorvo({argv});
    std::string out = c.out;
    // Every expected output must contain {R}: if find returned npos, replace would throw
    // std::out_of_range.
    out.replace(out.find("{R}"), 3, relay.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    auto requests = relay.requests();
    // Asserted rather than expected, because back() on an empty vector is undefined. The exact
    // count also catches a command that sends its record twice.
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back().method, c.method);
    EXPECT_EQ(requests.back().path, "/register");
    EXPECT_EQ(requests.back().body, c.body);
  }
}

TEST(RegisterCommands, Failures) {
  FakeServer relay;
  // The trailing newline in this body is deliberate: the command passes the relay's text on
  // untrimmed, so the expected message for the 500 case ends in a newline too.
  relay.on("POST", "/register", FakeResponse{500, "relay down\n", "text/plain"});
  relay.on("DELETE", "/register", FakeResponse{404, "no such registration", "text/plain"});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first four cases stop at the flag checks. --all does not stand in for --issue or --branch
  // here, and with both the scope and the URL absent it is the scope that is reported. The last
  // case relies on nothing listening on port 1.
  const std::vector<Case> cases = {
      {{"register", "--all", "--url", "http://h/w", "--relay", "{R}"},
       "one of --issue or --branch is required"},
      {{"deregister", "--relay", "{R}"}, "one of --issue or --branch is required"},
      {{"register", "--issue", "5", "--relay", "{R}"}, "--url is required for register"},
      {{"deregister", "--issue", "5", "--relay", "{R}"}, "--url is required for deregister"},
      {{"register", "--issue", "5", "--url", "http://h/w", "--relay", "{R}"},
       "registering: relay returned HTTP 500: relay down\n"},
      {{"deregister", "--branch", "b", "--url", "http://h/w", "--relay", "{R}"},
       "deregistering: relay returned HTTP 404: no such registration"},
      {{"register", "--issue", "5", "--url", "http://h/w", "--relay", "http://127.0.0.1:1"},
       "registering: Post \"http://127.0.0.1:1/register\": connect: connection refused"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"agent"};
    // Only an argument that is exactly {R} is replaced, so the last case keeps its own relay
    // address.
    for (std::string a : c.args) argv.push_back(a == "{R}" ? relay.url() : a);
    KorvoResult r = runKorvo({argv});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(endsWithMessage(r, c.message)) << r.err;
  }
  // The flag checks come before any request.
  EXPECT_EQ(relay.requests().size(), 2u);
}

TEST(NotifyCommands, DoneAndOpenedPRInASlot) {
  TempDir tmp;
  // The command runs in a directory below korvo-slot-3, so the slot has to be found from a parent
  // in the path and not just from the last component.
  auto slot = tmp.dir("korvo-slot-3/src");
  FakeServer dispatcher;
  dispatcher.on("POST", "/slot/free", FakeResponse{200, ""});
  dispatcher.on("POST", "/slot/opened-pr", FakeResponse{200, ""});
  struct Case {
    std::vector<std::string> args;
    std::string path, body, out;
  };
  // An explicit --slot wins over the directory. The PR argument is read as a leading number and
  // the rest is dropped, so "180abc" gives 180, and a 0x prefix is honoured, so "0x10" gives 16.
  // The body carries the parsed number, never the text typed.
  const std::vector<Case> cases = {
      {{"done"}, "/slot/free", R"({"slot":"korvo-slot-3"})", "slot korvo-slot-3 marked free\n"},
      {{"done", "--slot", "other"},
       "/slot/free",
       R"({"slot":"other"})",
       "slot other marked free\n"},
      {{"opened-pr", "180"},
       "/slot/opened-pr",
       R"({"pr":180,"slot":"korvo-slot-3"})",
       "slot korvo-slot-3 recorded opened PR #180\n"},
      {{"opened-pr", "180abc"},
       "/slot/opened-pr",
       R"({"pr":180,"slot":"korvo-slot-3"})",
       "slot korvo-slot-3 recorded opened PR #180\n"},
      {{"opened-pr", "0x10"},
       "/slot/opened-pr",
       R"({"pr":16,"slot":"korvo-slot-3"})",
       "slot korvo-slot-3 recorded opened PR #16\n"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--dispatcher-url", dispatcher.url()});
    // PWD and the working directory name the same path, so the outcome does not hang on which of
    // them the command consults.
    KorvoResult r = runKorvo({argv, {{"PWD", slot.string()}}, slot.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    auto requests = dispatcher.requests();
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back().path, c.path);
    EXPECT_EQ(requests.back().body, c.body);
    EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
  }
}

TEST(NotifyCommands, Failures) {
  TempDir tmp;
  auto slot = tmp.dir("korvo-slot-3");
  auto outside = tmp.dir("plain");
  FakeServer refusing;
  refusing.on("POST", "/slot/free", FakeResponse{404, "unknown slot\n", "text/plain"});
  refusing.on("POST", "/slot/opened-pr", FakeResponse{404, "unknown slot\n", "text/plain"});
  const std::string down = "http://127.0.0.1:1";
  struct Case {
    std::vector<std::string> args;
    bool inSlot;
    std::string message;
  };
  // Outside a slot, "opened-pr abc" complains about the slot, which shows that the slot is settled
  // before the number is parsed. An HTTP refusal reads "notifying dispatcher: HTTP 404" for done
  // but plain "HTTP 404" for opened-pr, while a failed connection has the prefix for both.
  // endsWithMessage compares from the start of the line, so these differences are held exactly.
  const std::vector<Case> cases = {
      {{"done"},
       false,
       "--slot not set and could not auto-detect from path: not inside a korvo-slot-N worktree "
       "(current path: {O})"},
      {{"opened-pr", "abc"},
       false,
       "--slot not set and could not auto-detect from path: not inside a korvo-slot-N worktree "
       "(current path: {O})"},
      {{"opened-pr", "0"}, true, "pr must be a positive integer, got \"0\""},
      {{"opened-pr", "-4"}, true, "pr must be a positive integer, got \"-4\""},
      {{"opened-pr", "abc"}, true, "pr must be a positive integer, got \"abc\""},
      {{"opened-pr"}, true, "accepts 1 arg(s), received 0"},
      {{"opened-pr", "1", "2"}, true, "accepts 1 arg(s), received 2"},
      {{"done", "--dispatcher-url", "{F}"}, true, "notifying dispatcher: HTTP 404: unknown slot\n"},
      {{"opened-pr", "7", "--dispatcher-url", "{F}"}, true, "HTTP 404: unknown slot\n"},
      {{"done", "--dispatcher-url", down},
       true,
       "notifying dispatcher: Post \"http://127.0.0.1:1/slot/free\": connect: connection refused"},
      {{"opened-pr", "7", "--dispatcher-url", down},
       true,
       "notifying dispatcher: Post \"http://127.0.0.1:1/slot/opened-pr\": connect: connection "
       "refused"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"agent"};
    for (const std::string& a : c.args) argv.push_back(a == "{F}" ? refusing.url() : a);
    // Cases that name no dispatcher get the dead address. A command that wrongly got past its
    // checks would then fail with a connection error, a different message, instead of notifying a
    // dispatcher that happens to run on this machine.
    if (std::find(c.args.begin(), c.args.end(), "--dispatcher-url") == c.args.end()) {
      argv.insert(argv.end(), {"--dispatcher-url", down});
    }
    const auto& dir = c.inSlot ? slot : outside;
    std::string message = c.message;
    // Only the cases run outside a slot carry {O}, hence the check for npos before replacing.
    if (size_t at = message.find("{O}"); at != std::string::npos) {
      message.replace(at, 3, outside.string());
    }
    KorvoResult r = runKorvo({argv, {{"PWD", dir.string()}}, dir.string()});
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(endsWithMessage(r, message)) << r.err;
  }
}

// With KORVO_SHARED_SECRET the notices, the broadcast and the registrations carry a
// signature, made now, of the very request sent; without it, no such header at all.
TEST(WireClients, NoticesBroadcastAndRegistrationsAreSignedOnlyWithTheSecret) {
  FakeServer dispatcher;
  dispatcher.on("POST", "/slot/free", FakeResponse{200, ""});
  dispatcher.on("POST", "/slot/opened-pr", FakeResponse{200, ""});
  dispatcher.on("POST", "/broadcast", FakeResponse{200, R"({"failed":0,"sent":0})"});
  // Standing in for the relay as well.
  dispatcher.on("POST", "/register", FakeResponse{200, ""});
  dispatcher.on("DELETE", "/register", FakeResponse{200, ""});
  // The agent commands take a whole URL, while the broadcast is given only a port and finds the
  // same server through it. Every command names its slot or scope in full, so the directory the
  // test runs in does not matter.
  const std::vector<std::vector<std::string>> commands = {
      {"agent", "done", "--slot", "korvo-slot-3", "--dispatcher-url", dispatcher.url()},
      {"agent", "opened-pr", "180", "--slot", "korvo-slot-3", "--dispatcher-url", dispatcher.url()},
      {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(dispatcher.port()),
       "--message", "hi"},
      {"agent", "register", "--issue", "5", "--url", "http://10.0.0.5:20001/wakeup", "--relay",
       dispatcher.url()},
      {"agent", "deregister", "--issue", "5", "--url", "http://10.0.0.5:20001/wakeup", "--relay",
       dispatcher.url()},
  };
  for (std::string secret : {"wire-s3cret", ""}) {
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[1] + (secret.empty() ? " without the secret" : " with the secret"));
      std::vector<std::pair<std::string, std::string>> env;
      // In the second pass the variable is left out of the environment passed along, not set to an
      // empty value.
      if (!secret.empty()) env.emplace_back("KORVO_SHARED_SECRET", secret);
      KorvoResult r = runKorvo({args, env});
      ASSERT_EQ(r.status, 0) << r.err;
      // Each run adds to the same list, so the last entry belongs to the command just run,
      // provided that it sent something. The total after the loops covers that condition.
      const RecordedRequest req = dispatcher.requests().back();
      const std::string timestamp = req.header("X-Korvo-Timestamp");
      const std::string nonce = req.header("X-Korvo-Nonce");
      const std::string signature = req.header("X-Korvo-Signature");
      if (secret.empty()) {
        // The joined string is empty only when all three headers are, so one comparison covers
        // them.
        EXPECT_EQ(timestamp + nonce + signature, "");
      } else {
        // The signature is checked over the method, path and body as the server received them, so
        // a client that signed anything other than what it sent fails here. Passing the current
        // time makes a stale timestamp fail as well.
        EXPECT_TRUE(wire::verify(secret, timestamp, nonce, signature,
                                 {req.method, req.path, req.body}, wire::systemUnixNow()))
            << timestamp << " " << nonce << " " << signature << " " << req.body;
      }
    }
  }
  // Five commands in two passes make ten requests, so none of them ended with status 0 without
  // sending.
  EXPECT_EQ(dispatcher.requests().size(), 10u);
}

}  // namespace
}  // namespace korvo
