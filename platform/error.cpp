#include "platform/error.h"

#include <cctype>
#include <cstring>

namespace korvo {

Error Error::wrap(std::string_view context, Error inner) {
  std::string message(context);
  message += ": ";
  message += inner.message();
  return withCause(std::move(message), std::move(inner));
}

Error Error::withCause(std::string message, Error inner) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += errnoText(err);
  return Error(std::move(message), err);
}

Error Error::status(int httpStatus, std::string message) {
  Error e(ErrorKind::httpStatus, std::move(message));
  e.status_ = httpStatus;
  return e;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ != ErrorKind::other) return e->kind_;
  }
  return ErrorKind::other;
}

int Error::httpStatus() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == ErrorKind::httpStatus) return e->status_;
  }
  return 0;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

int Error::sysErrno() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    // withCause leaves errno at 0 in the wrapper, so the walk passes it and returns the first
    // nonzero value.
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s(text);
  // tolower is undefined for negative char values, hence the unsigned char cast. Only the first
  // letter changes: "Is a directory" becomes "is a directory".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace korvo
