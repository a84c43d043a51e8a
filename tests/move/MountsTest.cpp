/*
 * Tests the mount helpers: parseMountInfo turns mountinfo text into records, dropping lines it
 * cannot parse and decoding escapes in mount points; mountContaining picks the deepest mount
 * holding a path by whole components; loopDeviceOf maps a device or partition to its loop device
 * only when the fixture sys tree shows a backing file.
 */
#include <gtest/gtest.h>

#include "move/Mounts.h"
#include "move/MoveTestSupport.h"

namespace glowmark::movetest {
namespace {

TEST(MountsTest, ParsesMountInfoLines) {
  const auto mounts = parseMountInfo(
      "1 0 8:1 / / rw - ext4 /dev/vda rw\n"
      "22 1 0:5 / /media/My\\040Disk rw,nosuid shared:1 master:2 - vfat /dev/loop3p1 rw\n"
      "garbage line\n"
      "23 1 0:6 / /tmp rw - tmpfs tmpfs rw\n");
  // The garbage line yields no record, so three remain.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].mountId, 22);
  // "\040" is mountinfo's escape for a space.
  EXPECT_EQ(mounts[1].mountPoint, "/media/My Disk");
  EXPECT_EQ(mounts[1].fileSystemType, "vfat");
  EXPECT_EQ(mounts[1].source, "/dev/loop3p1");
  EXPECT_EQ(mounts[2].fileSystemType, "tmpfs");
}

TEST(MountsTest, TheDeepestMountHoldsAPathComponentByComponent) {
  const auto mounts = parseMountInfo(
      "1 0 8:1 / / rw - ext4 /dev/vda rw\n"
      "2 1 8:2 / /opt rw - ext4 /dev/vdb rw\n"
      "3 2 8:3 / /opt/data rw - ext4 /dev/vdc rw\n"
      "4 2 8:4 / /opt/data rw - xfs /dev/vdd rw\n");
  // "/optimal/x" shares characters with /opt but not a component, so it falls to "/"; of the two
  // mounts on /opt/data, the later one (4) wins.
  struct {
    const char* path;
    int mountId;
  } cases[] = {{"/opt/Glowmark.app", 2}, {"/optimal/x", 1},    {"/opt", 2},
               {"/opt/data/a", 4},       {"/opt/database", 2}, {"/", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto mount = mountContaining(mounts, c.path);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mountId, c.mountId);
  }
}

TEST(MountsTest, OnlyAttachedLoopDevicesAreImages) {
  testsupport::TempDir sys;
  writeText(sys.path() / "block/loop3/loop/backing_file", "/srv/image.iso\n");
  // loop4 exists but has no backing_file, so it counts as detached.
  fs::create_directories(sys.path() / "block/loop4");
  struct {
    const char* device;
    std::optional<std::string> loop;
  } cases[] = {
      {"/dev/loop3", "/dev/loop3"},  {"/dev/loop3p2", "/dev/loop3"}, {"/dev/loop4", std::nullopt},
      {"/dev/loop3x", std::nullopt}, {"/dev/loop", std::nullopt},    {"/dev/sda1", std::nullopt},
      {"tmpfs", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(loopDeviceOf(c.device, sys.path()), c.loop);
  }
}

}  // namespace
}  // namespace glowmark::movetest
