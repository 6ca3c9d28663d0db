// The file-system core's queries on a real database file: keyset paging while rows come and go,
// child checks, fingerprints, version ids in groups of bound parameters, and the node and upload
// rows that content, removal and rename change.

#include "Varnel/filesystem/core_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/store/drive_database.h"
#include "tests/store/store_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/query_plan.h"
#include "tests/support/sqlite_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::serverFolder;
using testing::serverNode;

// Gives each test its own temporary directory, database file and hand-driven clock. The helpers
// build server nodes and upload rows with fixed filler values, so a test spells out just what it
// checks.
class CoreQueriesTest : public ::testing::Test {
 protected:
  // Stores the node as if the server had sent it and hands back the local inode. Both dereferences
  // count on the row having been stored and numbered.
  std::int64_t apply(const DriveNode& node) { return *database_->applyRemote(node)->inode; }

  // The id doubles as the name, and `parent` is the parent's server id, not its inode, so a parent
  // folder is made before its children.
  std::int64_t folder(const std::string& id, const std::string& parent = "root") {
    return apply(serverFolder(id, parent, id));
  }

  // Builds the node without storing it, so a test can edit it first or apply it in a transaction
  // of its own. Without `versionId` the node has no version, which is different from an empty one.
  DriveNode file(const std::string& id, const std::string& parent,
                 std::optional<std::string> versionId = std::nullopt) {
    DriveNode node = serverNode(id, parent, id);
    node.versionId = std::move(versionId);
    return node;
  }

  // `count` files in folder `parent`, in one transaction; their inodes, ascending.
  std::vector<std::int64_t> files(const std::string& parent, int count) {
    // A single commit covers all the rows, which keeps the tests with thousands of files quick.
    // Ids are the parent's id and a counter: `files("dir0", 30)` makes "dir0-0" to "dir0-29", and
    // later statements pick rows by those ids.
    return database_->writer().write([&](Transaction& tx) {
      std::vector<std::int64_t> inodes;
      for (int i = 0; i < count; ++i) {
        std::string id = parent + "-" + std::to_string(i);
        inodes.push_back(*database_->applyRemote(tx, file(id, parent))->inode);
      }
      return inodes;
    });
  }

  // The record comes back as inserted, with its row id. `nodeInode` need not belong to a node:
  // several tests use bare numbers such as 5 or 10 because the queries they call look at upload
  // rows alone.
  UploadRecord upload(std::int64_t nodeInode, const std::string& stagingName,
                      UploadStatus status = UploadStatus::writing) {
    UploadRecord record(std::nullopt, nodeInode, stagingName, "node-id", "parent", "old name", 7,
                        "text/plain", "base", status, clock_->now());
    return database_->insertUpload(record);
  }

  // Keeps the order of the records, so comparing the result also checks the order of a page.
  std::vector<std::int64_t> inodesOf(const std::vector<NodeRecord>& records) {
    std::vector<std::int64_t> inodes;
    for (const NodeRecord& record : records) inodes.push_back(*record.inode);
    return inodes;
  }

  // Empty when the inode has no row or its row has no server id.
  std::optional<std::uint64_t> fingerprint(std::int64_t inode) {
    return CoreQueries::directoryFingerprint(*database_, inode);
  }

  // Runs SQL on the database file without going through `database_`, so a test can write what the
  // store's own code would not, or read a table directly. The statement's output comes back as
  // text.
  std::string shell(const std::string& sql) { return testing::sqliteShell(file_, sql); }

  // The order of these members matters: the path needs the directory, and the database needs the
  // path and the clock. Destruction runs backwards, so the fixture lets go of the database before
  // the directory.
  testing::TempDir temp_;
  std::filesystem::path file_ = temp_ / "drive.sqlite";
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<DriveDatabase> database_ = DriveDatabase::open(file_, clock_);
};

// ---- Children ---------------------------------------------------------------------------------

TEST_F(CoreQueriesTest, PagesReturnEveryChildOnceInOrderWhileRowsComeAndGo) {
  // Lists a folder page by page as a caller would, changing it between pages, and then compares
  // the inodes seen with those that had to be seen.
  std::int64_t directory = folder("big");
  // Rows of a second folder in the same table: a page that lost its parent condition would pick
  // them up and fail the final comparison.
  folder("elsewhere");
  std::vector<std::int64_t> initial = files("big", 10'000);
  files("elsewhere", 50);

  std::set<std::int64_t> deletedUnseen;
  std::set<std::int64_t> added;
  std::vector<std::int64_t> listed;
  // Cookie 0 starts at the beginning, as every inode here is above it.
  std::uint64_t cookie = 0;
  for (int page = 0;; ++page) {
    std::vector<NodeRecord> rows = CoreQueries::childrenPage(*database_, directory, cookie, 512);
    if (rows.empty()) break;
    EXPECT_LE(rows.size(), 512u);
    for (const NodeRecord& row : rows) listed.push_back(*row.inode);
    // The cookie is the last inode listed, not a number of rows. Deleting a row already listed
    // therefore shifts nothing; with an offset, the next page would skip one.
    cookie = static_cast<std::uint64_t>(*rows.back().inode);
    // Between pages: delete a row already listed, a row not listed yet, and add new rows.
    database_->deleteNode(listed[listed.size() / 2]);
    // Aims about a hundred rows past the page just read. After the first page 512 rows are listed,
    // so `initial[612]` goes, and the second page must step over it. Near the end the index is
    // held at the last initial row.
    std::int64_t ahead = initial[std::min<std::size_t>(listed.size() + 100, initial.size() - 1)];
    // On the last page the held index can point at a row already listed. Deleting that one and
    // noting it as unseen would wrongly take a listed inode out of the expected set.
    if (!deletedUnseen.contains(ahead) && ahead > static_cast<std::int64_t>(cookie)) {
      database_->deleteNode(ahead);
      deletedUnseen.insert(ahead);
    }
    // New rows get inodes above the initial ones, so they turn up on a later page. Adding stops
    // after ten pages because a row added after every page would always leave one more to read,
    // and the loop would not end.
    if (page < 10) added.insert(apply(file("added-" + std::to_string(page), "big")));
  }

  // Sorted order alone allows equal neighbours, so the next check compares the number of distinct
  // inodes with the number listed.
  EXPECT_TRUE(std::ranges::is_sorted(listed));
  EXPECT_EQ(std::set<std::int64_t>(listed.begin(), listed.end()).size(), listed.size());
  // Rows deleted after they were listed stay in the expected set, since the listing had already
  // returned them. Just the rows deleted ahead of the cookie are taken out, and the added ones put
  // in.
  std::set<std::int64_t> expected(initial.begin(), initial.end());
  for (std::int64_t inode : deletedUnseen) expected.erase(inode);
  expected.insert(added.begin(), added.end());
  EXPECT_EQ(std::set<std::int64_t>(listed.begin(), listed.end()), expected);
  // Makes sure that rows really were deleted ahead of the listing; otherwise the comparison above
  // would prove less than it seems to.
  EXPECT_FALSE(deletedUnseen.empty());
}

TEST_F(CoreQueriesTest, ADirectoryWithoutServerIdHasNoChildrenAndNoFingerprint) {
  std::int64_t directory = folder("dir");
  files("dir", 3);
  std::int64_t local = *database_->createLocal(directory, "local.txt", std::nullopt).inode;
  // Two different cases with one answer: `local` has a row but no server id for children to name
  // as parent, and 9999 has no row at all. Neither may throw or return another folder's children.
  for (std::int64_t inode : {local, std::int64_t{9999}}) {
    EXPECT_THAT(CoreQueries::childrenPage(*database_, inode, 0, 10), IsEmpty()) << inode;
    EXPECT_FALSE(CoreQueries::hasChildren(*database_, inode)) << inode;
    EXPECT_EQ(fingerprint(inode), std::nullopt) << inode;
  }
}

TEST_F(CoreQueriesTest, PagesHonourLimitAndCookieAtTheirEdges) {
  std::int64_t directory = folder("dir");
  std::vector<std::int64_t> children = files("dir", 5);
  auto page = [&](std::uint64_t cookie, std::int64_t limit) {
    return inodesOf(CoreQueries::childrenPage(*database_, directory, cookie, limit));
  };
  // With five children, a limit of 2 gives the first two. The cookie itself is excluded: going on
  // from the fourth child leaves just the fifth.
  EXPECT_EQ(page(0, 2), std::vector<std::int64_t>(children.begin(), children.begin() + 2));
  EXPECT_EQ(page(static_cast<std::uint64_t>(children[3]), 10), std::vector{children[4]});
  EXPECT_THAT(page(0, 0), IsEmpty());
  // SQLite reads a negative LIMIT as unlimited, so passing -1 straight through would return all
  // five children.
  EXPECT_THAT(page(0, -1), IsEmpty());  // never "no limit"
  // SQLite integers are signed 64-bit. Cast to that type, 2^63 becomes the lowest negative number
  // and UINT64_MAX becomes -1, and "inode greater than" either would start the listing over. A
  // cookie beyond the signed range must end it instead.
  EXPECT_THAT(page(std::uint64_t{1} << 63, 10), IsEmpty());
  EXPECT_THAT(page(UINT64_MAX, 10), IsEmpty());
  EXPECT_THAT(page(static_cast<std::uint64_t>(children[4]), 10), IsEmpty());
}

TEST_F(CoreQueriesTest, APageAndItsUploadsAreEachOneWalkOfAnIndex) {
  // A file with a large folder beside others, and uploads, so that the planner has choices.
  folder("big");
  std::vector<std::int64_t> big = files("big", 2000);
  folder("other");
  files("other", 200);
  for (int i = 0; i < 50; ++i)
    upload(big[static_cast<std::size_t>(i) * 7], "w" + std::to_string(i));
  // EXPLAIN QUERY PLAN returns one row per step of the plan without running the query, and
  // "detail" is the text of the step. The arguments are bound as in real use.
  auto plan = [&](std::string_view query, const Arguments& arguments) {
    return database_->writer().read([&](Transaction& tx) {
      return tx.fetchAll("EXPLAIN QUERY PLAN " + std::string(query), arguments,
                         [](const Row& row) { return row.get<std::string>("detail"); });
    });
  };
  // Neither a walk of the whole folder or of every upload, nor a sort, page after page.
  std::vector<std::string> page = plan(CoreQueries::childrenPageQuery, {"big", 0, 512});
  // Exactly one step is allowed. With the parent fixed, the index already yields rows by inode, so
  // the cookie is a seek and the limit ends the walk early. A sort would appear as a TEMP B-TREE
  // step and would read the rest of the folder for each page.
  EXPECT_THAT(page, ElementsAre(HasSubstr("USING INDEX nodes_on_parent_inode (parentId=? AND "
                                          "inode>?)")));
  EXPECT_THAT(page, Each(Not(HasSubstr("TEMP B-TREE"))));
  // Takes the first and last inode of a 512-row page as bounds, so one range query serves the
  // whole page instead of one lookup per child.
  std::vector<std::string> uploads = plan(CoreQueries::newestUploadsQuery, {big[0], big[511]});
  EXPECT_THAT(uploads, ElementsAre(HasSubstr("USING INDEX uploads_on_nodeInode (nodeInode>? AND "
                                             "nodeInode<?)")));
  EXPECT_THAT(uploads, Each(Not(HasSubstr("TEMP B-TREE"))));
}

TEST_F(CoreQueriesTest, LookupsAndListingsUseTheirIndexWhateverWaitsForUpload) {
  // A folder of synced files, and many files elsewhere that wait for their first upload: rows
  // without a server id, each with an upload row, as while uploads lag behind a burst of creates.
  folder("docs");
  std::vector<std::int64_t> docs = files("docs", 200);
  std::int64_t pending = folder("pending");
  testing::addFilesWaitingForUpload(*database_, pending, 2000);
  // Both lookups of a child by name must use parent and name key together. An index on the parent
  // alone would still walk the folder.
  const std::string byParentAndName =
      "SEARCH nodes USING INDEX nodes_on_parent_name (parentId=? "
      "AND nameKey=?)";
  // Each entry holds a label for failures, the query, its arguments and the plan steps expected of
  // it.
  const std::vector<testing::HotStatement> statements = {
      {"a child with a server id", CoreQueries::listedChildQuery, {"docs", "x"}, {byParentAndName}},
      {"a local-only child", CoreQueries::listedLocalChildQuery, {"docs", "x"}, {byParentAndName}},
      {"a page of children",
       CoreQueries::childrenPageQuery,
       {"docs", 0, 512},
       {"SEARCH nodes USING INDEX nodes_on_parent_inode (parentId=? AND inode>?)"}},
      {"the uploads of a page",
       CoreQueries::newestUploadsQuery,
       {docs[0], docs[199]},
       {"SEARCH uploads USING INDEX uploads_on_nodeInode (nodeInode>? AND nodeInode<?)"}},
  };
  // With the planner's own estimates, and with the statistics of the rows as they are.
  for (const char* statistics : {"none", "analyzed"}) {
    SCOPED_TRACE(statistics);
    for (const testing::HotStatement& statement : statements) {
      testing::expectIndexedPlan(database_->writer(), statement, {"nodes", "uploads"});
      EXPECT_THAT(testing::queryPlan(database_->writer(), statement.sql, statement.arguments),
                  Each(Not(HasSubstr("TEMP B-TREE"))))
          << statement.name;
    }
    database_->writer().write([](Transaction& tx) { tx.execute("ANALYZE"); });
  }
}

// Three uploads of node 10 are inserted between those of other nodes, so the newest one can't be
// found by taking neighbouring rows or the first match.
TEST_F(CoreQueriesTest, TheNewestUploadOfEachNodeInARangeIsItsHighestRow) {
  upload(10, "w-10-old");
  upload(12, "w-12");
  upload(10, "w-10-new");
  upload(9, "w-below");
  upload(20, "w-at-the-end");
  upload(21, "w-beyond");
  upload(10, "w-10-newest");
  auto newest = [&](std::int64_t after, std::int64_t last) {
    return database_->writer().read(
        [&](Transaction& tx) { return CoreQueries::newestUploads(tx, after, last); });
  };
  using Named = std::pair<std::int64_t, std::string>;
  // The lower bound is excluded and the upper one included, the same way a cookie works: of 9 to
  // 20, node 9 is left out and node 20 is in. Node 10 appears once, with the row inserted last.
  EXPECT_THAT(newest(9, 20),
              ElementsAre(Named{10, "w-10-newest"}, Named{12, "w-12"}, Named{20, "w-at-the-end"}));
  // Node 10 is the excluded lower bound and node 11 has no uploads, so nothing is left.
  EXPECT_THAT(newest(10, 11), IsEmpty());
  EXPECT_THAT(newest(21, 100), IsEmpty());
}

TEST_F(CoreQueriesTest, PageRowsHoldOnlyTheListedColumns) {
  std::int64_t directory = folder("dir");
  // Fills in values that a listing does not load, such as the MIME type, hash and encryption data,
  // so that loading one of them by accident would show.
  DriveNode node = file("dir-file", "dir", "version-7");
  node.size = 1234;
  node.mimeType = "text/plain";
  node.sha256 = "c0ffee";
  node.seq = 9;
  node.encrypted = true;
  node.enc = FileEncryption{1, "wrapped", 1};
  NodeRecord stored = *database_->applyRemote(node);
  std::vector<NodeRecord> rows = CoreQueries::childrenPage(*database_, directory, 0, 10);
  ASSERT_EQ(rows.size(), 1u);
  // The fields not set here keep their defaults, and the comparison covers the whole record. It
  // fails if a listed column is missing and also if a further one is loaded. A page row thus has
  // no server id or parent, so it can't stand in for the full node.
  NodeRecord listed;
  listed.inode = stored.inode;
  listed.name = stored.name;
  listed.nameKey = stored.nameKey;
  listed.type = stored.type;
  listed.size = stored.size;
  listed.versionId = stored.versionId;
  listed.createdAt = stored.createdAt;
  listed.updatedAt = stored.updatedAt;
  EXPECT_EQ(rows.front(), listed);
}

TEST_F(CoreQueriesTest, HasChildrenCountsEveryRowInside) {
  std::int64_t empty = folder("empty");
  std::int64_t withLocal = folder("with-local");
  // A file that exists only locally counts as a child as well; a folder holding nothing but such a
  // draft must not be taken for empty.
  database_->createLocal(withLocal, "draft.txt", std::nullopt);
  EXPECT_FALSE(CoreQueries::hasChildren(*database_, empty));
  EXPECT_TRUE(CoreQueries::hasChildren(*database_, withLocal));
  EXPECT_TRUE(CoreQueries::hasChildren(*database_, NodeRecord::rootInode));
}

TEST_F(CoreQueriesTest, FindsInodesByServerId) {
  std::int64_t inode = folder("dir");
  database_->writer().read([&](Transaction& tx) {
    EXPECT_EQ(CoreQueries::inodeForServerId(tx, "dir"), inode);
    // The root is found by its server id although this test stored no row for it.
    EXPECT_EQ(CoreQueries::inodeForServerId(tx, "root"), NodeRecord::rootInode);
    EXPECT_EQ(CoreQueries::inodeForServerId(tx, "missing"), std::nullopt);
  });
}

// ---- Fingerprints -----------------------------------------------------------------------------

// Each change of a covered value, and each child more or less, gives a fingerprint never seen
// before, also one that undoes an earlier change: the folder listed differently in between.
TEST_F(CoreQueriesTest, FingerprintsChangeWithEveryCoveredValue) {
  std::int64_t directory = folder("dir");
  std::int64_t other = folder("other");
  DriveNode child = file("child", "dir", "v1");
  apply(child);
  folder("sub", "dir");
  std::optional<std::uint64_t> start = fingerprint(directory);
  ASSERT_TRUE(start.has_value());
  EXPECT_NE(start, fingerprint(other));

  // Holds every fingerprint met so far. Comparing with the previous one alone would miss a value
  // that returns to an older state, such as a name changed and changed back.
  std::set<std::uint64_t> seen{*start};
  // Fails if the fingerprint is absent or if the set already holds it, as `insert` then reports
  // that nothing was added.
  auto expectNew = [&](const std::string& what, const std::function<void()>& change) {
    change();
    std::optional<std::uint64_t> now = fingerprint(directory);
    EXPECT_TRUE(now && seen.insert(*now).second) << what;
  };
  // Every edit starts from the original `child`, not from the last change, so edits do not pile
  // up: the "size" step also has the original name. An empty edit therefore restores all the
  // original values.
  auto applied = [&](const std::function<void(DriveNode&)>& edit) {
    return [this, edit, child] {
      DriveNode changed = child;
      edit(changed);
      apply(changed);
    };
  };
  expectNew("name", applied([](DriveNode& n) { n.name = "renamed"; }));
  expectNew("name back", applied([](DriveNode&) {}));
  expectNew("size", applied([](DriveNode& n) { n.size = 1; }));
  expectNew("version removed", applied([](DriveNode& n) { n.versionId.reset(); }));
  expectNew("version", applied([](DriveNode& n) { n.versionId = "v2"; }));
  expectNew("empty version", applied([](DriveNode& n) { n.versionId = ""; }));
  // A millisecond is enough to count as a change, so the fingerprint must not work with whole
  // seconds.
  expectNew("update time", applied([](DriveNode& n) { n.updatedAt += 1ms; }));
  expectNew("every value back", applied([](DriveNode&) {}));

  // The core's own writes: a node row changed in place, a pending row moved onto a node.
  std::int64_t childInode = *database_->nodeById("child")->inode;
  expectNew("a row updated", [&] {
    database_->writer().write([&](Transaction& tx) {
      CoreQueries::updateNode(*database_, tx, childInode, [](NodeRecord& row) { row.size = 5; });
    });
  });
  std::int64_t pending = *database_->createLocal(directory, "pending.txt", std::nullopt).inode;
  // Creating the pending row has already changed the folder. Noting that fingerprint makes the
  // next step prove that retargeting changes it once more.
  seen.insert(*fingerprint(directory));
  // Retargeting removes the pending node's row, so the folder loses a child even though the
  // target's own row stays.
  expectNew("a pending row retargeted", [&] {
    NodeRecord target = *database_->node(childInode);
    database_->writer().write(
        [&](Transaction& tx) { CoreQueries::retargetUploads(*database_, tx, target, pending); });
  });

  // Values outside the feed, the same values written again, and rows further down leave it
  // alone; so does a change in another folder.
  const std::optional<std::uint64_t> settled = fingerprint(directory);
  // Starts from the row as stored, with the size of 5 written above. Applying the original `child`
  // would set the size back, which is a covered change and would hide what is tested here.
  DriveNode current = *database_->node(childInode)->driveNode();
  DriveNode outside = current;
  outside.mimeType = "text/plain";
  outside.sha256 = "abc";
  // The first call writes a new MIME type and hash, the second writes the same values again.
  // Neither may move the fingerprint, or a listing would be thought stale for nothing.
  apply(outside);
  apply(outside);
  apply(file("grandchild", "sub", "v9"));
  apply(file("elsewhere", "other", "v9"));
  EXPECT_EQ(fingerprint(directory), settled);

  // A child more or less.
  std::int64_t added = apply(file("added", "dir"));
  // The child was added just above, so the change is empty and only the check runs.
  expectNew("a child added", [] {});
  expectNew("a child removed", [&] { database_->deleteNode(added); });
}

// A listing takes the fingerprint when it starts and reads its pages later: any change made
// after that, to a row already listed or one still to come, by this process or another, must
// show in the fingerprint, however much of the folder had been read.
TEST_F(CoreQueriesTest, AChangeWhileAListingIsPartlyReadChangesTheFingerprint) {
  // Each change in a folder of its own, as another program's statement: given the folder's id, its
  // row "<id>-2" is on the first page of ten, its row "<id>-25" on the last.
  struct Change {
    std::string what;
    // Makes the statement for a given folder id. Null stands for no change: that case shows that
    // reading the pages does not itself move the fingerprint.
    std::function<std::string(const std::string&)> sql;
  };
  const std::vector<Change> changes = {
      {"a listed row renamed",
       [](const std::string& d) { return "UPDATE nodes SET name = 'x' WHERE id = '" + d + "-2'"; }},
      {"a row still to come renamed",
       [](const std::string& d) {
         return "UPDATE nodes SET name = 'x' WHERE id = '" + d + "-25'";
       }},
      {"a listed row deleted",
       [](const std::string& d) { return "DELETE FROM nodes WHERE id = '" + d + "-2'"; }},
      {"a row still to come given a new version",
       [](const std::string& d) {
         return "UPDATE nodes SET versionId = 'v-new' WHERE id = '" + d + "-25'";
       }},
      {"a row added",
       [](const std::string& d) {
         // `parentId` holds the folder's server id as text, not its inode. The new row has no id
         // of its own, like a file not uploaded yet.
         return "INSERT INTO nodes (parentId, name, nameKey, type, createdAt, updatedAt) VALUES "
                "('" +
                d + "', 'n', 'n', 'file', '2024-01-01', '2024-01-01')";
       }},
      {"a row moved out",
       [](const std::string& d) {
         // After this the row belongs to another folder, so the folder it left has to be the one
         // that notices.
         return "UPDATE nodes SET parentId = 'root' WHERE id = '" + d + "-25'";
       }},
      {"nothing", nullptr},
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    SCOPED_TRACE(change.what);
    const std::string id = "dir" + std::to_string(i);
    std::int64_t directory = folder(id);
    std::vector<std::int64_t> children = files(id, 30);
    // Taken before the first page is read. Taken later, it would already include a change made in
    // between, and the listing would look up to date.
    std::optional<std::uint64_t> tracked = fingerprint(directory);
    ASSERT_TRUE(tracked.has_value());
    std::vector<NodeRecord> first = CoreQueries::childrenPage(*database_, directory, 0, 10);
    ASSERT_EQ(first.size(), 10u);
    // Runs between the first page and the rest: rows 0 to 9 are listed by now, and rows 10 to 29
    // are still to come.
    if (change.sql) shell(change.sql(id));
    std::uint64_t cookie = static_cast<std::uint64_t>(*first.back().inode);
    std::size_t listed = first.size();
    while (true) {
      std::vector<NodeRecord> page = CoreQueries::childrenPage(*database_, directory, cookie, 10);
      if (page.empty()) break;
      listed += page.size();
      cookie = static_cast<std::uint64_t>(*page.back().inode);
    }
    if (change.sql) {
      EXPECT_NE(fingerprint(directory), tracked);
    } else {
      // Without a change the pages add up to all 30 rows. The other cases leave the count alone,
      // since it depends on the change: a listed row deleted still gives 30, a later row moved out
      // gives 29.
      EXPECT_EQ(listed, children.size());
      EXPECT_EQ(fingerprint(directory), tracked);
    }
  }
}

TEST_F(CoreQueriesTest, UndecodableValuesFailTheFingerprintAndTheVersionIds) {
  std::int64_t directory = folder("dir");
  std::int64_t child = apply(file("child", "dir", "v1"));
  // The fingerprint depends on this stored count. SQLite would convert such text to 0 if asked for
  // an integer, which would pass for a real value, so the read must throw instead.
  shell("UPDATE folder_changes SET changeCount = 'not a count' WHERE parentId = 'dir'");
  EXPECT_EQ(testing::thrownDatabaseError([&] { fingerprint(directory); }).kind(),
            DatabaseError::Kind::decoding);
  // A blob in a text column. It must be reported as a decoding error and not as a node without a
  // version.
  shell("UPDATE nodes SET versionId = x'00ff' WHERE id = 'child'");
  EXPECT_EQ(testing::thrownDatabaseError([&] {
              database_->writer().read([&](Transaction& tx) {
                std::vector<std::int64_t> inodes{child};
                return CoreQueries::versionIds(tx, inodes);
              });
            }).kind(),
            DatabaseError::Kind::decoding);
}

// ---- Version ids ------------------------------------------------------------------------------

TEST_F(CoreQueriesTest, VersionIdsOfTwelveHundredInodes) {
  folder("dir");
  std::vector<std::int64_t> inodes = database_->writer().write([&](Transaction& tx) {
    std::vector<std::int64_t> made;
    for (int i = 0; i < 1'100; ++i) {
      std::optional<std::string> version;
      // Every third file has no version, so the groups mix rows with and without one.
      if (i % 3 != 0) version = "v" + std::to_string(i);
      made.push_back(
          *database_->applyRemote(tx, file("f" + std::to_string(i), "dir", version))->inode);
    }
    return made;
  });
  // 1,200 inodes: every row, 90 inodes without a row, and 10 repeated across the groups.
  std::vector<std::int64_t> asked = inodes;
  for (int i = 0; i < 90; ++i) asked.push_back(100'000 + i);
  for (int i = 0; i < 10; ++i) asked.push_back(inodes[i * 100]);
  // Moves the first 450 entries to the end, so rows, unknown inodes and repeats are not neatly in
  // sequence. `inodes[500]`, for example, stands at position 50 and again at 745, far enough apart
  // to test how repeats are merged.
  std::rotate(asked.begin(), asked.begin() + 450, asked.end());
  ASSERT_EQ(asked.size(), 1'200u);

  auto versions =
      database_->writer().read([&](Transaction& tx) { return CoreQueries::versionIds(tx, asked); });
  // The 90 unknown inodes add no entry and the 10 repeats fall together with their first mention:
  // 1,200 asked, 1,100 answered.
  ASSERT_EQ(versions.size(), 1'100u);
  for (int i = 0; i < 1'100; ++i) {
    std::optional<std::string> expected;
    if (i % 3 != 0) expected = "v" + std::to_string(i);
    // A row without a version has an entry with an empty value, while an inode without a row has
    // no entry. Callers can tell the two apart, so the key is checked before the value.
    ASSERT_TRUE(versions.contains(inodes[i])) << i;
    EXPECT_EQ(versions.at(inodes[i]), expected) << i;
  }
  EXPECT_FALSE(versions.contains(100'000));

  auto none = database_->writer().read(
      [&](Transaction& tx) { return CoreQueries::versionIds(tx, std::vector<std::int64_t>{}); });
  EXPECT_THAT(none, IsEmpty());
}

// ---- Node rows --------------------------------------------------------------------------------

TEST_F(CoreQueriesTest, UpdateNodeChangesOneRowAndGivesItBack) {
  std::int64_t inode = apply(file("child", "root", "v1"));
  std::optional<NodeRecord> updated = database_->writer().write([&](Transaction& tx) {
    return CoreQueries::updateNode(*database_, tx, inode, [](NodeRecord& row) {
      row.size = 42;
      row.name = "New Name";
      // The name key is what lookups by name use, so a mutation that changes the name sets the key
      // too. That is why the lower-case lookup below finds "New Name".
      row.nameKey = NodeRecord::makeNameKey(row.name);
      row.inode = 777;  // not the mutation's to change
    });
  });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->inode, inode);
  // The returned record equals the stored row, so a caller can go on with it without reading
  // again.
  EXPECT_EQ(updated, database_->node(inode));
  EXPECT_EQ(database_->node(inode)->size, 42);
  EXPECT_EQ(database_->child(NodeRecord::rootInode, "new name")->inode, inode);
  EXPECT_EQ(database_->node(777), std::nullopt);

  bool called = false;
  // For an inode without a row the mutation is not called at all and the result is empty, so a
  // mutation may rely on getting a real row.
  database_->writer().write([&](Transaction& tx) {
    EXPECT_EQ(CoreQueries::updateNode(*database_, tx, 9999, [&](NodeRecord&) { called = true; }),
              std::nullopt);
  });
  EXPECT_FALSE(called);
}

// ---- Upload rows ------------------------------------------------------------------------------

TEST_F(CoreQueriesTest, DeleteUploadsRemovesTheNodesRowsAndNamesTheirFiles) {
  upload(5, "w-a");
  upload(6, "w-other");
  upload(5, "w-b");
  std::vector<std::string> names =
      database_->writer().write([&](Transaction& tx) { return CoreQueries::deleteUploads(tx, 5); });
  // The names come back in the order the rows were inserted, though a row of another node lies
  // between them. Once the rows are gone, this list is what still tells the caller which staging
  // files they had.
  EXPECT_THAT(names, ElementsAre("w-a", "w-b"));
  std::vector<UploadRecord> left = database_->allUploads();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().stagingName, "w-other");
}

TEST_F(CoreQueriesTest, WritingUploadsAreTheRowsInStatusWriting) {
  upload(1, "w-1", UploadStatus::writing);
  upload(2, "w-2", UploadStatus::pending);
  upload(3, "w-3", UploadStatus::writing);
  upload(4, "w-4", UploadStatus::failed);
  std::vector<UploadRecord> writing =
      database_->writer().read([&](Transaction& tx) { return CoreQueries::writingUploads(tx); });
  std::vector<std::string> names;
  for (const UploadRecord& record : writing) names.push_back(record.stagingName);
  // Rows that are pending or failed are left out, and the remaining ones keep their insertion
  // order.
  EXPECT_THAT(names, ElementsAre("w-1", "w-3"));
}

class RetargetUploadsTest : public CoreQueriesTest {
 protected:
  // A source row with a session in progress, to be retargeted.
  UploadRecord sessionUpload(std::int64_t nodeInode, const std::string& stagingName) {
    // Inserted first to get a row id, then filled with session values and written again. One of
    // two parts is complete, so a retarget that kept the session would leave visible traces.
    UploadRecord record = upload(nodeInode, stagingName, UploadStatus::uploading);
    record.uploadId = "session";
    record.versionId = "new-version";
    record.replacesUploadId = "earlier";
    record.snapshotName = "snap";
    record.mode = UploadMode::multipart;
    record.partSize = 5;
    record.partCount = 2;
    record.sessionExpiresAt = clock_->now() + 1h;
    record.completedParts = {CompletedPart{.partNumber = 1, .etag = "e1"}};
    record.attempts = 3;
    record.lastError = "boom";
    record.dirty = true;
    database_->writeUpload(record);
    // Read back so that later comparisons use the values as the database returns them.
    return *database_->upload(*record.id);
  }

  // Runs the retarget in a write transaction of its own and returns the staging names of the
  // uploads it removed.
  std::vector<std::string> retarget(const NodeRecord& target, std::int64_t source) {
    return database_->writer().write([&](Transaction& tx) {
      return CoreQueries::retargetUploads(*database_, tx, target, source);
    });
  }
};

TEST_F(RetargetUploadsTest, MovesTheSourcesRowsOntoTheTarget) {
  std::int64_t directory = folder("dir");
  std::int64_t targetInode = apply(file("target", "dir", "target-version"));
  NodeRecord target = *database_->node(targetInode);
  std::int64_t source = *database_->createLocal(directory, "pending.txt", std::nullopt).inode;
  upload(targetInode, "w-target-1");
  upload(targetInode, "w-target-2");
  UploadRecord before = sessionUpload(source, "w-source");
  // Moves time on so that a fresh `updatedAt` can be told from the old one.
  clock_->advance(10s);

  EXPECT_THAT(retarget(target, source), ElementsAre("w-target-1", "w-target-2"));
  std::vector<UploadRecord> rows = database_->allUploads();
  ASSERT_EQ(rows.size(), 1u);
  // Copies the old row and changes just what the target decides: node, base version, parent and
  // name, along with the cleared session and the time. Everything else, the staging file's name
  // included, must come through untouched.
  UploadRecord expected = before;
  expected.nodeInode = targetInode;
  expected.nodeId = "target";
  expected.baseVersionId = "target-version";
  expected.parentId = "dir";
  expected.name = "target";
  expected.clearSession();
  expected.updatedAt = clock_->now();
  EXPECT_EQ(rows.front(), expected);
  // The link to the upload being replaced is not part of the session, so clearing the session must
  // keep it.
  EXPECT_EQ(rows.front().replacesUploadId, "earlier");
  EXPECT_EQ(database_->node(source), std::nullopt);
  EXPECT_TRUE(database_->node(targetInode).has_value());
}

// A file renamed while its first upload had a session, then renamed over another file: the rename
// the server was still to be told of goes with its row. Left, it names a row that no longer
// exists, so nothing could ever send it or drop it and the queue of renames would never be quiet.
TEST_F(RetargetUploadsTest, TheSourcesUnsentRenameGoesWithItsRow) {
  std::int64_t targetInode = apply(file("target", "root", "target-version"));
  std::int64_t source = *database_->createLocal(NodeRecord::rootInode, "p", std::nullopt).inode;
  // A second renamed file that is not retargeted: its rename has to survive, which rules out a
  // retarget that empties the whole queue.
  std::int64_t other = *database_->createLocal(NodeRecord::rootInode, "q", std::nullopt).inode;
  sessionUpload(source, "w-source");
  sessionUpload(other, "w-other");
  database_->writer().write([&](Transaction& tx) {
    database_->recordPendingRename(tx, source, "between.txt", "root");
    database_->recordPendingRename(tx, other, "elsewhere.txt", "root");
  });

  retarget(*database_->node(targetInode), source);
  // Read from the table itself: every query of the database reads a rename through its row, and
  // would not show one whose row is gone.
  EXPECT_EQ(shell("SELECT group_concat(inode) FROM pending_renames"), std::to_string(other));
}

TEST_F(RetargetUploadsTest, ATargetAtTheRootGivesTheRootAsParent) {
  std::int64_t targetInode = apply(file("target", "root"));
  NodeRecord target = *database_->node(targetInode);
  // Changes only the copy in memory, so the retarget must work from the record it is given and use
  // "root" where that names no parent.
  target.parentId.reset();
  std::int64_t source = *database_->createLocal(NodeRecord::rootInode, "p", std::nullopt).inode;
  sessionUpload(source, "w-source");
  retarget(target, source);
  EXPECT_EQ(database_->allUploads().front().parentId, "root");
}

TEST_F(RetargetUploadsTest, ATargetWithoutInodeChangesNothing) {
  std::int64_t source = *database_->createLocal(NodeRecord::rootInode, "p", std::nullopt).inode;
  UploadRecord before = sessionUpload(source, "w-source");
  NodeRecord target = *database_->node(source);
  // Without an inode there is no row to move the uploads to. The call has to stop before it
  // deletes anything, or the source's content would have no row left to send it.
  target.inode.reset();
  EXPECT_THAT(retarget(target, source), IsEmpty());
  EXPECT_THAT(database_->allUploads(), ElementsAre(before));
  EXPECT_TRUE(database_->node(source).has_value());
}

// Retargeting a node onto itself must not delete its own pending content.
TEST_F(RetargetUploadsTest, TheSourceAsItsOwnTargetKeepsItsRowsAndNode) {
  std::int64_t inode = apply(file("same", "root", "v1"));
  sessionUpload(inode, "w-same");
  // No names are returned: the node's own staging file is still needed, and a caller that took the
  // list as leftovers would delete it.
  EXPECT_THAT(retarget(*database_->node(inode), inode), IsEmpty());
  std::vector<UploadRecord> rows = database_->allUploads();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().stagingName, "w-same");
  EXPECT_EQ(rows.front().uploadId, std::nullopt);  // restarted as a new version
  EXPECT_EQ(rows.front().baseVersionId, "v1");
  EXPECT_TRUE(database_->node(inode).has_value());
}

// Two rows of node 5 with one of node 6 between them show that the rename reaches every upload of
// the node and no other.
TEST_F(CoreQueriesTest, ModifyUploadsRenamesTheNodesRows) {
  UploadRecord first = upload(5, "w-a");
  UploadRecord other = upload(6, "w-other");
  UploadRecord second = upload(5, "w-b");
  clock_->advance(5s);
  database_->writer().write([&](Transaction& tx) {
    CoreQueries::modifyUploads(*database_, tx, 5, "renamed.txt", "new-parent");
  });
  for (const UploadRecord& before : {first, second}) {
    UploadRecord after = *database_->upload(*before.id);
    EXPECT_EQ(after.name, "renamed.txt");
    EXPECT_EQ(after.parentId, "new-parent");
    EXPECT_EQ(after.updatedAt, clock_->now());
    // Puts the three changed fields back and compares the whole record, which shows that nothing
    // else in the row was altered.
    after.name = before.name;
    after.parentId = before.parentId;
    after.updatedAt = before.updatedAt;
    EXPECT_EQ(after, before);
  }
  // Equality here covers `updatedAt` as well, so the other node's row was not even rewritten with
  // a new time.
  EXPECT_EQ(database_->upload(*other.id), other);
}

}  // namespace
}  // namespace varnel
