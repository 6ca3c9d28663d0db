// What the server holds after a power loss of the disk with the drive's database and staging
// files, while files closed without an fsync waited for their upload: the version it had, or the
// one written, never one torn or emptied; and what the volume shows afterwards: the server's
// version or the user's, never a torn copy. The rows that queue those files are committed without
// waiting for the disk, and a later flush of the database's log (another file's fsync, a folder
// made, a rename, a change from the server stored, another upload's completion) puts them on the
// disk; they record their content as unsynced, and the uploader keeps what a lost cache may have
// torn. The disk is a file system of the test's own that it cuts off as a power loss would (root
// and loop devices; skipped elsewhere).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/filesystem/attribute_changes.h"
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
    restart(true);
  }

  // Lets go of everything open on the disk, as a killed process does, and starts again; with
  // `remount`, after mounting the disk again.
  void restart(bool remount) {
    core_.reset();
    fetcher_.reset();
    chunks_.reset();
    database_.reset();
    if (remount) disk_->remount();
    openOnDisk();
    core().activate();
    clock_->advance(3s);
    uploadDue();
  }

  // One pass of an uploader over the rows due now.
  void uploadDue() {
    Uploader uploader(
        api_, database_, keyRing_, stagingDirectory_, transport_, [] { return DriveSettings{}; }, 4,
        Uploader::CacheSeeder{}, [](DarwinNotification) {}, folder_ / "uploader.lock", clock_,
        Logger("upload", "power-cut-test", logSink_));
    uploader.processDueUploads({});
  }

  // What the volume shows of the file `inode`: its size and its content.
  std::string shown(std::uint64_t inode) {
    const std::uint64_t size = core().attributes(inode).size;
    Bytes content = core().read(inode, 0, 1 << 20);
    EXPECT_EQ(content.size(), size);
    return std::string(content.begin(), content.end());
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

TEST_F(UploadPowerCutTest, AnotherFilesFsyncKeepsThatFileAndPutsNoTornFileOnTheServer) {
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

  // The fsync kept its own file; it synced the log with the rows of the others but not their
  // bytes, which the server then has whole or not at all.
  std::optional<std::string> synced = serverIdOf("other.txt");
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(serverContent(*synced), "fsynced");
  EXPECT_THAT(serverContent(savedId_), ::testing::AnyOf(saved_, edited_));
  if (std::optional<std::string> fresh = serverIdOf("new.txt")) {
    EXPECT_EQ(serverContent(*fresh), newContent_);
  }
}

TEST_F(UploadPowerCutTest, AKilledProcessLeavesItsUnsyncedFilesToBeSent) {
  saveWithoutSync();
  storeServerChange();  // their rows are on the disk, their bytes in the kernel's cache only

  restart(false);  // the disk stayed as it was: the process was killed, the power stayed

  EXPECT_EQ(serverContent(savedId_), edited_);
  std::optional<std::string> fresh = serverIdOf("new.txt");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(serverContent(*fresh), newContent_);
}

// The size change of an editor's save: an existing file opened for reading and writing, made
// longer, written over, closed without an fsync; then another operation whose commit waits for
// the disk; then the power goes.
class PowerCutAfterASizeChangeTest : public UploadPowerCutTest,
                                     public ::testing::WithParamInterface<std::string> {
 protected:
  void saveLonger(std::uint64_t inode) {
    core().open(inode, OpenModes::write);
    core().setAttributes(inode, AttributeChanges{5000, std::nullopt});
    core().write(inode, 0, testing::bytesOf(longer_));
    core().close(inode, {});
  }

  // The operation named by the test's parameter.
  void trigger(const std::string& name) {
    if (name == "mkdir") {
      core().createItem("made", ItemAttributes::Kind::directory, DriveFileSystemCore::rootInode);
    } else if (name == "rename") {
      core().rename(inodeOf(otherId_), DriveFileSystemCore::rootInode, "other.txt", "renamed.txt",
                    DriveFileSystemCore::rootInode, std::nullopt);
    } else if (name == "remote-change") {
      storeServerChange();
    } else if (name == "another-upload") {
      uploadDue();  // the other file's row is due, this one's not yet
      ASSERT_FALSE(database_->uploadForNode(static_cast<std::int64_t>(inodeOf(otherId_))));
    }
  }

  const std::string old_ = std::string(57, 'o');
  const std::string longer_ = std::string(5000, 'T');
  std::string otherId_;
};

TEST_P(PowerCutAfterASizeChangeTest, TheServerAndTheVolumeHoldTheOldOrTheNewVersionNeverZeros) {
  const std::string id = addServerFile(std::nullopt, "doc.bin", testing::bytesOf(old_)).id;
  otherId_ = addServerFile(std::nullopt, "other.txt", testing::bytesOf("other")).id;
  syncFromServer();
  disk_->syncAll();
  if (GetParam() == "another-upload") {
    const std::uint64_t other = inodeOf(otherId_);
    core().open(other, OpenModes::write);
    core().write(other, 0, testing::bytesOf("other, edited"));
    core().close(other, {});
    clock_->advance(3s);
  }
  saveLonger(inodeOf(id));
  trigger(GetParam());

  cutAndRestart();

  const std::string server = serverContent(id);
  EXPECT_THAT(server, ::testing::AnyOf(old_, longer_));
  // The volume shows what the server holds, or what the user saved and the server is yet to get.
  EXPECT_THAT(shown(inodeOf(id)), ::testing::AnyOf(server, longer_));
}

INSTANTIATE_TEST_SUITE_P(Triggers, PowerCutAfterASizeChangeTest,
                         ::testing::Values("mkdir", "rename", "remote-change", "another-upload"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(UploadPowerCutTest, ARowOnTheDiskWithoutItsContentIsKeptAndNeverSent) {
  saveWithoutSync();
  storeServerChange();

  cutAndRestart();

  // The rows reached the disk with the server's change, the files' bytes did not: the server
  // keeps the version it had, and the volume shows it again; the new file is not made empty.
  EXPECT_EQ(serverContent(savedId_), saved_);
  EXPECT_EQ(shown(inodeOf(savedId_)), saved_);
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
    EXPECT_NE(upload->lastError->find("when the power was lost, and may be damaged; it was kept "
                                      "and not sent"),
              std::string::npos)
        << *upload->lastError;
    // Set aside when the server has a version to show instead.
    EXPECT_TRUE(std::filesystem::exists(stagingDirectory_ / upload->stagingName) ||
                std::filesystem::exists(stagingDirectory_ / (upload->stagingName + ".power-loss")));
  }
}

}  // namespace
}  // namespace varnel
