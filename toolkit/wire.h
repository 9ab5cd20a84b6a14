// The shared secret of korvo's own wire. When KORVO_SHARED_SECRET is set, every request that
// one korvo program sends to another (the relay's deliveries, the dispatcher's messages to
// slots, the slot notices, /broadcast, registrations with the relay) carries the time it was
// signed, a nonce, and an HMAC-SHA256 of those, its method, its path and its body; the
// services refuse a request without a good one, and a signature they have taken once. Unset,
// nothing is signed and nothing is checked.
//
// The scheme (version 2): X-Korvo-Timestamp (Unix seconds), X-Korvo-Nonce (32 hex digits from
// platform/random) and X-Korvo-Signature ("v2=" and the hex HMAC-SHA256 of the timestamp, the
// nonce, the method, the request target and the raw body, joined by line feeds), valid
// kWindowSeconds either side of the receiver's clock and taken once (replayCache). A request
// signed for one endpoint or method is refused at any other. Clients sign with
// SharedSecret::sign; every handler that takes one (the dispatcher's /wakeup, /slot/free,
// /slot/opened-pr, /broadcast; the listener's /wakeup; the relay's POST and DELETE /register,
// after its address check) calls SharedSecret::admit on the raw bytes before it reads the
// body: 401 "bad signature", or 413 for a body cut at the route's limit, which cannot be
// checked. The services read the secret once at start and fail then if libcrypto cannot be
// loaded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/hmac.h"
#include "platform/http_headers.h"
#include "platform/http_server.h"

namespace korvo::wire {

inline constexpr std::string_view kSecretVariable = "KORVO_SHARED_SECRET";
inline constexpr std::string_view kTimestampHeader = "X-Korvo-Timestamp";  // Unix seconds
inline constexpr std::string_view kNonceHeader = "X-Korvo-Nonce";          // 32 hex digits
inline constexpr std::string_view kSignatureHeader = "X-Korvo-Signature";  // "v2=<hex>"
// How far a request's timestamp may lie from the receiver's clock, either way: a captured
// request can be replayed only this long, and clocks may differ by this much.
inline constexpr int64_t kMaxSkewSeconds = 300;
// Signatures a receiver remembers to refuse a second use within the window.
inline constexpr size_t kRememberedSignatures = 65536;

// Seconds since the epoch.
using UnixClock = std::function<int64_t()>;
int64_t systemUnixNow();

// What a signature covers besides its timestamp and nonce.
struct signedRequest {
  std::string_view method;  // "POST", "DELETE"
  std::string_view target;  // the path, then "?" and the query when there is one
  std::string_view body;
};

// What is signed, with a line feed between the parts: the timestamp's digits as sent, the
// nonce, the method, the target, and the body's raw bytes. None of the first four can hold a
// line feed, so no two requests share a text.
std::string signedText(std::string_view timestamp, std::string_view nonce,
                       const signedRequest& request);

// "v2=" and the lowercase hex HMAC-SHA256 under secret of the signed text. Fails only when
// libcrypto cannot be loaded.
Result<std::string> signature(std::string_view secret, int64_t timestamp, std::string_view nonce,
                              const signedRequest& request);
// The three headers that sign the request at timestamp with nonce.
Result<http::Headers> signatureHeaders(std::string_view secret, int64_t timestamp,
                                       std::string_view nonce, const signedRequest& request);
// 32 lowercase hex digits from the kernel's random source.
Result<std::string> newNonce();

// A signature that passed: its timestamp and digest.
struct goodSignature {
  int64_t timestamp = 0;
  hmac::Digest digest{};
};

// The signature that the headers' values carry when they sign the request under secret, with
// the timestamp at most kMaxSkewSeconds from now. A timestamp that is not plain decimal
// digits, a nonce that is not 32 hex digits, or a signature that is not "v2=" and 64 hex
// digits never passes; nor does anything when libcrypto cannot be loaded.
std::optional<goodSignature> verified(std::string_view secret, std::string_view timestamp,
                                      std::string_view nonce, std::string_view signature,
                                      const signedRequest& request, int64_t now);
inline bool verify(std::string_view secret, std::string_view timestamp, std::string_view nonce,
                   std::string_view signature, const signedRequest& request, int64_t now) {
  return verified(secret, timestamp, nonce, signature, request, now).has_value();
}

// The signatures taken within the window, so that none is taken twice. Bounded: when full,
// the oldest by timestamp goes, and from then on nothing signed at or before that timestamp
// is taken (the window shrinks rather than let a forgotten signature pass). Thread-safe.
class replayCache {
 public:
  explicit replayCache(size_t capacity = kRememberedSignatures) : capacity_(capacity) {}
  // True the first time a signature (by its digest) comes, signed at timestamp, with the
  // receiver's clock at now; false for a repeat.
  bool firstUse(int64_t timestamp, const hmac::Digest& digest, int64_t now);
  size_t size() const;

 private:
  // The first half of the digest: enough to tell signatures apart, since only the secret's
  // holders can make them.
  using entry = std::pair<int64_t, std::array<unsigned char, 16>>;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::set<entry> seen_;                                 // guarded by mu_; oldest first
  int64_t floor_ = std::numeric_limits<int64_t>::min();  // guarded by mu_
};

// The secret as a program holds it: read once, with the clock its signatures and checks use.
// Copies share one memory of the signatures taken.
class SharedSecret {
 public:
  SharedSecret() = default;  // off
  explicit SharedSecret(std::string secret, UnixClock now = systemUnixNow)
      : secret_(std::move(secret)),
        now_(std::move(now)),
        seen_(secret_.empty() ? nullptr : std::make_shared<replayCache>()) {}
  // KORVO_SHARED_SECRET; off when unset or empty.
  static SharedSecret fromEnvironment(const Environment& env);

  bool on() const { return !secret_.empty(); }
  // The secret itself, to hand to this program's own child processes through their
  // environment (never their command line).
  const std::string& value() const { return secret_; }
  // When on, loads libcrypto, so that a service fails at start on a machine without it
  // rather than refusing every request. An error like "KORVO_SHARED_SECRET: cannot load
  // libcrypto.so.3: ...".
  Status ready() const;

  // The headers that sign a request of method to url with body now; none when off. Errors
  // as ready()'s, and the URL's when it does not parse.
  Result<http::Headers> sign(std::string_view method, std::string_view url,
                             std::string_view body) const;

  // Whether a request may be handled: always when off. When on, one whose body was cut at the
  // route's limit (and so cannot be checked) is answered 413 "request body too large", and one
  // whose headers do not sign its method, path and body, or whose signature was taken before,
  // 401 "bad signature"; both before anything reads the body. Thread-safe.
  bool admit(const http::ServerRequest& request, http::ServerResponse& response) const;

 private:
  std::string secret_;
  UnixClock now_ = systemUnixNow;
  std::shared_ptr<replayCache> seen_;
};

}  // namespace korvo::wire
