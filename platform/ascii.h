// ASCII character classes and trims, for wire formats (HTTP, JSON, hex digests, integer
// literals). Unicode-aware text (Go's white space, runes) is in gotext.
#pragma once

#include <string_view>

namespace korvo::ascii {

// " \t\n\v\f\r", the white space of the C locale.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of c as a digit of a base up to 36 (0-9, then a-z or A-Z), or 36 for any other
// character, so that `digitValue(c) < base` tells whether c is a digit of base.
constexpr int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

// The value of a hexadecimal digit (either case), or -1.
constexpr int hexValue(char c) {
  const int v = digitValue(c);
  return v < 16 ? v : -1;
}

constexpr bool isHexDigit(char c) {
  return hexValue(c) >= 0;
}

// s without the characters of set at its ends.
constexpr std::string_view trimRight(std::string_view s, std::string_view set = kSpace) {
  const size_t end = s.find_last_not_of(set);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}
constexpr std::string_view trim(std::string_view s, std::string_view set = kSpace) {
  const size_t start = s.find_first_not_of(set);
  return start == std::string_view::npos ? std::string_view() : trimRight(s.substr(start), set);
}

}  // namespace korvo::ascii
