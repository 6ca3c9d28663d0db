/*
 * Checks three things: parsing fixed mountinfo text, picking one value out of a comma-separated
 * option string, and reading the running system's table. Lookups by mount point search the vector
 * that parsing returns, so the order of its entries matters when a path is mounted twice.
 */
#include "Varnel/platform/os/mount_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace varnel {
namespace {

TEST(MountTable, ParsesMountInfoWithEscapesOptionalFieldsAndBadLines) {
  const char* text =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 22 0:35 / /mnt/with\\040space rw shared:5 master:2 - tmpfs my\\134src rw,size=1024k\n"
      "garbage line\n"
      "41 22 0:36 / /Volumes/Quillbox rw,nosuid - fuse.Brakken /src rw,user_id=0\n"
      "42 22 0:37 / /Volumes/Quillbox rw - tmpfs none rw\n"
      "43 22 0:x / /bad/device rw - tmpfs none rw\n"
      "4x 22 0:38 / /bad/id rw - tmpfs none rw\n"
      "44 22 259:1048575 / /large/device rw - ext4 /dev/nvme rw";
  // Of eight lines, five become entries: the garbage line, device 0:x and id 4x are dropped
  // without ending the parse, so ids 22, 40, 41, 42 and 44 get indexes 0 to 4.
  std::vector<MountEntry> table = parseMountInfo(text);
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[1], (MountEntry{"/mnt/with space", "tmpfs", "my\\src", "rw,size=1024k", 40,
                                  makedev(0, 35)}));
  EXPECT_EQ(table[4].id, 44);
  EXPECT_EQ(table[4].device, makedev(259, 1048575));
  EXPECT_EQ(table[2].fileSystemType, "fuse.Brakken");
  EXPECT_EQ(table[2].superOptions, "rw,user_id=0");
  // Ids 41 and 42 share this path. The later mount covers the earlier one, so the last match has
  // to win.
  EXPECT_EQ(findMount(table, "/Volumes/Quillbox")->fileSystemType, "tmpfs");
  EXPECT_FALSE(findMount(table, "/Volumes/Quillbox/").has_value());
  EXPECT_FALSE(findMount(table, "/mnt/with\\040space").has_value());
}

TEST(MountTable, FindsAnOptionByItsWholeKey) {
  // xuser_id comes before user_id so that a substring search would return 9 instead of 1000.
  const std::string options = "rw,xuser_id=9,user_id=1000,group_id=100,allow_other,empty=";
  EXPECT_EQ(mountOption(options, "user_id"), "1000");
  EXPECT_EQ(mountOption(options, "group_id"), "100");
  EXPECT_EQ(mountOption(options, "empty"), "");
  EXPECT_FALSE(mountOption(options, "allow_other").has_value());
  EXPECT_FALSE(mountOption(options, "id").has_value());
  EXPECT_FALSE(mountOption("", "user_id").has_value());
}

TEST(MountTable, ReadsTheLiveTableWithTheRoot) {
  std::vector<MountEntry> table = readMountTable();
  EXPECT_TRUE(findMount(table, "/").has_value());
  // The device is the one the files under the mount report.
  struct stat proc {};
  ASSERT_EQ(::stat("/proc", &proc), 0);
  std::optional<MountEntry> procMount = findMount(table, "/proc");
  ASSERT_TRUE(procMount.has_value());
  EXPECT_EQ(procMount->device, proc.st_dev);
}

}  // namespace
}  // namespace varnel
