// Standard base64 (RFC 4648, with padding), as HTTP Basic authentication and JSON byte
// strings use it.
#pragma once

#include <string>
#include <string_view>

namespace korvo::base64 {

std::string encode(std::string_view bytes);

}  // namespace korvo::base64
