// What survives a power loss of the disk that holds the drive's database and staging files: a
// file synced through the core, with the rows that queue it for upload. The disk is a file system
// of the test's own that it cuts off as a power loss would (root and loop devices; skipped
// elsewhere).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/upload_status.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/file_text.h"
#include "tests/support/power_cut_volume.h"

namespace varnel::testing {
namespace {

class CorePowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PowerCutVolume::available()) GTEST_SKIP() << "needs root and loop devices";
    disk_.emplace();
  }

  std::shared_ptr<DriveDatabase> openDatabase() {
    return DriveDatabase::open(disk_->path() / "drive.sqlite", clock_);
  }

  std::unique_ptr<DriveFileSystemCore> makeCore(std::shared_ptr<DriveDatabase> database) {
    return std::make_unique<DriveFileSystemCore>(
        std::move(database), nullptr, nullptr, nullptr, disk_->path() / "staging",
        FileOwner::current(), DriveFileSystemCore::Configuration{}, DriveFileSystemCore::Notify{},
        clock_, Logger("filesystem", "power-cut-test", std::make_shared<CapturingLogSink>()));
  }

  std::optional<PowerCutVolume> disk_;
  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
};

TEST_F(CorePowerCutTest, AFileSyncedBeforeThePowerGoesIsQueuedWithItsContentAfterwards) {
  const std::string content = "written, synced, and not yet closed when the power went";
  {
    std::shared_ptr<DriveDatabase> database = openDatabase();
    std::unique_ptr<DriveFileSystemCore> core = makeCore(database);
    core->activate();
    disk_->syncAll();
    const std::uint64_t inode =
        core->createItem("kept.txt", ItemAttributes::Kind::file, DriveFileSystemCore::rootInode)
            .inode;
    core->open(inode, OpenModes::write);
    core->write(inode, 0,
                ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    core->syncFile(inode);
    disk_->cut();
    core->close(inode, {});  // its commit fails on the cut disk, and is dropped
  }
  disk_->remount();

  std::shared_ptr<DriveDatabase> database = openDatabase();
  std::optional<NodeRecord> row = database->child(DriveFileSystemCore::rootInode, "kept.txt");
  ASSERT_TRUE(row.has_value());
  std::optional<UploadRecord> upload = database->uploadForNode(*row->inode);
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(fileText(disk_->path() / "staging" / upload->stagingName), content);
  // The next activation hands it to the uploader.
  std::unique_ptr<DriveFileSystemCore> core = makeCore(database);
  core->activate();
  upload = database->uploadForNode(*row->inode);
  EXPECT_EQ(upload->status, UploadStatus::pending);
  EXPECT_EQ(upload->size, static_cast<std::int64_t>(content.size()));
}

}  // namespace
}  // namespace varnel::testing
