#include "platform/error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Error, WrapChainsMessagesAndKeepsTheCause) {
  Error inner = Error::fromErrno("open", "/x/y", ENOENT);
  Error outer = Error::wrap("reading config", inner);
  EXPECT_EQ(outer.message(), "reading config: open /x/y: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_EQ(outer.root().message(), inner.message());
  EXPECT_EQ(outer.sysErrno(), ENOENT);

  // withCause takes the message as given, so the caller places the inner text in it.
  Error mid = Error::withCause("no token: " + inner.message() + " (set it)", inner);
  EXPECT_EQ(mid.message(), "no token: open /x/y: no such file or directory (set it)");
  EXPECT_EQ(mid.sysErrno(), ENOENT);
  EXPECT_EQ(Error("plain").sysErrno(), 0);
}

TEST(Error, TheKindOfTheOutermostClassifiedErrorStandsForTheChain) {
  const Error lookup(ErrorKind::nameLookup, "lookup h: no such host");
  const Error status = Error::status(503, "relay returned HTTP 503: busy");
  struct Case {
    std::string name;
    Error error;
    ErrorKind kind;
    int httpStatus;
  };
  const std::vector<Case> cases = {
      {"unclassified", Error("plain"), ErrorKind::other, 0},
      {"as born", lookup, ErrorKind::nameLookup, 0},
      {"through wraps", Error::wrap("a", Error::wrap("b", lookup)), ErrorKind::nameLookup, 0},
      {"through a message of its own", Error::withCause("x (" + lookup.message() + ")", lookup),
       ErrorKind::nameLookup, 0},
      {"a classified context wins",
       Error::wrap("b", Error::withCause("bad record", Error(ErrorKind::badInput, "x"))),
       ErrorKind::badInput, 0},
      {"a status and its code", Error::wrap("registering", status), ErrorKind::httpStatus, 503},
      {"errno kept beside the kind", Error(ErrorKind::transport, "connect: refused", 111),
       ErrorKind::transport, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.httpStatus(), c.httpStatus);
  }
  EXPECT_EQ(cases.back().error.sysErrno(), 111);
  EXPECT_EQ(Error::wrap("registering", status).message(),
            "registering: relay returned HTTP 503: busy");
}

}  // namespace
}  // namespace korvo
