#include "platform/fd.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace korvo {
namespace {

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, TheOneOwnerClosesOnceOnEveryPath) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    {
      UniqueFd third;
      third = std::move(second);
      EXPECT_EQ(third.get(), raw);
    }
    // The last owner went.
    EXPECT_FALSE(isOpen(raw));
  }

  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  UniqueFd held(other);
  // Assigning over an owner closes what it held.
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  held = UniqueFd(next);
  EXPECT_FALSE(isOpen(other));
  // Released, it is the caller's: the owner closes nothing.
  const int mine = held.release();
  held.reset();
  EXPECT_TRUE(isOpen(mine));
  held.reset(mine);
  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(isOpen(mine));
  EXPECT_EQ(held.close(), 0);  // nothing held: nothing to report
}

}  // namespace
}  // namespace korvo
