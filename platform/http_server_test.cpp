/*
 * Exercises the HTTP server through real loopback sockets: a fixture registers a handful of
 * routes, serves them on a thread of its own, and each test talks to them as a client would.
 * Handlers run on the server's threads and note what they saw in vectors under mu_, which the test
 * reads after it has the response. A gate holds handlers blocked where a test needs requests in
 * progress at a known moment. Derived fixtures change only the options, to make connection caps,
 * deadlines, thread limits and body bounds small enough to reach. The order is fixed: routes, then
 * listen(), then serve(), and close() before serve()'s result is awaited.
 */
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "tests/eventually.h"
#include "tests/gate.h"
#include "tests/labels.h"
#include "tests/raw_http.h"

namespace korvo::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace std::chrono_literals;

using korvo::testing::RawConnection;

// Steps on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa". The tests use it with "HTTP/1.1 " to count status lines, that is, how many responses
// came back on a connection.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

KORVO_LABEL_SUITE(concurrency, ServerTest);

// A server on 127.0.0.1 with a few routes, serving on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  // Called from SetUp() and not from a constructor, so that a derived fixture's override takes
  // effect.
  virtual ServerOptions options() { return {}; }

  // All routes go in before serve() starts, because handle() changes the route table without a
  // lock while the server's threads read it. listen() comes before the thread too: from then on
  // the kernel queues connections, so a test may connect even if serve() has not accepted anything
  // yet.
  void SetUp() override {
    server_ = std::make_unique<Server>(options());
    // Answers any method. The body is 12 bytes long, which the HEAD case relies on when it checks
    // Content-Length.
    server_->handle("/healthz", 0, [](const ServerRequest&, ServerResponse& res) {
      res.send(200, "text/plain", "korvo-slot-1");
    });
    // Shared by two routes that differ in their body limit. A wrong method returns before anything
    // is recorded, so bodies_ and truncated_ grow together, by one entry for each POST. The entry
    // is made before the response goes out, so a test that has read its response finds it there.
    auto wakeup = [this](const ServerRequest& req, ServerResponse& res) {
      if (!allowMethod(req, res, "POST")) return;
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      truncated_.push_back(req.bodyTruncated);
      if (req.bodyTruncated) return res.error(413, "body too large");
      res.send(202, "application/json", R"({"ok":true})");
    };
    // The limit of 10 is the length of "0123456789": that body fits exactly, and one more byte
    // makes it truncated.
    server_->handle("/wakeup", 10, wakeup);
    server_->handle("/upload", 16 * 1024, wakeup);
    // Returns what the handler was given as response headers, so that a client can compare it with
    // what it sent. The header is looked up as "x-TOKEN" although clients send "X-Token", which
    // shows that names match in any case.
    server_->handle("/echo", 1 << 20, [](const ServerRequest& req, ServerResponse& res) {
      res.headers.emplace_back("X-Method", std::string(req.method));
      res.headers.emplace_back("X-Query", std::string(req.query));
      res.headers.emplace_back("X-Name", req.queryValue("name"));
      res.headers.emplace_back("X-Token", std::string(req.header("x-TOKEN")));
      res.headers.emplace_back("X-Remote", std::string(req.remoteAddr));
      res.send(200, "application/octet-stream", req.body);
    });
    // Stays in the handler until the gate opens. Tests call waitEntered() first, to be sure the
    // request is in its handler and no longer merely arriving.
    server_->handle("/slow", 0, [this](const ServerRequest&, ServerResponse& res) {
      gate_.enter();
      res.send(200, "text/plain", "slow done");
    });
    server_->handle("/throw", 0, [](const ServerRequest&, ServerResponse&) {
      throw std::runtime_error("handler failed");
    });
    // The limit equals the body size that the test of the pending body bound declares, 100,000
    // bytes.
    server_->handle("/big", 100'000, [](const ServerRequest& req, ServerResponse& res) {
      res.send(200, "application/octet-stream", req.body);
    });
    // Its check refuses heads with X-Refuse, throws at X-Throw, and notes what it saw.
    server_->handle(
        "/checked", 1 << 20,
        [this](const ServerRequest& req, ServerResponse& res) {
          std::lock_guard lock(mu_);
          bodies_.push_back(req.body);
          res.send(202, "text/plain", "handled");
        },
        [this](const ServerRequest& req, ServerResponse& res) {
          {
            std::lock_guard lock(mu_);
            checked_.push_back(fmt::format("{} {} body={} from={}", req.method, req.path,
                                           req.body.size(), req.remoteAddr.substr(0, 10)));
          }
          if (!req.header("X-Throw").empty()) throw std::runtime_error("check failed");
          // True lets the request go on to its body and handler; false ends it with the response
          // filled in here.
          if (req.header("X-Refuse").empty()) return true;
          res.error(403, "refused");
          return false;
        });
    // Port 0 lets the kernel choose a free one, so test programs can run side by side. port()
    // gives the real number only after listen() has succeeded.
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    base_ = fmt::format("http://127.0.0.1:{}", server_->port());
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }

  // The gate opens first, because a handler still blocked in /slow would keep its thread from
  // ending when the server is destroyed. close() must precede get(), since serve() returns only
  // once the server is stopped.
  void TearDown() override {
    gate_.open();
    server_->close();
    // Invalid when the test has already taken the result, or when SetUp() failed before it started
    // the thread; googletest runs TearDown() in that case too.
    if (serving_.valid()) {
      EXPECT_TRUE(serving_.get().has_value());
    }
  }

  Result<Response> get(const std::string& path) const { return client_.get(base_ + path); }

  testing::Gate gate_;
  std::mutex mu_;
  std::vector<std::string> bodies_;   // guarded by mu_
  std::vector<bool> truncated_;       // guarded by mu_
  std::vector<std::string> checked_;  // guarded by mu_
  Client client_{std::chrono::seconds(10)};
  // Last, so that its threads are joined before the state its handlers use goes away.
  std::unique_ptr<Server> server_;
  std::string base_;
  // Declared after server_ and so destroyed before it. The destructor of a future from std::async
  // waits for its thread, so serve() has returned by the time the server goes.
  std::future<Status> serving_;
};

// Paths match as a whole and by case: a trailing slash, capitals or a mere prefix such as "/wake"
// all give 404. The query is not part of the match. No fallback is registered, so the 404 comes
// from the server itself, while the 405 comes from the handler's method check.
TEST_F(ServerTest, RoutesExactPathsForEveryMethod) {
  struct Case {
    std::string method, path;
    int status;
    std::string body, contentType;
  };
  const std::string plain = "text/plain; charset=utf-8";
  for (const Case& c : std::vector<Case>{
           {"GET", "/healthz", 200, "korvo-slot-1", "text/plain"},
           {"DELETE", "/healthz", 200, "korvo-slot-1", "text/plain"},
           {"GET", "/healthz?verbose=1", 200, "korvo-slot-1", "text/plain"},
           {"HEAD", "/healthz", 200, "", "text/plain"},
           {"GET", "/wakeup", 405, "method not allowed\n", plain},
           {"PUT", "/wakeup", 405, "method not allowed\n", plain},
           {"GET", "/healthz/", 404, "404 page not found\n", plain},
           {"GET", "/HEALTHZ", 404, "404 page not found\n", plain},
           {"GET", "/", 404, "404 page not found\n", plain},
           {"POST", "/wake", 404, "404 page not found\n", plain},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = client_.send(Request{c.method, base_ + c.path, {}, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Content-Type"), c.contentType);
    // HEAD has no body but must announce the length a GET would have had, 12 for "korvo-slot-1".
    if (c.method == "HEAD") {
      EXPECT_EQ(r->header("Content-Length"), "12");
    }
  }
}

// The raw query stays encoded in X-Query, while queryValue() decodes it: "a%2Fb+c" becomes "a/b
// c", with %2F as a slash and the plus sign as a space.
TEST_F(ServerTest, HandlerSeesTheRequest) {
  auto r = client_.send(Request{"PATCH",
                                base_ + "/echo?name=a%2Fb+c&x=1",
                                {{"X-Token", "abc"}, {"Content-Type", "text/plain"}},
                                "payload"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "payload");
  EXPECT_EQ(r->header("X-Method"), "PATCH");
  EXPECT_EQ(r->header("X-Query"), "name=a%2Fb+c&x=1");
  EXPECT_EQ(r->header("X-Name"), "a/b c");
  EXPECT_EQ(r->header("X-Token"), "abc");
  EXPECT_THAT(r->header("X-Remote"), StartsWith("127.0.0.1:"));
  // The handler's own type, not the text/plain that the request carried.
  EXPECT_EQ(r->header("Content-Type"), "application/octet-stream");
  // No handler sets Date; the server adds it.
  EXPECT_FALSE(r->header("Date").empty());
}

// A body over the limit still reaches the handler, cut to the limit and flagged, and the handler
// chooses the 413. The largest case, 204,800 bytes, is many reads of 16 KiB long, so the client is
// still sending when the limit is passed and must get the answer all the same.
TEST_F(ServerTest, BodyIsReadUpToTheRouteLimit) {
  struct Case {
    std::string body;
    int status;
    std::string seen;
    bool truncated;
  };
  const std::string big(200 * 1024, 'b');
  std::vector<Case> cases = {
      {"short", 202, "short", false},
      {"0123456789", 202, "0123456789", false},
      {"0123456789X", 413, "0123456789", true},
      {big, 413, big.substr(0, 10), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body.size());
    auto r = client_.post(base_ + "/wakeup", "application/json", c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    std::lock_guard lock(mu_);
    // Each request adds one entry, so entry i belongs to case i. It is an ASSERT because the next
    // lines index with i.
    ASSERT_EQ(bodies_.size(), i + 1);
    EXPECT_EQ(bodies_[i], c.seen);
    EXPECT_EQ(truncated_[i], c.truncated);
  }
}

// The handler gets the decoded bytes, without sizes, extensions or trailers: chunks of 3 and 4
// give "abcdefg". In the second case 8 + 8 bytes pass the limit of 10, so the second chunk
// contributes only "89". In the third the size "A" is hexadecimal for 10, exactly the limit, and
// nothing is cut.
TEST_F(ServerTest, ChunkedBodiesAndExpectContinue) {
  struct Case {
    std::string name, request, wantBody;
    bool truncated;
  };
  for (const Case& c : std::vector<Case>{
           {"chunked within the limit",
            "POST /wakeup HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: t\r\n\r\n",
            "abcdefg", false},
           {"chunked over the limit",
            "POST /wakeup HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n",
            "0123456789", true},
           {"chunked exactly at the limit",
            "POST /wakeup HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "A\r\n0123456789\r\n0\r\n\r\n",
            "0123456789", false},
       }) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->port());
    conn.send(c.request);
    std::string response = conn.readToEnd();
    EXPECT_THAT(response, StartsWith(c.truncated ? "HTTP/1.1 413" : "HTTP/1.1 202"));
    // Expected for the accepted bodies as well: the connection ends after a chunked request here
    // even when its body was complete, which is also what lets readToEnd() finish.
    EXPECT_THAT(response, HasSubstr("Connection: close\r\n"));
    std::lock_guard lock(mu_);
    EXPECT_EQ(bodies_.back(), c.wantBody);
    EXPECT_EQ(truncated_.back(), c.truncated);
  }

  RawConnection conn(server_->port());
  conn.send(
      "POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The interim response is 25 bytes, a status line and an empty line with no headers. The client
  // holds its body back until it has seen this, so the server must send it before it waits for the
  // four bytes.
  EXPECT_EQ(conn.readResponse().substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.send("ping");
  EXPECT_THAT(conn.readResponse(), StartsWith("HTTP/1.1 202"));
}

// Covers the state that a request keeps between reads. A piece of 13 KiB fits in one 16 KiB read,
// while chunks of 20 and 40 KiB need several. For /upload, 16 chunks of 1,024 fill the limit of
// 16,384 exactly and the 17th passes it; for /wakeup the 11th one-byte chunk does.
TEST_F(ServerTest, BodiesArrivingInPiecesKeepTheirRequest) {
  // Each piece is sent after a pause, so the server reads the body over several reads.
  struct Case {
    std::string name, path;
    bool chunked;
    std::vector<size_t> pieces;  // sizes of the chunks, or of the sends of a sized body
    std::chrono::milliseconds pause;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"a large first chunk, the last one later", "/echo", true, {13 * 1024, 10}, 300ms, 200},
           {"chunks larger than a read",
            "/echo",
            true,
            {20 * 1024, 40 * 1024, 20 * 1024},
            50ms,
            200},
           {"many small chunks", "/echo", true, std::vector<size_t>(40, 3), 5ms, 200},
           {"over the limit in many chunks", "/upload", true, std::vector<size_t>(40, 1024), 5ms,
            413},
           {"over the limit in many tiny chunks", "/wakeup", true, std::vector<size_t>(12, 1), 20ms,
            413},
           {"over the limit in a large chunk", "/wakeup", true, {5, 30 * 1024}, 50ms, 413},
           {"a sized body in pieces", "/echo", false, {10, 13 * 1024, 7}, 100ms, 200},
       }) {
    SCOPED_TRACE(c.name);
    std::string body;
    RawConnection conn(server_->port());
    std::string request = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\n";
    size_t total = 0;
    // Summed up front because a sized body has to announce its full length in the head, before the
    // first piece goes out.
    for (size_t n : c.pieces) total += n;
    request += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                         : fmt::format("Content-Length: {}\r\n\r\n", total);
    ASSERT_TRUE(conn.send(request));
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      std::this_thread::sleep_for(c.pause);
      // Neighbouring pieces have different letters, so a piece that was lost, repeated or put in
      // the wrong place changes the comparison.
      std::string piece(c.pieces[i], static_cast<char>('a' + i % 26));
      body += piece;
      // The result is not checked: past the limit the server may answer and close while pieces are
      // still being sent, and a failed send is then expected.
      conn.send(c.chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece);
    }
    if (c.chunked) conn.send("0\r\n\r\n");
    std::string response = conn.readResponse();
    size_t headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      ADD_FAILURE() << "no response";
      continue;
    }
    std::string head = response.substr(0, headEnd);
    if (!head.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) {
      ADD_FAILURE() << head;  // and on to the next case
      continue;
    }
    if (c.status == 200) {
      EXPECT_THAT(head, HasSubstr("X-Method: POST\r\n"));
      // Compared as a flag: a failure would print the whole body.
      EXPECT_TRUE(response.substr(headEnd + 4) == body) << response.size() - headEnd - 4;
    } else {
      std::lock_guard lock(mu_);
      // The handler must have been given the first bytes up to the route's limit and no others,
      // however the chunks were split.
      EXPECT_TRUE(bodies_.back() == body.substr(0, c.path == "/wakeup" ? 10 : 16 * 1024));
      EXPECT_TRUE(truncated_.back());
    }
  }

  // Chunk framing cut inside a size line and between its CR and LF.
  RawConnection conn(server_->port());
  conn.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1");
  // With the "1" already sent, the first two pieces complete the size line "10", hexadecimal for
  // 16, the number of letters that follow. The other cuts fall between the CR and LF after the
  // data, and inside the empty line that ends the body.
  for (std::string_view piece : {"0\r", "\nabcdefghijklmnop\r", "\n", "0\r\n\r", "\n"}) {
    std::this_thread::sleep_for(20ms);
    conn.send(piece);
  }
  EXPECT_THAT(conn.readResponse(), ::testing::EndsWith("\r\n\r\nabcdefghijklmnop"));
}

// With keep-alive, whatever a request leaves unread sits where the next request would begin. The
// server must therefore end the connection after such a response instead of parsing on.
TEST_F(ServerTest, UnreadBodyNeverReachesTheNextRequest) {
  // The cut-off part of the body looks like a request of its own; it must not be answered.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection conn(server_->port());
  // The length announced is 44: ten digits, which fill the route's limit, and the 34 bytes of the
  // embedded request, which stay part of this body.
  conn.send(fmt::format("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}{}",
                        10 + smuggled.size(), "0123456789", smuggled));
  std::string all = conn.readToEnd();
  EXPECT_THAT(all, StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  // One status line means one response; a second would show that the rest of the body had been
  // taken for a request.
  EXPECT_EQ(count(all, "HTTP/1.1 "), 1u);

  // An unknown path leaves its body unread too.
  RawConnection other(server_->port());
  other.send("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  all = other.readToEnd();
  EXPECT_THAT(all, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(count(all, "HTTP/1.1 "), 1u);
}

// A hundred requests in turn on one connection, then three in a single send, of which the server
// reads more than one request's bytes at a time and has to keep the surplus for the next.
TEST_F(ServerTest, KeepAliveHasNoRequestCap) {
  RawConnection conn(server_->port());
  for (int i = 0; i < 100; ++i) {
    conn.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string response = conn.readResponse();
    ASSERT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n")) << "request " << i;
    ASSERT_THAT(response, ::testing::Not(HasSubstr("Connection: close")));
  }
  // Pipelined requests are answered in order.
  conn.send(
      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\none"
      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo"
      "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  // Matching the blank line and the body together shows that the response ends after its own three
  // bytes, with nothing of the next one in it.
  EXPECT_THAT(conn.readResponse(), ::testing::EndsWith("\r\n\r\none"));
  EXPECT_THAT(conn.readResponse(), ::testing::EndsWith("\r\n\r\ntwo"));
  std::string last = conn.readResponse();
  EXPECT_THAT(last, HasSubstr("Connection: close\r\n"));
  // The last request asked for the close, so after its response the stream ends with nothing more.
  EXPECT_EQ(conn.readToEnd(), "");

  // HTTP/1.0 closes unless asked to keep the connection.
  RawConnection old(server_->port());
  old.send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_THAT(old.readResponse(), HasSubstr("Connection: keep-alive\r\n"));
  // The same connection, kept open by the first request's header. Without that header HTTP/1.0
  // defaults to closing.
  old.send("GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_THAT(old.readToEnd(), HasSubstr("Connection: close\r\n"));
}

// After a bad head or bad body framing there is no telling where a next request would start, so an
// error response also closes the connection. Two different Content-Length values are refused for
// that reason, not resolved to one. Unsupported versions and codings get statuses of their own,
// 505 and 501, and a header of 70 KiB gets 431.
TEST_F(ServerTest, MalformedRequestsAreAnsweredAndClosed) {
  struct Case {
    std::string request, wantStatus;
  };
  for (const Case& c : std::vector<Case>{
           {"GARBAGE\r\n\r\n", "400"},
           {"GET /healthz\r\n\r\n", "400"},
           {"GET /healthz HTTP/2.0\r\n\r\n", "505"},
           {"GET /healthz HTTP/1.1\r\nNo colon here\r\n\r\n", "400"},
           {"GET /healthz HTTP/1.1\r\n Folded: x\r\n\r\n", "400"},
           {"POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
           {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400"},
           {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
           {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
           {"GET /healthz HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "431"},
       }) {
    SCOPED_TRACE(c.request.substr(0, 60));
    RawConnection conn(server_->port());
    conn.send(c.request);
    std::string all = conn.readToEnd();
    EXPECT_THAT(all, StartsWith("HTTP/1.1 " + c.wantStatus + " "));
    EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  }
  // The errors stayed with their connections; the server still answers a new request.
  auto r = get("/healthz");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

// An exception from a handler must not leave the server's thread, where it would end the process.
// It becomes a 500 with a fixed text, and the exception's own message is not sent to the client.
TEST_F(ServerTest, ThrowingHandlerGets500AndServiceGoesOn) {
  auto r = get("/throw");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "internal server error\n");
  r = get("/healthz");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

// There are at most four event loops, and a handler runs on its loop's thread. Eight handlers can
// be blocked at once only if loops are taken from the blocked threads and given to others, which
// serve()'s thread does when it finds the same handler still running at its next look.
TEST_F(ServerTest, SlowHandlersDoNotHoldUpOthers) {
  // More blocked requests than there are cores: each connection has its own thread.
  constexpr int kSlow = 8;
  std::vector<std::future<Result<Response>>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::async(std::launch::async, [this] { return get("/slow"); }));
  }
  // All eight must be inside their handlers before the health check is sent, or it might be
  // answered while a loop was still free.
  ASSERT_TRUE(gate_.waitEntered(kSlow));
  auto r = get("/healthz");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  gate_.open();
  for (auto& f : slow) {
    auto s = f.get();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->body, "slow done");
  }
}

// Every body names its thread and its round, such as "3-17", so a response delivered to the wrong
// request is not counted. Successes are added up in an atomic and checked once after the threads
// are joined: 16 times 40 makes 640.
TEST_F(ServerTest, ManyConcurrentRequests) {
  constexpr int kThreads = 16, kEach = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = fmt::format("{}-{}", t, i);
        auto r = client_.post(base_ + "/echo", "text/plain", body);
        if (r && r->status == 200 && r->body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

// close() is the hard stop: it does not wait for handlers. The gate stays shut until TearDown(),
// so whatever returns here does so with the handler still blocked.
TEST_F(ServerTest, CloseCutsRequestsInProgress) {
  auto inFlight = std::async(std::launch::async, [this] { return get("/slow"); });
  ASSERT_TRUE(gate_.waitEntered(1));
  RawConnection idle(server_->port());
  ASSERT_TRUE(idle.connected());
  server_->close();
  server_->close();  // idempotent

  // serve() returns while the handler is still blocked, and the client sees the cut.
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(serving_.get().has_value());
  ASSERT_EQ(inFlight.wait_for(5s), std::future_status::ready);
  auto r = inFlight.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith(fmt::format("Get \"{}/slow\": ", base_)));
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_FALSE(get("/healthz").has_value());
}

// The graceful counterpart of close(): idle connections are ended at once, while a request that
// has reached its handler is allowed to finish and its client gets the whole response.
TEST_F(ServerTest, ShutdownLetsRequestsInProgressFinish) {
  auto inFlight = std::async(std::launch::async, [this] { return get("/slow"); });
  ASSERT_TRUE(gate_.waitEntered(1));
  // An idle keep-alive connection does not hold the shutdown up.
  RawConnection idle(server_->port());
  // One complete exchange makes the connection idle between requests, the state that shutdown may
  // cut.
  idle.send("GET /healthz HTTP/1.1\r\n\r\n");
  ASSERT_THAT(idle.readResponse(), StartsWith("HTTP/1.1 200"));

  // On another thread because shutdown() blocks until the requests are done, and this test has to
  // open the gate meanwhile.
  auto stopping = std::async(std::launch::async, [this] { return server_->shutdown(10s); });
  EXPECT_EQ(idle.readToEnd(), "");
  // Still waiting after 200 ms, because of the request in /slow; the idle connection has already
  // been closed by then.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  gate_.open();
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopping.get().has_value());
  auto r = inFlight.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "slow done");
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(serving_.get().has_value());
}

// When the bound runs out, shutdown() reports an error that names it and cuts what is left, so the
// client of the blocked request sees a failure and serve() still returns normally.
TEST_F(ServerTest, ShutdownWaitsAtMostItsBound) {
  auto inFlight = std::async(std::launch::async, [this] { return get("/slow"); });
  ASSERT_TRUE(gate_.waitEntered(1));
  // The handler stays blocked for 10 s unless released; shutdown gives up long before.
  auto stopping = std::async(std::launch::async, [this] { return server_->shutdown(200ms); });
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  Status stopped = stopping.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "shutdown: requests still in progress after 200ms");
  ASSERT_EQ(inFlight.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(inFlight.get().has_value());
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(serving_.get().has_value());
}

// Threads of this process.
size_t threadCount() {
  size_t n = 0;
  // Linux lists one directory here for each thread of the process. The test's own threads are
  // among them, so a count means something only in comparison with an earlier one.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Sixty connections, twenty in each state. Waiting connections are entries in an event loop, so
// the number of threads must not follow the number of connections.
TEST_F(ServerTest, IdleAndSlowConnectionsHoldNoThread) {
  const size_t before = threadCount();
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 60; ++i) {
    conns.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(conns.back()->connected());
    // A third send nothing, a third half a head, a third a head and half a body.
    if (i % 3 == 1) conns.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\n");
    if (i % 3 == 2) conns.back()->send("POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc");
  }
  // Made after the sixty, this connection is accepted after them too, so its answer shows that the
  // server has already taken them on.
  ASSERT_EQ(get("/healthz")->status, 200);
  // The margin allows for loop threads that start after the first count; a thread for each
  // connection would exceed it many times over.
  EXPECT_LT(threadCount(), before + 8);
  // Connection 2 is the first that stopped inside its body, with "abc" of 9 bytes. The other six
  // complete it, which shows that its partial input was kept.
  conns[2]->send("defghi");
  EXPECT_THAT(conns[2]->readResponse(), ::testing::EndsWith("\r\n\r\nabcdefghi"));
}

// A route's check runs on the head alone, so a request can be turned away without receiving its
// body. A refusal and an exception both end the matter there; only a request that passes is sent
// 100 Continue and goes on to the handler.
TEST_F(ServerTest, HeadCheckAnswersBeforeTheBody) {
  struct Case {
    std::string name, head;
    std::string body;  // sent after the answer to the head, when it passed
    std::string wantStatus, wantBody;
  };
  // A million bytes is below the route's limit of 1,048,576, so a refusal comes from the check and
  // not from the size. The head is left open for each case to add its headers and the empty line.
  const std::string big = "POST /checked HTTP/1.1\r\nContent-Length: 1000000\r\n";
  for (const Case& c : std::vector<Case>{
           {"refused, its body never sent", big + "X-Refuse: 1\r\n\r\n", "", "403", "refused\n"},
           {"refused with no 100 Continue", big + "X-Refuse: 1\r\nExpect: 100-continue\r\n\r\n", "",
            "403", "refused\n"},
           {"refused without a body", "GET /checked HTTP/1.1\r\nX-Refuse: 1\r\n\r\n", "", "403",
            "refused\n"},
           {"a check that throws", big + "X-Throw: 1\r\n\r\n", "", "500",
            "internal server error\n"},
           {"passed, with its body later",
            "POST /checked HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "hello",
            "202", "handled"},
       }) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.send(c.head));
    std::string response = conn.readResponse();
    // Only the passing case has a body. Its first response is the interim one, and the final
    // response replaces it for the checks below.
    if (!c.body.empty()) {
      EXPECT_EQ(response.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
      conn.send(c.body);
      response = conn.readResponse();
    }
    EXPECT_THAT(response, StartsWith("HTTP/1.1 " + c.wantStatus + " "));
    EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\n" + c.wantBody));
    // For the refused cases this shows that the client was never invited to send a body that
    // nobody would read.
    EXPECT_THAT(response, ::testing::Not(HasSubstr("100 Continue")));
    if (c.body.empty()) {
      // An answered check ends the connection: its body is never read.
      EXPECT_THAT(response, HasSubstr("Connection: close\r\n"));
      EXPECT_EQ(conn.readToEnd(), "");
    }
  }
  std::lock_guard lock(mu_);
  // The check saw each head with no body yet; the handler ran for the one that passed.
  ASSERT_EQ(checked_.size(), 5u);
  // Entries follow the order of the cases: 2 is the refused GET, 4 the request that passed. Both
  // show body=0, the latter although its head announced five bytes.
  EXPECT_EQ(checked_[2], "GET /checked body=0 from=127.0.0.1:");
  EXPECT_EQ(checked_[4], "POST /checked body=0 from=127.0.0.1:");
  EXPECT_EQ(bodies_, std::vector<std::string>{"hello"});
}

// The server sees a connection within microseconds: polled often, given up after 5 s.
template <typename Pred>
bool eventuallySoon(Pred&& pred) {
  return eventually(pred, std::chrono::seconds(5), std::chrono::milliseconds(2));
}

// Connections are capped for each peer address, and a peer at its cap makes room by losing its own
// oldest unfinished request. So 600 heads from one address leave another address free to connect,
// and the flooding address keeps its newest connections.
TEST_F(ServerTest, OnePeerCannotFillTheServer) {
  // Unfinished heads from one address, more than the server takes at once.
  std::vector<std::unique_ptr<RawConnection>> heads;
  for (int i = 0; i < 600; ++i) {
    heads.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(heads.back()->connected());
    // Ends inside a header value, so the request has begun but can never reach a handler as it
    // stands.
    heads.back()->send("GET /healthz HTTP/1.1\r\nX-Slow: ");
  }
  // Accepted after all of them, and answered.
  RawConnection other(server_->port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other.send("GET /healthz HTTP/1.1\r\n\r\n"));
  EXPECT_THAT(other.readResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  ServerStats stats = server_->stats();
  EXPECT_EQ(stats.peers, 2u);
  // The first address at exactly its cap, plus the one connection from the second.
  EXPECT_EQ(stats.connections, ServerOptions{}.maxConnectionsPerPeer + 1);
  // The first address keeps its share, the last head among it, and is served.
  heads.back()->send("a\r\n\r\n");
  EXPECT_THAT(heads.back()->readResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

KORVO_LABEL_SUITE(concurrency, LimitsTest);

// A server with small limits and a record of what it reports.
class LimitsTest : public ServerTest {
 protected:
  // Three connections are few enough to fill by hand, and 400 ms is short enough to wait out. The
  // log callback is called by the server's threads, hence the lock.
  ServerOptions options() override {
    ServerOptions o;
    o.maxConnections = 3;
    o.requestTimeout = 400ms;
    o.errorLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    return o;
  }
  std::vector<std::string> log_;  // guarded by mu_
};

// The fourth connection is let in by cutting the one that has been idle longest, here idle[0],
// since the three had their answers one after another.
TEST_F(LimitsTest, AtTheCapTheLongestIdleConnectionGivesWay) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    idle.back()->send("GET /healthz HTTP/1.1\r\n\r\n");
    ASSERT_THAT(idle.back()->readResponse(), StartsWith("HTTP/1.1 200"));
  }
  // The cap is reached by idle connections: a health check is still answered.
  auto r = get("/healthz");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Closed by the server, not left to the client's read time limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(idle[0]->readToEnd(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // One connection was enough to make room, so the next oldest is still open and served.
  idle[1]->send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_THAT(idle[1]->readResponse(), StartsWith("HTTP/1.1 200"));
}

// A request that has reached its handler is never cut to make room. With three of those at a cap
// of three, the newcomer is the one refused.
TEST_F(LimitsTest, AtTheCapWithNoneIdleANewConnectionGets503) {
  std::vector<std::future<Result<Response>>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::async(std::launch::async, [this] { return get("/slow"); }));
  }
  // Needed before the extra connection: a request that is still arriving may be cut, and then the
  // newcomer would get in.
  ASSERT_TRUE(gate_.waitEntered(3));
  RawConnection extra(server_->port());
  extra.send("GET /healthz HTTP/1.1\r\n\r\n");
  std::string all = extra.readToEnd();
  EXPECT_THAT(all, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  gate_.open();
  for (auto& f : slow) {
    auto s = f.get();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->status, 200);
  }
  auto r = get("/healthz");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// The time limit covers the whole request and is not renewed by input. With a byte every 50 ms, a
// limit that restarted at each read of 400 ms would never run out. Five seconds of trickling gives
// about 100 bytes, far from the 1,000 that both bodies announce (3E8 is hexadecimal for 1,000), so
// no request completes.
TEST_F(LimitsTest, ARequestMustArriveWithinItsDeadline) {
  // Each case sends its prefix, then one more byte every 50 ms for as long as it may.
  struct Case {
    std::string name, prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"a trickled head", "GET /healthz HTTP/1.1\r\nX-Slow: "},
           {"a trickled body", "POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"},
           {"a trickled chunked body",
            "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3E8\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->port());
    const auto start = std::chrono::steady_clock::now();
    conn.send(c.prefix);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      // Sends while the main thread reads from the same connection. It ends when told to, after 5
      // s, or when a send fails because the server has closed.
      while (!stop && std::chrono::steady_clock::now() - start < 5s && conn.send("a")) {
        std::this_thread::sleep_for(50ms);
      }
    });
    std::string all = conn.readToEnd();
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    // Joined inside the loop body, because the thread refers to conn, stop and start, which end
    // with this round.
    trickle.join();
    EXPECT_THAT(all, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
    // The clock started before the first byte was sent, so the server cannot have counted 400 ms
    // sooner than this. The upper bound leaves room for the half second that a closing connection
    // may spend draining input.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
  }
  // A connection that has not begun a request is not held to it.
  RawConnection idle(server_->port());
  // Longer than the 400 ms for a request. Between requests readTimeout applies instead, and this
  // fixture leaves that at its default.
  std::this_thread::sleep_for(700ms);
  idle.send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_THAT(idle.readResponse(), StartsWith("HTTP/1.1 200"));
}

KORVO_LABEL_SUITE(concurrency, OneThreadTest);

// A server that may run a single thread: a blocked handler finds no other to take its loop.
class OneThreadTest : public LimitsTest {
 protected:
  ServerOptions options() override {
    // Starts from the parent's options to keep its log callback, which the test reads.
    ServerOptions o = LimitsTest::options();
    o.maxThreads = 1;
    return o;
  }
};

// The only worker thread is stuck in /slow, so its loop cannot be handed on. The health check is
// not refused: it waits, and is answered once the gate opens and the thread comes back to its
// loops.
TEST_F(OneThreadTest, WithNoThreadLeftRequestsWaitAndTheServiceGoesOn) {
  auto slow = std::async(std::launch::async, [this] { return get("/slow"); });
  ASSERT_TRUE(gate_.waitEntered(1));
  auto health = std::async(std::launch::async, [this] { return get("/healthz"); });
  EXPECT_EQ(health.wait_for(300ms), std::future_status::timeout);
  gate_.open();
  auto h = health.get();
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->status, 200);
  auto s = slow.get();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->body, "slow done");
  // Reported once, though a thread was sought again and again while the handler blocked.
  std::lock_guard lock(mu_);
  // With a look every 2 ms, the 300 ms above allow for about 150 attempts to find a thread.
  // report() sets a flag with its first message and drops the later ones, which leaves one line.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("thread"));
}

// Going on from the head to the body must not restart the request's time limit, or a client could
// gain a new one by splitting its request.
TEST_F(LimitsTest, ACheckedRequestKeepsTheDeadlineOfItsFirstByte) {
  RawConnection conn(server_->port());
  const auto start = std::chrono::steady_clock::now();
  conn.send("POST /checked HTTP/1.1\r\n");
  std::this_thread::sleep_for(380ms);
  // The head is whole and checked 380 ms into the request's 400; the body never comes.
  conn.send("Content-Length: 10\r\n\r\n");
  std::string all = conn.readToEnd();
  EXPECT_THAT(all, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  // A deadline counted again from the check would end at 780 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
}

// Small caps, and peers of their own on 127.0.0.2 and up.
KORVO_LABEL_SUITE(concurrency, PeersTest);
// One peer can hold 4 of the 6 places, so 2 remain for others. Tests reach the peer's cap or the
// total cap by choosing who connects.
class PeersTest : public ServerTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.maxConnections = 6;
    o.maxConnectionsPerPeer = 4;
    // Holds two bodies of 100,000 bytes, but not a third.
    o.maxPendingBodyBytes = 250'000;
    return o;
  }
  std::unique_ptr<RawConnection> connect(const char* from) {
    auto c = std::make_unique<RawConnection>(server_->port(), "127.0.0.1", from);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(c->connected()) << from;
    return c;
  }
  // A connection from `from` that has had one answer and waits for the next request.
  std::unique_ptr<RawConnection> idle(const char* from) {
    auto c = connect(from);
    c->send("GET /healthz HTTP/1.1\r\n\r\n");
    EXPECT_THAT(c->readResponse(), StartsWith("HTTP/1.1 200"));
    return c;
  }
  bool answers(RawConnection& c) {
    return c.send("GET /healthz HTTP/1.1\r\n\r\n") &&
           c.readResponse().starts_with("HTTP/1.1 200 OK\r\n");
  }
  // n connections from `from`, each in the middle of a head.
  std::vector<std::unique_ptr<RawConnection>> unfinished(const char* from, size_t n) {
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (size_t i = 0; i < n; ++i) {
      conns.push_back(connect(from));
      conns.back()->send("GET /healthz HTTP/1.1\r\nX-Slow: ");
      // One after the other, so that their ages are their order.
      EXPECT_TRUE(eventuallySoon([&] { return server_->stats().unfinished == i + 1; }));
    }
    return conns;
  }
};

TEST_F(PeersTest, WhenFullTheHeaviestPeersOldestRequestGivesWay) {
  std::vector<std::unique_ptr<RawConnection>> light;
  light.push_back(idle("127.0.0.3"));
  light.push_back(idle("127.0.0.3"));
  auto heavy = unfinished("127.0.0.2", 4);
  ASSERT_EQ(server_->stats().connections, 6u);

  auto fresh = connect("127.0.0.4");
  EXPECT_TRUE(answers(*fresh));
  // Not the light peer's idle connections, though idle for longest.
  EXPECT_EQ(heavy[0]->readToEnd(), "");
  for (auto& c : light) EXPECT_TRUE(answers(*c));
  heavy[1]->send("a\r\n\r\n");
  EXPECT_THAT(heavy[1]->readResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // The newcomer, the light peer, and the heavy one with its three remaining connections.
  EXPECT_EQ(server_->stats().peers, 3u);
}

// Here the peer's cap of 4 decides and not the total: five connections are open out of 6, yet a
// fifth from the same address has to displace one of its own. First heavy[0] goes, as nothing of
// that peer is idle; then heavyIdle, which has become idle after its answer.
TEST_F(PeersTest, APeerAtItsCapMakesRoomAmongItsOwn) {
  auto light = idle("127.0.0.3");
  auto heavy = unfinished("127.0.0.2", 4);
  // An idle connection of the peer goes before its unfinished requests, the oldest of
  // those before the others.
  auto heavyIdle = connect("127.0.0.2");
  EXPECT_TRUE(answers(*heavyIdle));
  EXPECT_EQ(heavy[0]->readToEnd(), "");
  auto next = connect("127.0.0.2");
  EXPECT_TRUE(answers(*next));
  EXPECT_EQ(heavyIdle->readToEnd(), "");
  EXPECT_TRUE(answers(*light));
  ServerStats stats = server_->stats();
  // The light connection, heavy[1] to heavy[3], and next. The three heads are the unfinished ones.
  EXPECT_EQ(stats.connections, 5u);
  EXPECT_EQ(stats.unfinished, 3u);

  // With none of its own that may give way, a newcomer of the peer is refused.
  heavy.clear();
  next.reset();
  heavyIdle.reset();
  // The server learns of the closed connections only when its loops read the end of them, so their
  // places come free a little later. The one left is light.
  ASSERT_TRUE(eventuallySoon([&] { return server_->stats().connections == 1; }));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connect("127.0.0.2"));
    slow.back()->send("GET /slow HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(gate_.waitEntered(4));
  auto refused = connect("127.0.0.2");
  refused->send("GET /healthz HTTP/1.1\r\n\r\n");
  // There is still a place in the total, 5 of 6, but the peer's four are all in handlers and may
  // not be cut.
  EXPECT_THAT(refused->readToEnd(), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(answers(*light));
  gate_.open();
  for (auto& c : slow) EXPECT_THAT(c->readResponse(), ::testing::EndsWith("slow done"));
}

// Unfinished bodies share one bound across all connections. When it would be passed, the peer that
// holds the most gives up its oldest body. At most three connections are open here, so neither
// connection cap plays a part.
TEST_F(PeersTest, PastTheBodyBoundTheHeaviestPeersOldestBodyGivesWay) {
  // Bodies of 100,000 bytes (the route's limit) but for their last byte.
  auto start = [&](const char* from) {
    auto c = connect(from);
    c->send("POST /big HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(99'999, 'b'));
    return c;
  };
  // The expected sums count 100,000 for each body although 99,999 bytes were sent, because the
  // server accounts for the size a body will grow to before the bytes are in. Polling is needed
  // because the server reads on its own threads.
  auto pending = [&](size_t n) {
    return eventuallySoon([&] { return server_->stats().pendingBodyBytes == n; });
  };
  auto heavy0 = start("127.0.0.2");
  // Waiting for the first body before starting the second makes heavy0 the older of the two.
  ASSERT_TRUE(pending(100'000));
  auto heavy1 = start("127.0.0.2");
  ASSERT_TRUE(pending(200'000));
  // A third would pass 250,000.
  auto light = start("127.0.0.3");
  EXPECT_EQ(heavy0->readToEnd(), "");
  EXPECT_TRUE(pending(200'000));
  // The missing last byte completes each surviving body, and the echoed 100,000 bytes show that
  // cutting the third left them intact.
  for (auto* c : {light.get(), heavy1.get()}) {
    c->send("b");
    std::string response = c->readResponse();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + std::string(100'000, 'b')));
  }
  // A complete body no longer counts as pending, so the sum is back at nothing.
  EXPECT_TRUE(pending(0));
}

TEST(Server, APeerIsAnIPv4AddressOrAnIPv6Slash64) {
  Server server;
  // "::" takes IPv6 and mapped IPv4 connections on one socket. Where the machine has no IPv6 the
  // listen fails, and the test is skipped.
  if (!server.listen("::", 0)) GTEST_SKIP() << "no IPv6 here";
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  // IPv4 peers of a dual-stack socket arrive as mapped addresses, each a peer of its own.
  std::vector<std::unique_ptr<RawConnection>> v4;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    v4.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.1", from));
    ASSERT_TRUE(v4.back()->connected());
  }
  int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(v6, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // connect() returns once the kernel has queued the connection, possibly before serve()'s thread
  // has accepted it, so the count is polled.
  EXPECT_TRUE(eventuallySoon([&] { return server.stats().connections == 4; }));
  // Two IPv4 addresses, the first with two connections, and the IPv6 loopback address. Were the
  // mapped addresses grouped by their first 64 bits, as other IPv6 addresses are, the IPv4 clients
  // would all be one peer.
  EXPECT_EQ(server.stats().peers, 3u);
  ::close(v6);
  server.close();
  EXPECT_TRUE(serving.get().has_value());
}

TEST(Server, ListenReportsBindErrorsAndServeNeedsAListener) {
  Server first;
  ASSERT_TRUE(first.listen("127.0.0.1", 0).has_value());
  ASSERT_GT(first.port(), 0);
  Server second;
  // The first server still listens on this port, so the bind fails. The error carries both the
  // readable text and the errno, and port() stays 0.
  Status s = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.port()));
  EXPECT_EQ(s.error().sysErrno(), EADDRINUSE);
  EXPECT_EQ(second.port(), 0);

  // Without a successful listen(), serve() returns an error at once instead of waiting for
  // connections that cannot come.
  Status notListening = second.serve();
  ASSERT_FALSE(notListening.has_value());
  EXPECT_EQ(notListening.error().message(), "serve: not listening");

  // Closed before serving: serve() returns at once.
  first.close();
  // Having been closed counts as a normal end, unlike never having listened. This lets close() win
  // the race against a thread that is only about to call serve().
  EXPECT_TRUE(first.serve().has_value());
}

}  // namespace
}  // namespace korvo::http
