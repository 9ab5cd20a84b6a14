// URL parsing in the lenient way Go's net/url reads URLs: what is not "scheme://authority"
// is a path or an opaque part, with an empty host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvo {

struct URL {
  std::string scheme;    // lower-cased
  std::string userinfo;  // as written, without the "@"
  std::string host;      // host[:port] as written; IPv6 literals keep their brackets
  std::string path;      // as written (still escaped)
  std::string rawQuery;  // after "?", without it
  std::string fragment;  // after "#", without it

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port text, or "" when none.
  std::string port() const;
  // What an HTTP request to the URL names in its request line: the path ("/" when empty),
  // then "?" and the query when there is one.
  std::string requestTarget() const;
};

// Fails on control characters, a malformed scheme, a port that is not decimal, or a bad
// percent escape in the host.
Result<URL> parseURL(std::string_view raw);

// text without one leading "https://", then without one leading "http://" (lower case
// only), the rest as written: a base URL given where a host is wanted.
std::string_view withoutHTTPScheme(std::string_view text);

// Success when port is a TCP port number, 1 to 65535; otherwise the error
// "invalid <name> <port>: expected 1 to 65535" (name as "--port").
Status checkPort(std::string_view name, int64_t port);

}  // namespace korvo
