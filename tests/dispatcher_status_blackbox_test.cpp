// The operator's view of a running dispatcher: its probes of real slot listeners, and
// `korvo dispatcher status` against it.
#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/http_client.h"
#include "tests/eventually.h"
#include "tests/fake_server.h"
#include "tests/korvo_cli.h"
#include "tests/korvo_process.h"
#include "tests/labels.h"
#include "tests/temp_dir.h"
#include "toolkit/agent.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;
using testing::KorvoProcess;

// A dispatcher with real slot listeners (build/korvo agent wakeup) on loopback, a fake relay
// and a fake forge.
class OperatorView : public ::testing::Test {
 protected:
  // A skip here returns at once and keeps the test body from running. The fake forge accepts
  // comments on issues 1 to 9 only, so a test that wakes the dispatcher for a higher number needs
  // its own route.
  void SetUp() override {
    if (auto ip = lanIP(); !ip) GTEST_SKIP() << "no LAN address: " << ip.error().message();
    relay_.on("POST", "/register", FakeResponse(200, ""));
    relay_.on("DELETE", "/register", FakeResponse(200, ""));
    for (int issue = 1; issue <= 9; ++issue) {
      forge_.on("POST", fmt::format("/api/v1/repos/o/r/issues/{}/comments", issue),
                FakeResponse(201, "{}"));
    }
  }

  // Starts the listener of slot i (0 or 1) on its port, again after a stop.
  void startListener(size_t i) {
    // The new process starts before the old object is released by the assignment, so a running
    // listener must go through stopListener() first to free the port. The port stays the same,
    // which keeps the URL given to the dispatcher valid after a restart.
    listeners_[i] = std::make_unique<KorvoProcess>(
        std::vector<std::string>{"agent", "wakeup", "--all", "--slot", slotName(i), "--port",
                                 std::to_string(ports_[i]), "--relay", relay_.url(), "--url",
                                 fmt::format("http://127.0.0.1:{}/wakeup", ports_[i]), "--log-file",
                                 (dir_.path() / slotName(i)).string()},
        dir_.path().string());
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(
        listeners_[i]->waitForStderr(fmt::format("wakeup listener ready on :{}", ports_[i])))
        << listeners_[i]->err();
  }
  // Waits for the exit, so the port is no longer held by the listener when this returns.
  void stopListener(size_t i) {
    listeners_[i]->signal(SIGTERM);
    EXPECT_EQ(listeners_[i]->wait(), 0) << listeners_[i]->err();
  }
  void startDispatcher(std::vector<std::string> extra) {
    port_ = testing::freePort();
    std::vector<std::string> args = {"dispatcher",
                                     "run",
                                     "--repo",
                                     "o/r",
                                     "--port",
                                     std::to_string(port_),
                                     "--relay",
                                     relay_.url(),
                                     "--forgejo-url",
                                     forge_.url(),
                                     "--forgejo-token",
                                     "forge-token",
                                     "--commenter-permission",
                                     "none",
                                     "--state-file",
                                     ""};
    // Both slots are configured whether or not their listeners run. The URLs carry no path, unlike
    // the --url each listener gets.
    for (size_t i = 0; i < 2; ++i) {
      args.push_back("--slot");
      args.push_back(fmt::format("{}=http://127.0.0.1:{}", slotName(i), ports_[i]));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    dispatcher_ = std::make_unique<KorvoProcess>(args, dir_.path().string());
    ASSERT_TRUE(dispatcher_->waitForStderr(fmt::format("dispatcher: listening on :{}", port_)))
        << dispatcher_->err();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Checks only that an answer came, not its status. Without one the result is empty, and status()
  // then throws when parsing it.
  std::string get(std::string_view path) {
    auto r = client_.get(base() + std::string(path));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->body : "";
  }
  // The texts go into the JSON unescaped, so they must hold no quotes or backslashes. The doubled
  // braces are fmt's escape for single ones; issue 7 gets the title T7.
  void wake(int issue, std::string_view comment, std::string_view user = "alice") {
    auto r = client_.post(
        base() + "/wakeup", "application/json",
        fmt::format(R"({{"event":"issue_comment","repo":"o/r","issue":{},"title":"T{}",)"
                    R"("user":"{}","comment":"{}"}})",
                    issue, issue, user, comment));
    ASSERT_TRUE(r && r->status == 200);
  }
  nlohmann::json status() { return nlohmann::json::parse(get("/status")); }
  // The index of the slot busy with the issue; 2 when none is.
  size_t busyWith(int issue) {
    nlohmann::json slots = nlohmann::json::parse(get("/slots"))["slots"];
    for (size_t i = 0; i < 2; ++i) {
      const nlohmann::json& s = slots[slotName(i)];
      // A slot without an assigned_issue field reads as issue 0, which matches none of the issues
      // used here.
      if (s["status"] == "busy" && s.value("assigned_issue", 0) == issue) return i;
    }
    return 2;
  }
  std::string slotName(size_t i) const { return fmt::format("korvo-slot-{}", numbers_[i]); }
  testing::KorvoResult korvo(std::vector<std::string> args) {
    return testing::runKorvo({std::move(args)});
  }

  TempDir dir_;
  FakeServer relay_, forge_;
  // The two numbers are drawn independently and may coincide, which is why each test compares them
  // first and skips if they are equal.
  const int numbers_[2] = {testing::freeSlotNumber(), testing::freeSlotNumber()};
  // The port follows from the slot number: slot 1 would listen on 19999. numbers_ has to stay
  // declared above, since members are initialised in that order.
  const int ports_[2] = {19998 + numbers_[0], 19998 + numbers_[1]};
  // Members are destroyed in reverse, so the dispatcher goes before the listeners, and both before
  // the fake servers and the directory.
  std::unique_ptr<KorvoProcess> listeners_[2];
  std::unique_ptr<KorvoProcess> dispatcher_;
  int port_ = 0;
  http::Client client_{20s};
};

// The probes of a real dispatcher process (its exit status shows a race report).
KORVO_LABEL_TEST(concurrency, OperatorView, ABusySlotWhoseListenerStopsIsUnreachableUntilItReturns);
// Stops the listener of a slot that holds work, waits for the dispatcher to notice, then brings it
// back. The assignment has to survive both changes; only the reported reachability may move.
TEST_F(OperatorView, ABusySlotWhoseListenerStopsIsUnreachableUntilItReturns) {
  if (numbers_[0] == numbers_[1]) GTEST_SKIP() << "the same free slot number twice";
  startListener(0);
  startListener(1);
  // With a probe every 50ms, the three failures in a row take a fraction of a second.
  startDispatcher({"--probe-interval", "50ms"});
  wake(7, "/claude fix the flaky test");
  // Either slot may get the request. If neither did, b is 2 and other wraps around, but the ASSERT
  // below ends the test before either is used as an index.
  const size_t b = busyWith(7), other = 1 - b;
  ASSERT_LT(b, 2u) << get("/slots");
  const std::string before = get("/slots");

  stopListener(b);
  const std::string down = fmt::format(
      "dispatcher: slot {} unreachable: 3 probes in a row failed (last: healthz unreachable: "
      "Get \"http://127.0.0.1:{}/healthz\": connect: connection refused)",
      slotName(b), ports_[b]);
  ASSERT_TRUE(dispatcher_->waitForStderr(down)) << dispatcher_->err();
  // /slots shows assignments only, so it must read the same as before; the lost listener appears
  // in /status alone.
  EXPECT_EQ(get("/slots"), before);
  nlohmann::json s = status();
  // state reflects reachability, while status below still tells what the slot is assigned.
  EXPECT_EQ(s["slots"][slotName(b)]["state"], "unreachable") << s.dump();
  EXPECT_EQ(s["slots"][slotName(b)]["status"], "busy");
  // At least 3, because probing goes on between the log line and this read.
  EXPECT_GE(s["slots"][slotName(b)]["probe_failures"].get<int>(), 3);
  EXPECT_EQ(s["totals"]["unreachable"], 1);
  // A request for another issue goes to the other slot; the unreachable one keeps its work.
  wake(8, "/claude other work");
  EXPECT_EQ(busyWith(8), other);

  startListener(b);
  ASSERT_TRUE(
      dispatcher_->waitForStderr(fmt::format("dispatcher: slot {} reachable again", slotName(b))))
      << dispatcher_->err();
  s = status();
  EXPECT_EQ(s["slots"][slotName(b)]["state"], "busy") << s.dump();
  EXPECT_EQ(s["slots"][slotName(b)]["assigned_issue"], 7);
  // The field is absent once the slot answers, not zero.
  EXPECT_EQ(s["slots"][slotName(b)].count("probe_failures"), 0u);
  // One line each way.
  const std::string err = dispatcher_->err();
  // The first and last match coincide, so the line was logged once, however many more probes
  // failed.
  EXPECT_EQ(err.find(down), err.rfind(down));
  // The trailing space ends the label set; the count after it depends on timing and is not
  // compared.
  EXPECT_NE(get("/metrics").find("korvo_dispatcher_slot_calls_failed_total{call=\"probe\"} "),
            std::string::npos);

  // The dispatcher stops first, while both slots still answer its probes.
  dispatcher_->signal(SIGTERM);
  EXPECT_EQ(dispatcher_->wait(), 0) << dispatcher_->err();
  stopListener(0);
  stopListener(1);
}

// Two requests fill the slots and a third queues; the same state is then read as a table, as JSON
// and as a watched stream. The markup in the third comment shows that the command prints intents
// unescaped.
TEST_F(OperatorView, StatusCommandShowsTablesJSONAndWatchesForChanges) {
  if (numbers_[0] == numbers_[1]) GTEST_SKIP() << "the same free slot number twice";
  startListener(0);
  startListener(1);
  startDispatcher({"--probe-interval", "0"});
  wake(1, "/claude first");
  wake(2, "/claude second");
  wake(3, "/claude <b>third</b>", "bob");

  auto table = korvo({"dispatcher", "status", "--dispatcher", base()});
  ASSERT_EQ(table.status, 0) << table.err;
  const std::string ruler(100, '-');
  // The slot column is as wide as the longest name plus two spaces: 15 for a name of 13
  // characters.
  const size_t w = std::max(slotName(0).size(), slotName(1).size()) + 2;
  // Ages are those of a real clock: the columns are checked around them.
  EXPECT_TRUE(table.out.starts_with(gotext::padRight("SLOT", w) +
                                    "STATE  WORK   SINCE  PR  LAST ANSWER\n" + ruler + "\n"))
      << table.out;
  // Which slot took which issue is not fixed, so the expected row is built from /slots.
  for (int issue : {1, 2}) {
    const size_t i = busyWith(issue);
    ASSERT_LT(i, 2u);
    EXPECT_NE(
        table.out.find(fmt::format("{}busy   o/r#{}  ", gotext::padRight(slotName(i), w), issue)),
        std::string::npos)
        << table.out;
  }
  // The match stops after the position, before the age, which varies.
  EXPECT_NE(table.out.find("POS  AGE  WORK   REQUESTER  INTENT\n" + ruler + "\n1    "),
            std::string::npos)
      << table.out;
  // The requester column is 11 wide, the 9 letters of its heading and two spaces, so bob is
  // followed by eight spaces.
  EXPECT_NE(table.out.find("o/r#3  bob        <b>third</b>\n"), std::string::npos) << table.out;
  EXPECT_TRUE(
      table.out.ends_with("\n2 slots: 0 free, 2 busy, 0 unreachable, 0 long-running; 1 queued\n"))
      << table.out;

  auto doc = korvo({"dispatcher", "status", "--json", "--dispatcher", base()});
  ASSERT_EQ(doc.status, 0) << doc.err;
  nlohmann::json j = nlohmann::json::parse(doc.out);
  EXPECT_EQ(j["queue_length"], 1);
  EXPECT_EQ(j["queue"][0]["intent"], "<b>third</b>");
  EXPECT_EQ(j["queue"][0]["link"], forge_.url() + "/o/r/issues/3");
  // The newest event comes first: the third wake-up, which found no free slot.
  EXPECT_EQ(j["recent"][0]["outcome"], "queued");
  EXPECT_EQ(j["slots"][slotName(busyWith(1))]["link"], forge_.url() + "/o/r/issues/1");
  // One newline in all, so the whole document is a single line that scripts can read as such.
  EXPECT_EQ(std::count(doc.out.begin(), doc.out.end(), '\n'), 1);

  // Not a terminal: a JSON line at once, then one per change, and none while nothing moves.
  KorvoProcess watch({"dispatcher", "status", "--watch=100ms", "--dispatcher", base()},
                     dir_.path().string());
  // Parses only text that a newline has ended; a line still being written is left for the next
  // call.
  auto lines = [&] {
    std::vector<nlohmann::json> out;
    std::string text = watch.out();
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    }
    return out;
  };
  // The first line must be there before anything changes, so that later ones can be put down to
  // the change.
  ASSERT_TRUE(eventually([&] { return lines().size() == 1; })) << watch.out() << watch.err();
  EXPECT_EQ(lines()[0]["queue_length"], 1);
  // Remembered before the slot is freed, as afterwards no slot is busy with issue 1.
  const size_t first = busyWith(1);
  ASSERT_EQ(client_
                .post(base() + "/slot/free", "application/json",
                      fmt::format(R"({{"slot":"{}"}})", slotName(first)))
                ->status,
            200);
  // Freed, then the queued request handed to it: one line or two, the last with no queue.
  ASSERT_TRUE(eventually([&] {
    // One copy per attempt, so the conditions below look at the same output.
    auto l = lines();
    return l.size() >= 2 && l.back()["queue_length"] == 0 &&
           l.back()["slots"][slotName(first)]["assigned_issue"] == 3;
  })) << watch.out();
  // Taken once the last state has been printed; a watcher that repeated unchanged states would add
  // about six lines during the sleep.
  const size_t settled = lines().size();
  std::this_thread::sleep_for(600ms);  // six periods without a change
  EXPECT_EQ(lines().size(), settled) << watch.out();
  watch.signal(SIGTERM);
  watch.wait();

  // Nothing listens on port 1, so the command has to fail with status 1 and name the URL it tried.
  auto down = korvo({"dispatcher", "status", "--dispatcher", "http://127.0.0.1:1"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(testing::lastLine(down.err),
            "reading dispatcher status: Get \"http://127.0.0.1:1/status\": connect: "
            "connection refused");

  dispatcher_->signal(SIGTERM);
  EXPECT_EQ(dispatcher_->wait(), 0) << dispatcher_->err();
  stopListener(0);
  stopListener(1);
}

}  // namespace
}  // namespace korvo
