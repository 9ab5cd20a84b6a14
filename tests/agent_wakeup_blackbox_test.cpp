// `korvo agent wakeup` as a real process in a korvo-slot-N directory against a fake relay:
// start-up lines, registration, endpoints, WAKEUP lines, signals and failures.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "tests/fake_relay.h"
#include "tests/fake_server.h"
#include "tests/korvo_cli.h"
#include "tests/korvo_process.h"
#include "tests/labels.h"
#include "tests/peer_namespace.h"
#include "tests/raw_http.h"
#include "tests/temp_dir.h"
#include "toolkit/agent.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::KorvoProcess;
using testing::PeerNamespace;

// The file's bytes; "" when it cannot be read.
std::string readAll(const std::filesystem::path& p) {
  // A missing file reads like an empty one, so a test that expects lines fails on the comparison
  // and does not throw.
  return files::readFile(p.string()).value_or("");
}

// Removes a file now and when the scope ends: the listener's default log files live in /tmp
// under fixed names.
class ScopedFile {
 public:
  // Removing the file up front keeps the lines of an earlier run from passing for this run's
  // output.
  explicit ScopedFile(std::filesystem::path p) : path_(std::move(p)) {
    std::filesystem::remove(path_);
  }
  ~ScopedFile() {
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

http::Response request(int port, const std::string& method, const std::string& path,
                       std::optional<std::string> body = std::nullopt) {
  http::Request req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  req.body = std::move(body);
  auto res = http::Client(20s).send(req);
  if (!res) {
    // A transport failure is recorded here and an empty response returned, so the caller's own
    // checks on status or body still run and the test goes on to its end.
    ADD_FAILURE() << res.error().message();
    return {};
  }
  return *res;
}

// A relay that accepts registrations and, unless onDelete answers, deregistrations.
std::unique_ptr<testing::FakeRelay> fakeRelay(FakeServer::Responder onDelete = nullptr) {
  auto relay = std::make_unique<testing::FakeRelay>();
  // This handler takes the place of the relay's usual answer to DELETE; registrations by POST are
  // still accepted as before.
  if (onDelete) relay->on("DELETE", "/register", onDelete);
  return relay;
}

// When ok is false, proc is still set, so that callers can print what the process wrote to
// standard error. The port stays 0 if the ready line never came.
struct Started {
  std::unique_ptr<KorvoProcess> proc;
  int port = 0;
  bool ok = false;
};

// Starts the listener and waits for its ready line; the port is what the line names.
Started startListener(std::vector<std::string> args, const std::filesystem::path& dir,
                      const TempDir& home,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> argv = {"agent", "wakeup"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A temporary HOME keeps the listener away from whatever the home directory of the user running
  // the tests holds.
  env.emplace_back("HOME", home.path().string());
  Started s;
  s.proc = std::make_unique<KorvoProcess>(argv, dir.string(), std::move(env));
  if (!s.proc->waitForStderr("wakeup listener ready on :")) return s;
  const std::string err = s.proc->err();
  const size_t at = err.find("wakeup listener ready on :");
  // The searched text is 26 characters long, so the number starts right after its colon, and stoi
  // stops at the newline that follows.
  s.port = std::stoi(err.substr(at + 26));
  // The port is bound before the ready line; wait until it takes connections all the same.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The process can still fail after announcing itself. An error on standard error ends the wait
    // at once, with ok still false, instead of using up the 20 seconds.
    if (s.proc->err().find("Error:") != std::string::npos) return s;
    // This probe sends nothing and closes at the end of each round, so it adds no request that the
    // tests would have to account for.
    testing::RawConnection c(s.port);
    if (c.connected()) {
      s.ok = true;
      return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  return s;
}

// Runs of spaces as one, so that the help's column widths do not matter.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only a space that follows a space already kept is dropped. Newlines stay, so the expected
    // texts can still pin the end of a line, and an indented "   --repo  string" becomes " --repo
    // string" with one leading space.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

TEST(WakeupCommand, HelpShowsEveryFlagWithTheEffectiveRelay) {
  // The relay URL comes from the environment, and the help must show it as the default of --relay,
  // not a built-in address.
  auto r = testing::runKorvo(
      {{"agent", "wakeup", "--help"}, {{"KORVO_RELAY_URL", "http://relay.test"}}});
  EXPECT_EQ(r.status, 0);
  const std::string help = squeezed(r.out);
  for (const char* want : {
           "Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .",
           " --relay string Relay base URL (default \"http://relay.test\")\n",
           " --repo string repo in owner/name form (default \"zembric/korvo\")\n",
           " --issue int issue or PR number to watch (mutually exclusive with --branch/--all)\n",
           " --branch string branch to watch for CI events (mutually exclusive with "
           "--issue/--all)\n",
           " --all wildcard: receive all repo events regardless of branch or issue\n",
           " --url string wakeup URL the relay should POST to (default: auto-detected LAN IP)\n",
           " --port int local port for the wakeup listener (default: auto-detected from "
           "worktree path) (default 19999)\n",
           " --slot string slot name (default: auto-detected from worktree path)\n",
           " --log-file string path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when "
           "slot is known)\n",
           " --dispatcher-url string dispatcher base URL for slot-free notification on exit "
           "(default \"http://127.0.0.1:18081\")\n",
           " --events string comma-separated event types to emit as WAKEUP lines (default: all); "
           "e.g. dispatch,action_run\n",
           " --workflows string comma-separated workflow filenames to emit for action_run events "
           "(default: all); e.g. ci.yml\n",
           " --allow-sender stringArray Matrix MXID allowed to trigger this agent (repeatable; "
           "default: senders on the agent's own homeserver)\n",
       }) {
    EXPECT_NE(help.find(want), std::string::npos) << want << "\n" << r.out;
  }
}

TEST(WakeupCommand, InASlotItRegistersServesAndDeregistersOnSignals) {
  auto lan = lanIP();
  // No --url is passed below, so the listener has to work out its own address, and the test needs
  // the same one to compare with.
  if (!lan) GTEST_SKIP() << "no LAN address for the default wakeup URL: " << lan.error().message();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    TempDir tmp, home;
    auto relay = fakeRelay();
    Started l;
    int n = 0;
    std::unique_ptr<ScopedFile> log;
    // Another process may take the port between freeSlotNumber and the listener's bind, so a
    // failed start is retried with a new slot, up to three times. A failed attempt must not have
    // registered, since exactly one POST is expected below.
    for (int attempt = 0; attempt < 3 && !l.ok; ++attempt) {
      n = testing::freeSlotNumber();
      log = std::make_unique<ScopedFile>(fmt::format("/tmp/wakeup-korvo-slot-{}.log", n));
      auto dir = tmp.dir(fmt::format("w{}/korvo-slot-{}/src", attempt, n));
      l = startListener({"--all", "--relay", relay->url()}, dir, home);
    }
    ASSERT_TRUE(l.ok) << l.proc->err();
    // A slot's port is 19998 plus its number, so korvo-slot-1 gets 19999 and korvo-slot-3 gets
    // 20001.
    const int port = 19998 + n;
    const std::string url = fmt::format("http://{}:{}/wakeup", *lan, port);
    // The whole of standard error is compared, which fixes the order: the log file is named first,
    // then the registration is reported, and the ready line comes last. One stray line would fail
    // this.
    EXPECT_EQ(l.proc->err(),
              fmt::format("logging to {}\nregistered: relay={} repo=zembric/korvo url={}\n"
                          "wakeup listener ready on :{}\n",
                          log->path().string(), relay->url(), url, port));
    auto posts = relay->requestsTo("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/register");
    // With --all the record has neither an issue nor a branch key; their absence is what makes it
    // a wildcard.
    EXPECT_EQ(posts[0].body, R"({"repo":"zembric/korvo","url":")" + url + R"("})");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");

    struct stat st {};
    ASSERT_EQ(stat(log->path().c_str(), &st), 0);
    // The log holds event bodies word for word, so only its owner may read or write it. The mask
    // drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string event = R"({"event":"dispatch","issue":42,"comment":"fix the flaky test"})";
    http::Response r = request(port, "POST", "/wakeup", event);
    EXPECT_EQ(r.status, 200);
    // The log is read straight after the reply with no waiting, so the line has to be written out
    // before the 200 is sent.
    EXPECT_EQ(readAll(log->path()), "WAKEUP " + event + "\n");
    EXPECT_EQ(request(port, "GET", "/healthz").body,
              fmt::format("{{\"slot\":\"korvo-slot-{}\",\"status\":\"ok\"}}\n", n));
    EXPECT_EQ(request(port, "GET", "/wakeup").status, 405);
    EXPECT_EQ(request(port, "GET", "/nope").status, 404);
    // Reading /pending empties the queue: the first read returns the event and the second an empty
    // array.
    EXPECT_EQ(request(port, "GET", "/pending").body, "[" + event + "]\n");
    EXPECT_EQ(request(port, "GET", "/pending").body, "[]\n");

    l.proc->signal(sig);
    EXPECT_EQ(l.proc->wait(), 0);
    EXPECT_TRUE(l.proc->err().ends_with(
        fmt::format("wakeup listener ready on :{}\nshutting down...\nderegistered\n", port)))
        << l.proc->err();
    auto deletes = relay->requestsTo("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    // The deregistration repeats the registered record byte for byte, so the relay can match the
    // two.
    EXPECT_EQ(deletes[0].body, posts[0].body);
    EXPECT_EQ(l.proc->out(), "");
  }
}

TEST(WakeupCommand, FlagsOnTheCommandLineDecideSlotPortAndLogFile) {
  TempDir tmp, home;
  auto relay = fakeRelay();
  const std::string url = "http://127.0.0.1:9/wakeup";
  // The name ends up in a fixed path under /tmp, so a random part keeps test runs on the same
  // machine from sharing a log file.
  const std::string x = fmt::format("x-{}", std::random_device{}());
  struct Case {
    std::string name;
    bool inSlot;
    std::vector<std::string> args;  // "{P}" is replaced by a free port
    std::string slot;               // expected on /healthz; "{N}" the slot's name
    bool ownPort;                   // listens on {P} rather than the slot's port
    std::string logFile;            // "" for standard output; "{N}" and "{T}" replaced
    bool defaultPort = false;       // {P} is 19999, the flag's default
  };
  // Name, port and log file are settled separately. --port alone moves the listener but keeps the
  // name and the log taken from the directory, while an empty --log-file sends the lines to
  // standard output even in a slot. Giving --port 19999 in a slot must count as a choice, although
  // the value equals the default; otherwise the slot's own port would win.
  const std::vector<Case> cases = {
      {"--port keeps the slot's name", true, {"--port", "{P}"}, "{N}", true, "/tmp/wakeup-{N}.log"},
      {"--slot and --port look nothing up",
       true,
       {"--slot", x, "--port", "{P}"},
       x,
       true,
       "/tmp/wakeup-" + x + ".log"},
      {"outside a slot: no log file", false, {"--port", "{P}"}, "", true, ""},
      {"--log-file \"\" in a slot", true, {"--log-file", ""}, "{N}", false, ""},
      {"--log-file elsewhere", true, {"--log-file", "{T}/own.log"}, "{N}", false, "{T}/own.log"},
      {"--port equal to its default counts as given",
       true,
       {"--port", "{P}"},
       "{N}",
       true,
       "/tmp/wakeup-{N}.log",
       true},
      {"outside a slot: the default port", false, {}, "", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = testing::freeSlotNumber();
    const std::string slotName = fmt::format("korvo-slot-{}", n);
    const int own = c.defaultPort ? 19999 : 19998 + testing::freeSlotNumber();
    // GTEST_SKIP would return from the whole test, so a taken 19999 only passes over this one case
    // and says so.
    if (c.defaultPort && !testing::portIsFree(own)) {
      std::cout << "[ SKIPPED  ] port 19999 is taken: " << c.name << "\n";
      continue;
    }
    auto fill = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{P}", std::to_string(own)},
                              {"{N}", slotName},
                              {"{T}", tmp.path().string()}}) {
        // Every occurrence is replaced, and the loop ends because no replacement text contains its
        // own placeholder. With slot 7, "/tmp/wakeup-{N}.log" becomes
        // "/tmp/wakeup-korvo-slot-7.log".
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      }
      return s;
    };
    std::vector<std::string> args = {"--issue", "7", "--relay", relay->url(), "--url", url};
    for (const std::string& a : c.args) args.push_back(fill(a));
    // The case names all differ in length, so the length keeps the directories apart even if the
    // same slot number is drawn twice.
    auto dir = c.inSlot ? tmp.dir(fmt::format("{}/korvo-slot-{}", c.name.size(), n))
                        : tmp.dir(fmt::format("plain-{}", c.name.size()));
    const std::string logFile = fill(c.logFile);
    // ScopedFile needs some path, so a case that logs to standard output gets one in the temporary
    // directory that nothing writes to.
    ScopedFile cleanup(logFile.empty() ? tmp.path() / "none" : std::filesystem::path(logFile));

    Started l = startListener(args, dir, home);
    ASSERT_TRUE(l.ok) << l.proc->err();
    const int port = c.ownPort ? own : 19998 + n;
    EXPECT_EQ(l.port, port);
    // The "logging to" line appears only when there is a log file.
    EXPECT_EQ(l.proc->err(),
              (logFile.empty() ? "" : "logging to " + logFile + "\n") +
                  fmt::format("registered: relay={} repo=zembric/korvo url={}\nwakeup listener "
                              "ready on :{}\n",
                              relay->url(), url, port));
    const std::string event = R"({"event":"issue_comment","issue":7})";
    EXPECT_EQ(request(port, "POST", "/wakeup", event).status, 200);
    const std::string slot = fill(c.slot);
    // With no slot to report, /healthz answers with an empty body instead of JSON.
    EXPECT_EQ(request(port, "GET", "/healthz").body,
              slot.empty() ? "" : R"({"slot":")" + slot + R"(","status":"ok"})" + "\n");
    l.proc->signal(SIGTERM);
    // Waiting for the exit before looking at the output means that everything the process wrote is
    // there to compare.
    EXPECT_EQ(l.proc->wait(), 0);
    const std::string line = "WAKEUP " + event + "\n";
    if (logFile.empty()) {
      EXPECT_EQ(l.proc->out(), line);
    } else {
      EXPECT_EQ(readAll(logFile), line);
      EXPECT_EQ(l.proc->out(), "");
    }
  }
  // The record carries the issue and no branch.
  auto posts = relay->requestsTo("POST");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].body, R"({"repo":"zembric/korvo","issue":7,"url":")" + url + R"("})");
}

TEST(WakeupCommand, FiltersChooseTheLinesWhilePendingKeepsEveryEvent) {
  TempDir tmp, home;
  auto relay = fakeRelay();
  const auto log = tmp.path() / "wakeup.log";
  const int port = 19998 + testing::freeSlotNumber();
  // The event list is untidy on purpose: the space is trimmed, the empty entries are dropped and
  // the names are printed sorted, so "dispatch, action_run,," is reported as
  // "action_run,dispatch".
  Started l = startListener(
      {"--branch", "main", "--relay", relay->url(), "--url", "http://127.0.0.1:9/wakeup", "--slot",
       "s", "--port", std::to_string(port), "--log-file", log.string(), "--events",
       "dispatch, action_run,,", "--workflows", "ci.yml"},
      tmp.path(), home);
  ASSERT_TRUE(l.ok) << l.proc->err();
  EXPECT_NE(l.proc->err().find("repo=zembric/korvo url=http://127.0.0.1:9/wakeup\nevent filter: "
                               "action_run,dispatch\nworkflow filter: ci.yml\nwakeup listener "
                               "ready on :"),
            std::string::npos)
      << l.proc->err();
  struct Post {
    std::string body;
    bool line;
  };
  // The workflow filter touches only action_run events, and one that names no workflow passes it.
  // A body that is not JSON is still answered with 200; it yields no line, but it is queued as a
  // JSON string.
  const std::vector<Post> posts = {
      {R"({"event":"issue_comment","issue":3})", false},
      {R"({"event":"dispatch","issue":3})", true},
      {R"({"event":"action_run","workflow":"deploy.yml","status":"success"})", false},
      {R"({"event":"action_run","workflow":"ci.yml","status":"failure"})", true},
      {R"({"event":"action_run","status":"success"})", true},
      {"not json", false},
  };
  std::string want, pending;
  for (const Post& p : posts) {
    EXPECT_EQ(request(port, "POST", "/wakeup", p.body).status, 200) << p.body;
    if (p.line) want += "WAKEUP " + p.body + "\n";
    // Built in the order of posting, which is the order in which /pending must return the events,
    // filtered or not.
    pending += (pending.empty() ? "" : ",") +
               (p.body == "not json" ? std::string("\"not json\"") : p.body);
  }
  // Above the bound: refused, neither queued nor written.
  http::Response big =
      request(port, "POST", "/wakeup",
              R"({"event":"dispatch","pad":")" + std::string(1 << 20, 'p') + "\"}");
  // The padding alone is 1 << 20 = 1,048,576 bytes, and the JSON around it takes the body past
  // that. Since dispatch events pass the filter, its absence from the log can only come from its
  // size.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large\n");
  EXPECT_EQ(readAll(log), want);
  EXPECT_EQ(request(port, "GET", "/pending").body, "[" + pending + "]\n");

  l.proc->signal(SIGINT);
  EXPECT_EQ(l.proc->wait(), 0);
}

TEST(WakeupCommand, StartUpFailuresEndTheCommand) {
  TempDir tmp, home;
  FakeServer failing;
  failing.on("POST", "/register", testing::FakeResponse{500, "boom\n", "text/plain"});
  auto relay = fakeRelay();
  auto slotDir = tmp.dir("korvo-slot-3");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
    const FakeServer* relay;  // must have seen no request, when set
  };
  // The first two failures come before any request, so a log file that cannot be opened leaves no
  // registration behind. The last two get as far as the relay, and their empty --log-file keeps
  // them from touching the slot's default log in /tmp.
  const std::vector<Case> cases = {
      {"no scope",
       {"--relay", relay->url(), "--url", "http://127.0.0.1:9/wakeup"},
       "one of --issue, --branch, or --all is required",
       relay.get()},
      {"log file in a missing directory",
       {"--all", "--relay", relay->url(), "--log-file", tmp.path().string() + "/no/such.log"},
       fmt::format("opening log file {0}/no/such.log: open {0}/no/such.log: no such file or "
                   "directory",
                   tmp.path().string()),
       relay.get()},
      {"relay refuses",
       {"--all", "--relay", failing.url(), "--url", "http://127.0.0.1:9/wakeup", "--log-file", ""},
       "registering with relay: relay returned HTTP 500: boom\n",
       nullptr},
      {"relay unreachable",
       {"--issue", "5", "--relay", "http://127.0.0.1:1", "--url", "http://127.0.0.1:9/wakeup",
        "--log-file", ""},
       "registering with relay: Post \"http://127.0.0.1:1/register\": connect: connection "
       "refused",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"agent", "wakeup"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::runKorvo(
        {argv, {{"HOME", home.path().string()}, {"PWD", slotDir.string()}}, slotDir.string()});
    EXPECT_EQ(r.status, 1);
    // The error need not be the first line, as start-up lines may come before it, but it must
    // begin a line. The next check wants the message once more at the very end.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n") ||
                r.err.find("\nError: " + c.message + "\n") != std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with(c.message + "\n")) << r.err;
    EXPECT_EQ(r.err.find("wakeup listener ready"), std::string::npos);
    if (c.relay) {
      EXPECT_TRUE(c.relay->requests().empty());
    }
  }
}

TEST(WakeupCommand, PortsOutOfRangeAreRefusedBeforeRegistering) {
  TempDir tmp, home;
  auto relay = fakeRelay();
  struct Case {
    std::string dir;
    std::vector<std::string> args;
    std::string message;
  };
  // The message names whichever source supplied the port. Slot 99999 works out to 19998 + 99999 =
  // 119997, above 65535, and is blamed on the slot; with --port -5 in the same directory only the
  // flag is mentioned.
  const std::vector<Case> cases = {
      {"korvo-slot-3", {"--port", "99999"}, "invalid --port 99999: expected 1 to 65535"},
      {"korvo-slot-3", {"--port", "0"}, "invalid --port 0: expected 1 to 65535"},
      {"korvo-slot-99999", {}, "slot korvo-slot-99999: invalid port 119997: expected 1 to 65535"},
      // A port given on the command line is the one that counts.
      {"korvo-slot-99999", {"--port", "-5"}, "invalid --port -5: expected 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {"agent",
                                     "wakeup",
                                     "--all",
                                     "--relay",
                                     relay->url(),
                                     "--url",
                                     "http://127.0.0.1:9/wakeup",
                                     "--log-file",
                                     ""};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    KorvoProcess p(argv, tmp.dir(c.dir).string(), {{"HOME", home.path().string()}});
    // The wait is bounded because a command that accepted the port would go on listening and not
    // end by itself.
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_TRUE(p.err().starts_with("Error: " + c.message + "\n")) << p.err();
    EXPECT_TRUE(p.err().ends_with("\n" + c.message + "\n")) << p.err();
  }
  EXPECT_TRUE(relay->requests().empty());
}

TEST(WakeupCommand, ATakenPortEndsTheCommandBeforeItRegisters) {
  TempDir tmp, home;
  auto relay = fakeRelay();
  // A listening socket on all interfaces holds the port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the kernel picks a free one at bind, and getsockname reads it
  // back below. That gives a port known to be taken without fixing a number.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  KorvoProcess p(
      {"agent", "wakeup", "--all", "--relay", relay->url(), "--url", "http://127.0.0.1:9/wakeup",
       "--port", std::to_string(port), "--slot", "s", "--log-file", ""},
      tmp.path().string(), {{"HOME", home.path().string()}});
  EXPECT_EQ(p.wait(), 1);
  const std::string error =
      fmt::format("listen tcp 0.0.0.0:{}: bind: address already in use", port);
  EXPECT_TRUE(p.err().starts_with("Error: " + error + "\n")) << p.err();
  EXPECT_TRUE(p.err().ends_with(error + "\n")) << p.err();
  // No registration is left for a port that another process owns.
  EXPECT_TRUE(relay->requests().empty());
  ::close(fd);
}

TEST(WakeupCommand, AListenAddressKeepsItToThatAddress) {
  TempDir tmp, home;
  auto relay = fakeRelay();
  Started l =
      startListener({"--all", "--relay", relay->url(), "--url", "http://127.0.0.1:9/w", "--slot",
                     "s", "--port", std::to_string(19998 + testing::freeSlotNumber()), "--log-file",
                     "", "--listen-address", "127.0.0.1"},
                    tmp.path(), home);
  ASSERT_TRUE(l.ok) << l.proc->err();
  EXPECT_EQ(request(l.port, "GET", "/healthz").status, 200);
  // Another loopback address finds nobody.
  EXPECT_FALSE(testing::RawConnection(l.port, "127.0.0.2").connected());
  l.proc->signal(SIGTERM);
  EXPECT_EQ(l.proc->wait(), 0);
}

TEST(WakeupCommand, AFailedDeregistrationIsAWarning) {
  TempDir tmp, home;
  auto relay = fakeRelay([](const testing::RecordedRequest&) {
    return testing::FakeResponse{500, "gone", "text/plain"};
  });
  Started l = startListener(
      {"--all", "--relay", relay->url(), "--url", "http://127.0.0.1:9/w", "--slot", "s", "--port",
       std::to_string(19998 + testing::freeSlotNumber()), "--log-file", ""},
      tmp.path(), home);
  ASSERT_TRUE(l.ok) << l.proc->err();
  l.proc->signal(SIGTERM);
  // The status stays 0 although the relay refused: the listener has done its work, and the failure
  // is only reported.
  EXPECT_EQ(l.proc->wait(), 0);
  EXPECT_TRUE(l.proc->err().ends_with(
      "shutting down...\nwarning: deregister failed: relay returned HTTP 500: gone\n"))
      << l.proc->err();
}

// A relay that never answers the deregistration.
std::unique_ptr<FakeServer> silentRelay() {
  return fakeRelay([](const testing::RecordedRequest&) {
    // The delay of 120 seconds far outlasts both the 10 seconds the listener allows and the 20
    // seconds the tests wait.
    return testing::FakeResponse{200, "", "text/plain", {}, 120s};
  });
}

// Starts a listener against the relay and sends it SIGTERM; returns once the deregistration
// is waiting and the port has been checked closed.
Started startAndSignal(const FakeServer& relay, const TempDir& tmp, const TempDir& home,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  // Counted before the start, because the two requests awaited below, the registration and the
  // deregistration, come on top of whatever the relay has already seen.
  const size_t before = relay.requests().size();
  Started l = startListener(
      {"--all", "--relay", relay.url(), "--url", "http://127.0.0.1:9/w", "--slot", "s", "--port",
       std::to_string(19998 + testing::freeSlotNumber()), "--log-file", ""},
      tmp.path(), home, std::move(env));
  EXPECT_TRUE(l.ok) << l.proc->err();
  // ASSERT macros work only in functions that return void, so the failure is recorded above and
  // the caller gets ok as false to stop on.
  if (!l.ok) return l;
  l.proc->signal(SIGTERM);
  EXPECT_TRUE(relay.waitForRequests(before + 2, 20s));
  // Connections were refused before the deregistration began.
  EXPECT_FALSE(testing::RawConnection(l.port).connected());
  return l;
}

// The listener stops taking connections first, gives the deregistration 10 seconds and ends
// with status 0.
TEST(WakeupCommand, AShutdownGivesUpOnASilentRelay) {
  TempDir tmp, home;
  auto relay = silentRelay();
  Started l = startAndSignal(*relay, tmp, home);
  ASSERT_TRUE(l.ok);
  // The limit here has to stay above the 10 seconds the listener spends on the relay, or a correct
  // shutdown would be reported as hanging.
  EXPECT_EQ(l.proc->wait(20s), 0);
  EXPECT_TRUE(l.proc->err().ends_with(
      fmt::format("shutting down...\nwarning: deregister failed: Delete \"{}/register\": "
                  "request timed out after 10s\n",
                  relay->url())))
      << l.proc->err();
}

KORVO_LABEL_TEST(concurrency, WakeupCommand, ASecondSignalConcurrentWithTheShutdownEndsItAtOnce);
TEST(WakeupCommand, ASecondSignalConcurrentWithTheShutdownEndsItAtOnce) {
  TempDir tmp, home;
  auto relay = silentRelay();
  // Ending at once leaves threads unjoined on purpose; ThreadSanitizer would report them.
  Started l = startAndSignal(*relay, tmp, home, {{"TSAN_OPTIONS", "report_thread_leaks=0"}});
  ASSERT_TRUE(l.ok);
  // The clock starts once the deregistration is already under way, so little less than its 10
  // seconds remain. Ending within 8 therefore points to the second signal and not to the timeout,
  // as does status 1 in place of 0.
  const auto start = std::chrono::steady_clock::now();
  l.proc->signal(SIGINT);
  EXPECT_EQ(l.proc->wait(20s), 1);
  // Well before the deregistration's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(l.proc->err().ends_with("shutting down...\nsignalled again: exiting at once\n"))
      << l.proc->err();
}

TEST(WakeupCommand, PendingIsRefusedToAClientOnAnotherAddress) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a network namespace; the address check is unit-tested in "
                    "WakeupListener.PendingIsRefusedToPeersBeyondThisMachine";
  }
  // Connections from the test process itself come from this machine's own addresses, so a client
  // in a separate network namespace is needed to appear as a different host.
  PeerNamespace peer;
  if (!peer.ready()) {
    GTEST_SKIP() << "no network namespace (" << peer.error()
                 << "); the address check is unit-tested in "
                    "WakeupListener.PendingIsRefusedToPeersBeyondThisMachine";
  }
  TempDir tmp, home;
  auto relay = fakeRelay();
  const int port = 19998 + testing::freeSlotNumber();
  Started l = startListener(
      {"--all", "--relay", relay->url(), "--url", "http://127.0.0.1:9/w", "--slot", "korvo-slot-9",
       "--port", std::to_string(port), "--log-file", (tmp.path() / "log").string()},
      tmp.path(), home);
  ASSERT_TRUE(l.ok) << l.proc->err();
  const std::string base = fmt::format("http://{}:{}", peer.localAddress(), port);

  // The relay and the dispatcher reach /wakeup and /healthz over the network.
  const std::string event = R"({"event":"dispatch","forgejo_token":"secret"})";
  EXPECT_EQ(peer.curl("POST", base + "/wakeup", event), std::make_pair(200, std::string()));
  EXPECT_EQ(peer.curl("GET", base + "/healthz").first, 200);
  // /pending is not theirs.
  EXPECT_EQ(peer.curl("GET", base + "/pending"), std::make_pair(403, std::string("forbidden\n")));
  // The refused read must not have drained the queue: the event is still there for a local client.
  EXPECT_EQ(request(port, "GET", "/pending").body, "[" + event + "]\n");

  l.proc->signal(SIGTERM);
  EXPECT_EQ(l.proc->wait(), 0);
}

// Many clients posting at once over kept-alive connections: every answered request has
// exactly one whole line in the log, and the pending queue holds every event.
KORVO_LABEL_TEST(concurrency, WakeupCommand, ConcurrentPostsWriteOneWholeLinePerAnsweredRequest);
TEST(WakeupCommand, ConcurrentPostsWriteOneWholeLinePerAnsweredRequest) {
  TempDir tmp, home;
  auto relay = fakeRelay();
  const auto log = tmp.path() / "wakeup.log";
  const int port = 19998 + testing::freeSlotNumber();
  Started l =
      startListener({"--all", "--relay", relay->url(), "--url", "http://127.0.0.1:9/w", "--slot",
                     "s", "--port", std::to_string(port), "--log-file", log.string()},
                    tmp.path(), home);
  ASSERT_TRUE(l.ok) << l.proc->err();

  // 8 clients times 2000 posts make 16,000 events, enough to go past the 10,000 that the pending
  // queue holds.
  constexpr int kClients = 8, kEach = 2000;
  // Client and index together make each event unique. Every client fills its comment with its own
  // letter, at lengths from 300 to 349, so two lines written into each other would match no
  // expected event.
  auto event = [](int c, int i) {
    return fmt::format(
        R"({{"event":"issue_comment","repo":"zembric/korvo","issue":{},"user":"client-{}",)"
        R"("comment":"{}"}})",
        i, c, std::string(300 + (i % 50), static_cast<char>('a' + c)));
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value because the loop changes it while the threads run;
    // the rest is shared by reference and outlives them, since they are joined below.
    clients.emplace_back([&, c] {
      testing::RawConnection conn(port);
      ASSERT_TRUE(conn.connected());
      for (int i = 0; i < kEach; ++i) {
        // A failed ASSERT returns only from this thread's lambda. The other clients carry on, and
        // the total of answered requests checked after the join then stops the test.
        ASSERT_TRUE(conn.post("/wakeup", event(c, i)));
        std::string response = conn.readResponse();
        ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
        answered.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(answered.load(), kClients * kEach);

  const std::string text = readAll(log);
  std::set<std::string> lines;
  size_t count = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // Each line has to end in a newline, the last one included, so text left half written at the
    // end of the file is caught.
    ASSERT_NE(end, std::string::npos) << "last line cut short";
    lines.insert(text.substr(start, end - start));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kClients * kEach));
  // Equal sizes mean that no line occurs twice. Together with the total and the lookup of every
  // event below, the log holds exactly the posted events, in whatever order the clients got
  // through.
  EXPECT_EQ(lines.size(), count);
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(lines.contains("WAKEUP " + event(c, i))) << c << " " << i;
    }
  }
  // Nobody read /pending meanwhile: past its 10,000 events the oldest gave way, said once.
  auto pending = nlohmann::json::parse(request(port, "GET", "/pending").body);
  // Of the 16,000 events the 6,000 oldest were dropped. Each is under 500 bytes, so 10,000 of them
  // stay near 5 MB and it is the count, not the 64 MiB limit, that applies.
  EXPECT_EQ(pending.size(), 10000u);
  const std::string full =
      "warning: pending queue full (10000 events or 64 MiB): dropping the "
      "oldest until /pending is read (1 dropped in all)\n";
  EXPECT_NE(l.proc->err().find(full), std::string::npos) << l.proc->err();
  // The search starts after the first warning, so a second one would be found. The text speaks of
  // 1 dropped event because it is printed at the first drop, and the thousands that follow must
  // stay silent.
  EXPECT_EQ(l.proc->err().find("pending queue full", l.proc->err().find(full) + full.size()),
            std::string::npos);

  l.proc->signal(SIGTERM);
  EXPECT_EQ(l.proc->wait(), 0);
  // Under a sanitizer build the listener reports there.
  EXPECT_TRUE(l.proc->err().ends_with("shutting down...\nderegistered\n")) << l.proc->err();
  EXPECT_EQ(l.proc->err().find("Sanitizer"), std::string::npos) << l.proc->err();
}

}  // namespace
}  // namespace korvo
