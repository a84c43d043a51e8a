/*
 * Checks trashing into the home trash under the XDG data directory. A trashed folder must leave
 * its place and keep its content under "files". It must also get a ".trashinfo" record whose Path
 * is percent-encoded. A fake mount table puts a folder on a tmpfs mount, and trashing there must
 * be refused without touching the item. A path that does not exist must fail with the system's
 * error text.
 */
#include <gtest/gtest.h>

#include "move/MoveTestSupport.h"
#include "move/Trash.h"

namespace glowmark::movetest {
namespace {

TEST(TrashTest, ItemsGoToTheHomeTrashWithTheirOrigin) {
  testsupport::TempDir dir;
  // The folder name holds a space and a percent sign, so the recorded Path must encode both; the
  // canonical form keeps symlinks out of the text the record is compared with.
  const fs::path folder = fs::canonical(dir.path()) / "50% off";
  const fs::path trash = platform::xdgDataHome() / "Trash";
  std::vector<fs::path> trashed;
  // Trashing the same name twice exercises a name collision in the trash's "files" folder.
  for (int i = 0; i < 2; ++i) {
    writeText(folder / "Glow mark.app/file", std::to_string(i));
    std::string error;
    const auto where = trashItem(folder / "Glow mark.app", &error);
    ASSERT_TRUE(where) << error;
    trashed.push_back(*where);
    EXPECT_FALSE(fs::exists(folder / "Glow mark.app"));
    EXPECT_EQ(readText(*where / "file"), std::to_string(i));
    const auto info = readText(trash / "info" / (where->filename().string() + ".trashinfo"));
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + encodeTrashInfoPath(folder.string()) +
                                 "/Glow%20mark.app\nDeletionDate="))
        << info;
  }
  // The second item of the same name gets a name of its own.
  EXPECT_NE(trashed[0], trashed[1]);
  EXPECT_EQ(trashed[0].parent_path(), trash / "files");
  // In this example a space becomes %20, "%" becomes %25, and the two UTF-8 bytes of "ü" become
  // %C3%BC.
  EXPECT_EQ(encodeTrashInfoPath("/a b/50%/ü"), "/a%20b/50%25/%C3%BC");
}

TEST(TrashTest, AFileSystemWithoutATrashRefuses) {
  testsupport::TempDir dir;
  const fs::path scratch = fs::canonical(dir.path()) / "scratch";
  writeText(scratch / "item", "x");
  // This mount table under dir/proc/self lists scratch as a tmpfs mount; the third argument of
  // trashItem points the trash code at this proc root instead of the real one.
  writeText(dir.path() / "proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/vda rw\n2 1 0:9 / " +
                                                    scratch.string() + " rw - tmpfs tmpfs rw\n");
  std::string error;
  EXPECT_FALSE(trashItem(scratch / "item", &error, {dir.path() / "proc"}));
  EXPECT_NE(error.find("Trashing on system internal mounts is not supported"), std::string::npos)
      << error;
  EXPECT_TRUE(fs::exists(scratch / "item"));
}

TEST(TrashTest, AMissingItemIsAFailure) {
  testsupport::TempDir dir;
  std::string error;
  EXPECT_FALSE(trashItem(dir.path() / "nothing", &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace glowmark::movetest
