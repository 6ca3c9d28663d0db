// The node operations of the drive database on a real database file: lookups, listings, paths,
// search, the recursive walks (also over a parent cycle), applying server nodes, local rows and
// their binding to the server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/drive_database_statements.h"
#include "tests/store/store_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/query_plan.h"
#include "tests/support/sqlite_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::serverFolder;
using testing::serverNode;
using ::testing::UnorderedElementsAre;
using testing::utc;

class DriveDatabaseNodesTest : public ::testing::Test {
 protected:
  std::string shell(const std::string& sql) { return testing::sqliteShell(file_, sql); }

  // Stores a server node and returns its inode.
  std::int64_t apply(const DriveNode& node) { return *database_->applyRemote(node)->inode; }

  std::int64_t folder(const std::string& id, const std::string& parent, const std::string& name) {
    return apply(serverFolder(id, parent, name));
  }

  std::int64_t file(const std::string& id, const std::string& parent, const std::string& name) {
    return apply(serverNode(id, parent, name));
  }

  std::int64_t local(std::int64_t parentInode, const std::string& name) {
    return *database_->createLocal(parentInode, name, std::nullopt).inode;
  }

  // The names of `records`, in order.
  static std::vector<std::string> names(const std::vector<NodeRecord>& records) {
    std::vector<std::string> names;
    for (const NodeRecord& record : records) names.push_back(record.name);
    return names;
  }

  static std::optional<std::string> nameOf(const std::optional<NodeRecord>& record) {
    if (!record) return std::nullopt;
    return record->name;
  }

  testing::TempDir temp_;
  std::filesystem::path file_ = temp_ / "drive.sqlite";
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<DriveDatabase> database_ = DriveDatabase::open(file_, clock_);
};

// ---- Lookups ----------------------------------------------------------------------------------

TEST_F(DriveDatabaseNodesTest, AChildIsFoundByItsNameKeyServerRowsFirstThenTheSmallestInode) {
  std::int64_t docs = folder("docs", "root", "Docs");
  std::int64_t localFirst = local(docs, "report.pdf");  // the smallest inode, but local-only
  file("r1", "docs", "REPORT.pdf");
  file("r2", "docs", "Report.PDF");
  ASSERT_LT(localFirst, *database_->nodeById("r1")->inode);

  EXPECT_EQ(nameOf(database_->child(docs, "report.pdf")), "REPORT.pdf");
  shell("DELETE FROM nodes WHERE id = 'r1'");
  EXPECT_EQ(nameOf(database_->child(docs, "Re\u0301port.pdf")), std::nullopt);  // another name
  EXPECT_EQ(nameOf(database_->child(docs, "REPORT.PDF")), "Report.PDF");
  shell("DELETE FROM nodes WHERE id = 'r2'");
  EXPECT_EQ(database_->child(docs, "report.pdf")->inode, localFirst);

  // The root's children have the parent "root"; a local-only file and a missing row have none;
  // a name that is not UTF-8 names nothing.
  EXPECT_EQ(nameOf(database_->child(NodeRecord::rootInode, "DOCS")), "Docs");
  EXPECT_EQ(database_->child(localFirst, "x"), std::nullopt);
  EXPECT_EQ(database_->child(999, "Docs"), std::nullopt);
  EXPECT_EQ(database_->child(NodeRecord::rootInode, "Docs\xff"), std::nullopt);
}

TEST_F(DriveDatabaseNodesTest, ChildrenListFoldersFirstThenByNameKeyThenByInode) {
  std::int64_t docs = folder("docs", "root", "Docs");
  file("b", "docs", "b.txt");
  folder("z", "docs", "Zeta");
  file("a2", "docs", "A.txt");
  folder("y", "docs", "alpha");
  file("a1", "docs", "a.txt");  // same key as A.txt, larger inode
  local(docs, "0-draft");
  EXPECT_THAT(names(database_->children(docs)),
              ElementsAre("alpha", "Zeta", "0-draft", "A.txt", "a.txt", "b.txt"));
  EXPECT_THAT(names(database_->children(NodeRecord::rootInode)), ElementsAre("Docs"));
  EXPECT_THAT(database_->children(local(docs, "leaf")), IsEmpty());
}

TEST_F(DriveDatabaseNodesTest, APathIsResolvedComponentByComponentFromTheRoot) {
  folder("docs", "root", "Docs");
  std::int64_t report = file("report", "docs", "Report.PDF");
  folder("dot", "docs", ".");

  for (const char* rootPath : {"", "/", "//"}) {
    EXPECT_EQ(database_->nodeAtPath(rootPath)->inode, NodeRecord::rootInode) << rootPath;
  }
  EXPECT_EQ(database_->nodeAtPath("/Docs//Report.PDF/")->inode, report);
  EXPECT_EQ(database_->nodeAtPath("docs/report.pdf")->inode, report);
  EXPECT_EQ(nameOf(database_->nodeAtPath("docs/.")), ".");                   // an ordinary name
  EXPECT_EQ(database_->nodeAtPath("docs/report.pdf/inside"), std::nullopt);  // through a file
  EXPECT_EQ(database_->nodeAtPath("docs/missing"), std::nullopt);
  EXPECT_EQ(database_->nodeAtPath("docs/.."), std::nullopt);
}

TEST_F(DriveDatabaseNodesTest, APathGoesFromTheRootDownToTheRow) {
  folder("a", "root", "A");
  folder("b", "a", "B");
  std::int64_t c = file("c", "b", "c.txt");
  std::int64_t orphan = file("o", "gone", "orphan");

  EXPECT_EQ(database_->pathComponents(NodeRecord::rootInode), std::vector<std::string>{});
  EXPECT_EQ(database_->pathComponents(c), (std::vector<std::string>{"A", "B", "c.txt"}));
  EXPECT_EQ(database_->pathComponents(orphan), std::nullopt);  // its parent row is missing
  EXPECT_EQ(database_->pathComponents(999), std::nullopt);
}

// A change-feed page can briefly leave two folders each inside the other, and nothing stops a row
// from naming itself as its parent. Every walk must end; those that need the root give absent.
TEST_F(DriveDatabaseNodesTest, WalksOverAParentCycleEnd) {
  folder("p", "q", "P");
  folder("q", "p", "Q");
  std::int64_t inside = file("f", "p", "inside.txt");
  apply([] {
    DriveNode node = serverFolder("s", "s", "Self");
    node.versionId = "version-s";
    return node;
  }());
  shell("UPDATE nodes SET versionId = 'version-f' WHERE id = 'f'");

  EXPECT_EQ(database_->pathComponents(inside), std::nullopt);
  EXPECT_EQ(database_->pathComponents(*database_->nodeById("s")->inode), std::nullopt);
  EXPECT_THAT(names(database_->descendants("p")), ElementsAre("Q", "inside.txt"));
  EXPECT_THAT(names(database_->descendants("s")), IsEmpty());
  EXPECT_THAT(database_->subtreeVersionIds("q"), ElementsAre("version-f"));
  EXPECT_THAT(database_->subtreeVersionIds("s"), ElementsAre("version-s"));

  database_->pin("q");
  EXPECT_TRUE(database_->isPinned("f"));
  EXPECT_THAT(names(database_->pinnedFiles()), ElementsAre("inside.txt"));

  database_->deleteNode(inside);
  database_->applyRemote([] {
    DriveNode trashed = serverFolder("q", "p", "Q");
    trashed.trashedAt = utc(2024, 2, 1);
    return trashed;
  }());
  EXPECT_EQ(shell("SELECT group_concat(id) FROM nodes WHERE inode != 2"), "s");
}

// ---- Search -----------------------------------------------------------------------------------

TEST_F(DriveDatabaseNodesTest, SearchMatchesTheNameKeyAnywhereWithWildcardsTakenLiterally) {
  std::int64_t docs = folder("docs", "root", "Reports");
  file("1", "docs", "Annual report.pdf");
  file("2", "docs", "REPORT");
  file("3", "docs", "50%.txt");
  file("4", "docs", "500.txt");
  file("5", "docs", "a_b.txt");
  file("6", "docs", "axb.txt");
  file("7", "docs", "back\\slash");
  file("8", "docs", "backXslash");
  apply(serverNode("9", "docs", std::nullopt));  // "Unreadable item 9": never found
  local(docs, "local report");                   // no server id: never found

  struct Case {
    std::string query;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {" \t REPORT\n\u3000", 10, {"Reports", "REPORT", "Annual report.pdf"}},
      {"report", 2, {"Reports", "REPORT"}},
      {"50%", 10, {"50%.txt"}},
      {"a_b", 10, {"a_b.txt"}},
      {"k\\s", 10, {"back\\slash"}},
      {"unreadable", 10, {}},
      {" \n ", 10, {}},
      {"report", 0, {}},
      {"report", -1, {}},
      {"", 10, {}},
      {"bad\xff", 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(names(database_->search(c.query, c.limit)), ::testing::ElementsAreArray(c.expected))
        << "query \"" << c.query << "\" limit " << c.limit;
  }
}

TEST_F(DriveDatabaseNodesTest, SearchListsFoldersFirstThenShorterNamesThenByNameKey) {
  file("1", "root", "notes-long.txt");
  file("2", "root", "Notes.txt");
  file("3", "root", "ñotes");  // as long as "aNotes" in bytes, one character shorter
  folder("4", "root", "more notes");
  file("5", "root", "aNotes");
  EXPECT_THAT(names(database_->search("otes", 10)),
              ElementsAre("more notes", "ñotes", "aNotes", "Notes.txt", "notes-long.txt"));
}

// ---- Descendants and version ids ----------------------------------------------------------------

TEST_F(DriveDatabaseNodesTest, DescendantsComeLevelByLevelByInodeWithinALevel) {
  std::int64_t top = folder("top", "root", "top");
  folder("b", "top", "b");
  file("f1", "b", "f1");
  folder("a", "top", "a");
  file("f2", "a", "f2");
  file("f3", "top", "f3");
  folder("deep", "f2-parent", "unrelated");
  file("f4", "b", "f4");
  local(top, "local");  // local-only rows are not listed
  EXPECT_THAT(names(database_->descendants("top")), ElementsAre("b", "a", "f3", "f1", "f2", "f4"));
  EXPECT_THAT(database_->descendants("missing"), IsEmpty());
}

TEST_F(DriveDatabaseNodesTest, ADeepTreeIsWalkedToItsBottomBothWays) {
  constexpr int kDepth = 30;
  std::vector<std::string> chain;
  std::string parent = "root";
  std::int64_t deepest = 0;
  for (int level = 0; level < kDepth; ++level) {
    std::string id = "level-" + std::to_string(level);
    chain.push_back("L" + std::to_string(level));
    deepest = folder(id, parent, chain.back());
    file("side-" + std::to_string(level), id, "side");  // one file beside each deeper folder
    parent = id;
  }
  EXPECT_EQ(database_->pathComponents(deepest), chain);
  EXPECT_EQ(database_
                ->nodeAtPath("L0/L1/L2/L3/L4/L5/L6/L7/L8/L9/L10/L11/L12/L13/L14/L15/L16/"
                             "L17/L18/L19/L20/L21/L22/L23/L24/L25/L26/L27/L28/L29/side")
                ->parentId,
            "level-29");

  std::vector<std::string> expected;
  for (int level = 1; level < kDepth; ++level) {
    expected.push_back("side");  // made before the next folder: the smaller inode
    expected.push_back("L" + std::to_string(level));
  }
  expected.push_back("side");
  EXPECT_EQ(names(database_->descendants("level-0")), expected);
}

TEST_F(DriveDatabaseNodesTest, SubtreeVersionIdsAreTheNodesOwnAndThoseBelowOnceEach) {
  auto withVersion = [&](DriveNode node, const char* version) {
    node.versionId = version;
    return apply(node);
  };
  withVersion(serverFolder("top", "root", "top"), "v-top");
  withVersion(serverNode("x", "top", "x"), "v-shared");
  withVersion(serverNode("y", "top", "y"), "v-shared");
  file("z", "top", "z");  // no version
  withVersion(serverNode("other", "root", "other"), "v-other");
  EXPECT_THAT(database_->subtreeVersionIds("top"), UnorderedElementsAre("v-top", "v-shared"));
}

// ---- Applying server nodes ----------------------------------------------------------------------

TEST_F(DriveDatabaseNodesTest, ApplyingInsertsThenMergesIntoTheSameRow) {
  DriveNode node = serverNode("n", std::nullopt, "first.txt");
  std::optional<NodeRecord> inserted = database_->applyRemote(node);
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->inode, 3);
  EXPECT_EQ(inserted->parentId, "root");

  folder("dest", "root", "Dest");
  node.parentId = "dest";
  node.name = "renamed.txt";
  node.size = 77;
  node.seq = 2;
  std::optional<NodeRecord> moved = database_->applyRemote(node);
  EXPECT_EQ(moved->inode, 3);
  EXPECT_EQ(moved, database_->node(3));
  EXPECT_EQ(shell("SELECT count(*) FROM nodes WHERE id = 'n'; "
                  "SELECT parentId, name, nameKey, size, seq FROM nodes WHERE inode = 3"),
            "1\ndest|renamed.txt|renamed.txt|77|2");
  EXPECT_THAT(names(database_->children(NodeRecord::rootInode)), ElementsAre("Dest"));

  // A node without a name is stored under the placeholder and marked unreadable.
  std::optional<NodeRecord> unnamed =
      database_->applyRemote(serverNode("65f0c0ffee0000000000000a", "root", std::nullopt));
  EXPECT_EQ(unnamed->name, "Unreadable item 65f0c0ffee0000000000000a");
  EXPECT_TRUE(unnamed->unreadable);
}

// An answer the server gave before a change the row holds already (a completion answered before
// a rename of the file, read after it) leaves the row as it is, whether applied or bound.
TEST_F(DriveDatabaseNodesTest, AnOlderAnswerDoesNotUndoANewerRow) {
  DriveNode renamed = serverNode("n", std::nullopt, "renamed.txt");
  renamed.versionId = "v-2";
  renamed.seq = 5;
  const std::int64_t inode = *database_->applyRemote(renamed)->inode;
  DriveNode older = serverNode("n", std::nullopt, "first.txt");
  older.versionId = "v-2";
  older.seq = 4;

  EXPECT_EQ(database_->applyRemote(older)->name, "renamed.txt");
  EXPECT_EQ(database_->bindServerNode(inode, older)->name, "renamed.txt");
  EXPECT_EQ(shell("SELECT name, seq FROM nodes WHERE inode = " + std::to_string(inode)),
            "renamed.txt|5");

  // A newer one is taken as ever.
  older.seq = 6;
  EXPECT_EQ(database_->applyRemote(older)->name, "first.txt");
}

TEST_F(DriveDatabaseNodesTest, ATrashedOrDeletedNodeRemovesItsSubtreeButNeverTheRoot) {
  std::int64_t top = folder("top", "root", "top");
  folder("mid", "top", "mid");
  file("leaf", "mid", "leaf");
  local(top, "local in top");
  file("keep", "root", "keep");
  std::int64_t draft = local(NodeRecord::rootInode, "draft");

  DriveNode trashed = serverFolder("top", "root", "top");
  trashed.trashedAt = utc(2024, 5, 1);
  EXPECT_EQ(database_->applyRemote(trashed), std::nullopt);
  EXPECT_EQ(shell("SELECT group_concat(coalesce(id, localId IS NOT NULL), ',') FROM "
                  "(SELECT * FROM nodes ORDER BY inode)"),
            "root,keep,1");

  DriveNode deleted = serverNode("keep", "root", "keep");
  deleted.deleted = true;
  database_->applyRemote(deleted);
  database_->applyRemote(deleted);  // no row any more: nothing, no error

  DriveNode trashedRoot = serverFolder("root", std::nullopt, "");
  trashedRoot.trashedAt = utc(2024, 5, 1);
  database_->applyRemote(trashedRoot);
  EXPECT_EQ(shell("SELECT inode FROM nodes ORDER BY inode"), "2\n" + std::to_string(draft));
}

TEST_F(DriveDatabaseNodesTest, APageAppliedInOneTransactionIsKeptOrDroppedWhole) {
  EXPECT_THROW(database_->writer().write([&](Transaction& tx) {
    database_->applyRemote(tx, serverNode("a", std::nullopt, "a"));
    database_->applyRemote(tx, serverNode("b", std::nullopt, "b"));
    database_->setCursor(tx, 5);
    throw std::runtime_error("the page could not be finished");
  }),
               std::runtime_error);
  EXPECT_EQ(shell("SELECT count(*) FROM nodes; SELECT cursor FROM sync_state"), "1\n0");
}

// ---- Local rows ---------------------------------------------------------------------------------

TEST_F(DriveDatabaseNodesTest, ALocalFileRowIsCreatedOnlyUnderARowWithAServerId) {
  std::int64_t docs = folder("docs", "root", "Docs");
  clock_->advance(std::chrono::milliseconds(1234));
  NodeRecord created = database_->createLocal(docs, "Draft.MD", "text/markdown");
  EXPECT_EQ(created, database_->node(*created.inode));
  EXPECT_TRUE(std::regex_match(*created.localId,
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}")))
      << *created.localId;
  EXPECT_EQ(shell("SELECT id, parentId, name, nameKey, type, size, mimeType, createdAt, "
                  "updatedAt FROM nodes WHERE inode = " +
                  std::to_string(*created.inode)),
            "NULL|docs|Draft.MD|draft.md|file|0|text/markdown|2024-01-01 00:00:01.234|"
            "2024-01-01 00:00:01.234");
  EXPECT_NE(database_->createLocal(docs, "Draft.MD", std::nullopt).localId, created.localId);

  for (std::int64_t parent : {*created.inode, std::int64_t{999}}) {
    DatabaseError error =
        testing::thrownDatabaseError([&] { database_->createLocal(parent, "x", std::nullopt); });
    EXPECT_EQ(error.resultCode(), SQLITE_CONSTRAINT);
    EXPECT_EQ(error.message(), "parent " + std::to_string(parent) + " has no server id");
  }
  EXPECT_THROW(database_->createLocal(docs, "bad\xff", std::nullopt), E2ECryptoError);
  EXPECT_EQ(shell("SELECT count(*) FROM nodes"), "4");
}

TEST_F(DriveDatabaseNodesTest, DeletingARowTakesAServerSubtreeOrALocalRowAlone) {
  std::int64_t docs = folder("docs", "root", "Docs");
  local(docs, "local inside");
  file("inner", "docs", "inner");
  std::int64_t loose = local(NodeRecord::rootInode, "loose");
  std::int64_t kept = local(NodeRecord::rootInode, "kept");

  database_->deleteNode(NodeRecord::rootInode);
  database_->deleteNode(999);
  database_->deleteNode(loose);
  database_->deleteNode(docs);
  EXPECT_EQ(shell("SELECT inode FROM nodes ORDER BY inode"), "2\n" + std::to_string(kept));
}

TEST_F(DriveDatabaseNodesTest, PerFileStatementsUseTheirIndexWhateverWaitsForUpload) {
  // Synced files in one folder, and many local-only rows elsewhere, each with an upload row: the
  // files that wait for their first upload. None of the statements a lookup, create, read, write,
  // removal or upload completion runs may cost more with more of them.
  std::int64_t docs = folder("docs", "root", "Docs");
  for (int i = 0; i < 100; ++i) file("doc-" + std::to_string(i), "docs", std::to_string(i));
  std::int64_t pending = folder("pending", "root", "Pending");
  testing::addFilesWaitingForUpload(*database_, pending, 2000);
  namespace statements = DriveDatabaseStatements;
  const std::vector<testing::HotStatement> hot = {
      {"the server id of a row", statements::serverId, {docs}, {"USING INTEGER PRIMARY KEY"}},
      {"the row of a server id",
       statements::nodeByServerId,
       {"docs"},
       {"USING INDEX sqlite_autoindex_nodes_1 (id=?)"}},
      {"a child by its name key",
       statements::childByKey,
       {"docs", "x"},
       {"SEARCH nodes USING INDEX nodes_on_parent_name (parentId=? AND nameKey=?)"}},
      {"whether another child has a name key",
       statements::siblingNameKey,
       {"docs", "x", docs},
       {"SEARCH nodes USING COVERING INDEX nodes_on_parent_name (parentId=? AND nameKey=?)"}},
      // The folder's own local-only rows through the index on the parent, not every local-only
      // row of the drive through the server id's.
      {"a removed subtree",
       statements::deleteSubtree,
       {"docs"},
       {"SEARCH nodes USING INDEX sqlite_autoindex_nodes_1 (id=?)",
        "SEARCH nodes USING INDEX nodes_on_parent"}},
      {"the other rows of a server id",
       statements::deleteOtherServerRows,
       {"docs", docs},
       {"USING INDEX sqlite_autoindex_nodes_1 (id=?)"}},
      {"a folder's change count",
       statements::folderChangeCount,
       {"docs"},
       {"SEARCH folder_changes USING PRIMARY KEY (parentId=?)"}},
      {"the newest upload of a node",
       statements::uploadForNode,
       {docs},
       {"SEARCH uploads USING INDEX uploads_on_nodeInode (nodeInode=?)"}},
      // Every new node of the change feed asks for the uploads of its version.
      {"the uploads of a version",
       statements::uploadsOfVersion,
       {"v1"},
       {"SEARCH uploads USING INDEX uploads_on_versionId (versionId=?)"}},
      // And whether it is a stray one, or one of an unclaimed session's version.
      {"whether a node is stray",
       statements::strayNode,
       {"v1"},
       {"SEARCH stray_nodes USING PRIMARY KEY (id=?)"}},
      {"the records of an unclaimed session's version",
       statements::takeUnclaimedVersion,
       {"v1"},
       {"SEARCH unclaimed_sessions USING COVERING INDEX unclaimed_sessions_on_versionId "
        "(versionId=?)"}},
      // And every node of a file that it stores, for the header this device made for its version.
      {"the header this device made for a version",
       statements::ownHeader,
       {"docs", "v1"},
       {"SEARCH own_headers USING PRIMARY KEY (nodeId=? AND versionId=?)"}},
      // A rename into a name the server holds asks whether another file's unsent rename may free
      // it: each pending rename's row and upload rows, never every file waiting for its upload.
      {"whether another file's unsent rename may free a name",
       statements::renameMayFreeName,
       {docs, false, "docs", "failed"},
       {"SCAN r", "SEARCH n USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH u USING INDEX uploads_on_nodeInode (nodeInode=?)"}},
      // Every pass of the uploader's loop reads the queue's next due rows, its next retry and
      // whether rows still name the snapshots it knows: never every file that waits.
      {"the next due rows of the upload queue",
       statements::dueUploadsAfter,
       {"2026-01-01T00:00:00Z", 0, 8},
       {"SEARCH uploads USING INDEX uploads_due (id>?)"}},
      {"the next retry of the upload queue",
       statements::nextUploadAttempt,
       {"2026-01-01T00:00:00Z"},
       {"SEARCH uploads USING INDEX uploads_retries (nextAttemptAt>?)"}},
      {"whether a row names a snapshot",
       statements::snapshotNamed,
       {"w-1.snap-A"},
       {"SEARCH uploads USING COVERING INDEX uploads_on_snapshotName (snapshotName=?)"}},
  };
  // With the planner's own estimates, and with the statistics of the rows as they are.
  for (const char* statistics : {"none", "analyzed"}) {
    SCOPED_TRACE(statistics);
    for (const testing::HotStatement& statement : hot) {
      testing::expectIndexedPlan(database_->writer(), statement, {"nodes", "uploads"});
    }
    database_->writer().write([](Transaction& tx) { tx.execute("ANALYZE"); });
  }
}

TEST_F(DriveDatabaseNodesTest, WritingANodeRewritesItsRowAndNeedsTheRow) {
  NodeRecord record = *database_->applyRemote(serverNode("n", "root", "n"));
  record.name = "renamed";
  record.nameKey = "renamed";
  record.size = 9;
  database_->writeNode(record);
  EXPECT_EQ(database_->node(*record.inode), record);

  record.inode = 999;
  EXPECT_EQ(testing::thrownDatabaseError([&] { database_->writeNode(record); }).kind(),
            DatabaseError::Kind::recordNotFound);
}

TEST_F(DriveDatabaseNodesTest, BindingGivesTheLocalRowTheServerNodeAndDropsTheSyncedCopy) {
  std::int64_t docs = folder("docs", "root", "Docs");
  std::int64_t draft = local(docs, "draft.txt");
  // The sync engine stored the uploaded node before the uploader bound it, with a child below it.
  std::int64_t synced = file("uploaded", "docs", "draft.txt");
  file("below", "uploaded", "below");
  // And the user renamed that copy before its rename could be sent.
  database_->writer().write(
      [&](Transaction& tx) { database_->recordPendingRename(tx, synced, "other.txt", "docs"); });

  DriveNode node = serverNode("uploaded", "docs", "draft.txt");
  node.versionId = "version-1";
  std::optional<NodeRecord> bound = database_->bindServerNode(draft, node);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->inode, draft);
  EXPECT_EQ(bound->localId, std::nullopt);
  EXPECT_EQ(bound, database_->node(draft));
  EXPECT_EQ(database_->node(synced), std::nullopt);
  EXPECT_EQ(shell("SELECT count(*) FROM nodes WHERE id = 'uploaded'; "
                  "SELECT count(*) FROM nodes WHERE id = 'below'"),
            "1\n1");
  // Its rename goes with it: left, it could never be sent nor dropped.
  EXPECT_EQ(shell("SELECT count(*) FROM pending_renames"), "0");

  // Without the local row, the node is applied as the sync engine would.
  std::optional<NodeRecord> applied =
      database_->bindServerNode(999, serverNode("fresh", "docs", "fresh"));
  EXPECT_EQ(applied, database_->nodeById("fresh"));
}

// ---- Pending renames --------------------------------------------------------------------------

TEST_F(DriveDatabaseNodesTest, APendingRenameKeepsTheRowsNameAndFolderUntilItsRevisionIsFinished) {
  std::int64_t docs = folder("docs", "root", "Docs");
  folder("archive", "root", "Archive");
  std::int64_t draft = local(docs, "draft.txt");
  auto record = [&](const std::string& name, const std::string& parent) {
    return database_->writer().write(
        [&](Transaction& tx) { return database_->recordPendingRename(tx, draft, name, parent); });
  };
  EXPECT_EQ(record("first.txt", "docs"), 1);
  EXPECT_EQ(record("notes.txt", "archive"), 2);
  EXPECT_THAT(database_->sendablePendingRenames(), IsEmpty());  // no server id yet

  // The upload completes under the name its session was opened with; the row keeps the user's.
  DriveNode uploaded = serverNode("up", "docs", "draft.txt");
  uploaded.versionId = "version-1";
  NodeRecord bound = *database_->bindServerNode(draft, uploaded);
  EXPECT_EQ(bound.id, "up");
  EXPECT_EQ(bound.versionId, "version-1");
  EXPECT_EQ(bound.name, "notes.txt");
  EXPECT_EQ(bound.nameKey, NodeRecord::makeNameKey("notes.txt"));
  EXPECT_EQ(bound.parentId, "archive");
  EXPECT_EQ(database_->node(draft), bound);
  EXPECT_THAT(database_->sendablePendingRenames(),
              ElementsAre(PendingRename{draft, "notes.txt", "archive", 2, "up"}));

  // A pull of the same node before the rename reached the server changes the rest, not those.
  uploaded.size = 7;
  EXPECT_EQ(nameOf(database_->applyRemote(uploaded)), "notes.txt");
  EXPECT_EQ(database_->node(draft)->size, 7);
  EXPECT_EQ(database_->node(draft)->parentId, "archive");

  // Only the revision that was sent finishes the record; then the server's answer counts.
  auto finish = [&](std::int64_t revision) {
    return database_->writer().write(
        [&](Transaction& tx) { return database_->finishPendingRename(tx, draft, revision); });
  };
  EXPECT_FALSE(finish(1));
  EXPECT_EQ(database_->sendablePendingRenames().size(), 1u);
  EXPECT_TRUE(finish(2));
  EXPECT_THAT(database_->sendablePendingRenames(), IsEmpty());
  EXPECT_EQ(nameOf(database_->applyRemote(uploaded)), "draft.txt");
  EXPECT_EQ(database_->node(draft)->parentId, "docs");
}

TEST_F(DriveDatabaseNodesTest, APendingRenameGoesWithItsRow) {
  std::int64_t docs = folder("docs", "root", "Docs");
  std::int64_t removedLocally = local(docs, "a.txt");
  std::int64_t inRemovedFolder = local(docs, "b.txt");
  std::int64_t kept = local(2, "c.txt");
  database_->writer().write([&](Transaction& tx) {
    for (std::int64_t inode : {removedLocally, inRemovedFolder, kept}) {
      database_->recordPendingRename(tx, inode, "renamed.txt", "docs");
    }
  });
  database_->bindServerNode(inRemovedFolder, serverNode("b", "docs", "b.txt"));
  auto recorded = [&] { return shell("SELECT group_concat(inode) FROM pending_renames"); };

  database_->deleteNode(removedLocally);
  EXPECT_EQ(recorded(), std::to_string(inRemovedFolder) + "," + std::to_string(kept));
  DriveNode trashed = serverFolder("docs", "root", "Docs");
  trashed.trashedAt = utc(2024, 2, 1);
  database_->applyRemote(trashed);
  EXPECT_EQ(recorded(), std::to_string(kept));
  database_->resetAll();
  EXPECT_EQ(recorded(), "NULL");
}

// ---- Folder change counts -----------------------------------------------------------------------

// Every way a row of "nodes" is written, by this library or by another program, against the folders
// whose listings it changes: the counts of those folders grow, in the writing transaction, and
// no other count moves. Each case starts from the same small tree in a file of its own.
TEST(FolderChangeCountTest, EveryWriteToAChildCountsInTheFoldersItsListingChanges) {
  struct Tree {
    std::shared_ptr<DriveDatabase> database;
    std::filesystem::path file;
    std::int64_t a = 0;
    std::int64_t local = 0;
  };
  using Action = std::function<void(Tree&)>;
  auto childF = [] {
    DriveNode node = serverNode("f", "a", "f.txt");
    node.versionId = "v1";
    node.size = 10;
    return node;
  };
  auto changedF = [childF](const std::function<void(DriveNode&)>& change) -> Action {
    return [childF, change](Tree& tree) {
      DriveNode node = childF();
      change(node);
      tree.database->applyRemote(node);
    };
  };
  auto byShell = [](const std::string& sql) -> Action {
    return [sql](Tree& tree) { testing::sqliteShell(tree.file, sql); };
  };
  struct Case {
    std::string what;
    Action write;
    std::set<std::string> counted;
  };
  const std::vector<Case> cases = {
      {"a new server child",
       [](Tree& t) { t.database->applyRemote(serverNode("n", "a", "n")); },
       {"a"}},
      {"a new name", changedF([](DriveNode& n) { n.name = "g.txt"; }), {"a"}},
      {"a new size", changedF([](DriveNode& n) { n.size = 11; }), {"a"}},
      {"a new version", changedF([](DriveNode& n) { n.versionId = "v2"; }), {"a"}},
      {"no version", changedF([](DriveNode& n) { n.versionId.reset(); }), {"a"}},
      {"an empty version", changedF([](DriveNode& n) { n.versionId = ""; }), {"a"}},
      {"a new update time",
       changedF([](DriveNode& n) { n.updatedAt += std::chrono::milliseconds(1); }),
       {"a"}},
      {"the same values again", changedF([](DriveNode&) {}), {}},
      {"values no listing shows",
       changedF([](DriveNode& n) {
         n.mimeType = "text/plain";
         n.sha256 = "c0ffee";
         n.seq = 9;
         n.createdAt += std::chrono::hours(1);
       }),
       {}},
      {"a move", changedF([](DriveNode& n) { n.parentId = "b"; }), {"a", "b"}},
      {"a move to the root", changedF([](DriveNode& n) { n.parentId.reset(); }), {"a", "root"}},
      {"trashed", changedF([](DriveNode& n) { n.trashedAt = testing::utc(2024, 5, 1); }), {"a"}},
      {"a folder removed with what it holds",
       [](Tree& t) {
         DriveNode gone = serverFolder("a", "root", "A");
         gone.deleted = true;
         t.database->applyRemote(gone);
       },
       {"root", "a"}},
      {"a row deleted by inode",
       [](Tree& t) { t.database->deleteNode(*t.database->nodeById("f")->inode); },
       {"a"}},
      {"a local row created",
       [](Tree& t) { t.database->createLocal(t.a, "new.txt", std::nullopt); },
       {"a"}},
      {"a local row deleted", [](Tree& t) { t.database->deleteNode(t.local); }, {"a"}},
      {"a local row written",
       [](Tree& t) {
         NodeRecord row = *t.database->node(t.local);
         row.name = "renamed.txt";
         row.nameKey = NodeRecord::makeNameKey(row.name);
         t.database->writeNode(row);
       },
       {"a"}},
      {"a local row bound, its synced copy elsewhere dropped",
       [](Tree& t) {
         DriveNode uploaded = serverNode("in-b", "a", "draft.txt");
         uploaded.versionId = "version-1";
         t.database->bindServerNode(t.local, uploaded);
       },
       {"a", "b"}},
      {"everything reset", [](Tree& t) { t.database->resetAll(); }, {"root", "a", "b"}},
      {"another program's insert",
       byShell("INSERT INTO nodes (id, parentId, name, nameKey, type, createdAt, updatedAt) "
               "VALUES ('x', 'b', 'x', 'x', 'file', '2024-01-01', '2024-01-01')"),
       {"b"}},
      {"another program's rename", byShell("UPDATE nodes SET name = 'y' WHERE id = 'f'"), {"a"}},
      {"another program's move",
       byShell("UPDATE nodes SET parentId = 'b' WHERE id = 'f'"),
       {"a", "b"}},
      {"another program's new inode",
       byShell("UPDATE nodes SET inode = 999 WHERE id = 'f'"),
       {"a"}},
      {"another program's delete", byShell("DELETE FROM nodes WHERE id = 'in-b'"), {"b"}},
      {"another program's change no listing shows",
       byShell("UPDATE nodes SET mimeType = 'x', seq = 5, nameKey = 'other' WHERE id = 'f'"),
       {}},
  };
  const std::vector<std::string> folders = {"root", "a", "b", "empty", "never-seen"};
  for (const Case& c : cases) {
    testing::TempDir temp;
    Tree tree;
    tree.file = temp / "drive.sqlite";
    tree.database = DriveDatabase::open(tree.file, std::make_shared<testing::ManualClock>());
    tree.a = *tree.database->applyRemote(serverFolder("a", "root", "A"))->inode;
    tree.database->applyRemote(serverFolder("b", "root", "B"));
    tree.database->applyRemote(serverFolder("empty", "root", "Empty"));
    tree.database->applyRemote(childF());
    tree.database->applyRemote(serverNode("in-b", "b", "draft.txt"));
    tree.local = *tree.database->createLocal(tree.a, "draft.txt", std::nullopt).inode;
    auto counts = [&] {
      return tree.database->writer().read([&](Transaction& tx) {
        std::map<std::string, std::int64_t> read;
        for (const std::string& id : folders) read[id] = tree.database->folderChangeCount(tx, id);
        return read;
      });
    };
    const std::map<std::string, std::int64_t> before = counts();
    c.write(tree);
    const std::map<std::string, std::int64_t> after = counts();
    std::set<std::string> counted;
    for (const std::string& id : folders) {
      EXPECT_GE(after.at(id), before.at(id)) << c.what << ": " << id;
      if (after.at(id) != before.at(id)) counted.insert(id);
    }
    EXPECT_EQ(counted, c.counted) << c.what;
    EXPECT_EQ(before.at("never-seen"), 0) << c.what;
  }
}

// A count grows in the transaction that writes the row, and a rolled-back write counts nothing.
TEST_F(DriveDatabaseNodesTest, AFolderChangeCountIsWrittenWithTheRowOrNotAtAll) {
  folder("docs", "root", "Docs");
  auto count = [&](Transaction& tx) { return database_->folderChangeCount(tx, "docs"); };
  const std::int64_t before = database_->writer().read(count);
  EXPECT_THROW(database_->writer().write([&](Transaction& tx) {
    database_->applyRemote(tx, serverNode("a", "docs", "a"));
    EXPECT_EQ(count(tx), before + 1);
    database_->applyRemote(tx, serverNode("b", "docs", "b"));
    EXPECT_EQ(count(tx), before + 2);
    throw std::runtime_error("the page could not be finished");
  }),
               std::runtime_error);
  EXPECT_EQ(database_->writer().read(count), before);
  file("a", "docs", "a");
  EXPECT_EQ(database_->writer().read(count), before + 1);
}

}  // namespace
}  // namespace varnel
