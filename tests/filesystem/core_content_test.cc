// File content through the core: staged reads and writes, local-only items, the open-mode
// bookkeeping that decides when a written file is committed, and the upload rows it leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <map>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/filesystem/posix_error_matcher.h"
#include "tests/support/eventually.h"
#include "tests/support/other_user.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using Core = DriveFileSystemCore;

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

constexpr OpenModes kRead = OpenModes::read;
constexpr OpenModes kWrite = OpenModes::write;
// In this file the modes given to `close` are the ones that stay open: `close(inode, kRead)` gives
// up writing, and `close(inode, {})` gives up everything.
const OpenModes kReadWrite{OpenModes::read, OpenModes::write};

// Runs each test against an already active core and looks at the result from three sides: what the
// core returns, the rows in the database, and the bytes in the staging directory. Records returned
// by the helpers are snapshots, so a test reloads a row after each step that may change it.
class CoreContentTest : public CoreFixture {
 protected:
  // The base fixture is built first, so the core exists here. A test that replaces it with
  // `makeCore` has to activate the new one itself.
  CoreContentTest() { core().activate(); }

  // A file row in the root with a staged copy holding `content` and its upload row in `status`.
  std::pair<std::uint64_t, UploadRecord> stagedFile(const std::string& content,
                                                    UploadStatus status = UploadStatus::writing) {
    // The row's size is always 1, whatever the length of `content`, so a test can tell a size
    // stored by a commit from the one it began with.
    NodeRecord node =
        storeNode(DriveNodeType::file, "root", "staged-" + std::to_string(++files_) + ".txt", 1);
    UploadRecord upload = stageContent(node, content, status);
    return {static_cast<std::uint64_t>(*node.inode), upload};
  }

  // Dereferences without a check, so the row must still exist; a test that expects a row to be
  // gone queries the database directly.
  UploadRecord uploadRow(const UploadRecord& upload) { return *database_->upload(*upload.id); }
  // Reads the size stored in the node row, which a write leaves alone until its commit;
  // `attributes` reports the staged copy's size instead.
  std::int64_t nodeSize(std::uint64_t inode) {
    return database_->node(static_cast<std::int64_t>(inode))->size;
  }
  std::string staged(const UploadRecord& upload) {
    return readFile(stagingDirectory_ / upload.stagingName);
  }

  // Numbers the file names, so several staged files in one test never share a name in the root.
  int files_ = 0;
};

TEST_F(CoreContentTest, ReadsAStagedFileUpToItsEnd) {
  auto [inode, upload] = stagedFile("0123456789");
  core().open(inode, kRead);
  EXPECT_EQ(textOf(core().read(inode, 2, 4)), "2345");
  // A read that runs past the end is shortened: 100 bytes asked for at offset 8 of 10 give the
  // last two.
  EXPECT_EQ(textOf(core().read(inode, 8, 100)), "89");
  // Starting exactly at the end, or well beyond it, is an empty result and not an error.
  EXPECT_TRUE(core().read(inode, 10, 5).empty());
  EXPECT_TRUE(core().read(inode, 50, 5).empty());
  EXPECT_TRUE(core().read(inode, 0, 0).empty());
  core().close(inode, {});
  EXPECT_EQ(uploadRow(upload), upload);  // reading changes nothing
}

// A listing reads the rows of a page and then their uploads: every entry, on whichever page it
// falls, carries the attributes that `attributes` gives the item, a staged copy's size and time
// included (its newest upload's), and a file whose staging file is gone keeps the row's own.
TEST_F(CoreContentTest, AListingGivesEachFileTheAttributesOfItsNewestStagedCopy) {
  Configuration small;
  // Three entries a page spread the folder's 11 entries over several pages, so page boundaries
  // fall between staged and unstaged files.
  small.enumerationPageSize = 3;
  makeCore(small);
  core().activate();
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "Mixed");
  // Expected size by inode: first the row's own size, then overwritten for files whose staged copy
  // should win.
  std::map<std::uint64_t, std::uint64_t> sizes;
  auto file = [&](const std::string& name, std::int64_t size) {
    NodeRecord node = storeNode(DriveNodeType::file, *folder.id, name, size);
    sizes[static_cast<std::uint64_t>(*node.inode)] = static_cast<std::uint64_t>(size);
    return node;
  };
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i);
    NodeRecord node = file(name, 100 + i);
    const auto inode = static_cast<std::uint64_t>(*node.inode);
    // Picks f1, f4 and f7, each staged twice. The newest copy is 1, 4 or 7 bytes long, while
    // "older" has 5 and the rows say 101, 104 and 107, so using the wrong source shows up as a
    // wrong size.
    if (i % 3 == 1) {
      stageContent(node, "older");
      stageContent(node, std::string(static_cast<std::size_t>(i), 'x'));
      sizes[inode] = static_cast<std::uint64_t>(i);
    } else if (i == 5) {
      // The upload row stays while its file goes, so f5 must still be listed with the row's size
      // of 105.
      std::filesystem::remove(stagingDirectory_ / stageContent(node, "gone").stagingName);
    }
    if (i == 4) storeNode(DriveNodeType::folder, *folder.id, "sub");
  }

  const auto directory = static_cast<std::uint64_t>(*folder.inode);
  std::vector<DirectoryEntry> listed;
  // Each page continues from the cookie of the last entry before it, starting at 0; only an empty
  // page ends the loop.
  for (std::uint64_t cookie = 0;;) {
    DirectoryPage page = core().enumerate(directory, cookie, true);
    if (page.entries.empty()) break;
    listed.insert(listed.end(), page.entries.begin(), page.entries.end());
    cookie = page.entries.back().cookie;
  }
  // Ten files plus the folder "sub". An entry skipped or repeated at a page boundary would change
  // this count.
  ASSERT_EQ(listed.size(), sizes.size() + 1);
  for (const DirectoryEntry& entry : listed) {
    ASSERT_TRUE(entry.attributes.has_value()) << entry.name;
    EXPECT_EQ(*entry.attributes, core().attributes(entry.inode)) << entry.name;
    // "sub" has no entry in `sizes`, so `at` would throw for it.
    if (entry.kind == ItemAttributes::Kind::file) {
      EXPECT_EQ(entry.attributes->size, sizes.at(entry.inode)) << entry.name;
    }
  }
}

TEST_F(CoreContentTest, RefusesWhatCannotBeReadOrWritten) {
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "Dir");
  // A file row built by hand with only an id, type, size and version; no name is set. Writing to
  // it is expected to fail with EACCES.
  DriveNode hidden{};
  hidden.id = "unreadable-1";
  hidden.type = DriveNodeType::file;
  hidden.size = 3;
  hidden.versionId = "v-unreadable";
  NodeRecord unreadable = storeNode(hidden);
  // Named variables, not a structured binding: the lambdas below capture them.
  const std::pair<std::uint64_t, UploadRecord> created = stagedFile("abc");
  const std::uint64_t file = created.first;
  const UploadRecord& upload = created.second;
  auto dir = static_cast<std::uint64_t>(*folder.inode);
  // Offsets are signed 64-bit, so `largest + 2` or `(largest - 1) + largest` cannot be
  // represented. Such a range must give EINVAL, unlike a merely distant offset, which reads as
  // empty.
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  const Bytes one = bytesOf("x");
  struct Case {
    const char* label;
    std::function<void()> action;
    int error;
  };
  // Unknown inodes are tried on both sides of `firstLocalInode`, since local items are kept apart
  // from database rows and each kind needs its own ENOENT. The lambdas capture by reference, so
  // the variables above must outlive the table.
  const std::vector<Case> cases = {
      {"read of a folder", [&] { core().read(dir, 0, 1); }, EISDIR},
      {"write to a folder", [&] { core().write(dir, 0, one); }, EISDIR},
      {"read of the root", [&] { core().read(Core::rootInode, 0, 1); }, EISDIR},
      {"write to an unreadable row",
       [&] { core().write(static_cast<std::uint64_t>(*unreadable.inode), 0, one); }, EACCES},
      {"read of an unknown inode", [&] { core().read(999'999, 0, 1); }, ENOENT},
      {"write to an unknown local inode", [&] { core().write(Core::firstLocalInode + 9, 0, one); },
       ENOENT},
      {"open of an unknown inode", [&] { core().open(999'999, kRead); }, ENOENT},
      {"read whose end overflows", [&] { core().read(file, largest, 2); }, EINVAL},
      {"read from the largest offset", [&] { core().read(file, largest - 1, largest); }, EINVAL},
      {"write whose end overflows", [&] { core().write(file, largest, one); }, EINVAL},
      {"write at a negative offset", [&] { core().write(file, -1, one); }, EINVAL},
      {"staged read at a negative offset", [&] { core().read(file, -1, 1); }, EINVAL},
  };
  for (const Case& test : cases) EXPECT_EQ(thrownErrno(test.action), test.error) << test.label;
  // The refused writes must leave no trace: same bytes, same row in every field, and no commit
  // announced.
  EXPECT_EQ(staged(upload), "abc");
  EXPECT_EQ(uploadRow(upload), upload);
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 0u);
}

TEST_F(CoreContentTest, AWriteWhileOpenForWritingCommitsAtTheCloseThatGivesUpWriting) {
  auto [inode, upload] = stagedFile("hello");
  core().open(inode, kReadWrite);
  // Returns the number of bytes written, not the new size: 6 bytes at offset 5 extend the file to
  // 11.
  EXPECT_EQ(core().write(inode, 5, bytesOf(" world")), 6);
  EXPECT_EQ(textOf(core().read(inode, 0, 64)), "hello world");
  EXPECT_EQ(uploadRow(upload).status, UploadStatus::writing);
  // This second open for writing keeps the file in the writing state when the next close still
  // retains both modes.
  core().open(inode, kWrite);
  core().close(inode, kReadWrite);  // a second writer still holds it
  EXPECT_EQ(uploadRow(upload).status, UploadStatus::writing);
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 0u);

  // Separates the time of the write from that of the close, so the checks below show that the
  // debounce is counted from the commit.
  clock_->advance(1s);
  // Read stays open but writing is given up, and that alone triggers the commit.
  core().close(inode, kRead);
  UploadRecord committed = uploadRow(upload);
  EXPECT_EQ(committed.status, UploadStatus::pending);
  EXPECT_TRUE(committed.dirty);
  EXPECT_EQ(committed.size, 11);
  EXPECT_EQ(committed.attempts, 0);
  EXPECT_FALSE(committed.lastError.has_value());
  EXPECT_EQ(committed.nextAttemptAt, clock_->now() + 2s);
  // The row was stored with size 1; the commit copies the staged file's 11 bytes into it.
  EXPECT_EQ(nodeSize(inode), 11);
  EXPECT_EQ(database_->node(static_cast<std::int64_t>(inode))->updatedAt, clock_->now());
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 1u);
  // Due only once the debounce has passed.
  EXPECT_TRUE(database_->dueUploads(clock_->now() + 1s).empty());
  // The due time itself counts as due: commit time plus 2 s is included, plus 1 s is not.
  EXPECT_EQ(database_->dueUploads(clock_->now() + 2s).size(), 1u);

  // A close without a write since the commit commits nothing more.
  core().close(inode, {});
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 1u);
}

TEST_F(CoreContentTest, AWriteToAFileNotOpenForWritingCommitsAtOnce) {
  auto [inode, upload] = stagedFile("abc");
  // Without an open there is no later close to wait for, so the commit happens within the write
  // call.
  core().write(inode, 0, bytesOf("X"));
  EXPECT_EQ(uploadRow(upload).status, UploadStatus::pending);
  EXPECT_EQ(staged(upload), "Xbc");
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 1u);
}

// Observers read the queue again on each notification, so commits close together share one post:
// the first after a quiet spell is announced at once, those within half the debounce (1 s) after
// it by one post at its end, well before their rows are due; deactivation posts one still
// waiting.
TEST_F(CoreContentTest, CommitsCloseTogetherShareOneLaterNotificationAndNoneGoesUnannounced) {
  auto [first, firstUpload] = stagedFile("one");
  auto [second, secondUpload] = stagedFile("two");
  auto [third, thirdUpload] = stagedFile("three");
  auto posted = [&] { return notifications_->count(DarwinNotification::uploadsPending); };
  // Taken before the first commit, as the shared post is due one second after it on the monotonic
  // clock.
  const Instant firstPost = clock_->monotonicNow();
  core().write(first, 0, bytesOf("1"));
  EXPECT_EQ(posted(), 1u);
  clock_->advance(500ms);
  core().write(second, 0, bytesOf("2"));
  core().write(third, 0, bytesOf("3"));
  // Only the notification is held back; the rows themselves are committed at once.
  EXPECT_EQ(uploadRow(secondUpload).status, UploadStatus::pending);
  EXPECT_EQ(uploadRow(thirdUpload).status, UploadStatus::pending);
  // The delayed post waits on the test clock, so the clock may move only once that sleep is
  // registered. It lasts 500 ms: the 1 s window less the 500 ms already gone.
  ASSERT_TRUE(clock_->waitForSleeperDueBy(firstPost + 1s));
  EXPECT_THAT(clock_->pendingSleeps(), Contains(500ms));
  EXPECT_EQ(posted(), 1u);
  clock_->advance(500ms);
  // The post comes from the waiting sleeper, so it may land a little after `advance` returns.
  EXPECT_TRUE(eventually([&] { return posted() == 2u; }));

  // A full second after the shared post the spell is quiet again, so the next commit is announced
  // at once and the one after it has to wait.
  clock_->advance(1s);
  core().write(first, 1, bytesOf("!"));
  EXPECT_EQ(posted(), 3u);
  core().write(second, 1, bytesOf("?"));
  EXPECT_EQ(posted(), 3u);
  // No time has passed since the third post, so the fourth can only come from deactivation
  // flushing the waiting one.
  core().deactivate();
  EXPECT_EQ(posted(), 4u);
}

TEST_F(CoreContentTest, AWriteDuringAnUploadPutsTheRowBackToWriting) {
  for (UploadStatus status :
       {UploadStatus::pending, UploadStatus::uploading, UploadStatus::failed}) {
    const std::pair<std::uint64_t, UploadRecord> created = stagedFile("abc", status);
    const std::uint64_t inode = created.first;
    const UploadRecord& upload = created.second;  // captured below, unlike a structured binding
    // Gives the row the traces of earlier failed attempts, to show which of them a write clears
    // and which only the commit clears.
    database_->writer().write([&](Transaction& tx) {
      modifyUploadRecord(
          tx, *upload.id,
          [&](UploadRecord& row) {
            row.attempts = 3;
            row.lastError = "server said no";
            row.nextAttemptAt = clock_->now() + 60s;
          },
          *clock_);
    });
    core().open(inode, kWrite);
    core().write(inode, 3, bytesOf("d"));
    UploadRecord reopened = uploadRow(upload);
    EXPECT_EQ(reopened.status, UploadStatus::writing) << uploadStatusText(status);
    // The write drops the scheduled attempt but keeps the attempt count. The commit then resets
    // the count to 0 and clears the last error, so the new content starts with a clean retry
    // history.
    EXPECT_FALSE(reopened.nextAttemptAt.has_value());
    EXPECT_EQ(reopened.attempts, 3);
    core().close(inode, {});
    UploadRecord committed = uploadRow(upload);
    EXPECT_EQ(committed.status, UploadStatus::pending);
    EXPECT_EQ(committed.attempts, 0);
    EXPECT_FALSE(committed.lastError.has_value());
    EXPECT_EQ(committed.size, 4);
  }
}

TEST_F(CoreContentTest, ReclaimAndDeactivationCommitFilesStillOpenForWriting) {
  auto [first, firstUpload] = stagedFile("one");
  auto [second, secondUpload] = stagedFile("two");
  core().open(first, kWrite);
  core().open(second, kWrite);
  core().write(first, 3, bytesOf("!"));
  core().write(second, 3, bytesOf("?"));
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 0u);
  // Commits only the inode it is given, even though that file is still open for writing; the
  // second file stays in writing.
  core().reclaim(first);
  EXPECT_EQ(uploadRow(firstUpload).status, UploadStatus::pending);
  EXPECT_EQ(uploadRow(secondUpload).status, UploadStatus::writing);
  core().deactivate();
  EXPECT_EQ(uploadRow(secondUpload).status, UploadStatus::pending);
  EXPECT_EQ(nodeSize(second), 4);
  // The commit from `reclaim` is posted at once. The clock has not moved since, so the second
  // commit falls within the same window and is posted by the deactivation itself.
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 2u);
}

TEST_F(CoreContentTest, ACommitWhoseStagingFileIsGoneKeepsTheNodeSizeAndTheRow) {
  auto [inode, upload] = stagedFile("content");
  core().open(inode, kWrite);
  core().write(inode, 0, bytesOf("C"));
  // Taken after the write and before the removal, so the comparison below isolates what the failed
  // commit does to the row.
  UploadRecord before = uploadRow(upload);
  std::int64_t size = nodeSize(inode);
  std::filesystem::remove(stagingDirectory_ / upload.stagingName);
  // The close must not throw. The row stays in writing and is not announced, so no upload is
  // queued for content that no longer exists.
  core().close(inode, {});
  EXPECT_EQ(uploadRow(upload), before);
  EXPECT_EQ(nodeSize(inode), size);
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 0u);
  bool logged = false;
  // The log has to name the staging file, as nothing else reports the failed commit here.
  for (const std::string& line : logSink_->messages()) {
    logged = logged || line.find(upload.stagingName) != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(CoreContentTest, AWriteWhoseStagingFileIsGoneStartsAFreshCopy) {
  // With a size of 0 the fresh copy starts empty, so the write alone makes up its whole content.
  NodeRecord node = storeNode(DriveNodeType::file, "root", "empty.txt", 0);
  auto inode = static_cast<std::uint64_t>(*node.inode);
  UploadRecord old = stageContent(node, "stale");
  std::filesystem::remove(stagingDirectory_ / old.stagingName);
  core().open(inode, kWrite);
  core().write(inode, 0, bytesOf("new"));
  // The old row is replaced, not repointed: its id is gone and exactly one row remains, under a
  // new staging name.
  EXPECT_FALSE(database_->upload(*old.id).has_value());
  std::vector<UploadRecord> rows = database_->allUploads();
  ASSERT_EQ(rows.size(), 1u);
  const UploadRecord& fresh = rows[0];
  EXPECT_TRUE(fresh.stagingName.starts_with("w-"));
  EXPECT_EQ(fresh.stagingName.size(), 2u + 36u);
  EXPECT_EQ(fresh.status, UploadStatus::writing);
  EXPECT_EQ(fresh.nodeId, node.id);
  // The new upload is based on the node's current version, taken from the node row.
  EXPECT_EQ(fresh.baseVersionId, node.versionId);
  EXPECT_EQ(fresh.parentId, "root");
  EXPECT_EQ(fresh.mimeType, "text/plain");
  EXPECT_EQ(staged(fresh), "new");
  core().close(inode, {});
  EXPECT_EQ(uploadRow(fresh).status, UploadStatus::pending);
  EXPECT_EQ(nodeSize(inode), 3);
}

TEST_F(CoreContentTest, ALocalItemKeepsItsContentInALocalStagingFile) {
  std::uint64_t marker = core().lookup(Core::indexingMarkerName, Core::rootInode).inode;
  EXPECT_TRUE(core().read(marker, 0, 10).empty());  // never written
  clock_->advance(3s);
  core().open(marker, kReadWrite);
  // Writing at offset 2 of an empty item leaves a gap that reads back as two zero bytes. The call
  // still returns 2, the bytes written, although the size is now 4.
  EXPECT_EQ(core().write(marker, 2, bytesOf("ab")), 2);
  EXPECT_EQ(core().read(marker, 0, 10), (Bytes{0, 0, 'a', 'b'}));
  core().close(marker, {});
  std::vector<std::string> names = stagingNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("local-"));
  ItemAttributes attributes = core().attributes(marker);
  EXPECT_EQ(attributes.size, 4u);
  EXPECT_EQ(attributes.allocatedSize, 4096u);
  // Local content never enters the upload queue, even after a write and a close that would commit
  // an ordinary file.
  EXPECT_TRUE(database_->allUploads().empty());
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 0u);
  // Deactivation removes the local staging files, so this content does not outlive the active
  // core.
  core().deactivate();
  EXPECT_TRUE(stagingNames().empty());
}

TEST_F(CoreContentTest, AnotherUserCanNeitherListNorReadTheStagingFolder) {
  if (!canRunAsOtherUser()) GTEST_SKIP() << "needs root to start a second user";
  // Lets other users pass through the test's folder without listing it, so the refusals below come
  // from the staging folder's own mode.
  std::filesystem::permissions(folder_.path(), std::filesystem::perms(0711));
  std::uint64_t marker = core().lookup(Core::indexingMarkerName, Core::rootInode).inode;
  core().write(marker, 0, bytesOf("plaintext"));
  auto [inode, upload] = stagedFile("more plaintext");
  core().write(inode, 0, bytesOf("M"));
  const std::string folder = stagingDirectory_.string();
  EXPECT_NE(runShellAsOtherUser("ls '" + folder + "'"), 0);
  EXPECT_NE(runShellAsOtherUser("cat '" + folder + "/" + upload.stagingName + "'"), 0);
  // `stat` needs no read permission on the file itself, only the right to pass through its folder,
  // so this failure shows that the folder blocks access whatever the file's mode.
  EXPECT_NE(runShellAsOtherUser("stat '" + folder + "/" + upload.stagingName + "'"), 0);
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions, which must be exactly
  // owner-only.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace varnel::testing
