// The uploader's steps on a real database file: recording a completed upload, the names free beside
// a file, the next wake time, and the test whether every part of a row's session was sent.

#include "Varnel/upload/upload_database.h"

#include <gtest/gtest.h>

#include <memory>

#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/upload/upload_error.h"
#include "Varnel/upload/upload_parts.h"
#include "tests/store/store_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::serverFolder;
using testing::serverNode;

// Each test gets a new database file with one folder the server knows and one local file that has
// no server id yet. The completion tests store a row with uploading(), build the server's answer
// with completion() and pass both to apply(), then look at what became of the node and the row.
class UploadDatabaseTest : public ::testing::Test {
 protected:
  UploadDatabaseTest() {
    folder_ =
        *database_->applyRemote(serverFolder("f00000000000000000000001", std::nullopt, "Docs"));
    local_ = database_->createLocal(*folder_.inode, "Report.pdf", "application/pdf");
  }

  // A row uploading the local file, with a session of three parts of which two were sent.
  UploadRecord uploading(UploadStatus status, bool dirty) {
    // 3,000 bytes in parts of 1,000 make the three parts. Session and retry fields are filled
    // alike, so that a test can see which ones a completion clears and which survive it.
    UploadRecord row(std::nullopt, *local_.inode, "staging-1", std::nullopt, *folder_.id,
                     "Report.pdf", 3'000, "application/pdf", std::nullopt, status, clock_->now());
    row.dirty = dirty;
    row.uploadId = "u1";
    row.versionId = "v-new";
    row.replacesUploadId = "u0";
    row.enc = FileEncryption{1, "wrapped", 1};
    row.snapshotName = "staging-1.snap-A";
    row.mode = UploadMode::multipart;
    row.partSize = 1'000;
    row.partCount = 3;
    row.sessionExpiresAt = clock_->now() + 24h;
    row.completedParts = {{1, "\"e1\""}, {2, "\"e2\""}};
    row.attempts = 4;
    row.lastError = "Storage responded with HTTP 500";
    row.nextAttemptAt = clock_->now() + 80s;
    // The row is read back after the insert, so later comparisons are made with what the database
    // holds, its new id included.
    return *database_->upload(*database_->insertUpload(row).id);
  }

  // What the server answers for the completed upload of the local file.
  CompleteUploadResponse completion(bool conflict) {
    // A conflict answer names a node with another id and another name. Both kinds carry v-new, the
    // version of the row's session.
    DriveNode node = serverNode(conflict ? "c00000000000000000000001" : "a00000000000000000000001",
                                folder_.id, conflict ? "Report (conflict).pdf" : "Report.pdf");
    node.versionId = "v-new";
    node.size = 3'000;
    return CompleteUploadResponse{node, conflict};
  }

  // Returns true when the row stays for another upload and false when nothing is left to send. The
  // inode is taken from local_ at the time of the call, so a test that replaces local_ must do it
  // before it builds the row.
  bool apply(const CompleteUploadResponse& response, std::int64_t id) {
    return database_->writer().write([&](Transaction& transaction) {
      return applyCompletedUpload(*database_, transaction, response, *local_.inode, id,
                                  std::nullopt, "v-new");
    });
  }

  // The order of these members matters: database_ is opened from temp_ and clock_, so both come
  // first, and its reference is dropped before the directory's owner is destroyed.
  testing::TempDir temp_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<DriveDatabase> database_ = DriveDatabase::open(temp_ / "drive.sqlite", clock_);
  NodeRecord folder_;
  NodeRecord local_;
};

TEST_F(UploadDatabaseTest, ACompletedUploadBindsTheFileAndEndsItsRow) {
  UploadRecord row = uploading(UploadStatus::uploading, false);
  // The row is neither dirty nor being written, so the upload covered the whole content. The file
  // keeps its inode, takes the server's id and version, and loses its local id.
  EXPECT_FALSE(apply(completion(false), *row.id));
  EXPECT_EQ(database_->upload(*row.id), std::nullopt);
  std::optional<NodeRecord> bound = database_->node(*local_.inode);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->id, "a00000000000000000000001");
  EXPECT_EQ(bound->versionId, "v-new");
  EXPECT_EQ(bound->localId, std::nullopt);
  // A row already gone is no error.
  EXPECT_FALSE(apply(completion(false), *row.id));
}

TEST_F(UploadDatabaseTest, AFileWrittenDuringTheUploadKeepsItsRowForAnotherUpload) {
  // Either sign of a newer write is enough by itself: the first pass has a dirty row that is
  // uploading, the second a row that is `writing` but not dirty.
  for (UploadStatus status : {UploadStatus::uploading, UploadStatus::writing}) {
    UploadRecord row = uploading(status, status == UploadStatus::uploading);
    // Moves the time away from the row's insertion, so that an updatedAt left as it was would fail
    // the comparison below.
    clock_->advance(5s);
    EXPECT_TRUE(apply(completion(false), *row.id));
    std::optional<UploadRecord> kept = database_->upload(*row.id);
    ASSERT_TRUE(kept);
    UploadRecord expected = row;
    // The next upload must build on the version just completed, so the row takes the node's id and
    // v-new as its base while the finished session is cleared.
    expected.nodeId = "a00000000000000000000001";
    expected.baseVersionId = "v-new";
    expected.clearSession();
    // A row being written stays `writing`, because making it pending would let it be sent before
    // the writer is done.
    expected.status =
        status == UploadStatus::writing ? UploadStatus::writing : UploadStatus::pending;
    expected.attempts = 0;
    expected.lastError.reset();
    expected.updatedAt = clock_->now();
    EXPECT_EQ(*kept, expected) << uploadStatusText(status);
    EXPECT_EQ(kept->replacesUploadId, "u0");
    // The retry time survives although the attempts go back to 0 and the error is cleared.
    EXPECT_EQ(kept->nextAttemptAt, row.nextAttemptAt);
    database_->deleteUpload(*row.id);
  }
}

TEST_F(UploadDatabaseTest, AConflictCopyBecomesANodeOfItsOwnAndLeavesTheRowsBase) {
  // The row is dirty, so it outlives the completion. Its session is cleared, but it takes neither
  // the copy's id nor v-new as base: those belong to the conflict copy, and the local file is
  // still unknown to the server.
  UploadRecord row = uploading(UploadStatus::uploading, true);
  EXPECT_TRUE(apply(completion(true), *row.id));
  std::optional<NodeRecord> copy = database_->nodeById("c00000000000000000000001");
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->inode, local_.inode);
  EXPECT_EQ(database_->node(*local_.inode)->id, std::nullopt);  // still the local file
  std::optional<UploadRecord> kept = database_->upload(*row.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->nodeId, std::nullopt);
  EXPECT_EQ(kept->baseVersionId, std::nullopt);
  EXPECT_EQ(kept->uploadId, std::nullopt);
  EXPECT_EQ(kept->status, UploadStatus::pending);
}

TEST_F(UploadDatabaseTest, AFailureRollsBackTheNodeWithTheRow) {
  UploadRecord row = uploading(UploadStatus::uploading, false);
  // applyCompletedUpload writes through the caller's transaction, so an exception thrown after it
  // returns must undo the bound node and the ended row together. Were one of them to stay, the
  // file and its row would contradict each other.
  EXPECT_THROW(database_->writer().write([&](Transaction& transaction) {
    applyCompletedUpload(*database_, transaction, completion(false), *local_.inode, *row.id,
                         std::nullopt, "v-new");
    throw DatabaseError(5, "the write after it failed");
  }),
               DatabaseError);
  EXPECT_EQ(database_->node(*local_.inode)->id, std::nullopt);
  EXPECT_TRUE(database_->upload(*row.id));
}

// The completion of the new file names a node another row holds: that row is the new file only
// when it holds the session's version (the change feed stored the node first). Any other is a file
// of its own, whose row stays; the answer is refused and nothing is written.
TEST_F(UploadDatabaseTest, ACompletionNamingAnotherFilesNodeIsRefusedAndThatFileStays) {
  // An empty heldVersion means that no other row holds the answer's id, so the last case is
  // refused for its version alone: v-other against the session's v-new. In the second case the
  // answer agrees with the held row, which does not help, since neither has the session's version.
  struct Case {
    const char* name;
    std::optional<std::string> heldVersion;  // of the row that holds the answer's id
    std::optional<std::string> answerVersion;
    bool accepted;
  } cases[] = {
      {"another file", "v-other", "v-new", false},
      {"another file, answered with its version", "v-other", "v-other", false},
      {"the new file, stored first by the change feed", "v-new", "v-new", true},
      {"a node of another version than the session's", std::nullopt, "v-other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new local file for each case, since an accepted one is bound to its node from then on.
    local_ = database_->createLocal(*folder_.inode, std::string("New ") + c.name, std::nullopt);
    UploadRecord row = uploading(UploadStatus::uploading, false);
    CompleteUploadResponse answer = completion(false);
    // The case's index, 0 to 3, ends the id, so a node held in one case cannot meet the answer of
    // the next.
    answer.node.id = "b0000000000000000000000" + std::to_string(&c - cases);
    answer.node.versionId = c.answerVersion;
    std::optional<std::int64_t> heldInode;
    if (c.heldVersion) {
      DriveNode held = serverNode(answer.node.id, folder_.id, "Held.txt");
      held.versionId = c.heldVersion;
      heldInode = database_->applyRemote(held)->inode;
    }
    if (c.accepted) {
      EXPECT_FALSE(apply(answer, *row.id));
      // The id now leads to the local file's inode, not to the one the change feed's row was
      // given: the two rows became one.
      EXPECT_EQ(database_->nodeById(answer.node.id)->inode, local_.inode);
      continue;
    }
    // The refusal must leave three things as they were: the upload row, the local file without an
    // id, and the held file with its id.
    EXPECT_THROW(apply(answer, *row.id), UploadError);
    EXPECT_TRUE(database_->upload(*row.id));
    EXPECT_EQ(database_->node(*local_.inode)->id, std::nullopt);
    if (heldInode) {
      EXPECT_EQ(database_->node(*heldInode)->id, answer.node.id);
    }
    database_->deleteUpload(*row.id);
  }
}

TEST_F(UploadDatabaseTest, FreeNamesLeaveOutTheKeysOfTheFoldersOtherRowsOnly) {
  // Names are compared by a key that ignores case, so this one takes "Report (1).pdf" in the
  // folder.
  database_->createLocal(*folder_.inode, "REPORT (1).PDF", std::nullopt);
  database_->applyRemote(serverNode("b00000000000000000000001", folder_.id, "Report (3).pdf"));
  // This node has no parent id and counts as lying in "root": it takes (2) there and leaves (2)
  // free in the folder.
  database_->applyRemote(serverNode("b00000000000000000000002", std::nullopt, "Report (2).pdf"));
  // The file itself, already under the name it would take: that name is free for it.
  NodeRecord self = database_->createLocal(*folder_.inode, "Report (4).pdf", std::nullopt);
  auto firstThree = [&](const std::string& parentId) {
    std::vector<std::string> names = freeAltNames(*database_, "Report.pdf", parentId, *self.inode);
    // Were fewer than three names offered, resize would add empty strings and the comparison would
    // fail.
    names.resize(3);
    return names;
  };
  // In the folder (1) and (3) are taken, and (4) is the file's own, which leaves 2, 4, 5. In the
  // root just (2) is taken. An unknown folder has no rows, so its numbers run from 1 without a
  // gap.
  EXPECT_EQ(firstThree(*folder_.id),
            (std::vector<std::string>{"Report (2).pdf", "Report (4).pdf", "Report (5).pdf"}));
  EXPECT_EQ(firstThree("root"),
            (std::vector<std::string>{"Report (1).pdf", "Report (3).pdf", "Report (4).pdf"}));
  EXPECT_EQ(firstThree("no-such-folder"),
            (std::vector<std::string>{"Report (1).pdf", "Report (2).pdf", "Report (3).pdf"}));
}

TEST_F(UploadDatabaseTest, WakesAtTheEarliestFutureRetryOfAWaitingRow) {
  Date now = clock_->now();
  EXPECT_EQ(nextUploadWakeDate(*database_, now), std::nullopt);
  struct Row {
    UploadStatus status;
    std::optional<Date> nextAttemptAt;
  } rows[] = {
      {UploadStatus::pending, now + 90s}, {UploadStatus::uploading, now + 30s},
      {UploadStatus::failed, now + 10s},  {UploadStatus::writing, now + 5s},
      {UploadStatus::pending, now - 60s}, {UploadStatus::pending, std::nullopt},
      {UploadStatus::uploading, now},
  };
  for (const Row& row : rows) {
    UploadRecord record(std::nullopt, *local_.inode, "s", std::nullopt, "root", "x", 1,
                        std::nullopt, std::nullopt, row.status, now);
    record.nextAttemptAt = row.nextAttemptAt;
    database_->insertUpload(record);
  }
  // The failed row at 10 s and the one being written at 5 s come sooner but do not count, nor do a
  // time in the past, a missing one, or one equal to now. That leaves 30 s and 90 s.
  EXPECT_EQ(nextUploadWakeDate(*database_, now), now + 30s);
  // The time must be strictly later: asked at 30 s, the row due at that moment is passed over and
  // the one at 90 s is next.
  EXPECT_EQ(nextUploadWakeDate(*database_, now + 30s), now + 90s);
  EXPECT_EQ(nextUploadWakeDate(*database_, now + 90s), std::nullopt);
}

// Counting the sent parts is not enough: {1, 2, 2} has three entries but lacks part 3. The
// distinct numbers must be exactly 1 to partCount, so a repeat does no harm, while an extra 0 or 4
// does. A part count of 0 is refused rather than met by an empty list. A single upload needs
// number 1 and no part count.
TEST(UploadParts, AllPartsAreUploadedOnlyWhenEveryNumberOfTheSessionWasSent) {
  struct Case {
    const char* what;
    std::optional<UploadMode> mode;
    std::optional<std::int64_t> partCount;
    std::vector<std::int64_t> sent;
    bool all;
  } cases[] = {
      {"multipart, in order", UploadMode::multipart, 3, {1, 2, 3}, true},
      {"multipart, any order", UploadMode::multipart, 3, {3, 1, 2}, true},
      {"multipart, a part twice and one missing", UploadMode::multipart, 3, {1, 2, 2}, false},
      {"multipart, a part twice", UploadMode::multipart, 3, {1, 2, 2, 3}, true},
      {"multipart, a number beyond", UploadMode::multipart, 3, {1, 2, 4}, false},
      {"multipart, a number too many", UploadMode::multipart, 3, {0, 1, 2, 3}, false},
      {"multipart, no part count", UploadMode::multipart, std::nullopt, {1}, false},
      {"multipart, part count 0", UploadMode::multipart, 0, {}, false},
      {"single, sent", UploadMode::single, std::nullopt, {1}, true},
      {"single, nothing sent", UploadMode::single, 1, {}, false},
      {"single, another number", UploadMode::single, 1, {2}, false},
      {"no mode", std::nullopt, 1, {1}, false},
  };
  for (const Case& c : cases) {
    UploadRecord row;
    row.mode = c.mode;
    row.partCount = c.partCount;
    for (std::int64_t number : c.sent) row.completedParts.push_back({number, "\"e\""});
    EXPECT_EQ(allPartsUploaded(row), c.all) << c.what;
  }
}

}  // namespace
}  // namespace varnel
