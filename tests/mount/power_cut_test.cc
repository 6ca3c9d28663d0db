// An fsync through the mounted volume keeps its promise across a power loss of the disk that holds
// the drive's database and staging files: the disk is a file system of the test's own that it cuts
// off as a power loss would (root, /dev/fuse and loop devices; skipped elsewhere).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/store/drive_database.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/file_text.h"
#include "tests/support/fuse_volume/fuse_volume.h"
#include "tests/support/power_cut_volume.h"
#include "tests/support/temp_dir.h"

namespace varnel::testing {
namespace {

TEST(MountPowerCutTest, AFileFsyncedThroughTheVolumeSurvivesAPowerCutBeforeItsClose) {
  if (!canMountFuseVolume() || !PowerCutVolume::available()) {
    GTEST_SKIP() << "needs root, /dev/fuse and loop devices";
  }
  PowerCutVolume disk;
  TempDir folder;
  const std::filesystem::path mountPoint = folder / "drive";
  std::filesystem::create_directory(mountPoint);
  auto clock = std::make_shared<SystemClock>();
  const std::string content = "fsynced through the volume before the power went";
  {
    DriveFileSystemCore core(
        DriveDatabase::open(disk.path() / "drive.sqlite", clock), nullptr, nullptr, nullptr,
        disk.path() / "staging", FileOwner::current(), {}, {}, clock,
        Logger("mount", "power-cut-test", std::make_shared<CapturingLogSink>()));
    core.activate();
    disk.syncAll();
    FuseVolume volume(core, mountPoint);
    FileDescriptor file(
        ::open((mountPoint / "kept.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fsync(file.get()), 0);
    disk.cut();
  }  // closed, unmounted, and the core's commit of the file fails on the cut disk
  disk.remount();

  std::shared_ptr<DriveDatabase> database = DriveDatabase::open(disk.path() / "drive.sqlite");
  std::optional<NodeRecord> row = database->child(DriveFileSystemCore::rootInode, "kept.txt");
  ASSERT_TRUE(row.has_value());
  std::optional<UploadRecord> upload = database->uploadForNode(*row->inode);
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(fileText(disk.path() / "staging" / upload->stagingName), content);
}

}  // namespace
}  // namespace varnel::testing
