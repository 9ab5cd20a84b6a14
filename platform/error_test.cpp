/*
 * Wraps one ENOENT error in two ways, by prefix and inside a custom message, and checks that the
 * text and errno survive.
 */
#include "platform/error.h"

#include <cerrno>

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

}  // namespace
}  // namespace korvo
