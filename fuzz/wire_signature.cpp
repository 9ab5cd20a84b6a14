// Feeds the shared-secret check of korvo's services: the input is a timestamp header, a nonce
// header, a signature header, a method, a target and a body, separated by the first five line
// feeds. Whatever the bytes, the check ends, passes only what the secret signed within the
// window for exactly that method and target, passes the request once it is signed, and never
// twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hmac.h"
#include "toolkit/wire.h"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
constexpr int64_t kNow = 1700000000;
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() < 5) {
    size_t lf = in.find('\n');
    if (lf == std::string_view::npos) return 0;
    parts.push_back(in.substr(0, lf));
    in.remove_prefix(lf + 1);
  }
  const std::string_view timestamp = parts[0], nonce = parts[1], signature = parts[2];
  const korvo::wire::signedRequest request{parts[3], parts[4], in};

  auto good = korvo::wire::verified(kSecret, timestamp, nonce, signature, request, kNow);
  if (good) {
    // Only the signature the secret makes for exactly this text can have passed.
    const int64_t ts = std::stoll(std::string(timestamp));
    if (ts != good->timestamp) __builtin_trap();
    if (ts < kNow - korvo::wire::kMaxSkewSeconds || ts > kNow + korvo::wire::kMaxSkewSeconds) {
      __builtin_trap();
    }
    auto want = korvo::hmac::sha256Hex(kSecret, korvo::wire::signedText(timestamp, nonce, request));
    if (!want || lower(signature) != "v2=" + *want) __builtin_trap();
  }

  auto headers = korvo::wire::signatureHeaders(kSecret, kNow, kNonce, request);
  if (!headers || headers->size() != 3) __builtin_trap();
  auto signed_ = korvo::wire::verified(kSecret, (*headers)[0].second, (*headers)[1].second,
                                       (*headers)[2].second, request, kNow);
  if (!signed_) __builtin_trap();
  korvo::wire::replayCache seen(4);
  if (!seen.firstUse(signed_->timestamp, signed_->digest, kNow)) __builtin_trap();
  if (seen.firstUse(signed_->timestamp, signed_->digest, kNow)) __builtin_trap();
  return 0;
}
