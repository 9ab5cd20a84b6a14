// Temporary: replaced by the full Go-compatible text helpers.
#pragma once
#include <string>
#include <string_view>
namespace korvo::gotext {
std::string quote(std::string_view s);
}
