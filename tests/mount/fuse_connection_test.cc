// A FUSE session reached from outside its server: ending it fails every request from then on,
// detaching frees its mount point, and what was made for a session that has ended reaches no
// later session, even one that took its device number. A volume takes over the mount of a session
// that ended.

#include "tests/support/fuse_volume/fuse_connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/platform/os/mount_table.h"
#include "Varnel/store/drive_database.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/fuse_volume/fuse_volume.h"
#include "tests/support/temp_dir.h"

namespace varnel::testing {
namespace {

class FuseConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canMountFuseVolume()) GTEST_SKIP() << "mount tests need root and /dev/fuse";
    std::filesystem::create_directory(mountPoint_);
    core_ = std::make_unique<DriveFileSystemCore>(
        DriveDatabase::open(folder_ / "drive.sqlite", clock_), nullptr, nullptr, nullptr,
        folder_ / "staging", FileOwner::current(), DriveFileSystemCore::Configuration{},
        DriveFileSystemCore::Notify{}, clock_,
        Logger("mount", "fuse-connection-test", std::make_shared<CapturingLogSink>()));
    core_->activate();
  }

  static dev_t deviceOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << std::strerror(errno);
    return status.st_dev;
  }

  TempDir folder_;
  const std::filesystem::path mountPoint_ = folder_ / "drive";
  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
  std::unique_ptr<DriveFileSystemCore> core_;
};

TEST_F(FuseConnectionTest, AnAbortEndsTheSessionAndADetachFreesTheMountPoint) {
  FuseVolume volume(*core_, mountPoint_);
  const FuseConnection connection(deviceOf(mountPoint_));
  connection.abort();
  struct statfs statistics {};
  EXPECT_EQ(::statfs(mountPoint_.c_str(), &statistics), -1);
  EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);
  EXPECT_EQ(connection.detachMounts(), 1);
  EXPECT_EQ(deviceOf(mountPoint_), deviceOf(folder_.path()));
  EXPECT_EQ(connection.detachMounts(), 0);
}  // the volume's end copes with a session ended and a mount removed under it

TEST_F(FuseConnectionTest, WhatWasMadeForAnEndedSessionLeavesALaterOneAlone) {
  std::optional<FuseVolume> earlier(std::in_place, *core_, mountPoint_);
  const FuseConnection connection(deviceOf(mountPoint_));
  earlier.reset();
  // The next session at the same place, which usually takes the device number that came free.
  FuseVolume later(*core_, mountPoint_);
  const dev_t laterDevice = deviceOf(mountPoint_);
  ASSERT_NE(laterDevice, deviceOf(folder_.path()));
  connection.abort();
  EXPECT_EQ(connection.detachMounts(), 0);
  struct statfs statistics {};
  EXPECT_EQ(::statfs(mountPoint_.c_str(), &statistics), 0) << std::strerror(errno);
  EXPECT_EQ(deviceOf(mountPoint_), laterDevice);
}

// As the next server after one that died: the mount the ended session left answers ENOTCONN until
// a new volume mounts in its place.
TEST_F(FuseConnectionTest, AVolumeTakesOverTheMountOfASessionThatEnded) {
  std::optional<FuseVolume> earlier(std::in_place, *core_, mountPoint_);
  FuseConnection(deviceOf(mountPoint_)).abort();
  earlier.reset();
  struct statfs statistics {};
  EXPECT_EQ(::statfs(mountPoint_.c_str(), &statistics), -1);
  EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);

  FuseVolume later(*core_, mountPoint_);
  EXPECT_EQ(::statfs(mountPoint_.c_str(), &statistics), 0) << std::strerror(errno);
  EXPECT_NE(deviceOf(mountPoint_), deviceOf(folder_.path()));
  // In its place, not on top of it.
  std::size_t mounts = 0;
  for (const MountEntry& mount : readMountTable()) mounts += mount.mountPoint == mountPoint_;
  EXPECT_EQ(mounts, 1u);
}

}  // namespace
}  // namespace varnel::testing
