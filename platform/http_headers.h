// Header fields shared by the HTTP client and server.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::http {

// Header fields in order; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive equality, as header names and tokens compare.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of the first field named name (any case), or "".
template <class Fields>
std::string_view headerValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

}  // namespace korvo::http
