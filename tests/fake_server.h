// A scripted HTTP(S) server on 127.0.0.1 for tests: it records every request, answers the
// routes a test scripted and 404 for the rest, and fails the test for expected routes that
// were never hit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_headers.h"
#include "platform/http_server.h"
#include "tests/loopback_server.h"
#include "tests/scoped_env.h"

namespace korvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'
  http::Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the client's end: one per connection

  std::string header(std::string_view name) const {
    return std::string(http::headerValue(headers, name));
  }
};

struct FakeResponse {
  FakeResponse(int status = 200, std::string body = {},
               std::string contentType = "application/json", http::Headers headers = {},
               std::chrono::milliseconds delay = {})
      : status(status),
        body(std::move(body)),
        contentType(std::move(contentType)),
        headers(std::move(headers)),
        delay(delay) {}

  int status;
  std::string body;
  std::string contentType;
  http::Headers headers;
  std::chrono::milliseconds delay;  // waited before answering (cut short by destruction)
};

class TlsFront;

class FakeServer {
 public:
  enum class Scheme { http, https };
  using Responder = std::function<FakeResponse(const RecordedRequest&)>;

  // Listening when it returns. With https, connections are served with a certificate for
  // 127.0.0.1 and localhost issued by a fresh CA whose PEM file is caFile().
  explicit FakeServer(Scheme scheme = Scheme::http);
  // Stops and joins everything; adds a test failure for each expected route never hit.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Scripts the answer to method and exact path; a later script replaces an earlier one.
  void on(std::string method, std::string path, FakeResponse response);
  void on(std::string method, std::string path, Responder responder);
  // Answers every path that starts with prefix and has no exact script (the longest prefix
  // wins), for paths that carry generated parts such as transaction IDs.
  void onPrefix(std::string method, std::string prefix, Responder responder);
  // Like on(), and the route must be hit before the server is destroyed.
  void expect(std::string method, std::string path, FakeResponse response);
  void expect(std::string method, std::string path, Responder responder);

  // "http://127.0.0.1:PORT" (or https), without a final slash.
  std::string url() const;
  int port() const;
  // The CA certificate (PEM) to trust for https; "" for http.
  std::string caFile() const;

  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests have arrived; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Expected routes not hit so far, as "METHOD /path".
  std::vector<std::string> unhitRoutes() const;

 private:
  struct Script {
    Responder responder;
    bool expected = false;
    int hits = 0;
  };
  void script(std::string method, std::string path, Responder responder, bool expected);
  void serve(const http::ServerRequest& request, http::ServerResponse& response);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a request arrived, or stopping_
  std::map<std::pair<std::string, std::string>, Script> scripts_;      // guarded by mu_
  std::map<std::pair<std::string, std::string>, Responder> prefixes_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;                              // guarded by mu_
  bool stopping_ = false;                                              // guarded by mu_

  LoopbackServer server_;  // last but tls_: its handlers use the members above
  std::unique_ptr<TlsFront> tls_;
};

// An HTTPS fake that the HTTP client of this process trusts while it lives (its CA as
// SSL_CERT_FILE, no SSL_CERT_DIR): a forge or another peer for code called in-process.
class TrustedFakeServer : public FakeServer {
 public:
  TrustedFakeServer()
      : FakeServer(Scheme::https), trust_("SSL_CERT_FILE", caFile()), noDir_("SSL_CERT_DIR", "") {}
  // "127.0.0.1:PORT": the host part of url(), as --host and the host settings take it.
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  ScopedEnv trust_;
  ScopedEnv noDir_;
};

}  // namespace korvo::testing
