// The upload, pin and sync-state operations of the drive database, and its reset, on a real
// database file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/store/drive_database.h"
#include "tests/store/store_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sqlite_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::serverFolder;
using testing::serverNode;
using ::testing::UnorderedElementsAre;

// Runs the upload, pin and sync-state operations of DriveDatabase against a real file that each
// test gets anew, and checks them two ways: through the class's own reads and through SQL that the
// shell runs on the same file. Time comes from a manual clock that stands at 2024-01-01 00:00:00
// until a test advances it, so expected times are exact and rows made without an advance share one
// creation time. Tests either call a method that makes its own write or pass a Transaction to its
// overload, which lets several steps commit or fail together.
class DriveDatabaseUploadsTest : public ::testing::Test {
 protected:
  std::string shell(const std::string& sql) { return testing::sqliteShell(file_, sql); }

  // The record has no id, so the database assigns one at insertion. The inode need not belong to a
  // row of nodes: most tests here pass inodes such as 7 that no node has, and the insertion
  // succeeds.
  UploadRecord newUpload(std::int64_t nodeInode, UploadStatus status = UploadStatus::pending) {
    return UploadRecord(std::nullopt, nodeInode, "staging", std::nullopt, "root", "file.txt", 3,
                        std::nullopt, std::nullopt, status, clock_->now());
  }

  // The id is taken from the returned record, because insertUpload leaves the record it was given
  // without one.
  std::int64_t insert(const UploadRecord& record) { return *database_->insertUpload(record).id; }

  static std::vector<std::int64_t> ids(const std::vector<UploadRecord>& records) {
    std::vector<std::int64_t> ids;
    for (const UploadRecord& record : records) ids.push_back(*record.id);
    return ids;
  }

  static std::vector<std::string> names(const std::vector<NodeRecord>& records) {
    std::vector<std::string> names;
    for (const NodeRecord& record : records) names.push_back(record.name);
    return names;
  }

  void apply(const DriveNode& node) { database_->applyRemote(node); }

  // The order of these members matters: they are initialized from top to bottom, and the path
  // needs the directory while the database needs both the path and the clock. Destruction runs the
  // other way, so the fixture lets go of the database before the directory.
  testing::TempDir temp_;
  std::filesystem::path file_ = temp_ / "drive.sqlite";
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<DriveDatabase> database_ = DriveDatabase::open(file_, clock_);
};

// ---- Uploads ------------------------------------------------------------------------------------

TEST_F(DriveDatabaseUploadsTest, InsertingGivesEachRecordANewLargerIdAndRefusesATakenOne) {
  UploadRecord record = newUpload(3);
  UploadRecord first = database_->insertUpload(record);
  // The same value can be inserted twice because it still has no id; had the first call filled it
  // in, this one would fail like the insertion of "first" below.
  UploadRecord second = database_->insertUpload(record);
  EXPECT_EQ(record.id, std::nullopt);  // the caller's value is not changed
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(second.id, 2);
  EXPECT_EQ(database_->upload(2), second);
  EXPECT_EQ(
      testing::thrownDatabaseError([&] { database_->insertUpload(first); }).extendedResultCode(),
      SQLITE_CONSTRAINT_PRIMARYKEY);
  // Ids are never given out again.
  database_->deleteUpload(2);
  // The highest id left is 1, yet the next one is 3 and not 2, so an id still held for a deleted
  // upload cannot come to mean another one.
  EXPECT_EQ(insert(record), 3);
}

TEST_F(DriveDatabaseUploadsTest, UpdateKeepsTheRecordsTimeWriteStampsTheCurrentTime) {
  UploadRecord record = database_->insertUpload(newUpload(3));
  clock_->advance(5s);
  record.attempts = 1;
  record.updatedAt = testing::utc(2030, 1, 1);
  // updateUpload stores updatedAt as the record has it, here a date years ahead of the clock.
  database_->writer().write([&](Transaction& tx) { database_->updateUpload(tx, record); });
  EXPECT_EQ(shell("SELECT attempts, updatedAt FROM uploads"), "1|2030-01-01 00:00:00.000");

  record.attempts = 2;
  // writeUpload puts the clock's time, the start plus 5 seconds, into the row only; the record
  // passed in still says 2030 afterwards.
  database_->writeUpload(record);
  EXPECT_EQ(shell("SELECT attempts, updatedAt FROM uploads"), "2|2024-01-01 00:00:05.000");
  EXPECT_EQ(record.updatedAt, testing::utc(2030, 1, 1));

  // An id without a row is an error and does not insert one. A record with no id at all, tried
  // next inside a transaction, ends in the same kind of error.
  record.id = 99;
  EXPECT_EQ(testing::thrownDatabaseError([&] { database_->writeUpload(record); }).kind(),
            DatabaseError::Kind::recordNotFound);
  record.id.reset();
  EXPECT_EQ(
      testing::thrownDatabaseError([&] {
        database_->writer().write([&](Transaction& tx) { database_->updateUpload(tx, record); });
      }).kind(),
      DatabaseError::Kind::recordNotFound);
}

TEST_F(DriveDatabaseUploadsTest, RowsAreFoundByIdByNodeAndBySessionAndDeletedById) {
  std::int64_t a = insert(newUpload(7));
  UploadRecord withSession = newUpload(5);
  withSession.uploadId = "session-1";
  std::int64_t b = insert(withSession);
  std::int64_t c = insert(newUpload(7));

  // Node 7 has two rows, a and c, and the one inserted later is returned.
  EXPECT_EQ(database_->uploadForNode(7)->id, c);
  EXPECT_EQ(database_->uploadForNode(6), std::nullopt);
  EXPECT_EQ(database_->uploadByUploadId("session-1")->id, b);
  EXPECT_EQ(database_->uploadByUploadId("session-2"), std::nullopt);
  EXPECT_EQ(database_->upload(99), std::nullopt);
  EXPECT_THAT(ids(database_->allUploads()), ElementsAre(a, b, c));

  // The overloads that take the transaction see its uncommitted changes: once c is deleted, the
  // lookup for node 7 falls back to a. The result of deleteUpload tells whether a row was there,
  // so the second call gives false.
  database_->writer().write([&](Transaction& tx) {
    EXPECT_EQ(database_->uploadForNode(tx, 7)->id, c);
    EXPECT_TRUE(database_->deleteUpload(tx, c));
    EXPECT_FALSE(database_->deleteUpload(tx, c));
    EXPECT_EQ(database_->uploadForNode(tx, 7)->id, a);
    EXPECT_EQ(database_->upload(tx, a)->nodeInode, 7);
  });
  database_->deleteUpload(c);  // a missing row is no error
  EXPECT_THAT(ids(database_->allUploads()), ElementsAre(a, b));
}

TEST_F(DriveDatabaseUploadsTest, DueRowsArePendingOrUploadingAndNotLaterThanNowInCreationOrder) {
  // The 250 ms matter for the cases at the boundary, since dates are stored as text with three
  // decimals of a second.
  Date now = testing::utc(2024, 6, 1, 12, 0, 0, 250ms);
  auto withStatus = [&](UploadStatus status, std::optional<Date> next) {
    UploadRecord record = newUpload(3, status);
    record.nextAttemptAt = next;
    return insert(record);
  };
  std::int64_t uploadingAtNow = withStatus(UploadStatus::uploading, now);
  withStatus(UploadStatus::pending, now + 1ms);
  std::int64_t pendingWithoutTime = withStatus(UploadStatus::pending, std::nullopt);
  withStatus(UploadStatus::failed, std::nullopt);
  withStatus(UploadStatus::writing, std::nullopt);
  // 250.9 ms is cut to .250 and so equals now; rounding up to .251 would make the row wait like
  // the one at now + 1ms.
  std::int64_t pendingAtNow = withStatus(UploadStatus::pending, now + 900us);  // same millisecond
  // This row has the earliest attempt time but was inserted last, and it is expected last: the
  // attempt time decides whether a row is due, not its place in the result.
  std::int64_t pendingEarlier = withStatus(UploadStatus::pending, now - 24h);

  EXPECT_THAT(ids(database_->dueUploads(now)),
              ElementsAre(uploadingAtNow, pendingWithoutTime, pendingAtNow, pendingEarlier));
}

// ---- Abandoned sessions -------------------------------------------------------------------------

// A row with a session of `partCount` parts (one part in a single request for 0), of which
// `recorded` are recorded; `replaces` names the session it replaces.
UploadRecord withSession(UploadRecord row, std::optional<std::string> uploadId,
                         std::int64_t partCount, std::int64_t recorded,
                         std::optional<std::string> replaces = std::nullopt) {
  row.uploadId = std::move(uploadId);
  row.replacesUploadId = std::move(replaces);
  // Only a row with a session gets the session's columns. A row that names just a replaced session
  // keeps them unset, which is the state after a reset whose new session has not begun.
  if (row.uploadId) {
    row.versionId = "version-of-" + *row.uploadId;
    row.mode = partCount == 0 ? UploadMode::single : UploadMode::multipart;
    // A single request still counts as one part: 0 becomes 1 part in single mode, 3 stays 3 in
    // multipart mode. Whether all parts are recorded can then be judged alike for both, 1 of 1 or
    // 3 of 3.
    row.partCount = std::max<std::int64_t>(partCount, 1);
    row.partSize = 5 << 20;
    row.snapshotName = "staging.snap-1";
  }
  // Part numbers begin at 1, so recorded = 2 gives parts 1 and 2 with "etag-1" and "etag-2".
  for (std::int64_t part = 1; part <= recorded; ++part) {
    row.completedParts.push_back(CompletedPart{part, "etag-" + std::to_string(part)});
  }
  return row;
}

// Whoever deletes a row or takes a session out of it, with any statement, records the sessions
// that nothing names any more and that were never asked to complete, in the same transaction.
TEST_F(DriveDatabaseUploadsTest, ARowThatLetsGoOfASessionNeverAskedToCompleteRecordsItAbandoned) {
  const UploadRecord plain = newUpload(7);
  struct Case {
    const char* what;
    UploadRecord row;
    std::function<void(const UploadRecord& row)> change;
    // The exact content expected of abandonedSessions() after the change; empty means that nothing
    // may be recorded.
    std::vector<std::string> recorded;
  };
  auto remove = [&](const UploadRecord& row) { database_->deleteUpload(*row.id); };
  // As the file system removes a file's rows.
  auto removeByNode = [&](const UploadRecord& row) {
    database_->writer().write([&](Transaction& tx) {
      // A plain statement that goes past deleteUpload, so the recording cannot depend on callers
      // using that method.
      tx.execute("DELETE FROM uploads WHERE nodeInode = ?", {row.nodeInode});
    });
  };
  // As the file system moves a file's rows onto the file it is renamed over: every column written.
  auto retarget = [&](const UploadRecord& row) {
    UploadRecord moved = row;
    // The session has to leave the copy before the write, since updateUpload stores every column
    // and would otherwise carry it over to node 8. The row itself survives; only its session is
    // let go.
    moved.clearSession();
    moved.nodeInode = 8;
    database_->writer().write([&](Transaction& tx) { database_->updateUpload(tx, moved); });
  };
  // As the uploader changes a row: only the changed columns written.
  auto modify = [&](std::function<void(UploadRecord&)> change) {
    // The change is captured by value because the returned function runs later, in the loop over
    // the cases, when the parameter of modify no longer exists.
    return [this, change](const UploadRecord& row) {
      database_->writer().write(
          [&](Transaction& tx) { modifyUploadRecord(tx, *row.id, change, *clock_); });
    };
  };
  // A session is recorded when the row stops naming it and fewer parts are recorded than it has: 2
  // of 3 is recorded, 3 of 3 is not, because completion may have been asked for by then. A session
  // in replacesUploadId counts only while the row has no session of its own, so deleting the u-8
  // row records "u-8" but not "u-8-old". Moving a session from uploadId to replacesUploadId, as
  // resetSession does, still names it and records nothing.
  const std::vector<Case> cases = {
      {"a single-part session without its part, deleted",
       withSession(plain, "u-1", 0, 0),
       remove,
       {"u-1"}},
      {"a session with 2 of 3 parts, deleted by the file system",
       withSession(plain, "u-2", 3, 2),
       removeByNode,
       {"u-2"}},
      {"a session with 2 of 3 parts, moved onto another file",
       withSession(plain, "u-3", 3, 2),
       retarget,
       {"u-3"}},
      {"a single-part session with its part, deleted", withSession(plain, "u-4", 0, 1), remove, {}},
      {"a session with all of its 3 parts, deleted",
       withSession(plain, "u-5", 3, 3),
       removeByNode,
       {}},
      {"a session with all of its 3 parts, moved onto another file",
       withSession(plain, "u-6", 3, 3),
       retarget,
       {}},
      {"a replaced session while the row has none, deleted",
       withSession(plain, std::nullopt, 0, 0, "u-7-old"),
       remove,
       {"u-7-old"}},
      {"a session and the one it replaced, deleted",
       withSession(plain, "u-8", 3, 1, "u-8-old"),
       remove,
       {"u-8"}},
      {"a replaced session while the row has none, dropped (a fatal failure)",
       withSession(plain, std::nullopt, 0, 0, "u-9-old"),
       modify([](UploadRecord& r) { r.replacesUploadId.reset(); }),
       {"u-9-old"}},
      {"a session kept as the replaced one (a reset)",
       withSession(plain, "u-10", 3, 1),
       modify([](UploadRecord& r) { r.resetSession(); }),
       {}},
      {"a reset that drops the session replaced before (the server ended it)",
       withSession(plain, "u-11", 3, 1, "u-11-old"),
       modify([](UploadRecord& r) { r.resetSession(); }),
       {}},
      {"a replaced session forgotten beside the one that replaced it",
       withSession(plain, "u-12", 3, 1, "u-12-old"),
       modify([](UploadRecord& r) { r.replacesUploadId.reset(); }),
       {}},
      {"a failed attempt recorded, its session kept",
       withSession(plain, "u-13", 3, 1),
       modify([](UploadRecord& r) {
         r.attempts += 1;
         r.lastError = "busy";
       }),
       {}},
      {"a row without a session, deleted", plain, remove, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // The change needs the id that the insertion assigned, so it gets the returned record and not
    // the one in the table of cases.
    const UploadRecord row = database_->insertUpload(test.row);
    test.change(row);
    EXPECT_EQ(database_->abandonedSessions(), test.recorded);
    for (const std::string& session : test.recorded) database_->forgetAbandonedSession(session);
    EXPECT_THAT(database_->abandonedSessions(), IsEmpty());
    // Some cases leave their row behind, and deleting it can record a session in turn: the u-13
    // row still has 1 of 3 parts. The uploads therefore go first and the recorded sessions second;
    // the other order would leave "u-13" for the next case to find.
    database_->writer().write([&](Transaction& tx) {
      tx.execute("DELETE FROM uploads");
      tx.execute("DELETE FROM abandoned_sessions");
    });
  }
}

TEST_F(DriveDatabaseUploadsTest,
       AnAbandonedSessionIsRecordedOnceWithTheTimeOnlyWhenTheWriteCommits) {
  const UploadRecord row = database_->insertUpload(withSession(newUpload(7), "u-1", 3, 1));
  // The exception rolls back the deletion together with the record it caused, and then reaches the
  // caller. The row is still there for the deletion below.
  EXPECT_THROW(database_->writer().write([&](Transaction& tx) {
    database_->deleteUpload(tx, *row.id);
    throw std::runtime_error("the rest of the write fails");
  }),
               std::runtime_error);
  EXPECT_THAT(database_->abandonedSessions(), IsEmpty());

  // The time of the record is SQLite's own current time and not the manual clock's, so it can only
  // be bounded from both sides. Comparing the texts works because the format has a fixed width
  // with the largest unit first.
  const std::string before = shell("SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')");
  database_->deleteUpload(*row.id);
  const std::string recorded = shell("SELECT abandonedAt FROM abandoned_sessions");
  EXPECT_GE(recorded, before);
  EXPECT_LE(recorded, shell("SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')"));
  // A session that another row names, and lets go of later, keeps its first record.
  database_->insertUpload(withSession(newUpload(8), "u-1", 3, 1));
  // Deleting the second row lets go of "u-1" again. The key already present neither makes the
  // DELETE fail nor gets a new time.
  database_->writer().write([](Transaction& tx) { tx.execute("DELETE FROM uploads"); });
  EXPECT_EQ(shell("SELECT * FROM abandoned_sessions"), "u-1|" + recorded);

  database_->forgetAbandonedSession("u-1");
  database_->forgetAbandonedSession("u-never-recorded");
  EXPECT_THAT(database_->abandonedSessions(), IsEmpty());
}

TEST_F(DriveDatabaseUploadsTest, TheAbandonedSessionsAreReadInKeyOrderAndForgottenByKey) {
  // The sessions are recorded in the order c, a, b, so the sorted result below cannot come from
  // the order of insertion.
  for (const char* session : {"u-c", "u-a", "u-b"}) {
    database_->deleteUpload(*database_->insertUpload(withSession(newUpload(7), session, 2, 0)).id);
  }
  EXPECT_THAT(database_->abandonedSessions(), ElementsAre("u-a", "u-b", "u-c"));
  // EXPLAIN QUERY PLAN describes a statement without running it, so even the DELETE can be passed
  // to a read. Each step of the plan is one row; a sort would appear as a second row and fail the
  // match on a single element.
  auto plan = [&](const std::string& query, const Arguments& arguments) {
    return database_->writer().read([&](Transaction& tx) {
      return tx.fetchAll("EXPLAIN QUERY PLAN " + query, arguments,
                         [](const Row& row) { return row.get<std::string>("detail"); });
    });
  };
  // The whole small table in the order of its key, without a sort; one probe of the key to forget.
  EXPECT_THAT(plan("SELECT uploadId FROM abandoned_sessions ORDER BY uploadId", {}),
              ElementsAre("SCAN abandoned_sessions"));
  EXPECT_THAT(plan("DELETE FROM abandoned_sessions WHERE uploadId = ?", {"u-a"}),
              ElementsAre("SEARCH abandoned_sessions USING PRIMARY KEY (uploadId=?)"));
}

// ---- Pins ---------------------------------------------------------------------------------------

TEST_F(DriveDatabaseUploadsTest, PinningAgainMovesANodeToTheFrontOfThePinnedNodes) {
  apply(serverFolder("a", "root", "A"));
  apply(serverFolder("b", "root", "B"));
  database_->pin("a");
  clock_->advance(1s);
  database_->pin("b");
  clock_->advance(1s);
  database_->pin("nowhere");  // no row: a pin all the same, but no pinned node
  clock_->advance(1s);
  // Pinning again replaces the time of the pin, 0 s by 3 s, and adds no second row. The newest pin
  // comes first, so A at 3 s stands before B at 1 s.
  database_->pin("a");

  EXPECT_THAT(names(database_->pinnedNodes()), ElementsAre("A", "B"));
  EXPECT_THAT(database_->pins(),
              UnorderedElementsAre(PinRecord{"a", testing::utc(2024, 1, 1, 0, 0, 3)},
                                   PinRecord{"b", testing::utc(2024, 1, 1, 0, 0, 1)},
                                   PinRecord{"nowhere", testing::utc(2024, 1, 1, 0, 0, 2)}));
  database_->unpin("a");
  database_->unpin("a");  // a missing pin is no error
  EXPECT_THAT(names(database_->pinnedNodes()), ElementsAre("B"));
}

TEST_F(DriveDatabaseUploadsTest, ANodeIsPinnedWhenItOrAnyAncestorIs) {
  apply(serverFolder("top", "root", "top"));
  apply(serverFolder("pinned", "top", "pinned"));
  apply(serverFolder("sibling", "top", "sibling"));
  apply(serverFolder("one", "pinned", "one"));
  apply(serverFolder("two", "one", "two"));
  apply(serverNode("deep", "two", "deep.txt"));
  database_->pin("pinned");

  // Found by going up from the node: deep, two, one, pinned. The pin does not reach upwards to
  // "top" or sideways to "sibling".
  EXPECT_TRUE(database_->isPinned("deep"));
  EXPECT_TRUE(database_->isPinned("pinned"));
  EXPECT_FALSE(database_->isPinned("sibling"));
  EXPECT_FALSE(database_->isPinned("top"));
  EXPECT_FALSE(database_->isPinned("no-row"));
  database_->pin("no-row");
  EXPECT_TRUE(database_->isPinned("no-row"));  // the id itself is tested without a row

  database_->pin("root");
  for (const char* id : {"top", "sibling", "deep"}) EXPECT_TRUE(database_->isPinned(id)) << id;
}

TEST_F(DriveDatabaseUploadsTest, PinnedFilesAndVersionsReachEveryDepthBelowAPin) {
  // The node is taken by value, so the version can be set on a temporary before it is applied.
  auto versioned = [&](DriveNode node, const char* version) {
    node.versionId = version;
    apply(node);
  };
  apply(serverFolder("album", "root", "album"));
  versioned(serverNode("photo", "album", "photo.jpg"), "v-photo");
  apply(serverFolder("inner", "album", "inner"));
  versioned(serverNode("deep", "inner", "deep.jpg"), "v-deep");
  apply(serverNode("empty", "inner", "not uploaded"));             // no version
  versioned(serverFolder("odd", "inner", "odd folder"), "v-odd");  // a folder with a version
  versioned(serverNode("loose", "root", "loose.txt"), "v-loose");
  versioned(serverNode("other", "root", "other.txt"), "v-other");
  database_->pin("album");
  database_->pin("loose");  // a pinned file counts itself

  // Only files that have a version count, so neither "not uploaded" nor the folder with a version
  // is listed.
  EXPECT_THAT(names(database_->pinnedFiles()),
              UnorderedElementsAre("photo.jpg", "deep.jpg", "loose.txt"));
  // The versions are collected without regard to the node's type, so "v-odd" of the folder is
  // included, and they come sorted. "v-other" lies below no pin.
  EXPECT_THAT(database_->pinnedVersionIds(), ElementsAre("v-deep", "v-loose", "v-odd", "v-photo"));
}

// ---- Sync state and reset -----------------------------------------------------------------------

// A missing row (another process or a damaged file) must not swallow the cursor of a stored page.
TEST_F(DriveDatabaseUploadsTest, TheCursorIsStoredWithItsTimeAndMakesAMissingRow) {
  EXPECT_EQ(database_->cursor(), 0);
  clock_->advance(2500ms);
  database_->writer().write([&](Transaction& tx) {
    database_->setCursor(tx, 41);
    EXPECT_EQ(database_->cursor(tx), 41);
  });
  EXPECT_EQ(database_->cursor(), 41);
  EXPECT_EQ(shell("SELECT * FROM sync_state"), "1|41|2024-01-01 00:00:02.500");

  // Without its row the cursor reads as 0, and storing one has to create the row again; a plain
  // UPDATE would match nothing and lose the 7 without an error.
  shell("DELETE FROM sync_state");
  EXPECT_EQ(database_->cursor(), 0);
  database_->writer().write([&](Transaction& tx) { database_->setCursor(tx, 7); });
  EXPECT_EQ(shell("SELECT * FROM sync_state"), "1|7|2024-01-01 00:00:02.500");
}

TEST_F(DriveDatabaseUploadsTest, ResetEmptiesTheDriveButKeepsTheRootAndTheChunks) {
  apply(serverFolder("a", "root", "A"));
  database_->createLocal(NodeRecord::rootInode, "draft", std::nullopt);
  // Inode 4 is the draft's: the root has 2 and folder A took 3.
  insert(newUpload(4));
  database_->pin("a");
  database_->writer().write([&](Transaction& tx) { database_->setCursor(tx, 12); });
  shell("INSERT INTO chunks VALUES ('v', 0, 10, '2024-01-01 00:00:00.000', 1)");
  std::string rootRow = shell("SELECT * FROM nodes WHERE inode = 2");
  // The hour tells apart what the reset writes from what it leaves: sync_state must show 01:00,
  // while the root's row, read before, must stay the same in every column.
  clock_->advance(1h);

  database_->resetAll();
  EXPECT_EQ(shell("SELECT * FROM nodes"), rootRow);
  // The sync_state row is kept with its cursor set back to 0, not deleted, and the chunk inserted
  // above is unchanged.
  EXPECT_EQ(shell("SELECT count(*) FROM uploads; SELECT count(*) FROM pins; "
                  "SELECT * FROM sync_state; SELECT * FROM chunks"),
            "0\n0\n1|0|2024-01-01 01:00:00.000\nv|0|10|2024-01-01 00:00:00.000|1");
  EXPECT_EQ(database_->cursor(), 0);
}

}  // namespace
}  // namespace varnel
