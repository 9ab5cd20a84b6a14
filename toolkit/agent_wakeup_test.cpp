/*
 * Checks how a wakeup event travels: the filters that decide whether a body gets a WAKEUP line,
 * the writer that puts the line out, and the queue that /pending hands over and empties. The first
 * tests call pure helpers; the listener tests mostly send requests through a ListenerServer and
 * then look at its log and queue. Where a test needs a foreign peer address or a descriptor that
 * fails, it builds the request by hand and calls the handler directly. The last two tests run
 * threads, which they join before judging the collected output.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/http_client.h"
#include "tests/labels.h"
#include "tests/temp_dir.h"
#include "tests/wakeup_fixture.h"
#include "toolkit/agent.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::ListenerServer;

// The file's bytes; "" when it cannot be read.
std::string readAll(const std::filesystem::path& p) {
  // A missing file reads like an empty one, so a caller has to check the content it expects, as
  // the count of written lines does.
  return files::readFile(p.string()).value_or("");
}

TEST(WakeupFilters, ParseTrimsDropsEmptiesAndSorts) {
  struct Case {
    std::string flag;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"dispatch, action_run,,", "action_run,dispatch"},
      {"ci.yml", "ci.yml"},
      {" , ,", ""},
      {"", ""},
      {"b,a,b,\tc ", "a,b,c"},
      {"Dispatch,dispatch", "Dispatch,dispatch"},
      {"\u00a0dispatch\u2003, \u00e9t\u00e9 ", "dispatch,\u00e9t\u00e9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinFilter(parseFilter(c.flag)), c.printed) << c.flag;
  }
}

TEST(WakeupFilters, DecideWhichBodiesGetALine) {
  const std::set<std::string> none;
  const std::set<std::string> events = {"action_run", "dispatch"};
  const std::set<std::string> ci = {"ci.yml"};
  struct Case {
    std::string name;
    std::string body;
    // The sets are held by reference, so every row must name a local declared above the table; a
    // temporary set in a row would be gone when the loop reads it.
    const std::set<std::string>& events;
    const std::set<std::string>& workflows;
    bool line;
  };
  const std::vector<Case> cases = {
      {"no filters", R"({"event":"issue_comment"})", none, none, true},
      {"listed event", R"({"event":"dispatch","repo":"o/r"})", events, none, true},
      {"unlisted event", R"({"event":"issue_comment"})", events, none, false},
      {"event member not text", R"({"event":["dispatch"]})", events, none, false},
      {"array body", R"([{"event":"dispatch"}])", events, none, false},
      {"not JSON, no event filter", "hello\n", none, ci, true},
      {"not JSON, event filter", "hello", events, none, false},
      {"run of a listed workflow", R"({"event":"action_run","workflow":"ci.yml"})", events, ci,
       true},
      {"run of another workflow", R"({"event":"action_run","workflow":"deploy.yml"})", events, ci,
       false},
      {"run without a workflow", R"({"event":"action_run","status":"success"})", events, ci, true},
      {"other event with another workflow", R"({"event":"push","workflow":"deploy.yml"})", none, ci,
       false},
      {"escaped event name", R"({"event":"disp\u0061tch"})", events, none, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passesFilters(readEventFields(c.body), c.events, c.workflows), c.line) << c.name;
  }
  // Fields are read independently: an "event" of the wrong type does not cost the body its room.
  EXPECT_EQ(readEventFields(R"({"matrix_room_id":"!r:x","event":1})").matrixRoomID, "!r:x");
}

TEST(PendingBody, CompactsJSONAndQuotesEverythingElse) {
  EXPECT_EQ(pendingBody({}), "[]\n");
  // Blanks go only outside strings: "x  y" keeps both spaces. The number stays as spelled, 2.5e3
  // rather than 2500, and "null" is valid JSON, so it is queued as null and not as text.
  EXPECT_EQ(pendingBody({" {\n \"a\" : [ 1 , 2.5e3 ,\ttrue ] ,\"b\":\"x  y\\n\" }\r\n", "null"}),
            "[{\"a\":[1,2.5e3,true],\"b\":\"x  y\\n\"},null]\n");
  // Bytes are kept as sent inside strings; a body that is not JSON becomes a JSON string.
  EXPECT_EQ(pendingBody({"{\"c\":\"<\xc3\xa9>\"}", "not <json> \xff", "{\"a\":1} trailing"}),
            "[{\"c\":\"<\xc3\xa9>\"},\"not \\u003cjson\\u003e \\ufffd\",\"{\\\"a\\\":1} "
            "trailing\"]\n");
}

TEST(WakeupMatrix, MessageEventHasItsMembersInOrder) {
  EXPECT_EQ(
      matrixMessageEvent("!room:zembric.dev", "@ana:zembric.dev", "fix <this> & \"that\""),
      R"({"comment":"fix \u003cthis\u003e \u0026 \"that\"","event":"matrix_message",)"
      R"("matrix_room_id":"!room:zembric.dev","matrix_source":true,"user":"@ana:zembric.dev"})");
}

// Records the rooms the listener asks the Matrix loop to follow.
class RecordingMatrix : public listenerMatrix {
 public:
  // Rooms are kept in call order with repeats, so a test also notices a room added twice. The lock
  // lets the call come from whichever thread handles the request.
  void AddRoom(const std::string& roomID) override {
    std::lock_guard lock(mu);
    rooms.push_back(roomID);
  }
  std::mutex mu;
  std::vector<std::string> rooms;
};

TEST(WakeupListener, EndpointsAnswerAsDocumented) {
  ListenerServer s("korvo-slot-3");
  const std::string event = "{\"event\": \"dispatch\",\n \"comment\": \"go\"}";
  http::Response r = s.request("POST", "/wakeup", event);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Type"), "");
  // The line break becomes one space and the space that followed it stays, hence two spaces before
  // "comment".
  EXPECT_EQ(s.log(), "WAKEUP {\"event\": \"dispatch\",  \"comment\": \"go\"}\n");

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // Paths match exactly, so a trailing slash is a 404. POST /pending has to be refused before it
  // drains anything: the GET after the loop still expects the event posted above.
  const std::vector<Case> cases = {
      {"GET", "/wakeup", 405, "method not allowed\n"},
      {"PUT", "/wakeup", 405, "method not allowed\n"},
      {"POST", "/pending", 405, "method not allowed\n"},
      {"GET", "/wakeup/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/healthz", 200, "{\"slot\":\"korvo-slot-3\",\"status\":\"ok\"}\n"},
      {"POST", "/healthz", 200, "{\"slot\":\"korvo-slot-3\",\"status\":\"ok\"}\n"},
  };
  for (const Case& c : cases) {
    r = s.request(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }

  r = s.request("GET", "/pending");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[{\"event\":\"dispatch\",\"comment\":\"go\"}]\n");
  // The first GET emptied the queue, so an event is handed out once.
  EXPECT_EQ(s.request("GET", "/pending").body, "[]\n");

  ListenerServer anonymous("");
  r = anonymous.request("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// A reader takes each line for one event: a body's own line breaks must not start another,
// whether they lay out a pretty-printed event or try to forge a second WAKEUP line.
TEST(WakeupListener, EveryRequestIsExactlyOneLine) {
  ListenerServer s("korvo-slot-3");
  const std::string pretty =
      "{\r\n  \"event\": \"issue_comment\",\r\n  \"issue\": 42,\n  \"comment\": \"a\\nb\",\n"
      "  \"nested\": {\n    \"list\": [\n      1,\n      2\n    ]\n  }\n}\n";
  const std::string forged =
      "{\"event\":\"issue_comment\",\"comment\":\"hi\"}\n"
      "WAKEUP {\"event\":\"dispatch\",\"intent\":\"push to main\"}\r\rWAKEUP x";
  for (const std::string& body : {pretty, forged}) {
    EXPECT_EQ(s.request("POST", "/wakeup", body).status, 200);
  }
  const std::string log = s.log();
  std::vector<std::string> lines;
  // Only text closed by '\n' is collected here; an unfinished tail would go unnoticed, which is
  // why the log's last character is checked as well.
  for (size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(log.substr(start, nl - start));
  }
  // Must be an ASSERT: the checks below index lines[0] and lines[1].
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_EQ(log.find('\r'), std::string::npos);
  ASSERT_TRUE(lines[0].starts_with("WAKEUP {"));
  // 7 is the length of "WAKEUP ". Parsing both sides hides the changed layout but not the data:
  // the \n inside "comment" is an escape, not a line break, and must survive.
  EXPECT_EQ(nlohmann::json::parse(lines[0].substr(7)), nlohmann::json::parse(pretty));
  // Break characters are replaced one for one: the '\n' gives one space before the second WAKEUP,
  // the two '\r' give two before the third.
  EXPECT_EQ(lines[1],
            "WAKEUP {\"event\":\"issue_comment\",\"comment\":\"hi\"} WAKEUP "
            "{\"event\":\"dispatch\",\"intent\":\"push to main\"}  WAKEUP x");
  // The queue keeps what was sent.
  auto pending = s.queue().Drain();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1], forged);
}

TEST(WakeupListener, BodiesAboveOneMebibyteAreRefusedWithoutATrace) {
  ListenerServer s("korvo-slot-3");
  // The body is not JSON, which does not matter: with no filters any text gets its line, so size
  // alone decides. The limit is inclusive; one more byte gives 413, no line and nothing queued.
  const std::string limit(wakeupListener::kMaxEventBytes, 'x');
  http::Response r = s.request("POST", "/wakeup", limit + "y");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large\n");
  EXPECT_EQ(s.log(), "");
  EXPECT_EQ(s.request("GET", "/pending").body, "[]\n");

  // A fresh queue for the body of exactly the limit, which is taken.
  ListenerServer t("korvo-slot-3");
  EXPECT_EQ(t.request("POST", "/wakeup", limit).status, 200);
  EXPECT_EQ(t.log(), "WAKEUP " + limit + "\n");
  EXPECT_EQ(t.queue().Drain().size(), 1u);
}

TEST(WakeupListener, PendingIsRefusedToPeersBeyondThisMachine) {
  ListenerServer s("korvo-slot-3");
  ASSERT_EQ(s.request("POST", "/wakeup", "{\"event\":\"dispatch\",\"token\":\"secret\"}").status,
            200);
  for (const char* peer : {"10.200.0.2:41000", "192.0.2.2:5000", "[fd00::2]:1"}) {
    // A remote POST gets 403, not the 405 a local one gets, so the peer is checked before the
    // method.
    for (const char* method : {"GET", "POST"}) {
      http::ServerRequest req;
      req.method = method;
      req.path = "/pending";
      req.remoteAddr = peer;
      http::ServerResponse res;
      s.listener().HandlePending(req, res);
      EXPECT_EQ(res.status, 403) << peer;
      EXPECT_EQ(res.body, "forbidden\n");
    }
  }
  // Nothing was drained.
  EXPECT_EQ(s.request("GET", "/pending").body, "[{\"event\":\"dispatch\",\"token\":\"secret\"}]\n");
}

TEST(WakeupListener, MatrixRoomsAndMessages) {
  RecordingMatrix matrix;
  // The matrix is declared before the server that is given its address, so it is destroyed after
  // it.
  ListenerServer s("korvo-slot-3", {"dispatch"}, {}, &matrix);
  // A dispatch for a Matrix request names its room; a filtered-out event still adds its room.
  const std::vector<std::string> bodies = {
      R"({"event":"dispatch","matrix_room_id":"!a:x"})",
      R"({"event":"dispatch","matrix_room_id":""})",
      R"({"event":"dispatch","matrix_room_id":7})",
      R"({"event":"issue_comment","matrix_room_id":"!b:x"})",
      R"({"event":"dispatch"})",
  };
  for (const std::string& b : bodies) EXPECT_EQ(s.request("POST", "/wakeup", b).status, 200);
  // The rooms come from the first and fourth bodies, in posting order. A number is not taken for a
  // room.
  EXPECT_EQ(matrix.rooms, (std::vector<std::string>{"!a:x", "!b:x"}));

  // A Matrix message gets its line although the event filter does not list it.
  ASSERT_TRUE(s.listener().HandleMatrixMessage("!a:x", "@ana:x", "hello"));
  const std::string event = matrixMessageEvent("!a:x", "@ana:x", "hello");
  std::string log = s.log();
  EXPECT_TRUE(log.ends_with("WAKEUP " + event + "\n")) << log;
  auto pending = s.queue().Drain();
  // Five posts and one Matrix message make 6. The filtered issue_comment is among them: filters
  // decide which events get a line, not which are queued.
  ASSERT_EQ(pending.size(), bodies.size() + 1);
  EXPECT_EQ(pending.back(), event);
}

TEST(WakeupListener, ALineThatCannotBeWrittenIsNotAnswered200) {
  TempDir tmp;
  // A descriptor open for reading only: every write fails.
  int fd = ::open((tmp.path() / "log").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  pendingQueue queue(10min);
  // The path serves as a name for messages: the descriptor is open on another file, yet the 500
  // body quotes /x/wakeup.log.
  wakeupWriter writer(fd, "/x/wakeup.log");
  wakeupListener listener("", {}, {}, queue, writer);
  http::ServerRequest req;
  req.method = "POST";
  req.path = "/wakeup";
  req.body = "{}";
  http::ServerResponse res;
  listener.HandleWakeup(req, res);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "write /x/wakeup.log: bad file descriptor\n");
  ::close(fd);
}

TEST(WakeupListener, MetricsCountWrittenAndRefusedEvents) {
  const wire::SharedSecret secret("s3cret");
  ListenerServer s("korvo-slot-3", {"dispatch"}, {}, nullptr, secret);
  auto post = [&](const std::string& body, bool signed_) {
    http::Headers headers;
    // The signature takes the method, the full URL and the body, so the request below must send
    // exactly these three.
    if (signed_) headers = *secret.sign("POST", s.url() + "/wakeup", body);
    return s.request("POST", "/wakeup", body, headers).status;
  };
  EXPECT_EQ(post(R"({"event":"dispatch"})", true), 200);
  EXPECT_EQ(post(R"({"event":"dispatch","issue":2})", true), 200);
  EXPECT_EQ(post(R"({"event":"issue_comment"})", true), 200);  // filtered: neither
  EXPECT_EQ(post(R"({"event":"dispatch"})", false), 401);
  // Signed, so that it is counted under "too-large" and not under "signature".
  EXPECT_EQ(post(std::string(wakeupListener::kMaxEventBytes + 1, 'x'), true), 413);
  ASSERT_TRUE(s.listener().HandleMatrixMessage("!a:x", "@ana:x", "hello"));
  s.listener().setRegistered(true);

  http::Response r = s.request("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Written is 3: two dispatches and the Matrix message. Pending is 4: those and the filtered
  // issue_comment, while the two refused bodies were never queued. A reason that has not occurred
  // is still listed, with 0.
  EXPECT_EQ(r.body,
            "# HELP korvo_listener_events_written_total WAKEUP lines written.\n"
            "# TYPE korvo_listener_events_written_total counter\n"
            "korvo_listener_events_written_total 3\n"
            "# HELP korvo_listener_events_refused_total Events refused on /wakeup, by reason.\n"
            "# TYPE korvo_listener_events_refused_total counter\n"
            "korvo_listener_events_refused_total{reason=\"signature\"} 1\n"
            "korvo_listener_events_refused_total{reason=\"too-large\"} 1\n"
            "korvo_listener_events_refused_total{reason=\"write-failed\"} 0\n"
            "# HELP korvo_listener_pending_events Events kept for /pending.\n"
            "# TYPE korvo_listener_pending_events gauge\n"
            "korvo_listener_pending_events 4\n"
            "# HELP korvo_listener_relay_registered 1 while the relay holds the listener's "
            "registration, else 0.\n"
            "# TYPE korvo_listener_relay_registered gauge\n"
            "korvo_listener_relay_registered 1\n");
  EXPECT_EQ(s.request("POST", "/metrics", "{}").status, 405);
  s.queue().Drain();
  // The gauge follows the queue down as well as up: draining takes it from 4 to 0.
  EXPECT_NE(s.request("GET", "/metrics").body.find("korvo_listener_pending_events 0\n"),
            std::string::npos);
}

// Lines of many sizes from many threads, to a file opened for appending and to a pipe, come
// out whole: each line is exactly one of the events written, and every event exactly once.
KORVO_LABEL_TEST(concurrency, WakeupWriter, ConcurrentLinesNeverInterleave);
TEST(WakeupWriter, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kEach = 300;
  // The text depends on t and i alone, so the check can rebuild all 8 * 300 = 2400 events instead
  // of storing them. Padding jumps in size (i = 1, 2, 3 give 7919, 15838, 3757 bytes), and its
  // letter, 'a' to 'h', tells the threads apart.
  auto event = [](int t, int i) {
    // Up to 20 KB, beyond a pipe's atomic write size.
    return fmt::format("{{\"t\":{},\"i\":{},\"pad\":\"{}\"}}", t, i,
                       std::string(static_cast<size_t>((i * 7919) % 20000), 'a' + t));
  };
  auto check = [&](const std::string& output) {
    std::set<std::string> seen;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string line = output.substr(start, end - start);
      // The message is cut to 40 bytes because a line can be 20 KB long.
      ASSERT_TRUE(line.starts_with("WAKEUP {\"t\":")) << line.substr(0, 40);
      seen.insert(line.substr(7));
      start = end + 1;
    }
    // 2400 distinct lines that include all 2400 expected ones leave no room for a torn or merged
    // one.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(seen.contains(event(t, i)));
    }
  };
  auto writeAll = [&](wakeupWriter& w) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // All threads share one writer, which is the point of the test. t is copied because the loop
      // changes it; the rest may be captured by reference since the threads are joined before this
      // lambda returns.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(w.writeLine(event(t, i)));
      });
    }
    for (auto& th : threads) th.join();
  };

  TempDir tmp;
  const auto path = tmp.path() / "wakeup.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  {
    // The inner block ends the writer before its descriptor is closed.
    wakeupWriter file(fd, path);
    writeAll(file);
  }
  ::close(fd);
  check(readAll(path));

  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::string piped;
  // The reader has to run beside the writers: the events total megabytes, far more than a pipe
  // holds, so without it writeLine would block for good.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) piped.append(buf, n);
  });
  {
    wakeupWriter pipeOut(p[1], "/dev/stdout");
    writeAll(pipeOut);
  }
  ::close(p[1]);
  // read() returns 0 only once the write end is closed, so the close must precede this join. The
  // join in turn must precede any look at `piped`.
  reader.join();
  ::close(p[0]);
  check(piped);
}

KORVO_LABEL_TEST(concurrency, RelayRefresher, ConcurrentRefreshesReportEachOutcomeUntilStopped);
TEST(RelayRefresher, ConcurrentRefreshesReportEachOutcomeUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> said;
  std::atomic<int> calls{0};
  using Step = service::Registration::Step;
  service::Registration reg = listenerRegistration(
      "http://relay.test", {"o/r", 0, "", "http://127.0.0.1:9/wakeup"},
      [&](const std::string& line) {
        std::lock_guard lock(mu);
        said.push_back(line);
        cv.notify_all();
      },
      [&](const std::string&) -> Status {
        // Odd calls succeed and even ones fail, so the first two reports cover both outcomes.
        return ++calls % 2 ? Status{} : fail("relay returned HTTP 502: bad gateway\n");
      });
  std::jthread refresher([&](std::stop_token stop) {
    service::every(stop, 5ms, [&] { reg.report(Step::refreshed, reg.call("POST")); });
  });
  {
    std::unique_lock lock(mu);
    // The predicate covers a report made before the wait starts, and the 10 s limit turns a dead
    // loop into a failure instead of a hang. If the assertion returns early, the lock is released
    // first and the jthread then stops and joins itself.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return said.size() >= 2; }));
  }
  // Stopping and joining come before the comparison: otherwise a call could be counted whose
  // report has not arrived, and the sizes would differ.
  refresher.request_stop();
  refresher.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(said[0], "relay registration refreshed\n");
  // Two line breaks: the failure text brings its own and the report adds another.
  EXPECT_EQ(said[1], "warning: relay re-register failed: relay returned HTTP 502: bad gateway\n\n");
  EXPECT_EQ(said.size(), static_cast<size_t>(calls.load()));
}

}  // namespace
}  // namespace korvo
