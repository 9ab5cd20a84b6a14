// HMAC-SHA256 and its constant-time comparison, from the system's OpenSSL libcrypto. The
// library is loaded with dlopen on first use, so that a program which never signs anything
// starts and runs without it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvo::hmac {

using Digest = std::array<unsigned char, 32>;

// Loads libcrypto once per process; later calls give the first outcome. An error reads like
// "cannot load libcrypto.so.3: <why>". Thread-safe, as is everything here.
Status load();

// HMAC-SHA256 of data under key. Fails only when libcrypto cannot be loaded.
Result<Digest> sha256(std::string_view key, std::string_view data);
// The same as 64 lowercase hex digits.
Result<std::string> sha256Hex(std::string_view key, std::string_view data);

// Whether expected is HMAC-SHA256 of data under key, compared in constant time, so that the
// time taken tells nothing of where a forged digest goes wrong. False when libcrypto cannot
// be loaded.
bool sha256Matches(std::string_view key, std::string_view data, const Digest& expected);

// Lowercase hex of bytes (a digest); a digest from exactly 64 hex digits of either case.
std::string toHex(std::span<const unsigned char> bytes);
std::optional<Digest> fromHex(std::string_view hex);

}  // namespace korvo::hmac
