// What written through the mounted volume survives a power loss of the disk that holds the drive's
// database and staging files: a file fsynced before its close, and files closed without an fsync
// once the volume is unmounted. The disk is a file system of the test's own that it cuts off as a
// power loss would (root, /dev/fuse and loop devices; skipped elsewhere).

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

class MountPowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canMountFuseVolume() || !PowerCutVolume::available()) {
      GTEST_SKIP() << "needs root, /dev/fuse and loop devices";
    }
    disk_.emplace();
    std::filesystem::create_directory(mountPoint_);
  }

  // A core on the disk, activated, with its staging folder synced.
  std::unique_ptr<DriveFileSystemCore> makeActiveCore() {
    auto core = std::make_unique<DriveFileSystemCore>(
        DriveDatabase::open(disk_->path() / "drive.sqlite", clock_), nullptr, nullptr, nullptr,
        disk_->path() / "staging", FileOwner::current(), DriveFileSystemCore::Configuration{},
        DriveFileSystemCore::Notify{}, clock_,
        Logger("mount", "power-cut-test", std::make_shared<CapturingLogSink>()));
    core->activate();
    disk_->syncAll();
    return core;
  }

  // Creates the file `name` in the volume and writes `content` to it; answers it still open.
  FileDescriptor writeNewFile(const std::string& name, const std::string& content) {
    FileDescriptor file(
        ::open((mountPoint_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(file.valid());
    EXPECT_EQ(::write(file.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    return file;
  }

  // After the power came back: the file `name` is at the root, with an upload row whose staging
  // file holds `content`.
  void expectStaged(const std::string& name, const std::string& content) {
    std::shared_ptr<DriveDatabase> database = DriveDatabase::open(disk_->path() / "drive.sqlite");
    std::optional<NodeRecord> row = database->child(DriveFileSystemCore::rootInode, name);
    ASSERT_TRUE(row.has_value());
    std::optional<UploadRecord> upload = database->uploadForNode(*row->inode);
    ASSERT_TRUE(upload.has_value());
    EXPECT_EQ(fileText(disk_->path() / "staging" / upload->stagingName), content);
  }

  std::optional<PowerCutVolume> disk_;
  TempDir folder_;
  const std::filesystem::path mountPoint_ = folder_ / "drive";
  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
};

TEST_F(MountPowerCutTest, AFileFsyncedThroughTheVolumeSurvivesAPowerCutBeforeItsClose) {
  const std::string content = "fsynced through the volume before the power went";
  {
    std::unique_ptr<DriveFileSystemCore> core = makeActiveCore();
    FuseVolume volume(*core, mountPoint_);
    FileDescriptor file = writeNewFile("kept.txt", content);
    ASSERT_EQ(::fsync(file.get()), 0);
    disk_->cut();
  }  // closed, unmounted, and the core's commit of the file fails on the cut disk
  disk_->remount();
  expectStaged("kept.txt", content);
}

TEST_F(MountPowerCutTest, FilesClosedWithoutFsyncSurviveAPowerCutOnceTheVolumeIsUnmounted) {
  const std::string first = "written through the volume and closed, never fsynced";
  const std::string second = "another one, in the same state";
  {
    std::unique_ptr<DriveFileSystemCore> core = makeActiveCore();
    {
      FuseVolume volume(*core, mountPoint_);
      writeNewFile("first.txt", first);
      writeNewFile("second.txt", second);
    }  // unmounted: the end of the session flushes the core
    disk_->cut();
  }  // the core goes without its deactivation, as in a process killed now
  disk_->remount();
  expectStaged("first.txt", first);
  expectStaged("second.txt", second);
}

}  // namespace
}  // namespace varnel::testing
