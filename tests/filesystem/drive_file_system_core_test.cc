// The core actor against the fake drive server and a real database: construction, activation,
// resolution, attributes, lookup, paged listing, statistics and the commit at activation.

#include "Varnel/filesystem/drive_file_system_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>

#include "tests/filesystem/core_fixture.h"
#include "tests/filesystem/posix_error_matcher.h"
#include "tests/support/file_mode.h"
#include "tests/support/other_user.h"
#include "tests/support/sqlite_shell.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Core = DriveFileSystemCore;
using Kind = ItemAttributes::Kind;

// Dot entries are not filtered here, so an expected list must name "." and ".." wherever the page
// contains them.
std::vector<std::string> names(const DirectoryPage& page) {
  std::vector<std::string> result;
  for (const DirectoryEntry& entry : page.entries) result.push_back(entry.name);
  return result;
}

// Adds whole-folder listings to the fixture. The tests that need single pages, cookies or
// verifiers call enumerate themselves, while these helpers hide the paging, so a test using them
// says nothing about where a page ends.
class CoreTest : public CoreFixture {
 protected:
  // Every entry of the listing of `directory`, page after page from cookie 0, dots left out.
  std::vector<DirectoryEntry> wholeListing(std::uint64_t directory, bool withAttributes) {
    std::vector<DirectoryEntry> entries;
    std::uint64_t cookie = 0;
    // The bound turns a cookie that stops advancing into a test failure instead of an endless
    // loop.
    for (int pages = 0; pages < 1000; ++pages) {
      DirectoryPage page = core().enumerate(directory, cookie, withAttributes);
      // Only an empty page ends the walk; a short one does not. This also guarantees that back()
      // below has an entry to read.
      if (page.entries.empty()) return entries;
      for (DirectoryEntry& entry : page.entries) {
        if (entry.name != "." && entry.name != "..") entries.push_back(entry);
      }
      // The cookie comes from the last entry of the page as received, even if that entry is a dot
      // that was left out of the result. Taking it from the collected entries could repeat part of
      // the listing.
      cookie = page.entries.back().cookie;
    }
    ADD_FAILURE() << "the listing does not end";
    return entries;
  }

  std::vector<std::string> listedNames(std::uint64_t directory, bool withAttributes) {
    std::vector<std::string> result;
    for (const DirectoryEntry& entry : wholeListing(directory, withAttributes)) {
      result.push_back(entry.name);
    }
    return result;
  }
};

// Each case breaks one field of an otherwise default configuration, so a missing exception points
// at the check of that field. The label names the case, because the lambdas cannot be printed
// usefully.
TEST_F(CoreTest, RefusesConfigurationsThatBreakTheCore) {
  struct Case {
    const char* label;
    std::function<void(Configuration&)> change;
  };
  // NaN compares false with every number, so a range check written as "less than zero" would let
  // it through; it needs a case of its own next to the negative and infinite values.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::vector<Case> refused = {
      {"page size 0", [](Configuration& c) { c.enumerationPageSize = 0; }},
      {"negative page size", [](Configuration& c) { c.enumerationPageSize = -3; }},
      {"tracking limit 1", [](Configuration& c) { c.trackedDirectoryLimit = 1; }},
      {"tracking limit 0", [](Configuration& c) { c.trackedDirectoryLimit = 0; }},
      {"negative tracking limit", [](Configuration& c) { c.trackedDirectoryLimit = -1; }},
      {"read time-out 0", [](Configuration& c) { c.readTimeout = 0s; }},
      {"negative namespace time-out", [](Configuration& c) { c.namespaceTimeout = -1s; }},
      {"copy time-out 0", [](Configuration& c) { c.materializeChunkTimeout = 0s; }},
      {"debounce NaN", [&](Configuration& c) { c.uploadDebounce = nan; }},
      {"negative debounce", [](Configuration& c) { c.uploadDebounce = -1; }},
      {"infinite refresh interval", [&](Configuration& c) { c.storageRefreshInterval = infinity; }},
  };
  for (const Case& test : refused) {
    Configuration configuration;
    test.change(configuration);
    EXPECT_THROW(makeCore(configuration), std::invalid_argument) << test.label;
  }
  // These are the accepted neighbours of the refused values: page size 1 against 0, tracking limit
  // 2 against 1, and debounce 0 against -1. Together they pin the exact limits.
  Configuration smallest;
  smallest.enumerationPageSize = 1;
  smallest.trackedDirectoryLimit = 2;
  smallest.uploadDebounce = 0;
  EXPECT_NO_THROW(makeCore(smallest));
}

TEST_F(CoreTest, ListsTheRootWithDotsNodesAndTheIndexingMarker) {
  // The file is stored before the folder, and the listing below expects "b.txt" before "A". An
  // order by name or with folders first would fail here.
  NodeRecord b = storeNode(DriveNodeType::file, "root", "b.txt", 3);
  NodeRecord a = storeNode(DriveNodeType::folder, "root", "A");
  core().activate();
  DirectoryPage page = core().enumerate(Core::rootInode, 0, false);
  ASSERT_EQ(page.entries.size(), 5u);
  // The last number is the cookie: "." has 1 and ".." has 2, both with the root's inode 2. Listing
  // from cookie 1 therefore starts at "..", as checked further down.
  EXPECT_EQ(page.entries[0], (DirectoryEntry{".", Kind::directory, 2, 1, std::nullopt}));
  EXPECT_EQ(page.entries[1], (DirectoryEntry{"..", Kind::directory, 2, 2, std::nullopt}));
  auto bInode = static_cast<std::uint64_t>(*b.inode);
  auto aInode = static_cast<std::uint64_t>(*a.inode);
  // A node's inode is also its cookie, so a listing can continue after it by inode without
  // remembering a position.
  EXPECT_EQ(page.entries[2], (DirectoryEntry{"b.txt", Kind::file, bInode, bInode, std::nullopt}));
  EXPECT_EQ(page.entries[3], (DirectoryEntry{"A", Kind::directory, aInode, aInode, std::nullopt}));
  EXPECT_EQ(page.entries[4],
            (DirectoryEntry{Core::indexingMarkerName, Kind::file, Core::firstLocalInode,
                            Core::firstLocalInode, std::nullopt}));
  EXPECT_EQ(page.verifier, 1u);

  // With attributes requested, the page leaves out both dots: three entries here against five
  // above for the same folder.
  DirectoryPage plus = core().enumerate(Core::rootInode, 0, true);
  EXPECT_EQ(names(plus), (std::vector<std::string>{"b.txt", "A", Core::indexingMarkerName}));
  for (const DirectoryEntry& entry : plus.entries) {
    ASSERT_TRUE(entry.attributes.has_value()) << entry.name;
    EXPECT_EQ(entry.attributes->name, entry.name);
    EXPECT_EQ(entry.attributes->parentInode, Core::rootInode);
  }
  EXPECT_EQ(names(core().enumerate(Core::rootInode, 1, false)),
            (std::vector<std::string>{"..", "b.txt", "A", Core::indexingMarkerName}));
  // A cookie among the local items lists only local items after it.
  EXPECT_TRUE(core().enumerate(Core::rootInode, Core::firstLocalInode, false).entries.empty());
  // A cookie is exclusive and need not belong to an existing entry. One below the first local
  // inode lies past both nodes, yet the marker still follows it.
  EXPECT_EQ(names(core().enumerate(Core::rootInode, Core::firstLocalInode - 1, false)),
            (std::vector<std::string>{Core::indexingMarkerName}));
}

TEST_F(CoreTest, PagesASubfolderByInodeWithLocalItemsAfterTheNodes) {
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "Big");
  std::vector<std::uint64_t> children;
  // 600 children do not fit into one default page, so the listing has to be continued once, in the
  // middle of the nodes.
  for (int i = 0; i < 600; ++i) {
    children.push_back(static_cast<std::uint64_t>(
        *storeNode(DriveNodeType::file, *folder.id, "f" + std::to_string(i)).inode));
  }
  auto folderInode = static_cast<std::uint64_t>(*folder.inode);
  core().activate();
  DirectoryPage first = core().enumerate(folderInode, 0, false);
  // The two dots come on top of the page size: 2 + 512 nodes = 514 entries. The last one is
  // therefore children[511].
  ASSERT_EQ(first.entries.size(), 514u);
  EXPECT_EQ(first.entries[1].inode, Core::rootInode);  // ".." of a top-level folder
  EXPECT_EQ(first.entries[2].inode, children[0]);
  EXPECT_EQ(first.entries.back().inode, children[511]);
  DirectoryPage second = core().enumerate(folderInode, first.entries.back().cookie, false);
  // The remaining 600 - 512 = 88 nodes, starting at children[512]. The dots are not repeated,
  // because the cookie lies beyond theirs.
  ASSERT_EQ(second.entries.size(), 88u);
  EXPECT_EQ(second.entries.front().inode, children[512]);
  EXPECT_EQ(second.entries.back().inode, children[599]);
  // The folder's ".." answers the root, the root's own ".." itself.
  EXPECT_EQ(core().attributes(folderInode).parentInode, Core::rootInode);
}

TEST_F(CoreTest, ListsTenThousandServerEntriesEachOnceWithAttributes) {
  std::string folderId = addServerNode(DriveNodeType::folder, std::nullopt, "Many").id;
  server_.withState([&](FakeDriveState& state) {
    for (int i = 0; i < 10'000; ++i) {
      // Each file's size equals the number in its name, which lets the loop below check the
      // attributes of every entry without a table of expected values.
      DriveNode& node =
          state.addNode(DriveNodeType::file, folderId, "item-" + std::to_string(i), i);
      node.versionId = "v-" + node.id;
    }
  });
  syncFromServer();
  core().activate();
  std::uint64_t folder = inodeOf(folderId);
  std::set<std::string> seen;
  std::uint64_t cookie = 0;
  std::uint64_t verifier = 0;
  while (true) {
    DirectoryPage page = core().enumerate(folder, cookie, true);
    if (page.entries.empty()) break;
    // Zero stands for "no page read yet". From the second page on, the verifier must equal the
    // previous one, since a change would tell the reader that its cookies are no longer valid.
    if (verifier != 0) {
      EXPECT_EQ(page.verifier, verifier);
    }
    verifier = page.verifier;
    for (const DirectoryEntry& entry : page.entries) {
      // insert reports false in second when the name is already in the set, which catches an entry
      // repeated across a page border.
      EXPECT_TRUE(seen.insert(entry.name).second) << "listed twice: " << entry.name;
      ASSERT_TRUE(entry.attributes);
      // "item-" has five characters, so substr(5) leaves the number: "item-4321" must have size
      // 4321.
      EXPECT_EQ(entry.attributes->size, std::stoull(entry.name.substr(5)));
      EXPECT_EQ(entry.attributes->parentInode, folder);
      EXPECT_EQ(entry.attributes->mode, S_IFREG | 0644u);
      EXPECT_EQ(entry.attributes->uid, owner_.uid);
      EXPECT_EQ(entry.attributes->gid, owner_.gid);
    }
    cookie = page.entries.back().cookie;
  }
  // The check for repeats alone would pass if entries were skipped; the total shows that none is
  // missing.
  EXPECT_EQ(seen.size(), 10'000u);
  // The lookup differs from the stored name in case, and the answer carries the stored spelling,
  // not the one asked for.
  ItemAttributes found = core().lookup("ITEM-4321", folder);
  EXPECT_EQ(found.name, "item-4321");
  EXPECT_EQ(found.size, 4321u);
  EXPECT_EQ(core().attributes(found.inode), found);
}

TEST_F(CoreTest, LookupComparesNameKeysAndLocalItemsHideNodes) {
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "Docs");
  storeNode(DriveNodeType::file, *folder.id, "Caf\xC3\xA9.txt");           // precomposed é
  storeNode(DriveNodeType::file, *folder.id, "\xCE\xA3\xCE\xBF\xCF\x82");  // Σος
  NodeRecord hidden = storeNode(DriveNodeType::file, "root", ".Metadata_Never_Index", 7);
  core().activate();
  auto docs = static_cast<std::uint64_t>(*folder.inode);
  // The query differs in both composition and case: e followed by a combining accent against the
  // precomposed letter, and TXT against txt. The result keeps the stored spelling.
  EXPECT_EQ(core().lookup("cafe\xCC\x81.TXT", docs).name, "Caf\xC3\xA9.txt");  // e + combining
  // Plain lower-casing leaves the final sigma ς distinct from σ, so this match needs case folding,
  // which maps both to σ.
  EXPECT_EQ(core().lookup("\xCF\x83\xCE\xBF\xCF\x83", docs).name,              // σοσ
            "\xCE\xA3\xCE\xBF\xCF\x82");
  // The root holds a node with the same name key, stored above. The lookup must return the local
  // marker instead, which the two inode checks tell apart.
  ItemAttributes marker = core().lookup(".METADATA_NEVER_INDEX", Core::rootInode);
  EXPECT_EQ(marker.inode, Core::firstLocalInode);
  EXPECT_NE(marker.inode, static_cast<std::uint64_t>(*hidden.inode));

  // A file's inode used as a folder must give ENOTDIR, which differs from the ENOENT for a name or
  // inode that does not exist.
  std::uint64_t file = core().lookup("Café.txt", docs).inode;
  EXPECT_EQ(thrownErrno([&] { core().lookup("x", file); }), ENOTDIR);
  EXPECT_EQ(thrownErrno([&] { core().enumerate(file, 0, false); }), ENOTDIR);
  EXPECT_EQ(thrownErrno([&] { core().lookup("missing", docs); }), ENOENT);
  // These bytes are not valid UTF-8. A name of this kind counts as not found rather than causing
  // an error of another sort.
  EXPECT_EQ(thrownErrno([&] { core().lookup("\xFF\xFE", docs); }), ENOENT);
  EXPECT_EQ(thrownErrno([&] { core().attributes(Core::firstLocalInode + 5); }), ENOENT);
  // The root reports this inode as its parent, but no item stands behind it, so asking for its
  // attributes fails.
  EXPECT_EQ(thrownErrno([&] { core().attributes(Core::rootParentInode); }), ENOENT);
  EXPECT_EQ(thrownErrno([&] { core().attributes(0); }), ENOENT);
}

TEST_F(CoreTest, LookupPrefersServerRowsThenTheSmallestInodeAmongRowsOfOneKey) {
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "Docs");
  const auto docs = static_cast<std::uint64_t>(*folder.inode);
  // Made in this order, so that the local-only row has the smallest inode.
  NodeRecord local = database_->createLocal(*folder.inode, "Notes.txt", std::nullopt);
  // Both this row and the next have the same key as the local-only row. The expected winner is
  // this one: the server rows go before the local one, and among them this has the smaller inode.
  NodeRecord first = storeNode(DriveNodeType::file, *folder.id, "notes.TXT");
  storeNode(DriveNodeType::file, *folder.id, "NOTES.txt");
  NodeRecord onlyLocal = database_->createLocal(*folder.inode, "draft.md", std::nullopt);
  core().activate();

  EXPECT_EQ(core().lookup("notes.txt", docs).inode, static_cast<std::uint64_t>(*first.inode));
  // With no server row of the same key, a local-only row is found as usual.
  EXPECT_EQ(core().lookup("Draft.MD", docs).inode, static_cast<std::uint64_t>(*onlyLocal.inode));
  // Guards the setup: if the local row did not have the smaller inode, the first lookup would pass
  // even when rows were chosen by inode alone.
  EXPECT_LT(*local.inode, *first.inode);
}

// The core is never activated in this test, so the attributes, lookups and listing here must work
// from the stored rows and staging files alone. That is also why no marker appears.
TEST_F(CoreTest, ReportsRootFolderAndFileAttributes) {
  Date constructed = clock_->now();
  // Moving the clock before the nodes are stored separates the root's times, which are those of
  // the core's construction, from the times of everything made later.
  clock_->advance(5s);
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "F");
  NodeRecord remote = storeNode(DriveNodeType::file, *folder.id, "ten.bin", 10);
  NodeRecord staged = storeNode(DriveNodeType::file, *folder.id, "staged.bin", 1);
  // The rows of both staged files say 1 byte while their staged contents have 10 and 8193, so the
  // reported size shows which source was used.
  NodeRecord big = storeNode(DriveNodeType::file, *folder.id, "big.bin", 1);
  stageContent(staged, std::string(10, 'x'));
  UploadRecord bigUpload = stageContent(big, std::string(8193, 'y'));

  ItemAttributes root = core().rootAttributes();
  EXPECT_EQ(root.inode, Core::rootInode);
  EXPECT_EQ(root.parentInode, Core::rootParentInode);
  EXPECT_EQ(root.name, "");
  EXPECT_EQ(root.mode, S_IFDIR | 0755u);
  EXPECT_EQ(root.linkCount, 2u);
  EXPECT_EQ(root.birthTime, constructed);
  EXPECT_EQ(root.modifyTime, constructed);

  ItemAttributes folderAttributes = core().attributes(static_cast<std::uint64_t>(*folder.inode));
  EXPECT_EQ(folderAttributes.kind, Kind::directory);
  EXPECT_EQ(folderAttributes.size, 0u);
  EXPECT_EQ(folderAttributes.birthTime, folder.createdAt);

  ItemAttributes ten = core().attributes(static_cast<std::uint64_t>(*remote.inode));
  EXPECT_EQ(ten.size, 10u);
  // Nothing of this file is staged, so it occupies no local space although its size is 10.
  EXPECT_EQ(ten.allocatedSize, 0u);
  EXPECT_EQ(ten.mode, S_IFREG | 0644u);
  EXPECT_EQ(ten.linkCount, 1u);
  EXPECT_EQ(ten.modifyTime, remote.updatedAt);
  EXPECT_EQ(ten.parentInode, static_cast<std::uint64_t>(*folder.inode));

  ItemAttributes stagedAttributes = core().attributes(static_cast<std::uint64_t>(*staged.inode));
  EXPECT_EQ(stagedAttributes.size, 10u);
  EXPECT_EQ(stagedAttributes.allocatedSize, 4096u);
  struct stat status {};
  ASSERT_EQ(::stat((stagingDirectory_ / bigUpload.stagingName).c_str(), &status), 0);
  ItemAttributes bigAttributes = core().attributes(static_cast<std::uint64_t>(*big.inode));
  EXPECT_EQ(bigAttributes.size, 8193u);
  // Allocation is rounded up to blocks of 4096 bytes: 8193 is one byte more than two blocks, so
  // three are reported, 12288 bytes. The 10-byte file above takes one block.
  EXPECT_EQ(bigAttributes.allocatedSize, 12288u);
  // The modification time of a staged file comes from the staging file on disk, down to the
  // nanoseconds, and not from the row.
  EXPECT_EQ(bigAttributes.modifyTime,
            *dateFromUnixTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec));
  // The listing and the lookups report the same attributes as one call per item.
  DirectoryPage page = core().enumerate(static_cast<std::uint64_t>(*folder.inode), 0, true);
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_EQ(page.entries[0].attributes, ten);
  EXPECT_EQ(page.entries[1].attributes, stagedAttributes);
  EXPECT_EQ(page.entries[2].attributes, bigAttributes);
  for (const ItemAttributes& item : {ten, stagedAttributes, bigAttributes}) {
    EXPECT_EQ(core().lookup(item.name, static_cast<std::uint64_t>(*folder.inode)), item);
  }
  EXPECT_EQ(core().lookup("F", Core::rootInode), folderAttributes);

  // A staging file that is gone makes the file report its row again.
  std::filesystem::remove(stagingDirectory_ / bigUpload.stagingName);
  // The upload record still exists at this point; only its file is missing. The size therefore
  // falls back to the row's 1 byte instead of failing.
  EXPECT_EQ(core().attributes(static_cast<std::uint64_t>(*big.inode)).size, 1u);
}

TEST_F(CoreTest, StatisticsStartAsPlaceholderAndAreClampedFromTheServer) {
  // Before the first refresh, the volume reports 100 TiB (100 × 2^40 bytes) with nothing used.
  EXPECT_EQ(core().volumeStatistics(), VolumeStatistics(109'951'162'777'600ULL, 0));
  server_.withState([](FakeDriveState& state) { state.storage = StorageUsage{50, 40, true}; });
  core().refreshStatistics(true);
  // The server reports 50 used of 40. Usage is capped at the total, so the available space is 0
  // and the unsigned subtraction cannot wrap around.
  EXPECT_EQ(core().volumeStatistics(), VolumeStatistics(40, 40));
  EXPECT_EQ(core().volumeStatistics().availableBytes, 0u);
  server_.withState([](FakeDriveState& state) { state.storage = StorageUsage{50, -1, true}; });
  core().refreshStatistics(true);
  // A negative total becomes 0, and the 50 used bytes are then capped to it as well.
  EXPECT_EQ(core().volumeStatistics(), VolumeStatistics(0, 0));
}

TEST_F(CoreTest, StatisticsAreAskedAtMostOncePerIntervalUnlessForced) {
  // Only the first request is scripted to fail; the forced one further down gets a normal answer
  // and replaces the placeholder.
  server_.script("GET", "me/storage", {FakeResponse::error(500, "down")});
  core().refreshStatistics(false);
  EXPECT_EQ(server_.count("GET", "me/storage"), 1u);
  EXPECT_EQ(core().volumeStatistics(), VolumeStatistics::placeholder());
  clock_->advance(10s);
  core().refreshStatistics(false);  // within the interval of the failed attempt
  EXPECT_EQ(server_.count("GET", "me/storage"), 1u);
  core().refreshStatistics(true);
  EXPECT_EQ(server_.count("GET", "me/storage"), 2u);
  EXPECT_NE(core().volumeStatistics(), VolumeStatistics::placeholder());
  // This is 309 s after the first attempt but only 299 s after the forced one. No request may go
  // out, which shows that a forced refresh restarts the interval.
  clock_->advance(299s);
  core().refreshStatistics(false);
  EXPECT_EQ(server_.count("GET", "me/storage"), 2u);
  clock_->advance(1s);  // exactly the interval after the forced one
  core().refreshStatistics(false);
  EXPECT_EQ(server_.count("GET", "me/storage"), 3u);
}

TEST_F(CoreTest, StatisticsRequestGivesUpAtTheNamespaceDeadline) {
  server_.script("GET", "me/storage", {FakeResponse::json(200, {}), 0ms, true});
  std::jthread refresh([&] { core().refreshStatistics(true); });
  // The clock may move only once the refresh is waiting on it. Advanced earlier, the 15 s would
  // pass before the deadline was set, and join could wait forever.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  clock_->advance(15s);
  refresh.join();
  EXPECT_EQ(core().volumeStatistics(), VolumeStatistics::placeholder());
}

TEST_F(CoreTest, ReactivationDropsLocalItemsAndGivesTheMarkerANewInode) {
  core().activate();
  // The prefix decides what the next activation does with a staging file: "local-" files are
  // removed with the local items they served, while "w-" files are kept.
  writeFile(stagingDirectory_ / "local-LEFTOVER", "old");
  writeFile(stagingDirectory_ / "w-KEPT", "kept");
  core().deactivate();
  EXPECT_EQ(thrownErrno([&] { core().attributes(Core::firstLocalInode); }), ENOENT);
  core().activate();
  EXPECT_EQ(stagingNames(), (std::vector<std::string>{"w-KEPT"}));
  // Local inodes are not reused after a reactivation. An inode kept from before must not suddenly
  // name a different item, so the marker moves on by one.
  EXPECT_EQ(core().lookup(Core::indexingMarkerName, Core::rootInode).inode,
            Core::firstLocalInode + 1);
}

TEST_F(CoreTest, ActivationCommitsUploadsLeftBeingWritten) {
  NodeRecord file = storeNode(DriveNodeType::file, "root", "draft.txt", 2);
  NodeRecord done = storeNode(DriveNodeType::file, "root", "done.txt", 2);
  // This upload is left in the writing state, as after an interrupted session, and activation must
  // commit it. The next one is already pending, so it serves as the control.
  UploadRecord writing = stageContent(file, "hello world");
  UploadRecord pending = stageContent(done, "abc", UploadStatus::pending);
  core().activate();
  UploadRecord committed = *database_->upload(*writing.id);
  EXPECT_EQ(committed.status, UploadStatus::pending);
  EXPECT_TRUE(committed.dirty);
  // The size is taken from the staged bytes: "hello world" has 11. The node's row, stored with 2,
  // must follow, or the listing and the upload would disagree.
  EXPECT_EQ(committed.size, 11);
  EXPECT_EQ(committed.attempts, 0);
  // The fake clock has not moved since the activation, so the 2 s delay can be compared exactly.
  EXPECT_EQ(committed.nextAttemptAt, clock_->now() + 2s);
  EXPECT_EQ(database_->node(*file.inode)->size, 11);
  EXPECT_EQ(*database_->upload(*pending.id), pending);  // not written and not writing: untouched
  // One notification for the one commit; the upload that was already pending does not cause
  // another.
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 1u);
}

TEST_F(CoreTest, ACommitWithoutItsStagingFileKeepsBothRows) {
  NodeRecord file = storeNode(DriveNodeType::file, "root", "gone.txt", 5);
  UploadRecord writing = stageContent(file, "content");
  std::filesystem::remove(stagingDirectory_ / writing.stagingName);
  core().activate();
  // The whole record is compared, so the upload must still be in the writing state and none of its
  // other fields may have changed. Committing without the file would lose the chance to retry.
  EXPECT_EQ(*database_->upload(*writing.id), writing);
  EXPECT_EQ(database_->node(*file.inode)->size, 5);
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 0u);
  // Once the file is back, the next activation commits it.
  writeFile(stagingDirectory_ / writing.stagingName, "content");
  core().deactivate();
  core().activate();
  EXPECT_EQ(database_->upload(*writing.id)->status, UploadStatus::pending);
  // "content" has 7 bytes, replacing the 5 of the row that the first activation left alone.
  EXPECT_EQ(database_->node(*file.inode)->size, 7);
}

TEST_F(CoreTest, ActivationMakesTheUsersOwnStagingFolderPrivateAndKeepsItsFiles) {
  writeFile(stagingDirectory_ / "w-KEPT", "kept");
  // Others can read this folder but not write into it, so activation tightens it to 0700. A folder
  // of the same user with mode 0777 is refused instead, as the next test shows.
  std::filesystem::permissions(stagingDirectory_, std::filesystem::perms(0755));
  core().activate();
  EXPECT_EQ(fileMode(stagingDirectory_), 0700);
  EXPECT_EQ(stagingNames(), (std::vector<std::string>{"w-KEPT"}));
  EXPECT_EQ(core().lookup(Core::indexingMarkerName, Core::rootInode).inode, Core::firstLocalInode);
}

// Another user who prepared the staging folder (or a link in its place) before the volume was
// activated could replace staging files and have the volume serve and upload their bytes as the
// user's: activation refuses such a folder before it touches anything in it.
TEST_F(CoreTest, ActivationRefusesAStagingFolderThatOthersCouldWriteInto) {
  if (!canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  const std::filesystem::path shared = makeSharedFolder(folder_, "shared");
  struct Case {
    const char* what;
    std::string prepare;  // run as the other user in `shared`, or by this user when empty
    std::filesystem::path staging;
  };
  const std::filesystem::path ownOpen = folder_ / "own-open";
  ASSERT_EQ(::mkdir(ownOpen.c_str(), 0700), 0);
  // mkdir applies the umask, which would usually strip write permission for others; chmod sets the
  // exact mode the case needs.
  ASSERT_EQ(::chmod(ownOpen.c_str(), 0777), 0);
  // A successful activation removes files with the "local-" prefix. That this one survives shows
  // that the refusal came before the cleanup.
  writeFile(ownOpen / "local-planted", "planted");
  const std::vector<Case> cases = {
      {"their folder, open to all", "mkdir -m 0777 theirs && printf planted > theirs/local-planted",
       shared / "theirs"},
      {"their private folder", "mkdir -m 0700 private && printf planted > private/local-planted",
       shared / "private"},
      {"their link to a folder of theirs",
       "mkdir -m 0777 target && printf planted > target/local-planted && ln -s target link",
       shared / "link"},
      {"the user's own folder, open to writing by all", "", ownOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.prepare.empty()) {
      ASSERT_EQ(runShellAsOtherUser("cd '" + shared.string() + "' && " + c.prepare), 0);
    }
    const mode_t before = fileMode(c.staging);
    // Each case needs its own core, since the staging folder is fixed at construction. The rest,
    // including the database, is shared with the fixture.
    auto victim = std::make_unique<Core>(database_, api_, fetcher_, keyRing_, c.staging, owner_,
                                         Configuration{}, Core::Notify{}, clock_,
                                         Logger("filesystem", "core-test", logSink_));
    try {
      victim->activate();
      ADD_FAILURE() << "the staging folder was trusted";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("staging folder refused"));
    }
    // The mode must stay as it was: tightening the folder first and then accepting it would keep
    // what others had already put there.
    EXPECT_EQ(fileMode(c.staging), before);
    EXPECT_EQ(readFile(c.staging / "local-planted"), "planted") << "activation went on";
    // The marker is made during activation, so its absence shows that no local items were set up
    // after the refusal.
    EXPECT_EQ(thrownErrno([&] { victim->lookup(Core::indexingMarkerName, Core::rootInode); }),
              ENOENT);
  }
}

// The server may send names that no entry of a Linux folder can have, and another program may
// write such names into the database: the kernel refuses a whole listing for one entry with "/"
// or an empty name and cuts a name at a NUL. Such children are left out, pages made only of them
// included, and the rest of the folder, local items last, is listed; no lookup finds them.
TEST_F(CoreTest, ChildrenWhoseNamesCannotBeFileNamesAreLeftOutAndTheRestIsListed) {
  Configuration small;
  // With two nodes a page and eight refused names in a row, some stretches of a page's length hold
  // nothing listable. If the core answered such a stretch with an empty page, wholeListing would
  // stop there and miss the later names.
  small.enumerationPageSize = 2;
  makeCore(small);
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "Shared");
  const auto shared = static_cast<std::uint64_t>(*folder.inode);
  const std::string longest(255, 'l');
  const std::vector<std::string> refused = {
      "a/b", "../../etc/passwd", ".", "..", "", std::string("x\0y", 3), std::string(256, 'n'), "/"};
  storeNode(DriveNodeType::file, *folder.id, "first.txt");
  for (const std::string& name : refused) storeNode(DriveNodeType::file, *folder.id, name);
  storeNode(DriveNodeType::folder, *folder.id, longest);
  NodeRecord rewritten = storeNode(DriveNodeType::file, *folder.id, "rewritten");
  storeNode(DriveNodeType::file, *folder.id, "last.txt");
  // Written directly with SQL to stand for another program changing the database. The first byte,
  // FF, cannot occur in UTF-8, so this row has to be left out like the refused names.
  sqliteShell(folder_ / "drive.sqlite", "UPDATE nodes SET name = CAST(x'ff2e747874' AS TEXT) " +
                                            std::string("WHERE inode = ") +
                                            std::to_string(*rewritten.inode));
  core().activate();
  // Created after activation, because activating starts with a fresh set of local items. It must
  // come last although the nodes before it span several pages.
  core().createItem("._local", Kind::file, shared);

  const std::vector<std::string> expected = {"first.txt", longest, "last.txt", "._local"};
  EXPECT_EQ(listedNames(shared, false), expected);
  EXPECT_EQ(listedNames(shared, true), expected);
  for (const std::string& name : refused) {
    EXPECT_EQ(thrownErrno([&] { core().lookup(name, shared); }), ENOENT) << name;
  }
  // "x" is what remains of the stored name "x\0y" when it is cut at the NUL; it must not find that
  // row.
  EXPECT_EQ(thrownErrno([&] { core().lookup("x", shared); }), ENOENT);
  EXPECT_EQ(core().lookup(longest, shared).kind, Kind::directory);
  const std::vector<std::string> logged = logSink_->messages();
  // Eight refused names and the rewritten row make at least nine log lines. The count is a lower
  // bound, because the folder is listed twice and a row may be logged each time.
  EXPECT_GE(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& line) {
                            return line.find("left out of the listing of folder") !=
                                       std::string::npos &&
                                   line.find("cannot be a file name") != std::string::npos;
                          }),
            static_cast<std::ptrdiff_t>(refused.size() + 1));
}

// Rows of one name key (the same name, or one differing in case or composition) are all listed,
// as the real items they are; a lookup of the name finds the row with a server id first, then the
// oldest. A node that a local item of its key hides from lookups is not listed.
TEST_F(CoreTest, RowsOfOneNameAreAllListedButANodeThatALocalItemHidesIsNot) {
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "Team");
  const auto team = static_cast<std::uint64_t>(*folder.inode);
  // Stored first, so it has the smallest inode and leads the listing, yet the lookup below must
  // prefer "Notes.txt", which has a server id.
  database_->createLocal(*folder.inode, "notes.txt", std::nullopt);  // not uploaded yet
  NodeRecord report = storeNode(DriveNodeType::file, *folder.id, "Report.txt");
  storeNode(DriveNodeType::file, *folder.id, "report.txt");
  NodeRecord notes = storeNode(DriveNodeType::file, *folder.id, "Notes.txt");
  storeNode(DriveNodeType::file, "root", ".metadata_never_index");
  core().activate();

  EXPECT_EQ(listedNames(team, true),
            (std::vector<std::string>{"notes.txt", "Report.txt", "report.txt", "Notes.txt"}));
  // Both report rows come from the server, so the smaller inode decides and the one stored first
  // is found.
  EXPECT_EQ(core().lookup("report.txt", team).inode, static_cast<std::uint64_t>(*report.inode));
  EXPECT_EQ(core().lookup("notes.txt", team).inode, static_cast<std::uint64_t>(*notes.inode));

  std::vector<DirectoryEntry> root = wholeListing(Core::rootInode, false);
  // Only the folder and the marker remain. The node stored in the root under the marker's name is
  // hidden by it, and the inode check confirms that the entry listed is the local one.
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].name, "Team");
  EXPECT_EQ(root[1].inode, Core::firstLocalInode);
}

}  // namespace
}  // namespace varnel::testing
