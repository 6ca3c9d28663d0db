// What the server holds after a power loss of the disk with the drive's database and staging
// files, while files closed without an fsync waited for their upload: the version it had, or the
// one written, never one shorter or emptied. The rows that queue those files are committed without
// waiting for the disk, and a later flush of the database's log (another file's fsync, a change
// from the server stored) puts them on the disk; their content must be there first, or the
// uploader must refuse what is not. The disk is a file system of the test's own that it cuts off
// as a power loss would (root and loop devices; skipped elsewhere).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/uploader.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/support/power_cut_volume.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class UploadPowerCutTest : public testing::CoreFixture {
 protected:
  void SetUp() override {
    if (!testing::PowerCutVolume::available()) GTEST_SKIP() << "needs root and loop devices";
    disk_.emplace();
    openOnDisk();
    savedId_ = addServerFile(std::nullopt, "notes.txt", testing::bytesOf(saved_)).id;
    syncFromServer();
    core().activate();
    disk_->syncAll();
  }

  // The database and the staging folder on the disk, with a cache, a fetcher and a core on them.
  void openOnDisk() {
    core_.reset();
    fetcher_.reset();
    chunks_.reset();
    stagingDirectory_ = disk_->path() / "staging";
    database_ = DriveDatabase::open(disk_->path() / "drive.sqlite", clock_);
    std::filesystem::create_directories(folder_ / "disk-chunks");
    chunks_ = std::make_shared<ChunkStore>(folder_ / "disk-chunks", database_,
                                           Logger("cache", "power-cut-test", logSink_));
    fetcher_ = std::make_shared<RangeFetcher>(api_, chunks_, keyRing_, transport_, 0, 30s, 0ns,
                                              clock_, Logger("cache", "power-cut-test", logSink_));
    makeCore();
  }

  // The edit of the saved file and a new file, each written through the core and closed without
  // an fsync, as an editor saves them.
  void saveWithoutSync() {
    const std::uint64_t notes = inodeOf(savedId_);
    core().open(notes, OpenModes::write);
    core().write(notes, 0, testing::bytesOf(edited_));
    core().close(notes, {});
    const std::uint64_t fresh =
        core()
            .createItem("new.txt", ItemAttributes::Kind::file, DriveFileSystemCore::rootInode)
            .inode;
    core().open(fresh, OpenModes::write);
    core().write(fresh, 0, testing::bytesOf(newContent_));
    core().close(fresh, {});
  }

  // Cuts the power, lets go of everything open on the disk, and, once it is back, starts as the
  // host would: the core's activation, then one pass of an uploader once the rows are due.
  void cutAndRestart() {
    disk_->cut();
    core_.reset();
    fetcher_.reset();
    chunks_.reset();
    database_.reset();
    disk_->remount();
    openOnDisk();
    core().activate();
    Uploader uploader(
        api_, database_, keyRing_, stagingDirectory_, transport_, [] { return DriveSettings{}; }, 4,
        Uploader::CacheSeeder{}, [](DarwinNotification) {}, folder_ / "uploader.lock", clock_,
        Logger("upload", "power-cut-test", logSink_));
    clock_->advance(3s);
    uploader.processDueUploads({});
  }

  // The content of the server's node `id` at its current version, as another device reads it.
  std::string serverContent(const std::string& id) {
    DriveNode node =
        server_.withState([&](testing::FakeDriveState& state) { return state.nodes.at(id); });
    HTTPRequest request(*Url::parse("http://127.0.0.1:" + std::to_string(server_.port()) +
                                    "/storage/" + id + "/" + *node.versionId +
                                    "?expires=9000000000"));
    HTTPResponse stored = transport_->send(request);
    EXPECT_EQ(stored.status, 200);
    Bytes content = stored.body;
    if (node.enc)
      content = ContentCipher(node.size, keyRing_->fileKey(*node.enc)).decrypt(content, 0);
    return std::string(content.begin(), content.end());
  }

  // The server's node of the local file `name` at the root, when it has one.
  std::optional<std::string> serverIdOf(const std::string& name) {
    std::optional<NodeRecord> row = database_->child(DriveFileSystemCore::rootInode, name);
    return row ? row->id : std::nullopt;
  }

  // A change from the server, stored as the sync engine stores one: its commit flushes the log.
  void storeServerChange() {
    addServerNode(DriveNodeType::file, std::nullopt, "from-elsewhere.txt", 0);
    syncFromServer();
  }

  std::optional<testing::PowerCutVolume> disk_;
  std::string savedId_;
  const std::string saved_ = std::string(75, 's');
  const std::string edited_ = "edited in place, closed, never fsynced: " + std::string(60, 'e');
  const std::string newContent_ = std::string(5000, 'n');
};

TEST_F(UploadPowerCutTest, AnotherFilesFsyncPutsTheSavedFilesOnTheDiskBeforeTheirRows) {
  saveWithoutSync();
  const std::uint64_t other =
      core()
          .createItem("other.txt", ItemAttributes::Kind::file, DriveFileSystemCore::rootInode)
          .inode;
  core().open(other, OpenModes::write);
  core().write(other, 0, testing::bytesOf("fsynced"));
  core().syncFile(other);
  core().close(other, {});

  cutAndRestart();

  // The fsync synced the log, which holds the rows of both files: their content went first.
  EXPECT_EQ(serverContent(savedId_), edited_);
  std::optional<std::string> fresh = serverIdOf("new.txt");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(serverContent(*fresh), newContent_);
}

TEST_F(UploadPowerCutTest, ARowOnTheDiskWithoutItsContentIsKeptAndNeverSent) {
  saveWithoutSync();
  storeServerChange();

  cutAndRestart();

  // The rows reached the disk with the server's change, the files' bytes did not: the server
  // keeps the version it had, and the new file is not made empty.
  EXPECT_EQ(serverContent(savedId_), saved_);
  std::optional<std::string> fresh = serverIdOf("new.txt");
  if (fresh) {
    EXPECT_EQ(serverContent(*fresh), newContent_);
  }
  for (const char* name : {"notes.txt", "new.txt"}) {
    SCOPED_TRACE(name);
    std::optional<NodeRecord> row = database_->child(DriveFileSystemCore::rootInode, name);
    ASSERT_TRUE(row.has_value());
    std::optional<UploadRecord> upload = database_->uploadForNode(*row->inode);
    if (!upload) continue;  // uploaded whole
    EXPECT_EQ(upload->status, UploadStatus::failed);
    ASSERT_TRUE(upload->lastError.has_value());
    EXPECT_NE(upload->lastError->find("as after a power loss; it was kept and not sent"),
              std::string::npos)
        << *upload->lastError;
    EXPECT_TRUE(std::filesystem::exists(stagingDirectory_ / upload->stagingName));
  }
}

}  // namespace
}  // namespace varnel
