/*
 * Checks how a slot's name and port are found from a path and from the current directory. The
 * first test feeds fixed paths to slotInfoFromPath. The second enters a directory through a
 * symbolic link and shows when currentSlotInfo takes the path from PWD and when it falls back to
 * the real one.
 */
#include "toolkit/agent.h"

#include <gtest/gtest.h>

#include "tests/temp_dir.h"

namespace korvo {
namespace {

TEST(SlotInfo, FromPath) {
  struct Case {
    std::string path;
    std::string name;  // "" when no slot matches
    int64_t port = 0;
  };
  // The port is N + 19998, so slot 2 gives 20000. The last path element that fits wins:
  // "korvo-slot-5" beats an outer slot 1, while 0 and -1 are passed over in favour of it. The
  // number may have a sign, a space or leading zeros before it and text after it, and the name
  // stays the whole element. Port 89998 is returned although no socket could use it; the range is
  // not judged here.
  const std::vector<Case> cases = {
      {"/home/u/work/korvo-slot-2/src/pkg", "korvo-slot-2", 20000},
      {"/w/korvo-slot-1/nested/korvo-slot-5", "korvo-slot-5", 20003},
      {"/w/korvo-slot-1/korvo-slot-0", "korvo-slot-1", 19999},
      {"/w/korvo-slot-1/korvo-slot--1/x", "korvo-slot-1", 19999},
      {"/w/korvo-slot-3-old", "korvo-slot-3-old", 20001},
      {"/w/korvo-slot- 7", "korvo-slot- 7", 20005},
      {"/w/korvo-slot-+8/", "korvo-slot-+8", 20006},
      {"/w/korvo-slot-00012", "korvo-slot-00012", 20010},
      {"/w/korvo-slot-70000", "korvo-slot-70000", 89998},
      {"/w/korvo-slot-x", ""},
      {"/w/Korvo-slot-3", ""},
      {"/w/korvo-slot-", ""},
      {"/w/korvo-slot-99999999999999999999", ""},
      // Its port, N + 19998, would not fit a 64-bit integer either.
      {"/w/korvo-slot-9223372036854775807", ""},
      {"/w/korvo-slot-9223372036854755809", "korvo-slot-9223372036854755809", INT64_MAX},
      {"/w/xkorvo-slot-3", ""},
      {"/", ""},
      {"/home/u", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = slotInfoFromPath(c.path);
    if (c.name.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(),
                "not inside a korvo-slot-N worktree (current path: " + c.path + ")");
      continue;
    }
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->port, c.port);
  }
}

TEST(SlotInfo, CurrentUsesTheShellsPathThroughSymlinks) {
  TempDir tmp;
  auto real = tmp.dir("real/work");
  // The link carries the slot name and its target does not, so a name can be found only through
  // the link's path.
  std::filesystem::create_directory_symlink(real, tmp.path() / "korvo-slot-4");
  ScopedChdir cd(tmp.path() / "korvo-slot-4");

  // The system reports the current directory with links resolved, so PWD is the one place where
  // the link's name survives.
  auto viaLink = currentSlotInfo(MapEnvironment({{"PWD", (tmp.path() / "korvo-slot-4").string()}}));
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  EXPECT_EQ(viaLink->name, "korvo-slot-4");
  EXPECT_EQ(viaLink->port, 20002);

  // A PWD that names another directory, or a relative one, is not trusted.
  for (const char* pwd : {"/tmp/korvo-slot-9", "korvo-slot-4", ""}) {
    // In each of these cases the message shows the resolved directory, which proves that PWD was
    // set aside. The relative value would name slot 4 if it were used.
    auto r = currentSlotInfo(MapEnvironment({{"PWD", pwd}}));
    ASSERT_FALSE(r) << pwd;
    EXPECT_EQ(r.error().message(),
              "not inside a korvo-slot-N worktree (current path: " + real.string() + ")");
  }
}

}  // namespace
}  // namespace korvo
