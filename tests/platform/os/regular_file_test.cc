#include "Varnel/platform/os/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(readRegularFile(dir / "report", 4), std::nullopt);
  // None of these is read: a FIFO would wait for a writer, the device never ends.
  for (const char* name : {"device", "folder", "fifo", "missing"}) {
    EXPECT_EQ(readRegularFile(dir / name, 1 << 20), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace varnel
