// What survives a power loss of the disk that holds the drive's database and staging files: files
// synced through the core, or flushed with the rest of the volume, with the rows that queue them
// for upload. The disk is a file system of the test's own that it cuts off as a power loss would
// (root and loop devices; skipped elsewhere).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  // Creates the file `name` at the root, opens it for writing and writes `content`; answers its
  // inode, still open.
  static std::uint64_t writeNewFile(DriveFileSystemCore& core, const std::string& name,
                                    const std::string& content) {
    const std::uint64_t inode =
        core.createItem(name, ItemAttributes::Kind::file, DriveFileSystemCore::rootInode).inode;
    core.open(inode, OpenModes::write);
    core.write(inode, 0,
               ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return inode;
  }

  // After the power came back: the next activation finds the file `name` at the root with
  // `content` in its staging file, queued for upload.
  void expectQueuedAfterActivation(const std::string& name, const std::string& content) {
    std::shared_ptr<DriveDatabase> database = openDatabase();
    makeCore(database)->activate();
    std::optional<NodeRecord> row = database->child(DriveFileSystemCore::rootInode, name);
    ASSERT_TRUE(row.has_value());
    std::optional<UploadRecord> upload = database->uploadForNode(*row->inode);
    ASSERT_TRUE(upload.has_value());
    EXPECT_EQ(fileText(disk_->path() / "staging" / upload->stagingName), content);
    EXPECT_EQ(upload->status, UploadStatus::pending);
    EXPECT_EQ(upload->size, static_cast<std::int64_t>(content.size()));
  }

  std::optional<PowerCutVolume> disk_;
  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
};

TEST_F(CorePowerCutTest, AFileSyncedBeforeThePowerGoesIsQueuedWithItsContentAfterwards) {
  const std::string content = "written, synced, and not yet closed when the power went";
  {
    std::unique_ptr<DriveFileSystemCore> core = makeCore(openDatabase());
    core->activate();
    disk_->syncAll();
    const std::uint64_t inode = writeNewFile(*core, "kept.txt", content);
    core->syncFile(inode);
    disk_->cut();
    core->close(inode, {});  // its commit fails on the cut disk, and is dropped
  }
  disk_->remount();
  expectQueuedAfterActivation("kept.txt", content);
}

TEST_F(CorePowerCutTest, FlushAllKeepsEveryFileWrittenWithoutASyncClosedOrOpen) {
  struct Case {
    std::string name;
    std::string content;
    bool closedBeforeTheFlush;
  };
  const std::vector<Case> cases = {
      {"closed.txt", "written and closed, never synced", true},
      {"open.txt", "written, never synced, and still open when the power went", false},
  };
  {
    std::unique_ptr<DriveFileSystemCore> core = makeCore(openDatabase());
    core->activate();
    disk_->syncAll();
    std::vector<std::uint64_t> stillOpen;
    for (const Case& c : cases) {
      const std::uint64_t inode = writeNewFile(*core, c.name, c.content);
      if (c.closedBeforeTheFlush) {
        core->close(inode, {});
      } else {
        stillOpen.push_back(inode);
      }
    }
    core->flushAll();
    disk_->cut();
    for (std::uint64_t inode : stillOpen) core->close(inode, {});
  }
  disk_->remount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectQueuedAfterActivation(c.name, c.content);
  }
}

}  // namespace
}  // namespace varnel::testing
