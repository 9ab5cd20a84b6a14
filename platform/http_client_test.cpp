#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_server.h"
#include "tests/labels.h"
#include "tests/scoped_env.h"
#include "tests/silent_listener.h"

namespace korvo::http {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::SilentListener;
using ::testing::StartsWith;

// A port on which nothing listens.
int closedPort() {
  SilentListener l;
  return l.port();
}

TEST(HttpClient, StatusesAndBodiesAreData) {
  FakeServer fake;
  fake.on("GET", "/ok", FakeResponse{200, R"({"a":1})", "application/json", {{"X-Id", "7"}}});
  fake.on("POST", "/conflict", FakeResponse{409, "already there", "text/plain"});
  fake.on("GET", "/boom", FakeResponse{500, "internal trouble\n", "text/plain"});
  fake.on("DELETE", "/gone", FakeResponse{204, "", ""});
  Client client(std::chrono::seconds(5));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/ok", 200, R"({"a":1})"},
                                         {"POST", "/conflict", 409, "already there"},
                                         {"GET", "/boom", 500, "internal trouble\n"},
                                         {"DELETE", "/gone", 204, ""},
                                         {"GET", "/unscripted", 404, "404 page not found\n"}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = client.send(Request{c.method, fake.url() + c.path, {}, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  auto r = client.get(fake.url() + "/ok");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header("x-id"), "7");
  EXPECT_EQ(r->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r->header("Absent"), "");
}

TEST(HttpClient, SendsMethodHeadersQueryAndBody) {
  FakeServer fake;
  Client client;
  Request put{"PUT",
              fake.url() + "/items/a%20b?x=1&y=two",
              {{"Authorization", "token s3cret"}, {"X-Empty", ""}, {"Content-Type", "text/csv"}},
              "a,b\n"};
  ASSERT_TRUE(client.send(put).has_value());
  ASSERT_TRUE(client.post(fake.url() + "/p", "application/json", R"({"k":"v"})").has_value());
  // A POST without a content type gets none (no form default) and no Expect wait.
  ASSERT_TRUE(
      client.send(Request{"POST", fake.url() + "/bare", {}, std::string(4096, 'z')}).has_value());
  ASSERT_TRUE(client.send(Request{"POST", fake.url() + "/nobody", {}, std::nullopt}).has_value());

  std::vector<RecordedRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/items/a%20b");
  EXPECT_EQ(seen[0].query, "x=1&y=two");
  EXPECT_EQ(seen[0].header("authorization"), "token s3cret");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/csv");
  EXPECT_EQ(seen[0].body, "a,b\n");
  EXPECT_TRUE(std::any_of(seen[0].headers.begin(), seen[0].headers.end(),
                          [](const auto& h) { return h.first == "X-Empty" && h.second.empty(); }));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"k":"v"})");
  EXPECT_EQ(seen[2].header("Content-Type"), "");
  EXPECT_EQ(seen[2].header("Expect"), "");
  EXPECT_EQ(seen[2].body.size(), 4096u);
  EXPECT_EQ(seen[3].header("Content-Length"), "0");
}

TEST(HttpClient, TimeLimitCoversTheWholeRequest) {
  // No answer at all.
  SilentListener silent;
  Client client(std::chrono::milliseconds(300));
  std::string url = fmt::format("http://127.0.0.1:{}/", silent.port());
  auto r = client.get(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": request timed out after 300ms", url));
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);

  // A body that keeps coming, a byte at a time, for longer than the limit.
  SilentListener trickler;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    int c = accept(trickler.fd(), nullptr, nullptr);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 100 && !stop; ++i) {
      if (send(c, "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(c);
  });
  url = fmt::format("http://127.0.0.1:{}/slow", trickler.port());
  r = Client(std::chrono::milliseconds(400)).get(url);
  stop = true;
  server.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": request timed out after 400ms", url));
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
}

TEST(HttpClient, StallGuardEndsAnExchangeWhereNothingMoves) {
  // Accepted, then silence: for a GET, and for a POST whose body went out.
  SilentListener silent;
  const Client guarded(std::chrono::milliseconds::zero(), std::chrono::milliseconds(300));
  std::string url = fmt::format("http://127.0.0.1:{}/api", silent.port());
  auto r = guarded.get(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("Get \"{}\": server stopped answering: nothing received for 300ms", url));
  r = guarded.post(url, "application/json", std::string(100000, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("Post \"{}\": server stopped answering: nothing received for 300ms", url));
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);

  // A reply that keeps coming, slowly but with no gap as long as the guard, is read whole:
  // the guard is about silence, not about the time the exchange takes.
  SilentListener trickler;
  std::thread server([&] {
    int c = accept(trickler.fd(), nullptr, nullptr);
    char buf[4096];
    (void)recv(c, buf, sizeof buf, 0);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
    send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (send(c, "x", 1, MSG_NOSIGNAL) != 1) break;
    }
    ::close(c);
  });
  url = fmt::format("http://127.0.0.1:{}/slow", trickler.port());
  const Client patient(std::chrono::milliseconds::zero(), std::chrono::milliseconds(1500));
  r = patient.get(url);
  server.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, std::string(20, 'x'));
}

TEST(HttpClient, AStopRequestCancels) {
  SilentListener silent;
  const std::string url = fmt::format("http://127.0.0.1:{}/", silent.port());
  std::stop_source source;
  Request req{"GET", url, {}, std::nullopt};
  req.stop = source.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.request_stop();
  });
  auto r = Client(std::chrono::seconds(30)).send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": request canceled", url));
  // Already stopped: nothing is sent.
  r = Client().send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": request canceled", url));
}

TEST(HttpClient, FollowsRedirectsLikeGo) {
  FakeServer fake;
  auto to = [](int status, std::string location) {
    return FakeResponse{status, "", "text/plain", {{"Location", std::move(location)}}};
  };
  fake.on("GET", "/a", to(302, "/b"));
  fake.on("GET", "/b", FakeResponse{200, "at b", "text/plain"});
  fake.on("POST", "/b", FakeResponse{200, "posted at b", "text/plain"});
  fake.on("PUT", "/b", FakeResponse{200, "put at b", "text/plain"});
  fake.on("HEAD", "/b", FakeResponse{200, "", "text/plain"});
  for (int status : {301, 302, 303, 307, 308}) {
    for (const char* method : {"POST", "PUT", "HEAD"}) {
      fake.on(method, fmt::format("/{}", status), to(status, fake.url() + "/b"));
    }
  }
  fake.on("GET", "/loop", to(302, "/loop"));
  fake.on("GET", "/nowhere", FakeResponse{302, "no location", "text/plain"});
  Client client(std::chrono::seconds(5));

  auto r = client.get(fake.url() + "/a");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "at b");

  struct Case {
    std::string method;
    int status;
    std::string wantMethod, wantBody;
  };
  for (const Case& c : std::vector<Case>{{"POST", 301, "GET", ""},
                                         {"POST", 302, "GET", ""},
                                         {"POST", 303, "GET", ""},
                                         {"PUT", 303, "GET", ""},
                                         {"HEAD", 303, "HEAD", ""},
                                         {"POST", 307, "POST", "payload"},
                                         {"PUT", 308, "PUT", "payload"}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.status));
    size_t before = fake.requests().size();
    std::optional<std::string> body;
    if (c.method != "HEAD") body = "payload";
    r = client.send(Request{c.method,
                            fmt::format("{}/{}", fake.url(), c.status),
                            {{"Content-Type", "text/plain"}},
                            body});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    std::vector<RecordedRequest> seen = fake.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().method, c.wantMethod);
    EXPECT_EQ(seen.back().path, "/b");
    EXPECT_EQ(seen.back().body, c.wantBody);
  }

  // Ten requests in all, as Go's client allows.
  size_t before = fake.requests().size();
  r = client.get(fake.url() + "/loop");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("Get \"{}/loop\": stopped after 10 redirects", fake.url()));
  EXPECT_EQ(fake.requests().size() - before, 10u);

  r = client.get(fake.url() + "/nowhere");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "no location");
}

TEST(HttpClient, RedirectToAnotherHostDropsCredentials) {
  FakeServer other;
  other.on("GET", "/landing", FakeResponse{200, "landed", "text/plain"});
  FakeServer first;
  // Same address, another host name: credentials stay with the host that got them.
  first.on("GET", "/away",
           FakeResponse{302,
                        "",
                        "text/plain",
                        {{"Location", fmt::format("http://localhost:{}/landing", other.port())}}});
  first.on("GET", "/home", FakeResponse{302, "", "text/plain", {{"Location", "/away"}}});
  auto r = Client(std::chrono::seconds(5))
               .get(first.url() + "/home", {{"Authorization", "Bearer t0ken"}, {"X-Keep", "1"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "landed");
  std::vector<RecordedRequest> atFirst = first.requests();
  ASSERT_EQ(atFirst.size(), 2u);
  EXPECT_EQ(atFirst[1].header("Authorization"), "Bearer t0ken");
  std::vector<RecordedRequest> atOther = other.requests();
  ASSERT_EQ(atOther.size(), 1u);
  EXPECT_EQ(atOther[0].header("Authorization"), "");
  EXPECT_EQ(atOther[0].header("X-Keep"), "1");
}

// The same host name, but plain HTTP or another port: another service, and a token sent
// there would cross the network in the clear or reach whoever owns that port.
TEST(HttpClient, RedirectToPlainHttpOrAnotherPortDropsCredentials) {
  FakeServer plain;
  plain.on("GET", "/landing", FakeResponse{200, "landed", "text/plain"});
  FakeServer secure(FakeServer::Scheme::https);
  secure.on("GET", "/down",
            FakeResponse{302,
                         "",
                         "text/plain",
                         {{"Location", fmt::format("http://127.0.0.1:{}/landing", plain.port())}}});
  FakeServer first;
  first.on("GET", "/port",
           FakeResponse{302,
                        "",
                        "text/plain",
                        {{"Location", fmt::format("http://127.0.0.1:{}/landing", plain.port())}}});
  ScopedEnv ca("SSL_CERT_FILE", secure.caFile());
  for (const std::string& url : {secure.url() + "/down", first.url() + "/port"}) {
    SCOPED_TRACE(url);
    auto r = Client(std::chrono::seconds(5)).get(url, {{"Authorization", "token s3cret"}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "landed");
    ASSERT_FALSE(plain.requests().empty());
    EXPECT_EQ(plain.requests().back().header("Authorization"), "");
  }
}

TEST(HttpClient, TransportErrorsNameMethodUrlAndReason) {
  const int port = closedPort();
  const std::string refused = fmt::format("http://127.0.0.1:{}/slot/free", port);
  // A label of 64 characters fails in the resolver itself, with no query sent.
  const std::string unresolvable = std::string(64, 'a') + ".invalid";
  ScopedEnv noProxy("http_proxy", ""), noAllProxy("ALL_PROXY", "");
  struct Case {
    std::string method, url, want;
    ErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", refused, fmt::format("Post \"{}\": connect: connection refused", refused),
            ErrorKind::transport},
           {"GET", fmt::format("http://bot:hunter2@127.0.0.1:{}/x", port),
            fmt::format("Get \"http://bot:***@127.0.0.1:{}/x\": connect: connection refused", port),
            ErrorKind::transport},
           {"DELETE", "ftp://127.0.0.1/f",
            "Delete \"ftp://127.0.0.1/f\": unsupported protocol "
            "scheme \"ftp\"",
            ErrorKind::badInput},
           {"GET", "127.0.0.1/x", "Get \"127.0.0.1/x\": unsupported protocol scheme \"\"",
            ErrorKind::badInput},
           {"GET", "http://[::1/x", "Get \"http://[::1/x\": malformed URL", ErrorKind::badInput},
           {"GET", "http://" + unresolvable + "/x",
            "Get \"http://" + unresolvable + "/x\": lookup " + unresolvable + ": no such host",
            ErrorKind::nameLookup},
       }) {
    SCOPED_TRACE(c.url);
    auto r = Client(std::chrono::seconds(5))
                 .send(Request{c.method, c.url, {{"Authorization", "token s3cret"}}, "{}"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(r.error().message(), Not(HasSubstr("s3cret")));
  }
  auto r = Client().get(refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sysErrno(), ECONNREFUSED);
}

KORVO_LABEL_TEST(concurrency, HttpClient, ConcurrentSendsKeepTheirOwnResponses);
TEST(HttpClient, ConcurrentSendsKeepTheirOwnResponses) {
  FakeServer fake;
  fake.on("GET", "/echo", [](const RecordedRequest& req) {
    return FakeResponse{200, req.query, "text/plain", {}, std::chrono::milliseconds(2)};
  });
  const Client client(std::chrono::seconds(10));
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string q = fmt::format("t={}&i={}", t, i);
        auto r = client.get(fake.url() + "/echo?" + q);
        if (r && r->status == 200 && r->body == q) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(HttpClient, HttpsTrustsTheCaNamedInTheEnvironment) {
  FakeServer fake(FakeServer::Scheme::https);
  fake.on("GET", "/secure", FakeResponse{200, "over tls", "text/plain"});
  ASSERT_THAT(fake.url(), StartsWith("https://127.0.0.1:"));

  // The same CA as a hashed certificate directory.
  std::filesystem::path dir = std::filesystem::path(fake.caFile()).parent_path() / "certs";
  std::filesystem::create_directory(dir);
  std::filesystem::copy_file(fake.caFile(), dir / "ca.pem");
  ASSERT_EQ(std::system(fmt::format("openssl rehash {} >/dev/null 2>&1", dir.string()).c_str()), 0);

  const Client client(std::chrono::seconds(5));
  const std::string url = fake.url() + "/secure";
  {
    ScopedEnv file("SSL_CERT_FILE", fake.caFile());
    ScopedEnv dirs("SSL_CERT_DIR", "");
    auto r = client.get(url);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "over tls");
  }
  {
    ScopedEnv file("SSL_CERT_FILE", "");
    ScopedEnv dirs("SSL_CERT_DIR", dir.string());
    auto r = client.get(url);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "over tls");
  }
  {
    ScopedEnv file("SSL_CERT_FILE", "");
    ScopedEnv dirs("SSL_CERT_DIR", "");
    auto r = client.get(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith(fmt::format("Get \"{}\": tls: ", url)));
    EXPECT_EQ(r.error().kind(), ErrorKind::transport);
  }
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(HttpClient, PinnedAddressAndNoRedirects) {
  FakeServer fake;
  fake.on("POST", "/hook", FakeResponse{302, "", "text/plain", {{"Location", "/elsewhere"}}});
  const std::string named = fmt::format("http://target.invalid:{}/hook", fake.port());
  // A proxy from the environment is not used for a pinned address either.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  Request req{"POST", named, {}, "{}"};
  req.connectAddresses = {"127.0.0.1"};
  req.connectTimeout = std::chrono::seconds(2);
  req.followRedirects = false;
  auto r = Client(std::chrono::seconds(5)).send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/elsewhere");
  std::vector<RecordedRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Host"), fmt::format("target.invalid:{}", fake.port()));

  // TLS still checks the name of the URL, not the pinned address.
  FakeServer secure(FakeServer::Scheme::https);
  secure.on("GET", "/ok", FakeResponse{200, "pinned", "text/plain"});
  ScopedEnv ca("SSL_CERT_FILE", secure.caFile());
  Request good{"GET", fmt::format("https://localhost:{}/ok", secure.port()), {}, std::nullopt};
  good.connectAddresses = {"127.0.0.1"};
  auto g = Client(std::chrono::seconds(5)).send(good);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->body, "pinned");
  Request wrongName = good;
  wrongName.url = fmt::format("https://target.invalid:{}/ok", secure.port());
  auto w = Client(std::chrono::seconds(5)).send(wrongName);
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), HasSubstr("tls: "));
}

TEST(HttpClient, EscapesLikeGo) {
  struct Case {
    std::string in, query, path;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"abc-_.~XYZ019", "abc-_.~XYZ019", "abc-_.~XYZ019"},
           {"a b", "a+b", "a%20b"},
           {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
           {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+%2C:%3B=@"},
           {"100%", "100%25", "100%25"},
           {"é", "%C3%A9", "%C3%A9"},
           {"owner/repo name", "owner%2Frepo+name", "owner%2Frepo%20name"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.query);
    EXPECT_EQ(pathEscape(c.in), c.path);
  }
}

// Start-up of every command must not pay for libcurl: it is loaded on the first request.
TEST(HttpClient, BinariesDoNotLinkLibcurl) {
  for (const std::string& binary :
       {std::string(KORVO_BINARY), std::filesystem::read_symlink("/proc/self/exe").string()}) {
    SCOPED_TRACE(binary);
    FILE* p = popen(("ldd " + binary + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_THAT(out, HasSubstr("libc.so"));
    EXPECT_THAT(out, Not(HasSubstr("libcurl")));
  }
}

}  // namespace
}  // namespace korvo::http
