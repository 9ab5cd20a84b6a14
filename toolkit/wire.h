// The shared secret of korvo's own wire. When KORVO_SHARED_SECRET is set, every POST that one
// korvo program sends to a korvo service (relay and dispatcher to a listener's /wakeup, the
// relay to the dispatcher's /wakeup, the slot notices, /broadcast) carries the time it was
// signed and an HMAC-SHA256 of that time and the body, and the services refuse a POST
// without a good one. Unset, nothing is signed and nothing is checked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/http_headers.h"
#include "platform/http_server.h"

namespace korvo::wire {

inline constexpr std::string_view kSecretVariable = "KORVO_SHARED_SECRET";
inline constexpr std::string_view kTimestampHeader = "X-Korvo-Timestamp";  // Unix seconds
inline constexpr std::string_view kSignatureHeader = "X-Korvo-Signature";  // "sha256=<hex>"
// How far a request's timestamp may lie from the receiver's clock, either way: a captured
// request can be replayed only this long, and clocks may differ by this much.
inline constexpr int64_t kMaxSkewSeconds = 300;

// Seconds since the epoch.
using UnixClock = std::function<int64_t()>;
int64_t systemUnixNow();

// "sha256=" and the lowercase hex HMAC-SHA256 under secret of "<timestamp>.<body>". Fails
// only when libcrypto cannot be loaded.
Result<std::string> signature(std::string_view secret, int64_t timestamp, std::string_view body);
// The two headers that sign body at timestamp.
Result<http::Headers> signatureHeaders(std::string_view secret, int64_t timestamp,
                                       std::string_view body);

// Whether the two headers' values sign body under secret, with the timestamp at most
// kMaxSkewSeconds from now. A timestamp that is not plain decimal digits, or a signature
// that is not "sha256=" and 64 hex digits, never passes; nor does anything when libcrypto
// cannot be loaded.
bool verify(std::string_view secret, std::string_view timestamp, std::string_view signature,
            std::string_view body, int64_t now);

// The secret as a program holds it: read once, with the clock its signatures and checks use.
class SharedSecret {
 public:
  SharedSecret() = default;  // off
  explicit SharedSecret(std::string secret, UnixClock now = systemUnixNow)
      : secret_(std::move(secret)), now_(std::move(now)) {}
  // KORVO_SHARED_SECRET; off when unset or empty.
  static SharedSecret fromEnvironment(const Environment& env);

  bool on() const { return !secret_.empty(); }
  // When on, loads libcrypto, so that a service fails at start on a machine without it
  // rather than refusing every request. An error like "KORVO_SHARED_SECRET: cannot load
  // libcrypto.so.3: ...".
  Status ready() const;

  // The headers that sign body now; none when off. Errors as ready()'s.
  Result<http::Headers> sign(std::string_view body) const;

  // Whether a request may be handled: always when off. When on, one whose body was cut at the
  // route's limit (and so cannot be checked) is answered 413 "request body too large", and one
  // whose headers do not sign its body 401 "bad signature"; both before anything reads the
  // body. Thread-safe.
  bool admit(const http::ServerRequest& request, http::ServerResponse& response) const;

 private:
  std::string secret_;
  UnixClock now_ = systemUnixNow;
};

}  // namespace korvo::wire
