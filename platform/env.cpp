/*
 * Looks variables up in the process environment or in a map; a missing one gives an empty string,
 * not an error.
 */
#include "platform/env.h"

#include <cstdlib>

namespace korvo {

std::string ProcessEnvironment::get(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

const Environment& processEnvironment() {
  static const ProcessEnvironment env;
  return env;
}

}  // namespace korvo
