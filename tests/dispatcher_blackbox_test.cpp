// `korvo dispatcher run` as an operator runs it: the real executable against fake slots, a
// fake relay and a fake forge on loopback, driven over HTTP, stopped by signals.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/http_client.h"
#include "tests/fake_relay.h"
#include "tests/fake_server.h"
#include "tests/gate.h"
#include "tests/korvo_cli.h"
#include "tests/korvo_process.h"
#include "tests/labels.h"
#include "tests/raw_http.h"
#include "tests/temp_dir.h"
#include "toolkit/agent.h"

// Starts the built executable as a child process and checks it from outside: its answers over
// HTTP, the requests its fake peers recorded, its log, its state file and its exit status.
// KorvoService owns one child and its log; DispatcherService owns the fakes, the home directory
// and the port, and its start() joins the two. Because the home directory and the fakes outlive a
// child, a test can stop or kill the dispatcher, call start() again and see what it restored.
// Tests set the flags and the fakes' answers before start(), and wait for log lines or recorded
// requests where the dispatcher works in the background.
extern char** environ;

namespace korvo {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::runKorvo;
using Lines = std::vector<std::string>;

// "YYYY/MM/DD HH:MM:SS " at the start of line.
bool hasLogPrefix(std::string_view line) {
  // A 'd' stands for one digit and every other character for itself, 20 characters in all with the
  // closing space. Only the shape counts: month 99 would pass.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // At a 'd' the line fails on a non-digit, elsewhere on a character that differs from the
    // shape. For "2024-", index 4 wants '/' and finds '-', so the line has no prefix.
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// build/korvo running in the background with a clean environment, its standard error in a
// file. Stopped by pid and reaped; killed if the test ends first.
class KorvoService {
 public:
  // env: further "NAME=value" entries of its environment.
  KorvoService(const std::vector<std::string>& args, const std::string& home,
               const std::string& errFile, const std::vector<std::string>& env = {})
      : errFile_(errFile) {
    // env -i drops the environment of the test process, so a token or a setting of the machine
    // cannot reach the child. env then replaces itself with the program, so the pid that was
    // spawned is the dispatcher's own and signals reach it directly.
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home};
    // The NAME=value entries have to stand before the binary's path: env takes its first argument
    // without '=' as the command and passes the rest on to it.
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(testing::korvoBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, so argv must not grow or change between here
    // and the spawn. The closing null ends the list.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // O_TRUNC empties the log at each start. A second child with the same errFile begins with an
    // empty log, so after a restart lines() gives the new run alone.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // posix_spawn returns an error number and may leave the pid unset on failure. With -1,
    // exited() is true at once, wait() gives -2 and no signal is sent.
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A child that was already reaped has pid_ -1, so nothing is sent to a pid the system may have
  // given to another process. Otherwise SIGKILL cannot be ignored, and the blocking waitpid leaves
  // no zombie.
  ~KorvoService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the file afresh at each call, so a running child's log grows between calls. An
  // unreadable file counts as an empty log.
  std::string err() const {
    auto text = files::readFile(errFile_);
    return text ? *text : "";
  }
  // The logged lines, each checked for the logger's time prefix and given without it.
  Lines lines() const {
    Lines out;
    std::string all = err();
    size_t start = 0;
    while (start < all.size()) {
      // The last line may lack its newline, also when the child is in the middle of writing it. It
      // is taken up to the end of the text; waitFor() then finds no equal line and reads again.
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      std::string line = all.substr(start, nl - start);
      if (hasLogPrefix(line)) {
        // 20 is the length of the shape in hasLogPrefix(); the two have to change together.
        line.erase(0, 20);
      } else {
        // An unprefixed line is kept and marked rather than dropped, so a comparison of the whole
        // log fails and shows the stray text.
        line = "<no prefix> " + line;
      }
      out.push_back(std::move(line));
      start = nl + 1;
    }
    return out;
  }
  // Waits for a logged line; false after 20 seconds or when the process ended.
  bool waitFor(const std::string& line) {
    // 2000 rounds of 10 ms make the 20 seconds. Each round reads the log from its start, so a line
    // logged before the call counts too, and the same line logged twice cannot be told apart.
    for (int i = 0; i < 2000; ++i) {
      for (const std::string& l : lines()) {
        if (l == line) return true;
      }
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Asks without blocking and reaps the child when it has ended. A child can be reaped just once,
  // so the result is kept in status_ and pid_ becomes -1, which makes later calls return true at
  // once. Both waitFor() and wait() poll through here.
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    return false;
  }
  // The check on pid_ matters: kill() with pid -1 would signal every process the user may signal,
  // not none.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits (20 seconds at most) for the exit status: -1 for a signal, -2 while it still runs.
  int wait() {
    // exited() stores the status as it reaps, so the loop ends as soon as the child is gone. After
    // a child that waitFor() already reaped, this returns the stored status without sleeping.
    for (int i = 0; i < 2000 && !exited(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // Sends the signal and waits for the exit status.
  int stop(int sig) {
    signal(sig);
    return wait();
  }

 private:
  std::string errFile_;
  // Positive while there is a child to signal and reap, -1 before the spawn, after a failed one
  // and once the child is reaped.
  pid_t pid_ = -1;
  // Stays -2 until exited() reaps the child; then its exit code, or -1 if a signal ended it.
  int status_ = -2;
};

// Gives each test two slots, a forge and a relay that answer as healthy ones would. A test
// replaces single answers with on(), fills the argument fields and calls start(), once for each
// life of the dispatcher; state and recorded requests carry over from one life to the next.
class DispatcherService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without --url the tests expect the dispatcher to announce itself by its LAN address, so a
    // machine that has none cannot run them and they are skipped.
    auto ip = lanIP();
    if (!ip) GTEST_SKIP() << "no LAN address: " << ip.error().message();
    lan_ = *ip;
    // Two commenters on either side of the limit the dispatcher applies here: alice has "write"
    // and is served, mallory has "read" and is refused.
    forge_.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
              FakeResponse(200, R"({"permission":"write"})"));
    forge_.on("GET", "/api/v1/repos/o/r/collaborators/mallory/permission",
              FakeResponse(200, R"({"permission":"read"})"));
    for (int issue = 1; issue <= 9; ++issue) {
      forge_.on("POST", fmt::format("/api/v1/repos/o/r/issues/{}/comments", issue),
                FakeResponse(201, "{}"));
    }
    for (FakeServer* s : {&slot1_, &slot2_}) {
      s->on("POST", "/wakeup", FakeResponse(202, "", "text/plain"));
    }
    slot1_.on("GET", "/healthz", FakeResponse(200, R"({"slot":"korvo-slot-1"})"));
    slot2_.on("GET", "/healthz", FakeResponse(200, R"({"slot":"korvo-slot-2"})"));
  }

  // Starts the dispatcher on a free port (another on a port taken meanwhile).
  std::unique_ptr<KorvoService> start() {
    // freePort() names a port but cannot hold it, so another process may bind it before the
    // dispatcher does. That case gets a new port, five attempts in all.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testing::freePort();
      std::vector<std::string> args{"dispatcher",      "run",
                                    "--repo",          "o/r",
                                    "--relay",         relay_.url(),
                                    "--port",          std::to_string(port_),
                                    "--slot",          "korvo-slot-1=" + slot1_.url(),
                                    "--slot",          "korvo-slot-2=" + slot2_.url(),
                                    "--forgejo-url",   forge_.url(),
                                    "--forgejo-token", "default-token",
                                    "--state-file",    state()};
      // The fixture's extra flags come after the common ones, and both lists are read again at
      // each start, so a test may change them between two lives.
      args.insert(args.end(), tokenArgs_.begin(), tokenArgs_.end());
      for (std::string a : serviceArgs_) {
        if (size_t at = a.find("{port}"); at != std::string::npos) {
          a.replace(at, 6, std::to_string(port_));
        }
        args.push_back(a);
      }
      auto svc = std::make_unique<KorvoService>(args, home_.path().string(),
                                                (home_.path() / "stderr").string(), serviceEnv_);
      // This line is the sign that requests can be sent. The logs expected below have the relay
      // registration before it, so that request is already recorded when start() returns.
      if (svc->waitFor(fmt::format("dispatcher: listening on :{}", port_))) return svc;
      // Another port helps only against a port that is taken. Any other early end, or 20 seconds
      // without the line, is reported with the log and not tried again.
      if (svc->err().find("address already in use") == std::string::npos) {
        ADD_FAILURE() << "dispatcher did not start:\n" << svc->err();
        return svc;
      }
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
  }

  // The same path for each start within a test, which is how a restarted dispatcher finds the
  // state of the one before.
  std::string state() const { return (home_.path() / "state.json").string(); }
  std::string local(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Gives 0 when no answer came, which no HTTP status equals, so the caller's comparison fails as
  // well as the check here.
  int post(std::string_view path, const std::string& body) {
    auto res = client_.post(local(path), "application/json", body);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->status : 0;
  }
  // An answer that never came reads as an empty body; callers compare the text, so they fail on
  // it.
  std::string get(std::string_view path) {
    auto res = client_.get(local(path));
    return res ? res->body : "";
  }
  // Doubled braces are literal ones in a format string. The comment goes into the JSON unescaped,
  // so it must hold no quote or backslash. wake(3, "/claude three") sends issue 3 with title "T3"
  // from alice.
  int wake(int issue, const std::string& comment, const std::string& user = "alice") {
    return post("/wakeup", fmt::format(R"({{"event":"issue_comment","repo":"o/r","issue":{},)"
                                       R"("title":"T{}","user":"{}","comment":"{}"}})",
                                       issue, issue, user, comment));
  }
  // Follows port_, which start() may change: take the URL before a restart if the old one is still
  // needed.
  std::string wakeupURL() const { return fmt::format("http://{}:{}/wakeup", lan_, port_); }
  // Leaves out the health checks the slot also records, and keeps the order of arrival.
  static Lines wakeupBodies(const FakeServer& s) {
    Lines out;
    for (const RecordedRequest& r : s.requests()) {
      if (r.path == "/wakeup") out.push_back(r.body);
    }
    return out;
  }
  // Puts the Authorization header in front, so a comparison shows whose token signed each comment.
  // The permission lookups are GETs and drop out.
  std::vector<std::string> comments() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : forge_.requests()) {
      if (r.method == "POST")
        out.push_back(r.header("Authorization") + " " + r.path + " " + r.body);
    }
    return out;
  }

  TempDir home_;
  std::vector<std::string> serviceEnv_;  // for start()
  // For start(): how slots get their tokens, and further flags ("{port}" is its port).
  std::vector<std::string> tokenArgs_ = {"--slot-token", "korvo-slot-2=slot2-token"};
  std::vector<std::string> serviceArgs_;
  std::string lan_;
  int port_ = 0;
  testing::FakeRelay relay_;
  FakeServer forge_, slot1_, slot2_;
  http::Client client_{std::chrono::seconds(30)};
};

// The order of the steps fixes every expectation: issues 1 and 2 fill both slots, 3 queues, then
// frees and stops move the work on. At the first stop slot 1 holds issue 3, slot 2 holds issue 5
// and 6 is queued, and that is the state the restart has to recover.
TEST_F(DispatcherService, AWholeLifecycleAcrossARestart) {
  auto svc = start();
  ASSERT_TRUE(svc);
  // The third placeholder takes either nothing or a whole "forgejo_token" member with its comma,
  // so one pattern serves slots with and without a token. The keys are in alphabetical order, and
  // the bodies are compared as text, so the order counts.
  constexpr std::string_view dispatch =
      R"({{"dispatcher_url":"http://{}:{}","event":"dispatch",{}"intent":"{}","issue":{},"repo":"o/r","title":"T{}","user":"alice"}})";

  EXPECT_EQ(wake(1, "/claude fix one"), 200);        // slot 1 (the first free one)
  EXPECT_EQ(wake(1, "/claude also this"), 200);      // follow-up
  EXPECT_EQ(wake(2, "/claude fix two"), 200);        // slot 2
  EXPECT_EQ(wake(3, "/claude three"), 200);          // queued
  EXPECT_EQ(wake(3, "/claude three, better"), 200);  // updated
  // A refused commenter still gets 200 for the webhook. The refusal shows in the log alone: issue
  // 4 appears in no dispatch and no comment below.
  EXPECT_EQ(wake(4, "/claude let me in", "mallory"), 200);
  // Two requests for issue 3 leave a single entry, which carries the newer comment. The intent is
  // the comment without its "/claude " prefix.
  EXPECT_EQ(
      get("/queue"),
      R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":3,"title":"T3","user":"alice",)"
      R"("comment":"/claude three, better"},"intent":"three, better"}])"
      "\n");
  EXPECT_EQ(post("/slot/opened-pr", R"({"slot":"korvo-slot-1","pr":7})"), 200);
  EXPECT_EQ(post("/slot/free", R"({"slot":"korvo-slot-1"})"), 200);
  // Waiting here settles issue 3 on slot 1 before the stop below frees slot 2. Otherwise the two
  // could overlap and the order of comments and log lines compared later would not be fixed.
  ASSERT_TRUE(
      svc->waitFor("dispatcher: queue drain: assigned issue=3 repo=o/r to slot=korvo-slot-1"));
  EXPECT_EQ(wake(2, "/claude stop"), 200);
  EXPECT_EQ(wake(5, "/claude five"), 200);  // slot 2, freed by the stop
  EXPECT_EQ(wake(6, "/claude six"), 200);   // queued
  // The first 16 characters are exactly the opening brace and the "queue_length" key; the values
  // after them are not compared.
  EXPECT_EQ(get("/slots").substr(0, 16), R"({"queue_length":)");

  // Slot 1 was given no token of its own, so its dispatches carry no "forgejo_token", not even the
  // default one.
  EXPECT_EQ(wakeupBodies(slot1_),
            (Lines{fmt::format(fmt::runtime(dispatch), lan_, port_, "", "fix one", 1, 1),
                   fmt::format(fmt::runtime(dispatch), lan_, port_, "", "also this", 1, 1),
                   fmt::format(fmt::runtime(dispatch), lan_, port_, "", "three, better", 3, 3)}));
  EXPECT_EQ(wakeupBodies(slot2_),
            (Lines{fmt::format(fmt::runtime(dispatch), lan_, port_,
                               R"("forgejo_token":"slot2-token",)", "fix two", 2, 2),
                   R"({"event":"stop","issue":2,"repo":"o/r"})",
                   fmt::format(fmt::runtime(dispatch), lan_, port_,
                               R"("forgejo_token":"slot2-token",)", "five", 5, 5)}));
  // Slot 2's pick-ups are signed with its own token, while queueing and stopping are answered with
  // the default token, also for issue 2, which slot 2 was working on.
  EXPECT_EQ(
      comments(),
      (Lines{
          R"(token default-token /api/v1/repos/o/r/issues/1/comments {"body":"Picked up by **korvo-slot-1** — I'll get started on: fix one"})",
          R"(token default-token /api/v1/repos/o/r/issues/1/comments {"body":"**korvo-slot-1** received your follow-up: also this"})",
          R"(token slot2-token /api/v1/repos/o/r/issues/2/comments {"body":"Picked up by **korvo-slot-2** — I'll get started on: fix two"})",
          R"(token default-token /api/v1/repos/o/r/issues/3/comments {"body":"All slots are currently busy — your request has been queued and will be picked up when one becomes available."})",
          R"(token default-token /api/v1/repos/o/r/issues/3/comments {"body":"Your request is already queued — updated the intent to: three, better"})",
          R"(token default-token /api/v1/repos/o/r/issues/3/comments {"body":"Picked up by **korvo-slot-1** — I'll get started on: three, better"})",
          R"(token default-token /api/v1/repos/o/r/issues/2/comments {"body":"Stopping work on this issue."})",
          R"(token slot2-token /api/v1/repos/o/r/issues/5/comments {"body":"Picked up by **korvo-slot-2** — I'll get started on: five"})",
          R"(token default-token /api/v1/repos/o/r/issues/6/comments {"body":"All slots are currently busy — your request has been queued and will be picked up when one becomes available."})",
      }));

  EXPECT_EQ(svc->stop(SIGTERM), 0);
  // Built before the restart, since wakeupURL() then follows the new port. Both the registration
  // and the deregistration have to carry this body.
  const std::string reg = R"({"repo":"o/r","url":")" + wakeupURL() + R"("})";
  // The child has been reaped, so its log is complete and can be compared as a whole: a line too
  // many fails as much as a missing one.
  EXPECT_EQ(
      svc->lines(),
      (Lines{
          fmt::format("dispatcher: registered wildcard with relay relay={} repo=o/r url={}",
                      relay_.url(), wakeupURL()),
          fmt::format("dispatcher: listening on :{}", port_),
          "dispatcher: assigned issue=1 repo=o/r to slot=korvo-slot-1",
          "dispatcher: routed follow-up for issue=1 repo=o/r to existing slot=korvo-slot-1",
          "dispatcher: assigned issue=2 repo=o/r to slot=korvo-slot-2",
          "dispatcher: queued issue=3 repo=o/r (queue len=1)",
          "dispatcher: updated queued intent for issue=3 repo=o/r",
          R"(dispatcher: refused /claude from user=mallory issue=4 repo=o/r: permission "read" is below "write")",
          "dispatcher: slot korvo-slot-1 recorded opened PR #7",
          "dispatcher: slot korvo-slot-1 marked free",
          "dispatcher: queue drain: assigned issue=3 repo=o/r to slot=korvo-slot-1",
          "dispatcher: slot korvo-slot-2 marked free after stop",
          "dispatcher: assigned issue=5 repo=o/r to slot=korvo-slot-2",
          "dispatcher: queued issue=6 repo=o/r (queue len=1)",
          "dispatcher: shutting down...",
      }));
  auto relayed = relay_.requests();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].method, "POST");
  EXPECT_EQ(relayed[1].method, "DELETE");
  for (const RecordedRequest& r : relayed) EXPECT_EQ(r.body, reg);

  // Restart: slot 1 still answers and stays busy; slot 2's listener is broken and is freed;
  // the queue survives and waits for a slot that takes it.
  slot2_.on("GET", "/healthz", FakeResponse(500, "down"));
  // The old child was reaped by stop(), so replacing its object signals nobody. Its log file has
  // been emptied by the new child.
  svc = start();
  ASSERT_TRUE(svc);
  EXPECT_TRUE(
      get("/queue").starts_with(R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":6,)"));
  // The start-up drain has to meet the 500 before the answer below changes. If it met the 200
  // instead, it could take issue 6 early and the log expected at the end would not match.
  ASSERT_TRUE(svc->waitFor(
      "dispatcher: queue drain: slot korvo-slot-2 identity check failed: healthz returned 500"));
  // A 200 with an empty body names no slot and is still accepted: the drain below assigns issue 6
  // to this slot.
  slot2_.on("GET", "/healthz", FakeResponse(200, ""));
  EXPECT_EQ(post("/slot/free", R"({"slot":"korvo-slot-2"})"), 200);
  ASSERT_TRUE(
      svc->waitFor("dispatcher: queue drain: assigned issue=6 repo=o/r to slot=korvo-slot-2"));

  // The message is the one value after the flag: the further words do not get into it. Both slots
  // are busy by now and both are sent the broadcast.
  auto broadcast = runKorvo({{"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port_),
                              "--message", "hi", "extra", "words"}});
  EXPECT_EQ(broadcast.status, 0);
  EXPECT_EQ(broadcast.out, "{\"failed\":0,\"sent\":2}\n");
  EXPECT_EQ(wakeupBodies(slot1_).back(), R"({"event":"broadcast","message":"hi"})");

  EXPECT_EQ(svc->stop(SIGINT), 0);
  // The start-up drain runs beside the registration: its line may come anywhere among them.
  Lines lines = svc->lines();
  const std::string drainFailed =
      "dispatcher: queue drain: slot korvo-slot-2 identity check failed: healthz returned 500";
  // std::erase returns how many lines it removed. Exactly one is expected; with it gone, the order
  // of the rest can be compared.
  EXPECT_EQ(std::erase(lines, drainFailed), 1u);
  EXPECT_EQ(lines,
            (Lines{
                "dispatcher: load: restored slot korvo-slot-1 busy (issue=3 repo=o/r)",
                "dispatcher: load: slot korvo-slot-2 was busy (issue=5) but healthz failed "
                "(healthz returned 500) — marking free",
                "dispatcher: load: restored 1 queued items",
                fmt::format("dispatcher: registered wildcard with relay relay={} repo=o/r url={}",
                            relay_.url(), wakeupURL()),
                fmt::format("dispatcher: listening on :{}", port_),
                "dispatcher: slot korvo-slot-2 marked free",
                "dispatcher: queue drain: assigned issue=6 repo=o/r to slot=korvo-slot-2",
                "dispatcher: broadcast sent=2 failed=0",
                "dispatcher: shutting down...",
            }));
  // The fake relay keeps its record across the restart: two requests from each life, the last one
  // being the second deregistration.
  relayed = relay_.requests();
  ASSERT_EQ(relayed.size(), 4u);
  EXPECT_EQ(relayed[3].method, "DELETE");
  auto saved = files::readFile(state());
  ASSERT_TRUE(saved);
  // The state file has a space after each colon, unlike the compact request bodies, and an empty
  // queue is stored as null.
  EXPECT_NE(saved->find(R"("assigned_issue": 6)"), std::string::npos);
  EXPECT_NE(saved->find(R"("queue": null)"), std::string::npos);
}

// The state file is written behind the requests and only ever replaced whole: killed at any
// moment while requests are queued, the dispatcher leaves a file that loads, whose queue is
// the requests in the order they came (the newest may be missing, none is out of place),
// and the next start restores it.
TEST_F(DispatcherService, AKilledDispatcherLeavesAStateFileThatLoads) {
  // Issue numbers double as positions: the entry at index i of the queue must be issue 100 + i, so
  // a lost or misplaced entry shows as a wrong number.
  int next = 100;  // the issue of the next request; the two slots are busy with 1 and 2
  // The length of the queue in the file the last kill left, which the next start has to report and
  // no later file may fall below.
  size_t restored = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto svc = start();
    ASSERT_TRUE(svc);
    // The slots are filled in the first round only. Later rounds find both still busy from the
    // state file, so every further request is queued.
    if (round == 0) {
      ASSERT_EQ(wake(1, "/claude one"), 200);
      ASSERT_EQ(wake(2, "/claude two"), 200);
    } else if (restored > 0) {
      EXPECT_TRUE(
          svc->waitFor(fmt::format("dispatcher: load: restored {} queued items", restored)));
    }
    // Killed while a request is in flight, after a few hundred: some write is under way.
    const int until = next + 150 + 100 * round;
    std::thread killer;
    while (next < until) {
      // True for one pass only: the last request either raises next to its limit or gets no answer
      // and leaves the loop. The short sleep lets the kill land about when that request is
      // handled.
      if (next == until - 1) {
        killer = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          svc->signal(SIGKILL);
        });
      }
      // A client of its own, with a short limit: a missing answer is expected here, while post()
      // would record it as a failure.
      http::Client quick{std::chrono::seconds(2)};
      auto res = quick.post(local("/wakeup"), "application/json",
                            fmt::format(R"({{"event":"issue_comment","repo":"o/r","issue":{},)"
                                        R"("user":"alice","comment":"/claude {}"}})",
                                        next, next));
      // Only an answered request moves the numbering on; the one cut off by the kill does not
      // count.
      if (res) ++next;
      if (!res || res->status != 200) break;
    }
    killer.join();
    // -1 means a signal ended the process, so it did not exit by itself before the kill.
    EXPECT_EQ(svc->wait(), -1);

    auto text = files::readFile(state());
    ASSERT_TRUE(text) << text.error().message();
    // With exceptions turned off, a truncated or mixed file gives a discarded value, and the check
    // below can print the text.
    auto v = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << *text;
    EXPECT_EQ(v["slots"]["korvo-slot-1"]["assigned_issue"], 1);
    const nlohmann::json& queue = v["queue"];
    ASSERT_TRUE(queue.is_array());
    // Requires an unbroken run from 100 on. If 240 entries survive, they are issues 100 to 339,
    // and the next round begins with 340.
    for (size_t i = 0; i < queue.size(); ++i) {
      ASSERT_EQ(queue[i]["evt"]["issue"], 100 + static_cast<int>(i)) << i;
    }
    EXPECT_LE(queue.size(), static_cast<size_t>(next - 100));
    // Entries that an earlier life restored have been on disk already, so another kill must not
    // lose them.
    EXPECT_GE(queue.size(), restored);
    restored = queue.size();
    // What was lost is asked again, so that the queue stays in order across the rounds.
    next = 100 + static_cast<int>(restored);
  }
}

// --reconcile: the id of a comment is on disk before anything is done with it, so that a
// dispatcher killed while it dispatches does not act on it again after the restart, when
// its sweep finds the comment; a comment whose webhook never came is routed by the sweep,
// once, also when its webhook comes after all.
TEST_F(DispatcherService, ReconciledCommentsAreActedOnOnceAcrossAKill) {
  serviceArgs_ = {"--reconcile"};
  // The comments are dated 60 seconds ahead, later than the dispatcher's starts that follow
  // shortly, so they do not pass for old ones.
  const std::string soon =
      gotext::formatRFC3339Nano(gotext::toUTC(gotext::fromUnix(gotext::now().unixSeconds + 60, 0)));
  // Guards listing, which the test rewrites while the forge's handler may read it. The handler
  // refers to both by reference; svc is declared later and so is destroyed first, which ends the
  // dispatcher's requests before these go.
  std::mutex mu;
  std::string listing = "[]";
  forge_.on("GET", "/api/v1/repos/o/r/issues/comments", [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    return FakeResponse(200, listing);
  });
  // A listed comment points at its issue by URL and has no title; these answers hold the titles.
  forge_.on("GET", "/api/v1/repos/o/r/issues/5", FakeResponse(200, R"({"title":"T5"})"));
  forge_.on("GET", "/api/v1/repos/o/r/issues/6", FakeResponse(200, R"({"title":"T6"})"));
  // The comment's text is its own id, so the intent of a dispatch tells which comment caused it:
  // 901 gives "/claude 901" and the intent "901".
  const auto listed = [&](int id, int issue) {
    return fmt::format(R"({{"id":{},"issue_url":"{}/o/r/issues/{}","user":{{"login":"alice"}},)"
                       R"("body":"/claude {}","created_at":"{}","updated_at":"{}"}})",
                       id, forge_.url(), issue, id, soon, soon);
  };
  // Keeps slot 1's answer back until open(), which holds the dispatcher between sending a dispatch
  // and learning its result, the moment the kill is meant for.
  testing::Gate held;
  slot1_.on("POST", "/wakeup", held.hold(FakeResponse(202, "", "text/plain")));
  // With slot 2 failing its health check, the work is expected on slot 1, whose record alone is
  // examined below.
  slot2_.on("GET", "/healthz", FakeResponse(500, "down"));
  const auto listings = [&] {
    size_t n = 0;
    for (const RecordedRequest& r : forge_.requests()) n += r.path.ends_with("/comments");
    return n;
  };

  auto svc = start();
  ASSERT_TRUE(svc);
  // Waits until the forge has heard from the dispatcher, so the first life has begun its sweep
  // while the listing is still empty.
  ASSERT_TRUE(forge_.waitForRequests(1, std::chrono::seconds(20)));
  // The webhook of comment 900; the dispatcher is killed while the slot holds its dispatch.
  std::thread webhook([&] {
    http::Client quick{std::chrono::seconds(20)};
    (void)quick.post(local("/wakeup"), "application/json",
                     R"({"event":"issue_comment","repo":"o/r","issue":5,"title":"T5",)"
                     R"("user":"alice","comment":"/claude 900","comment_id":900})");
  });
  // From here the slot has the dispatch and the dispatcher has no answer. The kill must come
  // before open(), or the dispatch could complete normally.
  ASSERT_TRUE(held.waitEntered(1));
  svc->signal(SIGKILL);
  EXPECT_EQ(svc->wait(), -1);
  webhook.join();
  held.open();

  // Back up: the forge lists 900, and 901 whose webhook was lost.
  {
    // The lock has to be released before start(): the forge's handler needs it to answer the
    // sweep.
    std::lock_guard lock(mu);
    listing = fmt::format("[{},{}]", listed(900, 5), listed(901, 6));
  }
  const size_t before = listings();
  svc = start();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->waitFor(
      "dispatcher: reconcile: comment 901 on issue=6 repo=o/r was never delivered; routing it"));
  ASSERT_TRUE(svc->waitFor("dispatcher: assigned issue=6 repo=o/r to slot=korvo-slot-1"));
  // 901's webhook after all, and the next sweep: neither acts again.
  EXPECT_EQ(post("/wakeup", R"({"event":"issue_comment","repo":"o/r","issue":6,"title":"T6",)"
                            R"("user":"alice","comment":"/claude 901","comment_id":901})"),
            200);
  EXPECT_EQ(svc->stop(SIGTERM), 0);
  EXPECT_GT(listings(), before);

  // 900 was dispatched before the kill and is listed again after it; 901 comes through the sweep
  // and through its webhook. Each may appear just once. The child has ended, so nothing more can
  // arrive.
  Lines dispatched;
  for (const std::string& body : wakeupBodies(slot1_)) {
    dispatched.push_back(nlohmann::json::parse(body)["intent"]);
  }
  EXPECT_EQ(dispatched, (Lines{"900", "901"}));
  const Lines lines = svc->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: ignoring comment 901 on issue=6 repo=o/r: already acted on"),
            lines.end());
  // The ids from both lives are in the file, in the order they were acted on. A braced list of
  // plain numbers makes a JSON array.
  auto saved = nlohmann::json::parse(*files::readFile(state()));
  EXPECT_EQ(saved["acted_comments"], nlohmann::json({900, 901}));
}

// The stack on one machine: served and registered on loopback only, and the slots' tokens
// read from a private file and from the credentials file rather than from the command line.
TEST_F(DispatcherService, OnOneMachineItStaysOnLoopbackWithTokensOffTheCommandLine) {
  const std::string tokenFile = (home_.path() / "slot1-token").string();
  // The file ends with a newline, as one written by an editor would; the token expected below has
  // none.
  ASSERT_TRUE(files::writeFileAtomic(tokenFile, "file-token\n", {.mode = 0600}));
  const std::string credentials = (home_.path() / ".config/korvo/credentials.json").string();
  ASSERT_TRUE(files::mkdirAll((home_.path() / ".config/korvo").string(), 0700));
  ASSERT_TRUE(files::writeFileAtomic(
      credentials, R"({"korvo-slot-2":{"forgejo_token":"cred-token"}})", {.mode = 0600}));
  // chmod is not subject to the umask, so the mode is exact. The single | runs both calls, where
  // || would skip the second after a failure; the sum is 0 only if both succeed.
  ASSERT_EQ(::chmod(tokenFile.c_str(), 0600) | ::chmod(credentials.c_str(), 0600), 0);
  // Replaces the fixture's default, so neither slot's token is among the arguments.
  tokenArgs_ = {"--slot-token-file", "korvo-slot-1=" + tokenFile, "--slot-tokens-from-credentials"};
  // The base URL ends with a slash on purpose: the address registered below must still have just
  // one before "wakeup".
  serviceArgs_ = {"--listen-address", "127.0.0.1", "--url", "http://127.0.0.1:{port}/"};
  auto svc = start();
  ASSERT_TRUE(svc);
  const std::string self = fmt::format("http://127.0.0.1:{}", port_);

  auto posts = relay_.requestsTo("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"repo":"o/r","url":")" + self + R"(/wakeup"})");
  // Bound to 127.0.0.1 alone: another loopback address finds nobody.
  EXPECT_FALSE(testing::RawConnection(port_, "127.0.0.2").connected());

  EXPECT_EQ(wake(1, "/claude one"), 200);
  EXPECT_EQ(wake(2, "/claude two"), 200);
  const Lines one = wakeupBodies(slot1_), two = wakeupBodies(slot2_);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  // Slots are given the base URL, while the relay is given the same URL with "/wakeup" added.
  EXPECT_NE(one[0].find(R"("dispatcher_url":")" + self + R"(",)"), std::string::npos) << one[0];
  EXPECT_NE(one[0].find(R"("forgejo_token":"file-token")"), std::string::npos) << one[0];
  EXPECT_NE(two[0].find(R"("forgejo_token":"cred-token")"), std::string::npos) << two[0];
  const Lines acks = comments();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_TRUE(acks[0].starts_with("token file-token /api/v1/repos/o/r/issues/1/")) << acks[0];
  EXPECT_TRUE(acks[1].starts_with("token cred-token /api/v1/repos/o/r/issues/2/")) << acks[1];

  EXPECT_EQ(svc->stop(SIGTERM), 0);
  const Lines lines = svc->lines();
  ASSERT_GE(lines.size(), 2u);
  // The log names the slots whose tokens were found, not the tokens. This line comes ahead of the
  // registration.
  EXPECT_EQ(lines[0], "dispatcher: slot tokens from " + credentials + ": korvo-slot-2");
  EXPECT_EQ(lines[1], fmt::format("dispatcher: registered wildcard with relay relay={} repo=o/r "
                                  "url={}/wakeup",
                                  relay_.url(), self));
}

// Each case adds one bad setting to a command line that is otherwise complete, so the message can
// come from that setting alone. The relay's empty record at the end shows that the dispatcher gave
// up before it registered.
TEST_F(DispatcherService, TokenFilesAndBaseURLsAreCheckedBeforeAnythingElse) {
  const std::string open = (home_.path() / "open-token").string();
  ASSERT_TRUE(files::writeFileAtomic(open, "secret", {.mode = 0644}));
  // Sets the mode exactly, whatever the umask did to the new file: under a strict one it might be
  // private already and the case would not fail.
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  // The file is not created in this test, and its absence is what the second case expects to be
  // told.
  const std::string credentials = (home_.path() / ".config/korvo/credentials.json").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The last case listens on an address reserved for documentation, which this machine should not
  // own, so the bind fails. Its port differs from run to run, so the expected text stops before
  // it.
  const std::vector<Case> cases = {
      {{"--slot-token-file", "a=" + open},
       R"(--slot-token-file "a": )" + open +
           " is open to other users (mode 0644): allow only its owner (chmod 600)"},
      {{"--slot-tokens-from-credentials"},
       "--slot-tokens-from-credentials: open " + credentials + ": no such file or directory"},
      {{"--url", "127.0.0.1:18081"},
       R"(invalid --url "127.0.0.1:18081": expected a base URL such as http://127.0.0.1:18081)"},
      {{"--url", "http://127.0.0.1:18081/?x"},
       R"(invalid --url "http://127.0.0.1:18081/?x": expected a base URL such as )"
       "http://127.0.0.1:18081"},
      {{"--listen-address", "192.0.2.1", "--port", std::to_string(testing::freePort())},
       "listen tcp 192.0.2.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"dispatcher",      "run",
                                     "--slot",          "a=" + slot1_.url(),
                                     "--relay",         relay_.url(),
                                     "--forgejo-token", "t",
                                     "--state-file",    ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runKorvo({args, {{"HOME", home_.path().string()}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The file holds the text "secret", so the error may name the file and its mode but must not
    // quote its content.
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(relay_.requests().empty());
}

// A relay that never answers must not hold the shutdown: the dispatcher stops taking
// connections first, gives the deregistration 10 seconds and ends with status 0.
TEST_F(DispatcherService, AShutdownStopsAcceptingAndGivesUpOnASilentRelay) {
  // The answer is delayed by 120 seconds, far beyond the 10 the dispatcher allows, so its own
  // limit has to end the wait.
  relay_.on("DELETE", "/register",
            FakeResponse(200, "", "text/plain", {}, std::chrono::seconds(120)));
  auto svc = start();
  ASSERT_TRUE(svc);
  svc->signal(SIGTERM);
  ASSERT_TRUE(svc->waitFor("dispatcher: shutting down..."));
  // The first request is the registration, the second the DELETE. Once it is recorded, the
  // shutdown is known to be waiting on the relay.
  ASSERT_TRUE(relay_.waitForRequests(2, std::chrono::seconds(20)));
  // The DELETE is waiting for its answer now, and the port is closed.
  EXPECT_FALSE(testing::RawConnection(port_).connected());
  // wait() allows 20 seconds, enough for the 10 of the deregistration. The failed deregistration
  // does not change the exit status.
  EXPECT_EQ(svc->wait(), 0);
  EXPECT_EQ(svc->lines().back(),
            fmt::format("dispatcher: deregister failed: Delete \"{}/register\": request timed out "
                        "after 10s",
                        relay_.url()));
}

// Repeats the fixture and the name of the test below; rename them together.
KORVO_LABEL_TEST(concurrency, DispatcherService,
                 ASecondSignalConcurrentWithTheShutdownEndsItAtOnce);
TEST_F(DispatcherService, ASecondSignalConcurrentWithTheShutdownEndsItAtOnce) {
  // Ending at once leaves threads unjoined on purpose; ThreadSanitizer would report them.
  serviceEnv_ = {"TSAN_OPTIONS=report_thread_leaks=0"};
  // Keeps the first shutdown hanging, so there is still something for the second signal to cut
  // short.
  relay_.on("DELETE", "/register",
            FakeResponse(200, "", "text/plain", {}, std::chrono::seconds(120)));
  // A running total, since the fake relay keeps its requests over both passes: 2 in the first, 4
  // in the second.
  size_t relayed = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto svc = start();
    ASSERT_TRUE(svc);
    svc->signal(sig);
    ASSERT_TRUE(svc->waitFor("dispatcher: shutting down..."));
    relayed += 2;  // its registration and its deregistration, which hangs
    ASSERT_TRUE(relay_.waitForRequests(relayed, std::chrono::seconds(20)));
    const auto start = std::chrono::steady_clock::now();
    // Status 1 tells the forced end from an orderly shutdown, which gives 0. The limit of 8
    // seconds below lies under the 10 of the deregistration, so waiting that out would fail.
    EXPECT_EQ(svc->stop(sig), 1);
    // Well before the deregistration's own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(svc->lines().back(), "dispatcher: signalled again: exiting at once");
  }
}

// Checks the whole error output from both ends: it must begin with "Error: " and the message and
// end with the message and a newline, so neither a log line before it nor a usage text after it
// would pass.
TEST_F(DispatcherService, StartUpFailures) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string wantLastLine;
  };
  // Stands in for the fixture's relay, to give a refusal whose body is repeated in the error. The
  // body's own newline is part of the expected message.
  FakeServer refusing;
  refusing.on("POST", "/register", FakeResponse(403, "not you\n", "text/plain"));
  // The slot URL "u" is no real address, which does not matter: each of these commands ends before
  // a slot is contacted. The token case points HOME at an empty directory, so no configured token
  // can be found there.
  const std::vector<Case> cases = {
      {{"dispatcher", "run"}, {}, "at least one --slot is required"},
      {{"dispatcher", "run", "--slot", "slot-1"},
       {},
       R"(invalid --slot "slot-1": expected name=URL)"},
      {{"dispatcher", "run", "--slot", "a=u", "--slot-token", "b=secret"},
       {},
       R"(--slot-token "b": no --slot named "b")"},
      {{"dispatcher", "run", "--slot", "a=u", "--commenter-permission", "maintainer"},
       {},
       R"(invalid --commenter-permission "maintainer": expected none, read, write, admin or owner)"},
      {{"dispatcher", "run", "--slot", "a=u", "--forgejo-url", "http://127.0.0.1:1"},
       {{"HOME", home_.path().string()}},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
       "--forgejo-token or FORGEJO_TOKEN, or configure tea)"},
      {{"dispatcher", "run", "--slot", "a=u", "--relay", refusing.url(), "--state-file", "",
        "--port", std::to_string(testing::freePort())},
       {{"FORGEJO_TOKEN", "t"}},
       "registering with relay: relay returned HTTP 403: not you\n"},
      {{"dispatcher", "broadcast", "--dispatcher-port", "1"},
       {},
       R"(posting to dispatcher: Post "http://127.0.0.1:1/broadcast": connect: connection refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = runKorvo({c.args, c.env});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.wantLastLine + "\n")) << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.wantLastLine)) << r.err;
  }
}

TEST_F(DispatcherService, PortsOutOfRangeAreRefusedBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 65536 and 0 are the nearest values outside the range on either side.
  const std::vector<Case> cases = {
      {{"run", "--port", "99999"}, "invalid --port 99999: expected 1 to 65535"},
      {{"run", "--port", "65536"}, "invalid --port 65536: expected 1 to 65535"},
      {{"run", "--port", "0"}, "invalid --port 0: expected 1 to 65535"},
      {{"run", "--port", "-1"}, "invalid --port -1: expected 1 to 65535"},
      {{"broadcast", "--dispatcher-port", "70000"},
       "invalid --dispatcher-port 70000: expected 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"dispatcher"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // run gets everything else it needs, so the port is its one fault; broadcast takes none of
    // these flags.
    if (c.args[0] == "run") {
      args.insert(args.end(), {"--slot", "a=" + slot1_.url(), "--relay", relay_.url(),
                               "--forgejo-token", "t", "--state-file", ""});
    }
    // The wait is bounded: if a bad port were accepted, the dispatcher would keep running, and the
    // check fails after 20 seconds rather than hanging.
    testing::KorvoProcess p(args, home_.path().string());
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), 1);
    EXPECT_TRUE(p.err().ends_with(c.message + "\n")) << p.err();
  }
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(DispatcherService, APortInUseEndsTheCommandBeforeItRegisters) {
  // A live server holds its port for the whole test, so the dispatcher's bind to all addresses on
  // that port must fail.
  FakeServer taken;
  auto r = runKorvo({{"dispatcher", "run", "--slot", "a=u", "--relay", relay_.url(), "--port",
                      std::to_string(taken.port()), "--forgejo-token", "t", "--state-file", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      fmt::format("listen tcp 0.0.0.0:{}: bind: address already in use\n", taken.port())))
      << r.err;
  // The relay would otherwise deliver to a port that another process owns.
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
}  // namespace korvo
