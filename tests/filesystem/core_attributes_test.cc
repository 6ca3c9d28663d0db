// Size and time changes through the core, on remote, staged, local and unreadable items, with the
// staging folder, the upload rows and the server's storage log afterwards; and the extended
// attributes kept in memory with their policies and their bound.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/filesystem/posix_error_matcher.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Core = DriveFileSystemCore;

// An absent member means that the attribute is left as it is, so each of these helpers changes one
// thing alone.
AttributeChanges sizeChange(std::uint64_t size) { return AttributeChanges{size, std::nullopt}; }
AttributeChanges timeChange(Date time) { return AttributeChanges{std::nullopt, time}; }

// 1999-12-31T23:59:58.5Z: before the manual clock's time and unlike any time a test makes.
const Date kOldTime = Date(946'684'798'500'000'000ns);

class CoreAttributesTest : public CoreFixture {
 protected:
  // Activation comes before the test body and creates the local marker item that several tests use
  // as Core::firstLocalInode.
  CoreAttributesTest() { core().activate(); }

  // A server file in the root holding `content`, stored in the database; its inode.
  std::uint64_t remoteFile(const std::string& name, const std::string& content) {
    // The file is put on the server first, because the row is stored from the node the server
    // hands back. No staging copy exists yet, so a test can see from the storage log whether the
    // content was fetched.
    DriveNode node = addServerFile(std::nullopt, name, bytesOf(content));
    storeNode(node);
    return inodeOf(node.id);
  }

  // The result is dereferenced unchecked, so the inode must have a row.
  NodeRecord row(std::uint64_t inode) { return *database_->node(static_cast<std::int64_t>(inode)); }
  std::optional<UploadRecord> upload(std::uint64_t inode) {
    return database_->uploadForNode(static_cast<std::int64_t>(inode));
  }
  std::string stagedContent(std::uint64_t inode) {
    // This needs an upload row for the inode; a test that is not sure of one has to assert it
    // first.
    return readFile(stagingDirectory_ / upload(inode)->stagingName);
  }
  Date fileTime(const std::string& stagingName) {
    struct stat status {};
    // ASSERT works only in functions returning void, so a failure is recorded here and the zeroed
    // status then gives the epoch as the time.
    EXPECT_EQ(::stat((stagingDirectory_ / stagingName).c_str(), &status), 0);
    return *dateFromUnixTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  }
  std::size_t pendingNotifications() {
    // Notifications add up over the whole test, so the expected numbers are running totals and not
    // the count since the last step.
    return notifications_->count(DarwinNotification::uploadsPending);
  }
};

// ---- Sizes ----

TEST_F(CoreAttributesTest, TruncatingARemoteFileToZeroDownloadsNothingAndCommitsAtOnce) {
  std::uint64_t inode = remoteFile("report.txt", "0123456789");
  ASSERT_EQ(core().attributes(inode).size, 10u);

  ItemAttributes after = core().setAttributes(inode, sizeChange(0));

  EXPECT_EQ(after.size, 0u);
  // An empty result needs none of the old bytes, so fetching them would be wasted.
  EXPECT_TRUE(server_.storage().gets().empty());
  std::vector<std::string> staged = stagingNames();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].starts_with("w-"));
  EXPECT_EQ(readFile(stagingDirectory_ / staged[0]), "");
  std::optional<UploadRecord> row = upload(inode);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->stagingName, staged[0]);
  EXPECT_EQ(row->status, UploadStatus::pending);  // not open for writing: committed at once
  EXPECT_EQ(row->size, 0);
  // The upload remembers which server version it is based on, and truncating leaves that version
  // in the row unchanged.
  EXPECT_EQ(row->baseVersionId, this->row(inode).versionId);
  // The row takes over the new size on commit, without waiting for the upload to finish.
  EXPECT_EQ(this->row(inode).size, 0);
  EXPECT_EQ(pendingNotifications(), 1u);
}

TEST_F(CoreAttributesTest, ASizeChangeOfAFileOpenForWritingWaitsForTheClose) {
  std::uint64_t inode = remoteFile("open.txt", "0123456789");
  // The open write mode is what holds the commit back. Without it the same size change would go
  // straight to pending, as in the test before.
  core().open(inode, OpenModes::write);

  EXPECT_EQ(core().setAttributes(inode, sizeChange(0)).size, 0u);
  // The new size is visible at once although the upload row still says writing and nobody has been
  // notified.
  EXPECT_EQ(upload(inode)->status, UploadStatus::writing);
  EXPECT_EQ(pendingNotifications(), 0u);

  // Closing with no modes ends the writing, and this is the step that commits and announces the
  // change.
  core().close(inode, {});
  EXPECT_EQ(upload(inode)->status, UploadStatus::pending);
  EXPECT_EQ(pendingNotifications(), 1u);
}

TEST_F(CoreAttributesTest, ShrinkingCopiesTheFileOnceAndExtendingFillsWithZeros) {
  std::uint64_t inode = remoteFile("grow.txt", "0123456789");

  // Keeping the first four bytes requires the old content, so this change costs one download.
  EXPECT_EQ(core().setAttributes(inode, sizeChange(4)).size, 4u);
  EXPECT_EQ(stagedContent(inode), "0123");
  EXPECT_EQ(server_.storage().gets().size(), 1u);

  clock_->advance(1s);  // half the debounce: the second commit is announced at once again
  ItemAttributes extended = core().setAttributes(inode, sizeChange(8));
  EXPECT_EQ(extended.size, 8u);
  // Eight bytes take up one block of 4096, so the allocated size is rounded up.
  EXPECT_EQ(extended.allocatedSize, 4096u);
  // The length is passed because the literal contains NUL bytes, at which the string would
  // otherwise end.
  EXPECT_EQ(stagedContent(inode), std::string("0123\0\0\0\0", 8));
  EXPECT_EQ(server_.storage().gets().size(), 1u);  // the copy is reused
  EXPECT_EQ(stagingNames().size(), 1u);
  EXPECT_EQ(upload(inode)->status, UploadStatus::pending);
  EXPECT_EQ(upload(inode)->size, 8);
  EXPECT_EQ(row(inode).size, 8);
  EXPECT_EQ(pendingNotifications(), 2u);
}

TEST_F(CoreAttributesTest, TheSizeAFileAlreadyReportsChangesNothing) {
  std::uint64_t remote = remoteFile("same.txt", "0123456789");
  // The row claims 99 bytes while the staging file made next holds three, so the test can tell
  // which of the two sizes is compared.
  NodeRecord stagedRow = storeNode(DriveNodeType::file, "root", "staged.txt", 99);
  UploadRecord staged = stageContent(stagedRow, "abc", UploadStatus::pending);
  auto stagedInode = static_cast<std::uint64_t>(*stagedRow.inode);
  ItemAttributes remoteBefore = core().attributes(remote);
  ItemAttributes stagedBefore = core().attributes(stagedInode);

  // A staged file reports its staging file's size, not the row's.
  EXPECT_EQ(core().setAttributes(remote, sizeChange(10)), remoteBefore);
  // Three is the size of the staging file. Were it compared with the row's 99, this call would
  // count as a change and set off a commit.
  EXPECT_EQ(core().setAttributes(stagedInode, sizeChange(3)), stagedBefore);

  EXPECT_EQ(upload(remote), std::nullopt);
  // The whole upload record is compared, so a changed status or time stamp would show up too.
  EXPECT_EQ(upload(stagedInode), staged);
  EXPECT_EQ(stagingNames(), std::vector<std::string>{staged.stagingName});
  EXPECT_TRUE(server_.storage().gets().empty());
  EXPECT_EQ(pendingNotifications(), 0u);
}

TEST_F(CoreAttributesTest, AStagedFileIsResizedInPlaceAndItsRowSetBackToWriting) {
  NodeRecord node = storeNode(DriveNodeType::file, "root", "failed.txt", 6);
  // The upload starts out as failed, to show that a new change takes up the same row and file
  // again instead of making others.
  UploadRecord staged = stageContent(node, "abcdef", UploadStatus::failed);
  auto inode = static_cast<std::uint64_t>(*node.inode);
  // Opening for writing first keeps the row at writing after the resize, where it can be observed.
  core().open(inode, OpenModes::write);

  EXPECT_EQ(core().setAttributes(inode, sizeChange(2)).size, 2u);

  EXPECT_EQ(readFile(stagingDirectory_ / staged.stagingName), "ab");
  EXPECT_EQ(upload(inode)->id, staged.id);
  EXPECT_EQ(upload(inode)->status, UploadStatus::writing);
  // The staging file already holds the content, so the server is not asked again.
  EXPECT_TRUE(server_.storage().gets().empty());
}

// The refusal holds even for size 0, which would need no download. The file's own size is accepted
// because an unchanged size returns before the check for readability.
TEST_F(CoreAttributesTest, AnUnreadableFileRefusesANewSizeButNotItsOwn) {
  DriveNode hidden{};
  hidden.id = "hidden-1";
  hidden.type = DriveNodeType::file;
  hidden.size = 3;
  hidden.versionId = "v-hidden";
  storeNode(hidden);
  std::uint64_t inode = inodeOf("hidden-1");

  // No copy and no upload row may be left behind by the refused call, which the last two checks
  // confirm.
  EXPECT_EQ(thrownErrno([&] { core().setAttributes(inode, sizeChange(0)); }), EACCES);
  EXPECT_EQ(core().setAttributes(inode, sizeChange(3)).size, 3u);
  EXPECT_EQ(upload(inode), std::nullopt);
  EXPECT_TRUE(stagingNames().empty());
}

// Holds this process's file-size limit at `bytes`, so that growing a file beyond it fails with
// EFBIG (the signal the kernel sends with it is ignored meanwhile).
class FileSizeLimit final {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process, so it is ignored before the limit is
    // lowered. The destructor goes the other way round and lifts the limit before it restores the
    // handler.
    savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Just the soft limit is lowered. The hard limit stays, because a process without privileges
    // could not raise it again afterwards.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedHandler_);
  }
  // A copy would restore the saved limit a second time, possibly in the middle of another object's
  // life.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t savedHandler_ = SIG_DFL;
};

TEST_F(CoreAttributesTest, AFailedTruncationKeepsTheCopyUncommittedAndTheLocalItemAsItWas) {
  std::uint64_t remote = remoteFile("limited.txt", "0123456789");
  const std::uint64_t marker = Core::firstLocalInode;
  {
    // The limit is 64 MiB and the sizes asked for are 128 MiB. It applies to the whole process, so
    // the inner block ends it before the later steps write files.
    FileSizeLimit limit(64 << 20);  // far above what the database and the copy need
    EXPECT_EQ(thrownErrno([&] { core().setAttributes(remote, sizeChange(128 << 20)); }), EFBIG);
    EXPECT_EQ(thrownErrno([&] { core().setAttributes(marker, sizeChange(128 << 20)); }), EFBIG);
  }
  // The copy and its row stay, but the file is not dirty: nothing commits it.
  ASSERT_TRUE(upload(remote));
  // The download had succeeded before the resize failed, so the copy is complete and has its
  // original ten bytes.
  EXPECT_EQ(upload(remote)->status, UploadStatus::writing);
  EXPECT_EQ(stagedContent(remote), "0123456789");
  // Opening and closing again would commit a dirty file. The status stays at writing, which shows
  // that the failed resize did not mark it as one.
  core().open(remote, OpenModes::write);
  core().close(remote, {});
  EXPECT_EQ(upload(remote)->status, UploadStatus::writing);
  EXPECT_EQ(pendingNotifications(), 0u);
  // The local item kept no staging name: the next size change starts a file of its own, and the
  // failed one waits for the next activation's sweep.
  EXPECT_EQ(core().setAttributes(marker, sizeChange(3)).size, 3u);
  std::vector<std::string> local;
  for (const std::string& name : stagingNames()) {
    if (name.starts_with("local-")) local.push_back(name);
  }
  // One file is left from the failed attempt and one comes from the size change that worked.
  EXPECT_EQ(local.size(), 2u);
}

// ---- Times ----

TEST_F(CoreAttributesTest, AModificationTimeGoesToTheStagingFileOnly) {
  // The staged copy is made without naming a status, so the record returned here is the reference
  // for the comparison below.
  NodeRecord node = storeNode(DriveNodeType::file, "root", "timed.txt", 3);
  UploadRecord staged = stageContent(node, "abc");
  auto inode = static_cast<std::uint64_t>(*node.inode);

  ItemAttributes after = core().setAttributes(inode, timeChange(kOldTime));

  EXPECT_EQ(after.modifyTime, kOldTime);
  // The time is read back from the disk, not just from the attributes the core returns.
  EXPECT_EQ(fileTime(staged.stagingName), kOldTime);
  EXPECT_EQ(upload(inode), staged);  // a time alone is no content change
  // The database row keeps its own time, so the new one lives on the staging file alone.
  EXPECT_EQ(row(inode), node);
  EXPECT_EQ(pendingNotifications(), 0u);
}

// Without a staging file there is nothing to carry the time. The call succeeds all the same and
// returns the old attributes, and no copy is fetched merely to store a time.
TEST_F(CoreAttributesTest, AModificationTimeOfAFileWithoutCopyIsDropped) {
  std::uint64_t inode = remoteFile("remote.txt", "0123456789");
  NodeRecord before = row(inode);
  ItemAttributes attributes = core().attributes(inode);

  EXPECT_EQ(core().setAttributes(inode, timeChange(kOldTime)), attributes);
  EXPECT_EQ(row(inode), before);
  EXPECT_TRUE(stagingNames().empty());
  EXPECT_EQ(upload(inode), std::nullopt);
}

TEST_F(CoreAttributesTest, ASizeAndATimeTogetherLeaveTheGivenTime) {
  std::uint64_t inode = remoteFile("both.txt", "0123456789");
  // Resizing a file sets its modification time to the present, so the given time has to be applied
  // after the size. In the other order the resize would overwrite it.
  ItemAttributes after = core().setAttributes(inode, AttributeChanges{0, kOldTime});
  EXPECT_EQ(after.size, 0u);
  EXPECT_EQ(after.modifyTime, kOldTime);
  EXPECT_EQ(fileTime(upload(inode)->stagingName), kOldTime);
}

// Neither the size of 77 nor the time has any effect on a directory, yet no error is raised. The
// root is tested next to a stored folder.
TEST_F(CoreAttributesTest, DirectoriesAcceptEveryChangeAndKeepEverything) {
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "Folder");
  auto inode = static_cast<std::uint64_t>(*folder.inode);
  for (std::uint64_t directory : {inode, std::uint64_t{Core::rootInode}}) {
    ItemAttributes before = core().attributes(directory);
    EXPECT_EQ(core().setAttributes(directory, AttributeChanges{77, kOldTime}), before);
  }
  EXPECT_EQ(row(inode), folder);
  EXPECT_TRUE(stagingNames().empty());
}

// ---- Local items ----

TEST_F(CoreAttributesTest, ALocalItemGetsItsOwnStagingFileAndIsNeverCommitted) {
  const std::uint64_t marker = Core::firstLocalInode;  // the indexing marker of activation

  ItemAttributes timed = core().setAttributes(marker, timeChange(kOldTime));
  EXPECT_EQ(timed.modifyTime, kOldTime);  // its own time, without a staging file
  EXPECT_TRUE(stagingNames().empty());

  // The marker had no content file until now; a size is what creates one, and its five bytes are
  // all zero.
  ItemAttributes sized = core().setAttributes(marker, sizeChange(5));
  EXPECT_EQ(sized.size, 5u);
  std::vector<std::string> staged = stagingNames();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].starts_with("local-"));
  EXPECT_EQ(readFile(stagingDirectory_ / staged[0]), std::string(5, '\0'));

  EXPECT_EQ(core().setAttributes(marker, timeChange(kOldTime)).modifyTime, kOldTime);
  // Once a staging file exists, the time is written to it as well and not just kept in memory.
  EXPECT_EQ(fileTime(staged[0]), kOldTime);
  EXPECT_EQ(core().setAttributes(marker, sizeChange(1)).size, 1u);
  EXPECT_EQ(stagingNames(), staged);  // the same file, resized
  // A local item has no upload row at any point, so nothing of it can reach the server.
  EXPECT_TRUE(database_->allUploads().empty());
  EXPECT_EQ(pendingNotifications(), 0u);
}

// ---- Values from the boundary ----

TEST_F(CoreAttributesTest, ValuesAtTheEdgesAreRefusedOrAppliedWithoutHarm) {
  std::uint64_t remote = remoteFile("edge.txt", "0123456789");
  NodeRecord stagedRow = storeNode(DriveNodeType::file, "root", "staged.txt", 3);
  UploadRecord staged = stageContent(stagedRow, "abc");
  auto stagedInode = static_cast<std::uint64_t>(*stagedRow.inode);
  const std::uint64_t marker = Core::firstLocalInode;
  // 2^63 is one more than the largest signed 64-bit file offset, so it has to be refused before it
  // is converted to one.
  const std::uint64_t tooLarge = std::uint64_t{1} << 63;
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    std::uint64_t inode;
    AttributeChanges changes;
    int error;
  };
  // An expected error of 0 means that the call throws nothing. The extreme dates have to be
  // accepted, while the sizes that cannot be represented and the unknown inodes are refused.
  const std::vector<Case> cases = {
      {"2^63 bytes of a remote file", remote, sizeChange(tooLarge), EFBIG},
      {"2^64 - 1 bytes of a remote file", remote, sizeChange(largest), EFBIG},
      {"2^63 bytes of a staged file", stagedInode, sizeChange(tooLarge), EFBIG},
      {"2^63 bytes of a local item", marker, sizeChange(tooLarge), EFBIG},
      {"a size of an unknown row", 999'999, sizeChange(1), ENOENT},
      {"a time of an unknown local item", Core::firstLocalInode + 50, timeChange(kOldTime), ENOENT},
      {"inode 0", 0, sizeChange(0), ENOENT},
      {"the earliest date on a staged file", stagedInode, timeChange(Date::min()), 0},
      {"the latest date on a staged file", stagedInode, timeChange(Date::max()), 0},
      {"the earliest date on a local item", marker, timeChange(Date::min()), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thrownErrno([&] { core().setAttributes(c.inode, c.changes); }), c.error) << c.label;
  }
  // Nothing was copied, created or committed by any of them.
  EXPECT_TRUE(server_.storage().gets().empty());
  // The refused size on the marker left no "local-" file behind, and the accepted date needed
  // none.
  EXPECT_EQ(stagingNames(), std::vector<std::string>{staged.stagingName});
  // The staged file is still uncommitted, since the dates applied to it are no change of content.
  EXPECT_EQ(upload(stagedInode)->status, UploadStatus::writing);
  EXPECT_EQ(upload(remote), std::nullopt);
  EXPECT_EQ(pendingNotifications(), 0u);
}

// ---- Extended attributes ----

class CoreXattrTest : public CoreAttributesTest {
 protected:
  // Member initializers run after the base constructor, so the core is already active when this
  // row is stored.
  std::uint64_t file_ = static_cast<std::uint64_t>(
      *storeNode(DriveNodeType::file, "root", "with-attributes.txt", 3).inode);
};

// A refused call must leave the old state, which is why each case names the value expected
// afterwards next to the error. Removing ignores a value that is passed along, while setting
// without one is an error.
TEST_F(CoreXattrTest, PoliciesOnMissingAndPresentAttributes) {
  struct Case {
    const char* label;
    XattrPolicy policy;
    bool present;
    std::optional<Bytes> value;
    int error;
    std::optional<std::string> after;  // the stored value afterwards; absent: none
  };
  const Bytes fresh = bytesOf("fresh");
  const std::vector<Case> cases = {
      {"set over nothing", XattrPolicy::alwaysSet, false, fresh, 0, "fresh"},
      {"set over a value", XattrPolicy::alwaysSet, true, fresh, 0, "fresh"},
      {"create over nothing", XattrPolicy::mustCreate, false, fresh, 0, "fresh"},
      {"create over a value", XattrPolicy::mustCreate, true, fresh, EEXIST, "old"},
      {"replace nothing", XattrPolicy::mustReplace, false, fresh, ENODATA, std::nullopt},
      {"replace a value", XattrPolicy::mustReplace, true, fresh, 0, "fresh"},
      {"remove nothing", XattrPolicy::remove, false, fresh, ENODATA, std::nullopt},
      {"remove a value, a value given", XattrPolicy::remove, true, fresh, 0, std::nullopt},
      {"remove a value, none given", XattrPolicy::remove, true, std::nullopt, 0, std::nullopt},
      {"set without a value", XattrPolicy::alwaysSet, false, std::nullopt, EINVAL, std::nullopt},
      {"replace without a value", XattrPolicy::mustReplace, true, std::nullopt, EINVAL, "old"},
      {"an empty value", XattrPolicy::mustCreate, false, Bytes{}, 0, ""},
  };
  for (const Case& c : cases) {
    // The old value is stored through the same call, with the policy that works whether or not
    // something is there.
    if (c.present) core().setXattr("user.tag", bytesOf("old"), file_, XattrPolicy::alwaysSet);
    EXPECT_EQ(thrownErrno([&] { core().setXattr("user.tag", c.value, file_, c.policy); }), c.error)
        << c.label;
    // An empty value is a stored attribute and reads back as empty. Having no attribute at all is
    // a different case and gives ENODATA.
    if (c.after) {
      Bytes stored = core().xattr("user.tag", file_);
      EXPECT_EQ(std::string(stored.begin(), stored.end()), *c.after) << c.label;
    } else {
      EXPECT_EQ(thrownErrno([&] { core().xattr("user.tag", file_); }), ENODATA) << c.label;
    }
    // This clears the attribute for the next case. When the case left none, the call fails with
    // ENODATA, and thrownErrno catches that so the loop goes on.
    thrownErrno([&] { core().setXattr("user.tag", std::nullopt, file_, XattrPolicy::remove); });
  }
}

TEST_F(CoreXattrTest, ValuesUpToFourMebibytes) {
  // The largest allowed size itself is accepted; one byte more is refused with E2BIG.
  const Bytes largest(Core::maximumXattrSize, 0xab);
  core().setXattr("user.big", largest, file_, XattrPolicy::alwaysSet);
  EXPECT_EQ(core().xattr("user.big", file_), largest);

  // A different fill byte makes it visible if the refused value had replaced any part of the old
  // one.
  const Bytes tooLarge(Core::maximumXattrSize + 1, 0xcd);
  EXPECT_EQ(
      thrownErrno([&] { core().setXattr("user.big", tooLarge, file_, XattrPolicy::alwaysSet); }),
      E2BIG);
  EXPECT_EQ(core().xattr("user.big", file_), largest);
}

TEST_F(CoreXattrTest, NamesComeSortedAndUnknownItemsAreRefused) {
  EXPECT_TRUE(core().xattrNames(file_).empty());
  // The name with the trailing space is a separate attribute, which mustCreate confirms by not
  // failing. It sorts directly after "user.a", because a name comes before longer names that start
  // with it.
  for (const char* name : {"user.b", "user.a", "com.example.Z", "user.a "}) {
    core().setXattr(name, bytesOf("1"), file_, XattrPolicy::mustCreate);
  }
  EXPECT_EQ(core().xattrNames(file_),
            (std::vector<std::string>{"com.example.Z", "user.a", "user.a ", "user.b"}));
  EXPECT_TRUE(core().xattrNames(Core::rootInode).empty());  // per item

  // The values cover an inode without a row, a local number that was never given out, and inode 1,
  // which is refused like the others.
  const std::uint64_t unknown[] = {999'999, Core::firstLocalInode + 7, 1};
  for (std::uint64_t inode : unknown) {
    EXPECT_EQ(thrownErrno([&] { core().xattr("user.a", inode); }), ENOENT) << inode;
    EXPECT_EQ(thrownErrno(
                  [&] { core().setXattr("user.a", bytesOf("1"), inode, XattrPolicy::alwaysSet); }),
              ENOENT)
        << inode;
    // Listing the names of an unknown item is an error, unlike listing those of a known item that
    // has none.
    EXPECT_EQ(thrownErrno([&] { core().xattrNames(inode); }), ENOENT) << inode;
  }
}

TEST_F(CoreXattrTest, AttributesOutliveCloseAndReopenButNotTheCore) {
  core().open(file_, OpenModes::read);
  core().setXattr("user.kept", bytesOf("yes"), file_, XattrPolicy::alwaysSet);
  core().close(file_, {});
  // Reclaiming comes on top of closing, and even that must not drop the attributes.
  core().reclaim(file_);
  core().open(file_, OpenModes::read);
  EXPECT_EQ(core().xattr("user.kept", file_), bytesOf("yes"));

  // The new core finds the same row in the database but starts with empty memory, so the list is
  // empty and no ENOENT is thrown.
  makeCore();
  EXPECT_TRUE(core().xattrNames(file_).empty());
}

TEST_F(CoreXattrTest, TheTotalOfEveryItemsAttributesIsBounded) {
  Configuration configuration;
  // A small limit makes the sums easy to follow; the fixture's first core is replaced because the
  // limit is given when a core is made.
  configuration.xattrTotalLimit = 100;
  makeCore(configuration);
  core().activate();
  const std::uint64_t marker = Core::firstLocalInode;  // the new core's indexing marker
  // Returns the error number of the attempt, 0 when it succeeded. Names in this test are two
  // characters long, so an attribute costs its size plus 2.
  auto set = [&](const std::string& name, std::size_t size, std::uint64_t inode) {
    return thrownErrno(
        [&] { core().setXattr(name, Bytes(size, 'x'), inode, XattrPolicy::alwaysSet); });
  };

  // Each attribute counts its name (2 bytes here) and its value.
  EXPECT_EQ(set("n1", 40, file_), 0);       // 42
  EXPECT_EQ(set("n2", 40, marker), 0);      // 84: every item counts against one total
  // The total would be 84 + 2 + 15 = 101, one above the limit.
  EXPECT_EQ(set("n3", 15, file_), ENOSPC);  // 101
  EXPECT_EQ(set("n3", 14, file_), 0);       // 100: exactly the limit
  EXPECT_EQ(set("n4", 0, file_), ENOSPC);   // an empty value still counts its name
  // Replacing counts only the difference.
  EXPECT_EQ(set("n1", 41, file_), ENOSPC);
  // The old 40 bytes are given back and 10 are charged, so the total falls by 30. The refused
  // attempt before it, with 41 bytes, would have reached 101.
  EXPECT_EQ(set("n1", 10, file_), 0);  // 70
  EXPECT_EQ(set("n1", 40, file_), 0);  // 100
  // The refused calls changed nothing.
  EXPECT_EQ(core().xattr("n1", file_).size(), 40u);
  // "n2" belongs to the marker and "n4" was refused, so neither is listed for this file.
  EXPECT_EQ(core().xattrNames(file_), (std::vector<std::string>{"n1", "n3"}));

  // Removing frees.
  core().setXattr("n3", std::nullopt, file_, XattrPolicy::remove);  // 84
  EXPECT_EQ(set("n5", 14, file_), 0);                               // 100
  core().setXattr("n5", std::nullopt, file_, XattrPolicy::remove);  // 84

  // Local items are forgotten at deactivation, and their attributes with them.
  core().deactivate();
  // The marker comes back without "n2", which frees its 42 bytes and leaves the 42 of "n1". If the
  // old amount were still counted, the 58 bytes added below would not fit.
  core().activate();
  EXPECT_EQ(set("n6", 57, file_), ENOSPC);           // 42 + 59
  EXPECT_EQ(set("n6", 56, file_), 0);                // 42 + 58
  EXPECT_EQ(core().xattr("n1", file_).size(), 40u);  // a row's attributes stay
}

}  // namespace
}  // namespace varnel::testing
