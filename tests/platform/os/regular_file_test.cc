/*
 * Tests reading a whole file with a size limit, in two forms. The form with a path follows a
 * symbolic link to a regular file; the form with an open folder and a list of owners refuses links
 * and files of anyone else. Both give nullopt in place of an error or a shortened text.
 */
#include "Varnel/platform/os/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
  testing::TempDir dir;
  std::ofstream(dir / "report") << "12345";
  fs::create_symlink(dir / "report", dir / "link");
  fs::create_symlink("/dev/zero", dir / "device");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(readRegularFile(dir / "report", 5), "12345");
  EXPECT_EQ(readRegularFile(dir / "link", 5), "12345");
  // The file is one byte over the limit.
  EXPECT_EQ(readRegularFile(dir / "report", 4), std::nullopt);
  // None of these is read: a FIFO would wait for a writer, the device never ends.
  for (const char* name : {"device", "folder", "fifo", "missing"}) {
    EXPECT_EQ(readRegularFile(dir / name, 1 << 20), std::nullopt) << name;
  }
}

TEST(RegularFile, TheOwnersFormReadsOnlyFilesOfThoseOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  testing::TempDir dir;
  std::ofstream(dir / "mine") << "mine";
  std::ofstream(dir / "theirs") << "theirs";
  ASSERT_EQ(chown((dir / "theirs").c_str(), 65534, 65534), 0);
  fs::create_symlink(dir / "mine", dir / "link");
  // The name is looked up in this open folder and not by a full path.
  FileDescriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());

  // The test runs as root, so mine belongs to uid 0 and only theirs needs the longer list.
  const uid_t root[] = {0};
  const uid_t both[] = {0, 65534};
  EXPECT_EQ(readRegularFile(folder, "mine", 100, root), "mine");
  EXPECT_EQ(readRegularFile(folder, "theirs", 100, root), std::nullopt);
  EXPECT_EQ(readRegularFile(folder, "theirs", 100, both), "theirs");
  // The link and its target belong to root, so it is refused for being a link.
  EXPECT_EQ(readRegularFile(folder, "link", 100, root), std::nullopt);
  EXPECT_EQ(readRegularFile(folder, "mine", 3, root), std::nullopt);
}

}  // namespace
}  // namespace varnel
