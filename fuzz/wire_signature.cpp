// Feeds the shared-secret check of korvo's services: the input is a timestamp header, a
// signature header and a body, separated by the first two line feeds. Whatever the bytes,
// the check ends, passes only what the secret signed within the window, and passes the body
// once it is signed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hmac.h"
#include "toolkit/wire.h"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
constexpr int64_t kNow = 1700000000;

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
  size_t a = in.find('\n');
  size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  if (b == std::string_view::npos) return 0;
  const std::string_view timestamp = in.substr(0, a);
  const std::string_view signature = in.substr(a + 1, b - a - 1);
  const std::string_view body = in.substr(b + 1);

  if (korvo::wire::verify(kSecret, timestamp, signature, body, kNow)) {
    // Only the signature the secret makes for exactly this text can have passed.
    const int64_t ts = std::stoll(std::string(timestamp));
    if (ts < kNow - korvo::wire::kMaxSkewSeconds || ts > kNow + korvo::wire::kMaxSkewSeconds) {
      __builtin_trap();
    }
    auto want = korvo::hmac::sha256Hex(kSecret, std::string(timestamp) + "." + std::string(body));
    if (!want || lower(signature) != "sha256=" + *want) __builtin_trap();
  }

  auto headers = korvo::wire::signatureHeaders(kSecret, kNow, body);
  if (!headers || headers->size() != 2) __builtin_trap();
  if (!korvo::wire::verify(kSecret, (*headers)[0].second, (*headers)[1].second, body, kNow)) {
    __builtin_trap();
  }
  return 0;
}
