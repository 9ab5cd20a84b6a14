// The one error model: a message, a kind and an optional wrapped cause, returned through
// std::expected. Only main prints an error and chooses the exit status.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvo {

// What went wrong, set where an error is born, so that callers decide on retries and refusals
// without reading the message.
enum class ErrorKind {
  other,       // not classified
  transport,   // the connection failed or broke: refused, reset, TLS, a garbled answer
  timeout,     // a time limit ran out
  nameLookup,  // a host name did not resolve (it may later)
  httpStatus,  // the peer answered with a status that the caller does not accept
  badInput,    // the input (a URL, an address, a record, a JSON text) is not acceptable
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}
  Error(ErrorKind kind, std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno), kind_(kind) {}
  // The peer's answer with this status, as an error of kind httpStatus.
  static Error status(int httpStatus, std::string message);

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
  // The kind of the outermost classified error of the chain; other when none is.
  ErrorKind kind() const;
  // The status of the chain's httpStatus error, 0 when it has none.
  int httpStatus() const;

 private:
  std::string message_;
  int errno_ = 0;
  ErrorKind kind_ = ErrorKind::other;
  int status_ = 0;  // with kind httpStatus
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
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
