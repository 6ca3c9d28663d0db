// What the core reports after another process, writing the database as the sync engine does,
// removed rows, gave files new versions and changed tracked folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/filesystem/node_changes.h"
#include "Varnel/store/drive_database.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/sqlite_shell.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Core = DriveFileSystemCore;

class CoreRemoteChangesTest : public CoreFixture {
 protected:
  CoreRemoteChangesTest() { core().activate(); }

  // Runs one change of the sync engine in another process: "delete" <id>, "version" <id>
  // <version>, "rename" <id> <name> or "add" <parent id> <name>.
  void syncEngine(const std::vector<std::string>& change) {
    std::vector<std::string> arguments{(folder_ / "drive.sqlite").string()};
    arguments.insert(arguments.end(), change.begin(), change.end());
    ASSERT_EQ(ChildProcess(SYNC_ENGINE_WRITER, arguments).wait(), 0);
  }

  // Another program's statement on the database file (through the sqlite3 shell).
  void shell(const std::string& sql) { sqliteShell(folder_ / "drive.sqlite", sql); }

  static std::uint64_t inode(const NodeRecord& row) {
    return static_cast<std::uint64_t>(*row.inode);
  }
  NodeRecord file(const std::string& parentId, const std::string& name) {
    return storeNode(DriveNodeType::file, parentId, name, 1);
  }
  NodeRecord folder(const std::string& parentId, const std::string& name) {
    return storeNode(DriveNodeType::folder, parentId, name);
  }
  // Lists `directory` from the start, which tracks it.
  void list(const NodeRecord& directory) { core().enumerate(inode(directory), 0, false); }

  // The verifier that listings carry now (a listing from cookie 1 tracks nothing).
  std::uint64_t generation() { return core().enumerate(Core::rootInode, 1, false).verifier; }

  RemoteChanges collect(const std::vector<std::uint64_t>& inodes) {
    return core().collectRemoteChanges(inodes);
  }
};

TEST_F(CoreRemoteChangesTest, NothingChangedReportsNothing) {
  NodeRecord docs = folder("root", "Docs");
  NodeRecord report = file(*docs.id, "report.txt");
  core().attributes(inode(report));
  list(docs);
  list(database_->root());
  std::uint64_t before = generation();

  EXPECT_TRUE(collect({inode(report), inode(docs)}).isEmpty());
  EXPECT_TRUE(collect({}).isEmpty());
  EXPECT_EQ(generation(), before);
}

TEST_F(CoreRemoteChangesTest, TheRootAndLocalItemsAreNeverChecked) {
  std::uint64_t before = generation();
  // Neither exists as a row (the local item is not even known): nothing is read for them.
  EXPECT_TRUE(collect({Core::rootInode, Core::firstLocalInode + 3}).isEmpty());
  EXPECT_EQ(generation(), before);
}

TEST_F(CoreRemoteChangesTest, ANewVersionOfAReportedFileIsReportedOnce) {
  NodeRecord report = file("root", "report.txt");
  core().attributes(inode(report));
  std::uint64_t before = generation();

  syncEngine({"version", *report.id, "v-2"});

  RemoteChanges changes = collect({inode(report)});
  EXPECT_THAT(changes.contentChangedInodes, ElementsAre(inode(report)));
  EXPECT_THAT(changes.removedInodes, IsEmpty());
  EXPECT_EQ(generation(), before + 1);
  EXPECT_TRUE(collect({inode(report)}).isEmpty());
  EXPECT_EQ(generation(), before + 1);
}

TEST_F(CoreRemoteChangesTest, AFileNeverReportedIsOnlyRemembered) {
  NodeRecord unseen = file("root", "unseen.txt");
  syncEngine({"version", *unseen.id, "v-2"});
  EXPECT_TRUE(collect({inode(unseen)}).isEmpty());

  syncEngine({"version", *unseen.id, "v-3"});
  EXPECT_THAT(collect({inode(unseen)}).contentChangedInodes, ElementsAre(inode(unseen)));
}

// The core remembers the version it reported of a file from the moment its attributes went out
// until the adapter reclaims the inode, and no longer: a listing without attributes, whose names
// the kernel holds no reference to, and a reclaimed inode leave nothing behind, so a later change
// of them is only remembered, as of a file never reported.
TEST_F(CoreRemoteChangesTest, AVersionIsRememberedFromItsReportUntilTheInodeIsReclaimed) {
  struct Case {
    const char* what;
    std::function<void(Core&, const NodeRecord&)> report;
    bool remembered;
  };
  const std::vector<Case> cases{
      {"attributes", [](Core& core, const NodeRecord& row) { core.attributes(inode(row)); }, true},
      {"lookup", [](Core& core, const NodeRecord& row) { core.lookup(row.name, Core::rootInode); },
       true},
      {"listing with attributes",
       [](Core& core, const NodeRecord&) { core.enumerate(Core::rootInode, 0, true); }, true},
      {"listing without attributes",
       [](Core& core, const NodeRecord&) { core.enumerate(Core::rootInode, 0, false); }, false},
      {"lookup, then reclaim",
       [](Core& core, const NodeRecord& row) {
         core.lookup(row.name, Core::rootInode);
         core.reclaim(inode(row));
       },
       false},
  };
  int count = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    NodeRecord row = file("root", "file-" + std::to_string(count++) + ".txt");
    each.report(core(), row);
    syncEngine({"version", *row.id, "v-changed"});
    EXPECT_EQ(
        collect({inode(row)}).contentChangedInodes,
        each.remembered ? std::vector<std::uint64_t>{inode(row)} : std::vector<std::uint64_t>{});
    // Reclaimed after the case, so that the next listings report only their own file anew.
    core().reclaim(inode(row));
  }
}

TEST_F(CoreRemoteChangesTest, RemovedRowsAreReportedSortedOnEveryCall) {
  NodeRecord first = file("root", "first.txt");
  NodeRecord second = file("root", "second.txt");
  NodeRecord kept = file("root", "kept.txt");
  for (const NodeRecord& row : {first, second, kept}) core().attributes(inode(row));
  std::uint64_t before = generation();

  syncEngine({"delete", *second.id});
  syncEngine({"delete", *first.id});

  const std::vector<std::uint64_t> asked{inode(second), inode(kept), inode(first)};
  RemoteChanges changes = collect(asked);
  EXPECT_THAT(changes.removedInodes, ElementsAre(inode(first), inode(second)));
  EXPECT_THAT(changes.contentChangedInodes, IsEmpty());
  EXPECT_EQ(generation(), before + 1);
  // Still gone: reported again, and counted again.
  EXPECT_THAT(collect(asked).removedInodes, ElementsAre(inode(first), inode(second)));
  EXPECT_EQ(generation(), before + 2);
}

TEST_F(CoreRemoteChangesTest, ChangedTrackedFoldersAreReportedByPathAndTouched) {
  NodeRecord docs = folder("root", "Docs");
  NodeRecord inner = folder(*docs.id, "Inner");
  NodeRecord quiet = folder("root", "Quiet");
  NodeRecord top = file("root", "top.txt");
  NodeRecord deep = file(*inner.id, "deep.txt");
  file(*quiet.id, "still.txt");
  for (const NodeRecord& directory : {database_->root(), docs, inner, quiet}) list(directory);
  ItemAttributes quietBefore = core().attributes(inode(quiet));
  clock_->advance(1h);
  std::uint64_t before = generation();

  syncEngine({"rename", *deep.id, "renamed.txt"});  // Inner lists differently
  syncEngine({"add", *docs.id, "new.txt"});         // so does Docs
  syncEngine({"rename", *top.id, "top-2.txt"});     // and the root

  RemoteChanges changes = collect({});
  EXPECT_THAT(changes.changedDirectoryPaths, ElementsAre("", "Docs", "Docs/Inner"));
  EXPECT_EQ(generation(), before + 1);  // once per call, whatever it found
  EXPECT_EQ(core().attributes(inode(inner)).modifyTime, clock_->now());
  EXPECT_EQ(core().attributes(inode(docs)).modifyTime, clock_->now());
  EXPECT_EQ(core().attributes(inode(quiet)), quietBefore);
  // The new fingerprints are kept: the same listings are not reported again.
  EXPECT_TRUE(collect({}).isEmpty());
}

// What other programs changed since a position of the log: each changed row once, where it is
// now (nothing for a row that is gone), and the folders it left or entered; a row written again
// with the values it had is no change.
TEST_F(CoreRemoteChangesTest, TheChangesAfterAPositionNameEachChangedRowOnceWhereItIsNow) {
  NodeRecord docs = folder("root", "Docs");
  NodeRecord archive = folder("root", "Archive");
  NodeRecord renamed = file(*docs.id, "a.txt");
  NodeRecord deleted = file(*docs.id, "b.txt");
  NodeRecord moved = file(*docs.id, "c.txt");
  NodeRecord rewritten = file(*archive.id, "d.txt");
  const std::uint64_t position = core().nodeChangePosition();

  syncEngine({"rename", *renamed.id, "a2.txt"});
  syncEngine({"version", *renamed.id, "v-second"});
  syncEngine({"delete", *deleted.id});
  shell("UPDATE nodes SET parentId = '" + *archive.id + "' WHERE id = '" + *moved.id + "'");
  shell("UPDATE nodes SET name = name, size = size WHERE id = '" + *rewritten.id + "'");

  NodeChanges changes = core().nodeChangesAfter(position);
  EXPECT_TRUE(changes.complete);
  EXPECT_GT(changes.position, position);
  EXPECT_THAT(changes.rows, ElementsAre(NodeChanges::Row{inode(renamed), inode(docs), "a2.txt"},
                                        NodeChanges::Row{inode(deleted), std::nullopt, ""},
                                        NodeChanges::Row{inode(moved), inode(archive), "c.txt"}));
  std::vector<std::uint64_t> folders{inode(docs), inode(archive)};
  std::ranges::sort(folders);
  EXPECT_EQ(changes.folders, folders);
  // Nothing after the position it reached.
  NodeChanges none = core().nodeChangesAfter(changes.position);
  EXPECT_TRUE(none.complete);
  EXPECT_EQ(none.position, changes.position);
  EXPECT_THAT(none.rows, IsEmpty());
  EXPECT_THAT(none.folders, IsEmpty());
}

// The log keeps the newest changes only: a reader whose position it no longer reaches, or whose
// position lies beyond the log's newest (another file in the database's place), learns that it
// must look at everything, and where to go on from.
TEST_F(CoreRemoteChangesTest, APositionTheLogNoLongerReachesGivesAnIncompleteAnswer) {
  const std::uint64_t position = core().nodeChangePosition();
  // One change more than the log keeps: the entry right after `position` goes.
  shell("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i <= " +
        std::to_string(DriveDatabase::kNodeChangeLogLength) +
        ") INSERT INTO nodes (parentId, name, nameKey, type, createdAt, updatedAt) SELECT 'root', "
        "'f' || i, 'f' || i, 'file', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000' FROM n");
  const std::uint64_t newest = core().nodeChangePosition();
  const auto length = static_cast<std::uint64_t>(DriveDatabase::kNodeChangeLogLength);
  ASSERT_EQ(newest, position + length + 1);

  EXPECT_EQ(core().nodeChangesAfter(position), (NodeChanges{false, newest, {}, {}}));
  EXPECT_EQ(core().nodeChangesAfter(newest + 5), (NodeChanges{false, newest, {}, {}}));
  // The oldest position it still reaches back to.
  NodeChanges last = core().nodeChangesAfter(position + 1);
  EXPECT_TRUE(last.complete);
  EXPECT_EQ(last.rows.size(), length);
}

// With the folders given, only the tracked ones among them are checked; the others keep their
// change for a later check.
TEST_F(CoreRemoteChangesTest, OnlyTheGivenTrackedFoldersAreChecked) {
  NodeRecord docs = folder("root", "Docs");
  NodeRecord archive = folder("root", "Archive");
  for (const NodeRecord& directory : {docs, archive}) list(directory);
  syncEngine({"add", *docs.id, "new.txt"});
  syncEngine({"add", *archive.id, "new.txt"});

  EXPECT_THAT(core().collectRemoteChanges({}, {inode(docs), Core::rootInode}).changedDirectoryPaths,
              ElementsAre("Docs"));
  EXPECT_THAT(collect({}).changedDirectoryPaths, ElementsAre("Archive"));
}

// A folder's fingerprint is taken when the volume starts listing it: a change that another process
// makes while the later pages are read is reported, also one to a row already listed, and only
// once.
TEST_F(CoreRemoteChangesTest, AChangeWhileAListingIsPartlyReadIsReported) {
  Configuration small;
  small.enumerationPageSize = 4;
  makeCore(small);
  core().activate();
  NodeRecord docs = folder("root", "Docs");
  std::vector<NodeRecord> rows;
  for (int i = 0; i < 12; ++i) rows.push_back(file(*docs.id, "f" + std::to_string(i) + ".txt"));
  DirectoryPage page = core().enumerate(inode(docs), 0, true);
  ASSERT_EQ(page.entries.size(), 4u);

  syncEngine({"rename", *rows[1].id, "renamed.txt"});
  std::size_t listed = page.entries.size();
  while (!page.entries.empty()) {
    page = core().enumerate(inode(docs), page.entries.back().cookie, true);
    listed += page.entries.size();
  }
  EXPECT_EQ(listed, rows.size());

  EXPECT_THAT(collect({}).changedDirectoryPaths, ElementsAre("Docs"));
  EXPECT_TRUE(collect({}).isEmpty());
}

// A folder whose server name the volume never lists cannot be reached through it, and the path of
// a folder below it would name another one: "a/b" is also the folder "b" inside "a".
TEST_F(CoreRemoteChangesTest, AFolderBelowANameTheVolumeNeverListsIsNotReported) {
  NodeRecord slashed = folder("root", "a/b");
  NodeRecord a = folder("root", "a");
  NodeRecord b = folder(*a.id, "b");
  NodeRecord unreachable = file(*slashed.id, "x.txt");
  NodeRecord reachable = file(*b.id, "y.txt");
  list(slashed);
  list(b);

  syncEngine({"rename", *unreachable.id, "x-2.txt"});
  EXPECT_TRUE(collect({}).changedDirectoryPaths.empty());

  syncEngine({"rename", *reachable.id, "y-2.txt"});
  EXPECT_THAT(collect({}).changedDirectoryPaths, ElementsAre("a/b"));
}

TEST_F(CoreRemoteChangesTest, ATrackedFolderThatIsGoneStopsBeingTracked) {
  NodeRecord docs = folder("root", "Docs");
  file(*docs.id, "inside.txt");
  list(docs);
  std::uint64_t before = generation();

  syncEngine({"delete", *docs.id});

  // Its listing is not reported (it has none any more); asked for, its row is.
  EXPECT_TRUE(collect({}).isEmpty());
  EXPECT_EQ(generation(), before);
  EXPECT_THAT(collect({inode(docs)}).removedInodes, ElementsAre(inode(docs)));
}

TEST_F(CoreRemoteChangesTest, AnUnreadableVersionGivesNothingAndChangesNothing) {
  NodeRecord sub = folder("root", "Sub");  // out of the listing that reads the generation
  NodeRecord report = file(*sub.id, "report.txt");
  NodeRecord other = file(*sub.id, "other.txt");
  core().attributes(inode(report));
  core().attributes(inode(other));
  std::uint64_t before = generation();
  syncEngine({"version", *report.id, "v-2"});
  shell("UPDATE nodes SET versionId = x'00ff' WHERE inode = " + std::to_string(*other.inode));

  EXPECT_TRUE(collect({inode(report), inode(other)}).isEmpty());
  EXPECT_EQ(generation(), before);

  // Once the row reads again, the change that was waiting is reported.
  shell("UPDATE nodes SET versionId = 'v-other' WHERE inode = " + std::to_string(*other.inode));
  EXPECT_THAT(collect({inode(report), inode(other)}).contentChangedInodes,
              ElementsAre(inode(report), inode(other)));
}

TEST_F(CoreRemoteChangesTest, AnUnreadableFolderIsSkippedAndTheOthersReported) {
  NodeRecord broken = folder("root", "Broken");
  NodeRecord fine = folder("root", "Fine");
  NodeRecord bad = file(*broken.id, "bad.txt");
  NodeRecord good = file(*fine.id, "good.txt");
  list(broken);
  list(fine);

  syncEngine({"rename", *good.id, "better.txt"});
  syncEngine({"rename", *bad.id, "worse.txt"});
  const std::string where = " WHERE parentId = '" + *broken.id + "'";
  shell("UPDATE folder_changes SET changeCount = 'not a count'" + where);
  EXPECT_THAT(collect({}).changedDirectoryPaths, ElementsAre("Fine"));

  // Still tracked: once it reads again, its change shows.
  shell("UPDATE folder_changes SET changeCount = 1000" + where);
  EXPECT_THAT(collect({}).changedDirectoryPaths, ElementsAre("Broken"));
}

}  // namespace
}  // namespace varnel::testing
