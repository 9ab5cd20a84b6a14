// Environment lookups where a variable set to the empty text counts as unset.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace korvo {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value, or "" when it is unset or empty.
  virtual std::string get(std::string_view name) const = 0;
};

// The process environment.
class ProcessEnvironment final : public Environment {
 public:
  std::string get(std::string_view name) const override;
};

// A fixed set of variables, for tests.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars) {}
  std::string get(std::string_view name) const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The process environment.
const Environment& processEnvironment();

}  // namespace korvo
