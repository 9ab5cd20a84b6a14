#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "tests/raw_http.h"

namespace korvo::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace std::chrono_literals;

using korvo::testing::RawConnection;

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Lets handlers block until the test releases them.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// A server on 127.0.0.1 with a few routes, serving on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.handle("/healthz", 0, [](const ServerRequest&, ServerResponse& res) {
      res.send(200, "text/plain", "korvo-slot-1");
    });
    server_.handle("/wakeup", 10, [this](const ServerRequest& req, ServerResponse& res) {
      if (!allowMethod(req, res, "POST")) return;
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      truncated_.push_back(req.bodyTruncated);
      if (req.bodyTruncated) return res.error(413, "body too large");
      res.send(202, "application/json", R"({"ok":true})");
    });
    server_.handle("/echo", 1 << 20, [](const ServerRequest& req, ServerResponse& res) {
      res.headers.emplace_back("X-Method", std::string(req.method));
      res.headers.emplace_back("X-Query", std::string(req.query));
      res.headers.emplace_back("X-Name", req.queryValue("name"));
      res.headers.emplace_back("X-Token", std::string(req.header("x-TOKEN")));
      res.headers.emplace_back("X-Remote", std::string(req.remoteAddr));
      res.send(200, "application/octet-stream", req.body);
    });
    server_.handle("/slow", 0, [this](const ServerRequest&, ServerResponse& res) {
      gate_.enter();
      res.send(200, "text/plain", "slow done");
    });
    server_.handle("/throw", 0, [](const ServerRequest&, ServerResponse&) {
      throw std::runtime_error("handler failed");
    });
    ASSERT_TRUE(server_.listen("127.0.0.1", 0).has_value());
    base_ = fmt::format("http://127.0.0.1:{}", server_.port());
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }

  void TearDown() override {
    gate_.open();
    server_.close();
    if (serving_.valid()) {
      EXPECT_TRUE(serving_.get().has_value());
    }
  }

  Result<Response> get(const std::string& path) const { return client_.get(base_ + path); }

  Gate gate_;
  std::mutex mu_;
  std::vector<std::string> bodies_;  // guarded by mu_
  std::vector<bool> truncated_;      // guarded by mu_
  Client client_{std::chrono::seconds(10)};
  // Last, so that its threads are joined before the state its handlers use goes away.
  Server server_;
  std::string base_;
  std::future<Status> serving_;
};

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
    if (c.method == "HEAD") {
      EXPECT_EQ(r->header("Content-Length"), "12");
    }
  }
}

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
  EXPECT_EQ(r->header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(r->header("Date").empty());
}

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
    ASSERT_EQ(bodies_.size(), i + 1);
    EXPECT_EQ(bodies_[i], c.seen);
    EXPECT_EQ(truncated_[i], c.truncated);
  }
}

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
    RawConnection conn(server_.port());
    conn.send(c.request);
    std::string response = conn.readToEnd();
    EXPECT_THAT(response, StartsWith(c.truncated ? "HTTP/1.1 413" : "HTTP/1.1 202"));
    EXPECT_THAT(response, HasSubstr("Connection: close\r\n"));
    std::lock_guard lock(mu_);
    EXPECT_EQ(bodies_.back(), c.wantBody);
    EXPECT_EQ(truncated_.back(), c.truncated);
  }

  RawConnection conn(server_.port());
  conn.send(
      "POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(conn.readResponse().substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.send("ping");
  EXPECT_THAT(conn.readResponse(), StartsWith("HTTP/1.1 202"));
}

TEST_F(ServerTest, UnreadBodyNeverReachesTheNextRequest) {
  // The cut-off part of the body looks like a request of its own; it must not be answered.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection conn(server_.port());
  conn.send(fmt::format("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}{}",
                        10 + smuggled.size(), "0123456789", smuggled));
  std::string all = conn.readToEnd();
  EXPECT_THAT(all, StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(count(all, "HTTP/1.1 "), 1u);

  // An unknown path leaves its body unread too.
  RawConnection other(server_.port());
  other.send("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  all = other.readToEnd();
  EXPECT_THAT(all, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(count(all, "HTTP/1.1 "), 1u);
}

TEST_F(ServerTest, KeepAliveHasNoRequestCap) {
  RawConnection conn(server_.port());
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
  EXPECT_THAT(conn.readResponse(), ::testing::EndsWith("\r\n\r\none"));
  EXPECT_THAT(conn.readResponse(), ::testing::EndsWith("\r\n\r\ntwo"));
  std::string last = conn.readResponse();
  EXPECT_THAT(last, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(conn.readToEnd(), "");

  // HTTP/1.0 closes unless asked to keep the connection.
  RawConnection old(server_.port());
  old.send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_THAT(old.readResponse(), HasSubstr("Connection: keep-alive\r\n"));
  old.send("GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_THAT(old.readToEnd(), HasSubstr("Connection: close\r\n"));
}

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
    RawConnection conn(server_.port());
    conn.send(c.request);
    std::string all = conn.readToEnd();
    EXPECT_THAT(all, StartsWith("HTTP/1.1 " + c.wantStatus + " "));
    EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  }
  auto r = get("/healthz");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ThrowingHandlerGets500AndServiceGoesOn) {
  auto r = get("/throw");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "internal server error\n");
  r = get("/healthz");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, SlowHandlersDoNotHoldUpOthers) {
  // More blocked requests than there are cores: each connection has its own thread.
  constexpr int kSlow = 8;
  std::vector<std::future<Result<Response>>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::async(std::launch::async, [this] { return get("/slow"); }));
  }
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

TEST_F(ServerTest, CloseCutsRequestsInProgress) {
  auto inFlight = std::async(std::launch::async, [this] { return get("/slow"); });
  ASSERT_TRUE(gate_.waitEntered(1));
  RawConnection idle(server_.port());
  ASSERT_TRUE(idle.connected());
  server_.close();
  server_.close();  // idempotent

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

TEST_F(ServerTest, ShutdownLetsRequestsInProgressFinish) {
  auto inFlight = std::async(std::launch::async, [this] { return get("/slow"); });
  ASSERT_TRUE(gate_.waitEntered(1));
  // An idle keep-alive connection does not hold the shutdown up.
  RawConnection idle(server_.port());
  idle.send("GET /healthz HTTP/1.1\r\n\r\n");
  ASSERT_THAT(idle.readResponse(), StartsWith("HTTP/1.1 200"));

  auto stopping = std::async(std::launch::async, [this] { return server_.shutdown(10s); });
  EXPECT_EQ(idle.readToEnd(), "");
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

TEST_F(ServerTest, ShutdownWaitsAtMostItsBound) {
  auto inFlight = std::async(std::launch::async, [this] { return get("/slow"); });
  ASSERT_TRUE(gate_.waitEntered(1));
  // The handler stays blocked for 10 s unless released; shutdown gives up long before.
  auto stopping = std::async(std::launch::async, [this] { return server_.shutdown(200ms); });
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  Status stopped = stopping.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "shutdown: requests still in progress after 200ms");
  ASSERT_EQ(inFlight.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(inFlight.get().has_value());
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(serving_.get().has_value());
}

TEST(Server, ListenReportsBindErrorsAndServeNeedsAListener) {
  Server first;
  ASSERT_TRUE(first.listen("127.0.0.1", 0).has_value());
  ASSERT_GT(first.port(), 0);
  Server second;
  Status s = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.port()));
  EXPECT_EQ(s.error().sysErrno(), EADDRINUSE);
  EXPECT_EQ(second.port(), 0);

  Status notListening = second.serve();
  ASSERT_FALSE(notListening.has_value());
  EXPECT_EQ(notListening.error().message(), "serve: not listening");

  // Closed before serving: serve() returns at once.
  first.close();
  EXPECT_TRUE(first.serve().has_value());
}

}  // namespace
}  // namespace korvo::http
