// The HTTP/1.1 server of the services: exact-path routes, keep-alive without a request cap,
// per-route body limits and head checks, caps on open connections (in all and per peer) and
// on the bodies still arriving, immediate and graceful stops.
// Connections wait on a few event loops and hold no thread while idle or slow; a handler runs
// on its loop's thread until it blocks, when the loop moves to another thread (how, in
// http_server_impl.h). Figures in bench/http_server.sh, bench/listener.sh and
// bench/dispatcher.sh; fuzz/http_request.cpp checks that however input is split across reads
// the requests and responses stay the same, fuzz/http_wire.cpp the wire code alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/http_headers.h"

namespace korvo::http {

using HeaderView = std::pair<std::string_view, std::string_view>;

// One request as its handler sees it. The views point into the connection's buffer and are
// valid only while the handler runs.
struct ServerRequest {
  std::string_view method;
  std::string_view path;   // as sent, without the query
  std::string_view query;  // the raw text after '?', "" when none
  std::span<const HeaderView> headers;
  std::string_view remoteAddr;  // "ip:port" of the peer
  // At most the route's body limit; bodyTruncated tells that the request carried more,
  // which was not read (the connection is closed after the response).
  std::string body;
  bool bodyTruncated = false;

  // The first value of the named header (any case), or "".
  std::string_view header(std::string_view name) const { return headerValue(headers, name); }
  // The first value of a query parameter, percent-decoded with '+' as space; "" when absent.
  std::string queryValue(std::string_view key) const;
};

struct ServerResponse {
  int status = 200;
  // Sent when set; a non-empty body without one is sent as "text/plain; charset=utf-8".
  std::string contentType;
  // Further fields. Content-Length, Date and Connection belong to the server; a handler's
  // "Connection: close" closes the connection after the response.
  Headers headers;
  std::string body;

  void send(int code, std::string type, std::string content) {
    status = code;
    contentType = std::move(type);
    body = std::move(content);
  }
  // A plain-text error: the message and a newline, like Go's http.Error.
  void error(int code, std::string_view message);
};

// True when the request's method is `method`; otherwise answers 405 "method not allowed".
bool allowMethod(const ServerRequest& request, ServerResponse& response, std::string_view method);

// Many handlers run at once, each on a thread of its own while it runs; one that blocks (for
// seconds, on a lock or a call) holds up no other request for more than a few milliseconds.
// An exception escaping a handler is answered with 500 and the service goes on.
using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

// Looks at a request as soon as its head has arrived, before any of its body is read (its
// body is empty): true lets it go on to the handler; false means it answered the request
// itself, and the body is left unread and the connection closed after the answer. It runs
// like a handler (it may block, and throwing is answered with 500).
using HeadCheck = std::function<bool(const ServerRequest&, ServerResponse&)>;

// Time limits of zero mean no limit. Handlers have none.
struct ServerOptions {
  // A connection that sends no request for this long is closed.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
  // The head and body of a request must have arrived this long after its first byte;
  // otherwise it is answered 408 and the connection closed.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  // A response that has not been written whole this long after the handler is abandoned.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // Connections open at once. A new connection beyond the cap takes the place of one of the
  // peer with the most connections: the one of its connections idle for longest, else its
  // oldest unfinished request (head or body still arriving), which is cut off. When no
  // connection can give way (all are in a handler or a response), it is answered 503 and
  // closed.
  std::size_t maxConnections = 512;
  // Connections open at once from one peer: an IPv4 address, or an IPv6 /64 (what one host is
  // usually given). A new connection beyond it takes the place of that peer's own connection
  // idle for longest, else of its oldest unfinished request, else it is answered 503. So one
  // peer holds at most a quarter of the default cap, yet well above what the services'
  // peers use: the relay delivers on a connection per target, a slot on one or two, a load
  // test on 50. Loopback peers are peers like any other: all of 127.0.0.1 is one. 0: no cap
  // but maxConnections.
  std::size_t maxConnectionsPerPeer = 128;
  // Bytes that the bodies of all unfinished requests may hold together (bodies that arrive
  // whole with their head hold nothing). A body that would grow past it makes the peer whose
  // unfinished bodies hold the most give way: its oldest such request is cut off. Without
  // it, 512 slow bodies at the routes' limits (the relay's webhooks 5 MiB, the listener's
  // events 1 MiB) would hold gigabytes; 64 MiB is still a dozen of the largest at once,
  // far above what the forge or the relay send (events of a few KiB). 0: no bound.
  std::size_t maxPendingBodyBytes = 64 << 20;
  // Threads at once, loops included; 0 gives one for a blocked handler on every connection.
  // When no thread is left (this bound, or the system refuses one), a blocked handler holds
  // up its loop's other connections until it returns.
  std::size_t maxThreads = 0;
  // Where the server reports trouble that ends no request by itself (no thread could be
  // started); the standard logger when empty. Each kind is reported once.
  std::function<void(std::string_view)> errorLog;
};

// The server's own accounting, at one moment.
struct ServerStats {
  std::size_t connections = 0;       // open and counted toward the cap
  std::size_t peers = 0;             // the peers they come from
  std::size_t unfinished = 0;        // of them, requests whose head or body is arriving
  std::size_t pendingBodyBytes = 0;  // held by the bodies of unfinished requests
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Stops like close() and waits for every thread, handlers included. serve() must have
  // returned before.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes the exact path (no pattern, no prefix) for every method to the handler, which
  // receives at most maxBody bytes of the body. Register routes before serve().
  void handle(std::string path, std::size_t maxBody, Handler handler);
  // The same, with a check of each request's head before its body is read.
  void handle(std::string path, std::size_t maxBody, Handler handler, HeadCheck check);
  // Serves every path without a route of its own; without it such paths are answered with
  // 404 "404 page not found".
  void fallback(std::size_t maxBody, Handler handler);

  // Binds and listens; port 0 picks a free port. Errors read like
  // "listen tcp 0.0.0.0:20000: bind: address already in use".
  Status listen(const std::string& host, int port);
  // The bound port, 0 before listen().
  int port() const;
  ServerStats stats() const;

  // Accepts and serves connections until close() or shutdown(), then returns success;
  // after shutdown() it returns once that has finished. Any other end is an error. The
  // server's threads start here and take this thread's signal mask.
  Status serve();

  // Immediate stop: the listener and every connection are closed, requests in progress
  // are cut off (their handlers still run to their end). Idempotent, any thread.
  void close();
  // Graceful stop: no new connections, idle ones closed, requests in progress finish and
  // their connections close; after maxWait the rest is cut off as by close(). An error when
  // requests had to be cut off. Any thread.
  Status shutdown(std::chrono::milliseconds maxWait);

  class Impl;  // defined in http_server_impl.h

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvo::http
