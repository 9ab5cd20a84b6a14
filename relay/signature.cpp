#include "relay/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "platform/files.h"
#include "platform/gotext.h"

namespace korvo::relay {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hmacSHA256Hex(std::string_view key, std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  Digest d = hmac(key, data);
  std::string out;
  out.reserve(64);
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string_view webhookSignature(const http::ServerRequest& request) {
  if (auto v = request.header("X-Forgejo-Signature"); !v.empty()) return v;
  if (auto v = request.header("X-Gitea-Signature"); !v.empty()) return v;
  std::string_view hub = request.header("X-Hub-Signature-256");
  // Without its prefix the value is not what the forge sends.
  if (!hub.starts_with("sha256=")) return {};
  return hub.substr(7);
}

bool signatureValid(std::string_view signature, std::string_view body,
                    const std::vector<std::string>& secrets) {
  Digest given{};
  if (signature.size() != given.size() * 2) return false;
  for (size_t i = 0; i < given.size(); ++i) {
    int hi = hexValue(signature[2 * i]), lo = hexValue(signature[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  bool ok = false;
  // Every secret is tried, so the time taken says nothing about which one matched.
  for (const std::string& secret : secrets) {
    Digest want = hmac(secret, body);
    ok |= CRYPTO_memcmp(want.data(), given.data(), want.size()) == 0;
  }
  return ok;
}

Result<std::vector<std::string>> loadSecrets(const std::string& file, const std::string& fromEnv) {
  std::vector<std::string> out;
  if (!file.empty()) {
    auto text = files::readFile(file);
    if (!text) return failWrap("reading --secret-file", text.error());
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = gotext::trimSpace(rest.substr(0, nl));
      if (!line.empty()) out.emplace_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (!fromEnv.empty()) out.push_back(fromEnv);
  return out;
}

}  // namespace korvo::relay
