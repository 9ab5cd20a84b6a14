/*
 * Signs outgoing requests and checks incoming ones with an HMAC over one text, which signedText
 * builds for both sides. To send, sign draws a nonce, reads the clock and turns the digest into
 * headers. To receive, admit rebuilds the target, has verified check the headers, and then asks
 * the replay cache whether the digest is new. Only signatures that passed reach the cache, so
 * requests with bad ones cannot fill it.
 */
#include "toolkit/wire.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/random.h"
#include "platform/url.h"

namespace korvo::wire {

namespace {

constexpr std::string_view kPrefix = "v2=";
constexpr size_t kNonceDigits = 32;

// True for an empty string too, so the caller checks the length itself.
bool hexDigits(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

int64_t systemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string signedText(std::string_view timestamp, std::string_view nonce,
                       const signedRequest& request) {
  std::string text;
  // The 4 counts the line feeds, one after each part but the body.
  text.reserve(timestamp.size() + nonce.size() + request.method.size() + request.target.size() +
               request.body.size() + 4);
  for (std::string_view part : {timestamp, nonce, request.method, request.target}) {
    text.append(part);
    text += '\n';
  }
  text.append(request.body);
  return text;
}

Result<std::string> signature(std::string_view secret, int64_t timestamp, std::string_view nonce,
                              const signedRequest& request) {
  auto hex = hmac::sha256Hex(secret, signedText(std::to_string(timestamp), nonce, request));
  if (!hex) return fail(hex.error());
  return std::string(kPrefix) + *hex;
}

Result<http::Headers> signatureHeaders(std::string_view secret, int64_t timestamp,
                                       std::string_view nonce, const signedRequest& request) {
  auto sig = signature(secret, timestamp, nonce, request);
  if (!sig) return fail(sig.error());
  return http::Headers{{std::string(kTimestampHeader), std::to_string(timestamp)},
                       {std::string(kNonceHeader), std::string(nonce)},
                       {std::string(kSignatureHeader), std::move(*sig)}};
}

Result<std::string> newNonce() {
  // Two digits per byte: 16 bytes give the 32 digits that verified insists on.
  std::array<unsigned char, kNonceDigits / 2> bytes;
  if (auto s = randomBytes(bytes); !s) return fail(s.error());
  return hmac::toHex(bytes);
}

std::optional<goodSignature> verified(std::string_view secret, std::string_view timestamp,
                                      std::string_view nonce, std::string_view signature,
                                      const signedRequest& request, int64_t now) {
  // Digits only: no sign, space or fraction, which from_chars would partly accept.
  if (timestamp.empty() || timestamp.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t ts = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
  if (ec != std::errc() || end != timestamp.data() + timestamp.size()) return std::nullopt;
  // Widened so that the subtraction cannot overflow, whatever now is. With now at 1000, timestamps
  // from 700 to 1300 pass.
  const __int128 skew = static_cast<__int128>(now) - ts;
  if (skew > kMaxSkewSeconds || skew < -kMaxSkewSeconds) return std::nullopt;
  if (nonce.size() != kNonceDigits || !hexDigits(nonce)) return std::nullopt;
  if (!signature.starts_with(kPrefix)) return std::nullopt;
  std::optional<hmac::Digest> given = hmac::fromHex(signature.substr(kPrefix.size()));
  if (!given) return std::nullopt;
  // Uses the timestamp's text as received, not ts printed again: "0170" and "170" parse to the
  // same number but make different signed texts.
  if (!hmac::sha256Matches(secret, signedText(timestamp, nonce, request), *given)) {
    return std::nullopt;
  }
  return goodSignature{ts, *given};
}

bool replayCache::firstUse(int64_t timestamp, const hmac::Digest& digest, int64_t now) {
  // The timestamp leads the pair, so begin() is the oldest entry, which the pruning and the
  // eviction rely on.
  entry e{timestamp, {}};
  std::memcpy(e.second.data(), digest.data(), e.second.size());
  std::lock_guard lock(mu_);
  // What the window refuses anyway need not be remembered.
  while (!seen_.empty() && seen_.begin()->first < now - kMaxSkewSeconds) seen_.erase(seen_.begin());
  if (timestamp <= floor_) return false;
  if (!seen_.insert(e).second) return false;
  // With capacity 2 and entries at 100 and 105, taking 110 evicts 100 and sets the floor to 100:
  // 100 is refused from then on, 101 is not. A new entry that is itself the oldest is evicted at
  // once but still counts as taken.
  if (seen_.size() > capacity_) {
    floor_ = std::max(floor_, seen_.begin()->first);
    seen_.erase(seen_.begin());
  }
  return true;
}

size_t replayCache::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

SharedSecret SharedSecret::fromEnvironment(const Environment& env) {
  return SharedSecret(env.get(kSecretVariable));
}

Status SharedSecret::ready() const {
  if (!on()) return {};
  if (auto st = hmac::load(); !st) return failWrap(std::string(kSecretVariable), st.error());
  return {};
}

Result<http::Headers> SharedSecret::sign(std::string_view method, std::string_view url,
                                         std::string_view body) const {
  if (!on()) return http::Headers{};
  auto u = parseURL(url);
  if (!u) return fail(u.error());
  auto nonce = newNonce();
  if (!nonce) return failWrap(std::string(kSecretVariable), nonce.error());
  // Kept in a local because signedRequest holds only views.
  const std::string target = u->requestTarget();
  auto headers = signatureHeaders(secret_, now_(), *nonce, {method, target, body});
  if (!headers) return failWrap(std::string(kSecretVariable), headers.error());
  return headers;
}

bool SharedSecret::admit(const http::ServerRequest& request, http::ServerResponse& response) const {
  // Must come first: seen_ is null when the secret is empty.
  if (!on()) return true;
  if (request.bodyTruncated) {
    response.error(413, "request body too large");
    return false;
  }
  std::string target(request.path);
  if (!request.query.empty()) {
    target += '?';
    target.append(request.query);
  }
  // Read once, so that the window check and the cache's pruning agree on the time.
  const int64_t now = now_();
  std::optional<goodSignature> good =
      verified(secret_, request.header(kTimestampHeader), request.header(kNonceHeader),
               request.header(kSignatureHeader), {request.method, target, request.body}, now);
  // firstUse records the digest, so it runs only after verified succeeds. The signature is then
  // spent even if the handler fails later, and a retry needs a new one.
  if (!good || !seen_->firstUse(good->timestamp, good->digest, now)) {
    response.error(401, "bad signature");
    return false;
  }
  return true;
}

}  // namespace korvo::wire
