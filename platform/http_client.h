// The HTTP client: libcurl, loaded with dlopen on the first request so that commands which
// never talk HTTP start without it (libcurl pulls in some thirty shared libraries).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http_headers.h"

namespace korvo::http {

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent with a Content-Length; POST, PUT and PATCH without one send an empty body.
  std::optional<std::string> body;
  // IP addresses to connect to instead of looking the URL's host up, tried in order (TLS
  // still checks the certificate against the host's name), so that only addresses a caller
  // checked are reached; no proxy is used then. Empty looks the host up as usual.
  std::vector<std::string> connectAddresses = {};
  // A limit for setting up the connection alone, within the client's overall limit; zero
  // means none of its own.
  std::chrono::milliseconds connectTimeout = std::chrono::milliseconds::zero();
  // Off: a redirect is answered like any other status.
  bool followRedirects = true;
  // A stop request ends the request early (within about a second) with the error
  // `... : request canceled`.
  std::stop_token stop = {};
};

struct Response {
  int status = 0;
  std::string body;
  Headers headers;  // of the final response, after redirects
  // The first value of the named header (any case), or "".
  std::string header(std::string_view name) const {
    return std::string(headerValue(headers, name));
  }
};

class Client {
 public:
  // timeout: the overall limit of one request, from connecting to the last byte of the body
  // and across redirects; zero means none. stall: the request fails when no byte moves either
  // way for that long (checked about once a second), with `... : server stopped answering:
  // nothing received for 1m0s`; zero means no such guard.
  explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
                  std::chrono::milliseconds stall = std::chrono::milliseconds::zero())
      : timeout_(timeout), stall_(stall) {}

  // Sends the request and reads the whole response. Any status is a response: callers
  // judge it. Errors are transport failures only (connection, name lookup, time limit, TLS,
  // malformed URL, too many redirects), worded like `Post "http://h/p": connect: connection
  // refused`; they never contain header values. Their kind tells which: transport,
  // nameLookup, timeout, badInput (the URL), other (a cancel, no libcurl, no memory).
  //
  // Redirects are followed up to 10 requests in all; 301, 302 and 303 turn any method but
  // HEAD into a GET without body, 307 and 308 repeat method and body. Authorization and
  // cookie headers are dropped when a redirect leaves the host (or its subdomains), goes to
  // another port of it, or from https to plain http.
  // TLS peers are verified against SSL_CERT_FILE / SSL_CERT_DIR when set, else the system
  // store. Proxy variables apply as libcurl reads them. Safe to call from many threads.
  Result<Response> send(const Request& request) const;
  Result<Response> get(const std::string& url, Headers headers = {}) const;
  Result<Response> post(const std::string& url, std::string contentType, std::string body,
                        Headers headers = {}) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  std::chrono::milliseconds stall() const { return stall_; }

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds stall_;
};

// Escapes text for use in a query component, like Go's url.QueryEscape (space becomes '+').
std::string queryEscape(std::string_view text);
// Escapes text for use as one path segment, like Go's url.PathEscape ('/' is escaped).
std::string pathEscape(std::string_view text);

}  // namespace korvo::http
