// The mounted volume on a full disk: the core's database and staging folder on a small tmpfs. A
// program that saves a file there is told that the disk is full, as on any other file system,
// and the same save goes through once room is made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "tests/filesystem/core_fixture.h"
#include "tests/support/fuse_volume/fuse_volume.h"
#include "tests/support/small_tmpfs.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;

class FullDiskMountTest : public CoreFixture {
 protected:
  void SetUp() override {
    if (!canMountFuseVolume()) GTEST_SKIP() << "mount tests need root and /dev/fuse";
    if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
    fs::create_directories(mountPoint_);
    // The core's database and staging folder on the small disk.
    database_ = DriveDatabase::open(disk_ / "drive.sqlite", clock_);
    stagingDirectory_ = disk_ / "staging";
    owner_ = FileOwner::current();
    makeCore();
    core().activate();
    volume_.emplace(core(), mountPoint_);
  }

  void TearDown() override {
    volume_.reset();
    if (core_) core().deactivate();
    core_.reset();
  }

  // Creates `name` at the top of the volume, as a program saving a new file does; the errno of
  // the failure, or 0.
  int create(const std::string& name) {
    int file = ::open((mountPoint_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0) return errno;
    ::close(file);
    return 0;
  }

  SmallTmpfs disk_{8 << 20};
  const fs::path mountPoint_ = folder_ / "volumes" / "drive";
  std::optional<FuseVolume> volume_;
};

TEST_F(FullDiskMountTest, ASaveOnAFullDiskIsRefusedAsNoSpaceAndGoesThroughOnceThereIsRoom) {
  const fs::path filler = disk_.fill("filler");
  const int refused = create("saved.txt");
  EXPECT_EQ(refused, ENOSPC) << std::strerror(refused);
  fs::remove(filler);
  EXPECT_EQ(create("saved.txt"), 0);
  EXPECT_TRUE(fs::exists(mountPoint_ / "saved.txt"));
}

}  // namespace
}  // namespace varnel::testing
