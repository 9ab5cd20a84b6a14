/*
 * Signs outgoing bodies and checks incoming ones with one HMAC. Sending runs from
 * SharedSecret::sign through signatureHeaders to signature; receiving runs from admit to verify.
 * Both ends build the signed bytes with signedText, so a change of format there reaches both. An
 * empty secret ends either path at its first test.
 */
#include "toolkit/wire.h"

#include <charconv>
#include <chrono>

#include "platform/hmac.h"

namespace korvo::wire {

namespace {

constexpr std::string_view kPrefix = "sha256=";

// What is signed: the timestamp's digits as sent, ".", and the body's raw bytes.
std::string signedText(std::string_view timestamp, std::string_view body) {
  std::string text;
  text.reserve(timestamp.size() + 1 + body.size());
  text.append(timestamp);
  text += '.';
  text.append(body);
  return text;
}

}  // namespace

int64_t systemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> signature(std::string_view secret, int64_t timestamp, std::string_view body) {
  auto hex = hmac::sha256Hex(secret, signedText(std::to_string(timestamp), body));
  if (!hex) return fail(hex.error());
  return std::string(kPrefix) + *hex;
}

Result<http::Headers> signatureHeaders(std::string_view secret, int64_t timestamp,
                                       std::string_view body) {
  auto sig = signature(secret, timestamp, body);
  if (!sig) return fail(sig.error());
  return http::Headers{{std::string(kTimestampHeader), std::to_string(timestamp)},
                       {std::string(kSignatureHeader), std::move(*sig)}};
}

bool verify(std::string_view secret, std::string_view timestamp, std::string_view signature,
            std::string_view body, int64_t now) {
  // Digits only: no sign, space or fraction, which from_chars would partly accept.
  if (timestamp.empty() || timestamp.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  int64_t ts = 0;
  // Digits alone can still overflow: "99999999999999999999" gives result_out_of_range and is
  // refused here.
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
  if (ec != std::errc() || end != timestamp.data() + timestamp.size()) return false;
  // 128 bits hold the difference of any two int64_t values. With now 1700000000, a timestamp of
  // 1699999700 gives 300 and passes, while 1699999699 gives 301 and fails.
  const __int128 skew = static_cast<__int128>(now) - ts;
  if (skew > kMaxSkewSeconds || skew < -kMaxSkewSeconds) return false;
  if (!signature.starts_with(kPrefix)) return false;
  std::optional<hmac::Digest> given = hmac::fromHex(signature.substr(kPrefix.size()));
  if (!given) return false;
  // The text as received is checked, not the parsed number, so "01700000000" needs a signature
  // over those eleven digits.
  return hmac::sha256Matches(secret, signedText(timestamp, body), *given);
}

SharedSecret SharedSecret::fromEnvironment(const Environment& env) {
  return SharedSecret(env.get(kSecretVariable));
}

Status SharedSecret::ready() const {
  if (!on()) return {};
  if (auto st = hmac::load(); !st) return failWrap(std::string(kSecretVariable), st.error());
  return {};
}

Result<http::Headers> SharedSecret::sign(std::string_view body) const {
  if (!on()) return http::Headers{};
  auto headers = signatureHeaders(secret_, now_(), body);
  if (!headers) return failWrap(std::string(kSecretVariable), headers.error());
  return headers;
}

// On false the response is already filled in, so the caller must stop there. Truncation is tested
// first, because the HMAC of a cut body would not match and would be reported as a bad signature.
bool SharedSecret::admit(const http::ServerRequest& request, http::ServerResponse& response) const {
  if (!on()) return true;
  if (request.bodyTruncated) {
    response.error(413, "request body too large");
    return false;
  }
  if (!verify(secret_, request.header(kTimestampHeader), request.header(kSignatureHeader),
              request.body, now_())) {
    response.error(401, "bad signature");
    return false;
  }
  return true;
}

}  // namespace korvo::wire
