// The records of the drive database: how they are built from server nodes, their name keys, their
// equality, and the stored forms they leave in a real database file as another program (the
// sqlite3 shell) reads them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <unordered_set>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/store/chunk_record.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/node_record.h"
#include "Varnel/store/pin_record.h"
#include "Varnel/store/upload_record.h"
#include "tests/store/store_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sqlite_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::serverFolder;
using testing::serverNode;
using testing::utc;

// ---- NodeRecord -------------------------------------------------------------------------------

TEST(NodeRecord, FromServerTakesTheNameOrThePlaceholderAndTheParentOrRoot) {
  // The first two fields are the input from the server, the rest what the record must hold. A
  // missing name and an empty one are separate cases, which is why the name is optional and not
  // just a string.
  struct Case {
    std::optional<std::string> parentId;
    std::optional<std::string> name;
    std::string expectedParent;
    std::string expectedName;
    std::string expectedKey;
    bool expectedUnreadable;
  };
  const std::string id = "65f0c0ffee00000000000001";
  // The placeholder carries the item's id, so two items without a readable name still get
  // different names and keys. It passes through the same key folding as a real name: "Unreadable
  // item ..." has the key "unreadable item ...".
  const Case cases[] = {
      {std::nullopt, std::nullopt, "root", "Unreadable item " + id, "unreadable item " + id, true},
      {"65f0c0ffee000000000000ff", "Report.PDF", "65f0c0ffee000000000000ff", "Report.PDF",
       "report.pdf", false},
      {std::nullopt, "", "root", "", "", false},  // an empty name is a name
  };
  for (const Case& c : cases) {
    NodeRecord record = NodeRecord::fromServer(serverNode(id, c.parentId, c.name));
    // A freshly converted record belongs to no row yet; the inode is filled in when the record is
    // inserted.
    EXPECT_EQ(record.inode, std::nullopt);
    EXPECT_EQ(record.localId, std::nullopt);
    EXPECT_EQ(record.parentId, c.expectedParent);
    EXPECT_EQ(record.name, c.expectedName);
    EXPECT_EQ(record.nameKey, c.expectedKey);
    EXPECT_EQ(record.unreadable, c.expectedUnreadable);
  }
}

TEST(NodeRecord, AServerNodeSurvivesTheRowAndBackExceptForWhatTheRowDoesNotKeep) {
  DriveNode node = serverNode("65f0c0ffee00000000000002", "65f0c0ffee00000000000001", "a.txt");
  node.size = 12;
  node.mimeType = "text/plain";
  node.versionId = "version-7";
  node.sha256 = "ab12";
  node.seq = 99;
  node.encrypted = true;
  node.enc = FileEncryption{.v = 1, .wrappedKey = "d3JhcHBlZA", .keyVersion = 3};
  // The node has a parent and a readable name, so nothing is replaced by "root" or a placeholder
  // on the way in, and the round trip must give back an equal node.
  EXPECT_EQ(NodeRecord::fromServer(node).driveNode(), node);

  // Trash marks and the encrypted name are not kept; a top-level node comes back without parent.
  DriveNode topLevel = serverNode("65f0c0ffee00000000000003", std::nullopt, "b");
  // The two nodes differ in nothing but the trash date and the encrypted name. Comparing the
  // result with the unmarked one therefore proves that both are dropped, and that the stored
  // parent "root" turns back into no parent.
  DriveNode marked = topLevel;
  marked.trashedAt = utc(2024, 5, 1);
  marked.encryptedName = "c2VhbGVk";
  EXPECT_EQ(NodeRecord::fromServer(marked).driveNode(), topLevel);
}

TEST(NodeRecord, MergeKeepsOnlyTheInodeAndClearsTheLocalId) {
  // A row made on this machine: it has an inode and a local id but no server id.
  NodeRecord local(41, std::nullopt, "0C9B3F4E-7A2D-4B8E-9F1A-2D3C4B5A6978", "root", "draft",
                   DriveNodeType::file, 0, "text/plain", std::nullopt, std::nullopt, 0,
                   utc(2024, 1, 1), utc(2024, 1, 1), false, false, std::nullopt);
  // The server node comes without a name on purpose: the merge must replace even the good local
  // name "draft" with the placeholder, not fall back on what the row had.
  DriveNode node = serverNode("65f0c0ffee00000000000004", std::nullopt, std::nullopt);
  local.merge(node);
  NodeRecord expected = NodeRecord::fromServer(node);
  // Conversion leaves both the inode and the local id empty, so putting back 41 alone states the
  // whole rule: a merge equals a fresh conversion plus the old inode. The local size, dates and
  // MIME type do not survive either.
  expected.inode = 41;
  EXPECT_EQ(local, expected);
}

TEST(NodeRecord, NamesThatDifferOnlyInCompositionCaseOrFinalSigmaShareAKey) {
  // The letter e followed by a combining acute accent is composed into the single character
  // U+00E9, so both spellings of the same visible name meet in one key.
  EXPECT_EQ(NodeRecord::makeNameKey("Cafe\u0301"), "caf\u00e9");
  EXPECT_EQ(NodeRecord::makeNameKey("CAF\u00c9"), "caf\u00e9");
  // The closing sigma U+03C2 is folded to the ordinary U+03C3. Plain lowercasing would leave it as
  // it is, and the word would then miss the key of its uppercase spelling.
  EXPECT_EQ(NodeRecord::makeNameKey("\u03a3\u03bf\u03c6\u03cc\u03c2"),  // Σοφός
            "\u03c3\u03bf\u03c6\u03cc\u03c3");                          // σοφόσ
  // Folding does not remove accents: the fourth letter here is U+03BF, while the accented word
  // above keeps U+03CC, so those two names have different keys.
  EXPECT_EQ(NodeRecord::makeNameKey("\u03a3\u039f\u03a6\u039f\u03a3"),  // ΣΟΦΟΣ
            "\u03c3\u03bf\u03c6\u03bf\u03c3");
  // Nothing is trimmed.
  EXPECT_EQ(NodeRecord::makeNameKey(" A "), " a ");
}

TEST(NodeRecord, ANameThatIsNotUtf8CannotBeStored) {
  // The byte 0xFF cannot occur in UTF-8. The constructor itself throws, while making the key, so
  // no record with such a name ever exists to be inserted.
  EXPECT_THROW(NodeRecord(std::nullopt, std::nullopt, std::nullopt, "root", "bad\xff",
                          DriveNodeType::file, 0, std::nullopt, std::nullopt, std::nullopt, 0,
                          Date{}, Date{}, false, false, std::nullopt),
               E2ECryptoError);
}

TEST(NodeRecord, TheRootAndLocalRowsAreNoServerNodes) {
  NodeRecord root = NodeRecord::fromServer(serverFolder("root", std::nullopt, ""));
  // The inode is part of what makes a record the root, so the id "root" from the server node is
  // not enough by itself.
  root.inode = 2;
  EXPECT_TRUE(root.isRoot());
  EXPECT_EQ(root.driveNode(), std::nullopt);

  NodeRecord local = NodeRecord::fromServer(serverNode("x", "root", "a"));
  // What makes a row local is the missing server id. The local id is empty here as well, and
  // isLocal() still holds.
  local.id.reset();
  EXPECT_TRUE(local.isLocal());
  EXPECT_FALSE(local.isRoot());  // no inode yet
  EXPECT_EQ(local.driveNode(), std::nullopt);
  EXPECT_EQ(local.serverParentId(), std::nullopt);  // "root" is no id the server takes

  NodeRecord nested = NodeRecord::fromServer(serverNode("y", "65f0c0ffee00000000000001", "b"));
  EXPECT_EQ(nested.serverParentId(), "65f0c0ffee00000000000001");
}

// Every field takes part in equality and in the hash: changing any one of them makes a record
// that is not equal (and, for these values, hashes differently).
TEST(RecordEquality, EveryFieldCounts) {
  // The name is readable, so the unreadable flag starts as false and setting it below is a real
  // change. The same goes for the other entries: each must move its field away from the value it
  // has here, or the comparison would fail. A new field is covered once it has an entry of its
  // own.
  NodeRecord node = NodeRecord::fromServer(serverNode("a", std::nullopt, "n"));
  std::vector<std::function<void(NodeRecord&)>> nodeChanges = {
      [](NodeRecord& r) { r.inode = 3; },
      [](NodeRecord& r) { r.localId = "L"; },
      [](NodeRecord& r) { r.nameKey = "other"; },
      [](NodeRecord& r) { r.updatedAt += 1ns; },
      [](NodeRecord& r) { r.unreadable = true; },
      [](NodeRecord& r) {
        r.enc = FileEncryption{1, "w", 1};
      },
  };
  for (const auto& change : nodeChanges) {
    NodeRecord changed = node;
    change(changed);
    EXPECT_NE(changed, node);
    EXPECT_NE(std::hash<NodeRecord>{}(changed), std::hash<NodeRecord>{}(node));
  }

  // Mode and replaced upload id start empty and the list of parts has no entries, so each change
  // below gives the field its first value. One nanosecond on a date is enough to make records
  // unequal, although the stored text keeps milliseconds.
  UploadRecord upload(7, 3, "s", std::nullopt, "root", "n", 1, std::nullopt, std::nullopt,
                      UploadStatus::pending, utc(2024, 1, 1));
  std::vector<std::function<void(UploadRecord&)>> uploadChanges = {
      [](UploadRecord& r) { r.updatedAt += 1ns; },
      [](UploadRecord& r) {
        r.completedParts.push_back({1, "e"});
      },
      [](UploadRecord& r) { r.mode = UploadMode::single; },
      [](UploadRecord& r) { r.replacesUploadId = "u"; },
  };
  for (const auto& change : uploadChanges) {
    UploadRecord changed = upload;
    change(changed);
    EXPECT_NE(changed, upload);
    EXPECT_NE(std::hash<UploadRecord>{}(changed), std::hash<UploadRecord>{}(upload));
  }

  ChunkRecord chunk{"v", 0, 10, utc(2024, 1, 1), false};
  ChunkRecord pinned = chunk;
  pinned.pinned = true;
  EXPECT_NE(pinned, chunk);
  EXPECT_NE(std::hash<ChunkRecord>{}(pinned), std::hash<ChunkRecord>{}(chunk));
  PinRecord pin{"a", utc(2024, 1, 1)};
  // The two pins are built separately from equal values; equal records must hash alike, or lookups
  // in unordered containers would miss them.
  EXPECT_EQ(std::hash<PinRecord>{}(pin), std::hash<PinRecord>{}(PinRecord{"a", utc(2024, 1, 1)}));
}

// ---- UploadRecord -----------------------------------------------------------------------------

UploadRecord newUpload(std::int64_t nodeInode, Date now) {
  // The row id is left empty for the database to assign on insert. The staging name follows the
  // inode, so inode 3 gives "staging-3".
  return UploadRecord(std::nullopt, nodeInode, "staging-" + std::to_string(nodeInode), std::nullopt,
                      "root", "report.txt", 10, "text/plain", std::nullopt, UploadStatus::writing,
                      now);
}

// A record in the middle of a session.
UploadRecord uploadInSession() {
  UploadRecord record = newUpload(3, utc(2024, 1, 1));
  record.status = UploadStatus::uploading;
  record.dirty = true;
  record.uploadId = "upload-U";
  record.versionId = "version-V";
  // Different from the current upload id, so a test can tell which of the two ended up here after
  // a session is dropped.
  record.replacesUploadId = "upload-R";
  record.enc = FileEncryption{1, "d3JhcHBlZA", 1};
  record.snapshotName = "snapshot-1";
  record.mode = UploadMode::multipart;
  // Ten bytes in parts of five make two parts, of which one is recorded below as completed.
  record.partSize = 5;
  record.partCount = 2;
  record.sessionExpiresAt = utc(2024, 1, 2);
  record.completedParts = {{1, "etag-1"}};
  record.attempts = 2;
  record.lastError = "timed out";
  record.nextAttemptAt = utc(2024, 1, 1, 0, 5);
  return record;
}

TEST(UploadRecord, ANewRecordHasNoSessionAndBothTimesNow) {
  Date now = utc(2024, 3, 9, 17, 5, 2, 123ms);
  UploadRecord record = newUpload(3, now);
  EXPECT_FALSE(record.dirty);
  EXPECT_EQ(record.attempts, 0);
  EXPECT_TRUE(record.completedParts.empty());
  EXPECT_EQ(record.uploadId, std::nullopt);
  EXPECT_EQ(record.replacesUploadId, std::nullopt);
  EXPECT_EQ(record.nextAttemptAt, std::nullopt);
  EXPECT_EQ(record.createdAt, now);
  EXPECT_EQ(record.updatedAt, now);
}

TEST(UploadRecord, ResetSessionKeepsTheAbandonedSessionReachableClearSessionForgetsIt) {
  UploadRecord inSession = uploadInSession();

  UploadRecord reset = inSession;
  // Resetting moves the current id "upload-U" into the replaced slot, overwriting "upload-R".
  // Clearing drops "upload-U" and leaves the slot alone.
  reset.resetSession();
  UploadRecord cleared = inSession;
  cleared.clearSession();

  // Starting from a new record means that every session field not set again below must be back to
  // its initial value: upload and version id, key, snapshot name, mode, part sizes and counts,
  // expiry and completed parts. The retry state and the dirty flag outlive the session.
  UploadRecord expected = newUpload(3, utc(2024, 1, 1));
  expected.status = UploadStatus::uploading;  // not a session field: kept
  expected.dirty = true;
  expected.attempts = 2;
  expected.lastError = "timed out";
  expected.nextAttemptAt = utc(2024, 1, 1, 0, 5);
  expected.replacesUploadId = "upload-U";
  EXPECT_EQ(reset, expected);
  expected.replacesUploadId = "upload-R";
  EXPECT_EQ(cleared, expected);

  // Without a session id there is nothing to keep: the earlier replaced session stays.
  reset.resetSession();
  EXPECT_EQ(reset.replacesUploadId, "upload-U");
}

// ---- Stored forms in a real database file -----------------------------------------------------

class StoredRecordsTest : public ::testing::Test {
 protected:
  // The output has one line per row with columns separated by a bar, and an SQL null is printed as
  // NULL.
  std::string shell(const std::string& sql) { return testing::sqliteShell(file_, sql); }

  template <typename Function>
  auto write(Function&& function) {
    return database_->writer().write(std::forward<Function>(function));
  }

  template <typename Function>
  auto read(Function&& function) {
    return database_->writer().read(std::forward<Function>(function));
  }

  // Counts every UPDATE of an upload row, so a test can tell that nothing was written.
  void countUploadUpdates() {
    // The trigger fires for each updated row even if the new values equal the old ones, so a count
    // of 0 means that no UPDATE reached a row. Inserts are not counted.
    shell(
        "CREATE TABLE upload_updates (n INTEGER);"
        "CREATE TRIGGER count_upload_updates AFTER UPDATE ON uploads "
        "BEGIN INSERT INTO upload_updates VALUES (1); END;");
  }

  // The order of these members matters: the path is built from the directory, and the database is
  // opened with the path and the clock. Destruction runs backwards, so this reference to the
  // database is released before the directory goes.
  testing::TempDir temp_;
  std::filesystem::path file_ = temp_ / "drive.sqlite";
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<DriveDatabase> database_ = DriveDatabase::open(file_, clock_);
};

TEST_F(StoredRecordsTest, ANodeRowHoldsDateTextBooleansEnumTextSortedJsonAndNulls) {
  DriveNode node = serverNode("65f0c0ffee00000000000001", std::nullopt, "Report.PDF");
  node.createdAt = utc(2024, 3, 9, 17, 5, 2, 123'456'789ns);
  // This is one nanosecond before 1970. Dividing toward zero would turn it into 1970-01-01
  // 00:00:00.000, while rounding down gives 23:59:59.999 of the day before.
  node.updatedAt = utc(1969, 12, 31, 23, 59, 59, 999'999'999ns);  // before 1970: cut down, not up
  node.encrypted = true;
  node.enc = FileEncryption{.v = 1, .wrappedKey = "W", .keyVersion = 3};
  NodeRecord withEnc = NodeRecord::fromServer(node);
  NodeRecord withoutEnc =
      NodeRecord::fromServer(serverFolder("65f0c0ffee00000000000002", std::nullopt, "Docs"));
  write([&](Transaction& tx) {
    nodeRecordTable().insert(tx, withEnc);
    nodeRecordTable().insert(tx, withoutEnc);
  });
  // The insert writes the assigned inode back into the record passed to it.
  EXPECT_EQ(withEnc.inode, 3);
  EXPECT_EQ(withoutEnc.inode, 4);
  // The typeof column tells a real SQL null from the JSON text null. The keys inside enc are in
  // alphabetical order, so equal values give equal text.
  EXPECT_EQ(shell("SELECT parentId, nameKey, type, createdAt, updatedAt, encrypted, unreadable, "
                  "enc, typeof(enc), localId FROM nodes WHERE inode >= 3 ORDER BY inode"),
            "root|report.pdf|file|2024-03-09 17:05:02.123|1969-12-31 23:59:59.999|1|0|"
            "{\"keyVersion\":3,\"v\":1,\"wrappedKey\":\"W\"}|text|NULL\n"
            "root|docs|folder|2024-01-01 00:00:00.000|2024-01-01 00:00:00.000|0|0|NULL|null|NULL");

  // Read back: equal but for the part of each date below the millisecond.
  NodeRecord expected = withEnc;
  expected.createdAt = utc(2024, 3, 9, 17, 5, 2, 123ms);
  expected.updatedAt = utc(1969, 12, 31, 23, 59, 59, 999ms);
  EXPECT_EQ(read([&](Transaction& tx) { return nodeRecordTable().fetch(tx, {3}); }), expected);
}

TEST_F(StoredRecordsTest, AnUploadRowHoldsItsStatusModeAndPartsAsTextAndNoPartsAsEmptyArray) {
  UploadRecord fresh = newUpload(3, clock_->now());
  UploadRecord inSession = uploadInSession();
  inSession.completedParts = {{2, "etag-2"}, {1, "etag-1"}};  // kept in the order recorded
  write([&](Transaction& tx) {
    uploadRecordTable().insert(tx, fresh);
    uploadRecordTable().insert(tx, inSession);
  });
  // An empty list of parts is stored as [] and not as NULL, unlike a missing mode or key. Keys are
  // sorted within each part too, which puts etag before partNumber.
  EXPECT_EQ(shell("SELECT id, status, completedParts, dirty, attempts, mode, enc "
                  "FROM uploads ORDER BY id"),
            "1|writing|[]|0|0|NULL|NULL\n"
            "2|uploading|[{\"etag\":\"etag-2\",\"partNumber\":2},{\"etag\":\"etag-1\","
            "\"partNumber\":1}]|1|2|multipart|{\"keyVersion\":1,\"v\":1,\"wrappedKey\":"
            "\"d3JhcHBlZA\"}");
  // Equality can be exact here because the insert set the id to 2 in this record and its dates are
  // whole milliseconds.
  EXPECT_EQ(read([&](Transaction& tx) { return uploadRecordTable().fetch(tx, {2}); }), inSession);
}

TEST_F(StoredRecordsTest, RowsThatCannotBecomeRecordsFailTheWholeFetch) {
  UploadRecord first = newUpload(3, clock_->now());
  // Copied before the insert, while the id is still empty, so it becomes a row of its own with id
  // 2. Row 1 stays readable throughout, which shows that one bad row fails the fetch instead of
  // being skipped.
  UploadRecord second = first;
  write([&](Transaction& tx) {
    uploadRecordTable().insert(tx, first);
    uploadRecordTable().insert(tx, second);
  });
  struct Case {
    const char* corruption;
    const char* column;
  };
  // Each case breaks one column: status and mode with unknown words, completedParts without its
  // partNumber, enc without its keyVersion, and a date that does not parse.
  const Case cases[] = {
      {"UPDATE uploads SET status = 'paused' WHERE id = 2", "status"},
      {"UPDATE uploads SET mode = 'chunked' WHERE id = 2", "mode"},
      {"UPDATE uploads SET completedParts = '[{\"etag\":\"e\"}]' WHERE id = 2", "completedParts"},
      {"UPDATE uploads SET enc = '{\"v\":1,\"wrappedKey\":\"w\"}' WHERE id = 2", "enc"},
      {"UPDATE uploads SET nextAttemptAt = 'soon' WHERE id = 2", "nextAttemptAt"},
  };
  for (const Case& c : cases) {
    shell(c.corruption);
    DatabaseError error = testing::thrownDatabaseError([&] {
      read([](Transaction& tx) {
        return uploadRecordTable().fetchAll(tx, "SELECT * FROM uploads ORDER BY id", {});
      });
    });
    EXPECT_EQ(error.kind(), DatabaseError::Kind::decoding) << c.corruption;
    EXPECT_THAT(error.message(), ::testing::HasSubstr(c.column)) << error.what();
    // The update works from the record in memory and need not decode the broken row. Without it
    // the damage would pile up, and a later case could fail on an earlier column.
    write([&](Transaction& tx) { uploadRecordTable().update(tx, second); });  // repair row 2
  }
}

TEST_F(StoredRecordsTest, ChunksAndPinsWrittenAgainKeepOneRowWithTheNewValues) {
  write([&](Transaction& tx) {
    chunkRecordTable().upsert(tx, ChunkRecord{"version-1", 0, 100, utc(2024, 1, 1), true});
    chunkRecordTable().upsert(tx, ChunkRecord{"version-1", 1, 100, utc(2024, 1, 1), true});
    // Same version and index as the first chunk, so it replaces that row: 42 bytes instead of 100,
    // the later date, and pinned going back to false. The chunk with index 1 is untouched.
    chunkRecordTable().upsert(tx, ChunkRecord{"version-1", 0, 42, utc(2024, 2, 2), false});
    pinRecordTable().upsert(tx, PinRecord{"node-a", utc(2024, 1, 1)});
    pinRecordTable().upsert(tx, PinRecord{"node-a", utc(2024, 3, 3)});
  });
  EXPECT_EQ(shell("SELECT versionId, \"index\", byteCount, lastAccessAt, pinned FROM chunks "
                  "ORDER BY \"index\"; SELECT * FROM pins"),
            "version-1|0|42|2024-02-02 00:00:00.000|0\n"
            "version-1|1|100|2024-01-01 00:00:00.000|1\n"
            "node-a|2024-03-03 00:00:00.000");
}

// ---- modifyUploadRecord -----------------------------------------------------------------------

TEST_F(StoredRecordsTest, ModifyingAMissingRowCallsNoMutationAndWritesNothing) {
  bool called = false;
  auto result = write([&](Transaction& tx) {
    return modifyUploadRecord(
        tx, 99, [&](UploadRecord&) { called = true; }, *clock_);
  });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_FALSE(called);
}

TEST_F(StoredRecordsTest, ModifyingWritesTheChangedColumnsAndTheTimeAndReturnsTheRowAsStored) {
  UploadRecord record = newUpload(3, clock_->now());
  write([&](Transaction& tx) { uploadRecordTable().insert(tx, record); });
  // Another writer changes a column this modification does not touch; the change must survive.
  shell("UPDATE uploads SET lastError = 'from elsewhere' WHERE id = 1");
  // One and a half milliseconds, so the current time is stored as .001 with the rest cut off.
  clock_->advance(1500us);

  auto modified = write([&](Transaction& tx) {
    return modifyUploadRecord(
        tx, 1,
        [&](UploadRecord& r) {
          r.status = UploadStatus::pending;
          // From the clock's 1.5 ms this comes to 2 s and 2.2 ms, stored as 00:00:02.002.
          r.nextAttemptAt = clock_->now() + 2s + 700us;  // finer than the stored form
          r.updatedAt = utc(2000, 1, 1);                 // replaced by the current time
        },
        *clock_);
  });
  EXPECT_EQ(shell("SELECT status, nextAttemptAt, updatedAt, lastError FROM uploads"),
            "pending|2024-01-01 00:00:02.002|2024-01-01 00:00:00.001|from elsewhere");
  ASSERT_TRUE(modified.has_value());
  // The returned record carries the shortened dates, not the finer ones the mutation set, so a
  // caller holds just what a later fetch gives.
  EXPECT_EQ(modified, read([](Transaction& tx) { return uploadRecordTable().fetch(tx, {1}); }));
}

TEST_F(StoredRecordsTest, AModificationWhoseOnlyChangeIsBelowAMillisecondWritesNothing) {
  UploadRecord record = newUpload(3, clock_->now());
  write([&](Transaction& tx) { uploadRecordTable().insert(tx, record); });
  countUploadUpdates();

  clock_->advance(400us);  // same millisecond text as the stored updatedAt
  // The comparison is made on stored forms: createdAt plus 300 microseconds and the current time
  // at 400 both still read as .000, so no column differs and no UPDATE is sent.
  auto unchanged = write([&](Transaction& tx) {
    return modifyUploadRecord(
        tx, 1, [&](UploadRecord& r) { r.createdAt += 300us; }, *clock_);
  });
  // The result is the row as it was, without the 300 microseconds added by the mutation.
  EXPECT_EQ(unchanged, record);
  EXPECT_EQ(shell("SELECT count(*) FROM upload_updates"), "0");

  // The clock now stands at 400 + 700 = 1100 microseconds, which reads as .001. The new time alone
  // counts as a difference, so even an empty mutation writes the row.
  clock_->advance(700us);  // the next millisecond: only updatedAt changes
  write([&](Transaction& tx) {
    modifyUploadRecord(
        tx, 1, [](UploadRecord&) {}, *clock_);
  });
  EXPECT_EQ(shell("SELECT count(*) FROM upload_updates; SELECT updatedAt FROM uploads"),
            "1\n2024-01-01 00:00:00.001");
}

TEST_F(StoredRecordsTest, AFailingMutationWritesNothingAndItsErrorPasses) {
  UploadRecord record = newUpload(3, clock_->now());
  write([&](Transaction& tx) { uploadRecordTable().insert(tx, record); });
  // Moves the time on, so that a stray write of updatedAt would show up as 00:00:01.000 in the
  // final check.
  clock_->advance(1s);
  EXPECT_THROW(write([&](Transaction& tx) {
                 modifyUploadRecord(
                     tx, 1,
                     [](UploadRecord& r) {
                       // Changed before the throw, to show that a half-finished mutation touches
                       // just the record in memory and the row keeps its 0.
                       r.attempts = 5;
                       throw std::runtime_error("no");
                     },
                     *clock_);
               }),
               std::runtime_error);
  EXPECT_EQ(shell("SELECT attempts, updatedAt FROM uploads"), "0|2024-01-01 00:00:00.000");
}

}  // namespace
}  // namespace varnel
