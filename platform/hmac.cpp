#include "platform/hmac.h"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/ascii.h"

// The OpenSSL headers give the functions' types only: each one is reached through the table
// below, so the program never links libcrypto at load time.

namespace korvo::hmac {
namespace {

struct CryptoApi {
  decltype(&::EVP_sha256) evpSHA256;
  decltype(&::HMAC) hmac;
  decltype(&::CRYPTO_memcmp) memcmp;
};

struct CryptoLoad {
  CryptoApi api{};
  std::string error;  // empty when api is usable
};

const CryptoLoad& loadCrypto() {
  static CryptoLoad load;
  static std::once_flag once;
  std::call_once(once, [] {
    // The OpenSSL 3 ABI, whose functions below keep their signatures.
    constexpr const char* kLibrary = "libcrypto.so.3";
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      load.error = fmt::format("cannot load {}: {}", kLibrary, why ? why : "unknown error");
      return;
    }
    // Kept loaded for the life of the process.
    auto sym = [&]<class F>(F& target, const char* name) {
      target = reinterpret_cast<F>(dlsym(lib, name));
      if (!target && load.error.empty()) {
        load.error = fmt::format("cannot load {}: symbol {} missing", kLibrary, name);
      }
    };
    sym(load.api.evpSHA256, "EVP_sha256");
    sym(load.api.hmac, "HMAC");
    sym(load.api.memcmp, "CRYPTO_memcmp");
  });
  return load;
}

}  // namespace

Status load() {
  const CryptoLoad& l = loadCrypto();
  if (!l.error.empty()) return fail(l.error);
  return {};
}

Result<Digest> sha256(std::string_view key, std::string_view data) {
  const CryptoLoad& l = loadCrypto();
  if (!l.error.empty()) return fail(l.error);
  Digest out{};
  unsigned int len = 0;
  // A key of any length, the empty one included, is valid; only a failed allocation fails.
  if (!l.api.hmac(l.api.evpSHA256(), key.data(), static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                  &len) ||
      len != out.size()) {
    return fail("HMAC-SHA256 failed");
  }
  return out;
}

Result<std::string> sha256Hex(std::string_view key, std::string_view data) {
  auto d = sha256(key, data);
  if (!d) return fail(d.error());
  return toHex(*d);
}

bool sha256Matches(std::string_view key, std::string_view data, const Digest& expected) {
  auto want = sha256(key, data);
  if (!want) return false;
  return loadCrypto().api.memcmp(want->data(), expected.data(), expected.size()) == 0;
}

std::string toHex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<Digest> fromHex(std::string_view hex) {
  Digest out{};
  if (hex.size() != out.size() * 2) return std::nullopt;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = ascii::hexValue(hex[2 * i]), lo = ascii::hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace korvo::hmac
