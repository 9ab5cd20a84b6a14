// The one error model: a message plus an optional wrapped cause, returned through
// std::expected. Only main prints an error and chooses the exit status.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}

  // "context: inner", keeping inner reachable through cause().
  static Error wrap(std::string_view context, Error inner);
  // A message that embeds the inner message in its own words (a "%w" in the middle),
  // keeping inner reachable through cause().
  static Error withCause(std::string message, Error inner);
  // The message of errno as the system reports it, such as "open /x: no such file or directory".
  static Error fromErrno(std::string_view op, std::string_view path, int err);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const;
  // errno of the innermost system error, 0 when the chain has none.
  int sysErrno() const;

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<Error> failWrap(std::string_view context, Error inner) {
  return std::unexpected(Error::wrap(context, std::move(inner)));
}

// Lower-case text of errno in the form Go's syscall errors use ("permission denied").
std::string errnoText(int err);

}  // namespace korvo
