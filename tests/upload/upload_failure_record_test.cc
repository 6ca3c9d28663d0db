/*
 * Checks the bookkeeping after a failed upload: recordUploadFailure changes the row in place
 * according to the failure class and returns what is left to clean up, a snapshot name and session
 * ids. The row cases start from one filled record and a fixed time, so the expected values are
 * exact.
 */
#include "Varnel/upload/upload_failure_record.h"

#include <gtest/gtest.h>

#include "Varnel/store/upload_status.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

const Date kNow = Date(std::chrono::seconds(1'700'000'000));

UploadRecord rowWithSession() {
  UploadRecord row(7, 42, "w-1", "node-1", "root", "a.bin", 100, std::nullopt, "v-0",
                   UploadStatus::uploading, kNow);
  row.uploadId = "up-2";
  row.replacesUploadId = "up-1";
  row.versionId = "v-2";
  row.enc = FileEncryption{1, "wrapped", 1};
  row.snapshotName = "w-1.snap-A";
  row.mode = UploadMode::multipart;
  row.partSize = 10;
  row.partCount = 10;
  row.sessionExpiresAt = kNow + 24h;
  row.completedParts = {{1, "e1"}, {2, "e2"}};
  row.attempts = 2;
  return row;
}

// The delay is 5 s doubled once per attempt, up to an hour: attempt 9 gives 5 s times 512, or 2560
// s, and attempt 10 would give 5120 s but is cut to 3600 s. Counts below 1 give 5 s, and INT64_MAX
// must not overflow.
TEST(UploadFailureRecordTest, TheBackoffDoublesFromTenSecondsToAnHour) {
  const std::pair<std::int64_t, std::chrono::seconds> delays[] = {
      {1, 10s},   {2, 20s},   {3, 40s},    {4, 80s},    {5, 160s}, {6, 320s}, {7, 640s},
      {8, 1280s}, {9, 2560s}, {10, 3600s}, {30, 3600s}, {0, 5s},   {-4, 5s},  {INT64_MAX, 3600s}};
  for (const auto& [attempts, delay] : delays)
    EXPECT_EQ(uploadBackoff(attempts), delay) << attempts;
}

TEST(UploadFailureRecordTest, EachClassLeavesItsRowAndCleanup) {
  {
    SCOPED_TRACE("retry later: the session and its parts stay");
    UploadRecord row = rowWithSession();
    UploadRecord expected = row;
    EXPECT_EQ(recordUploadFailure(row, "busy", UploadFailureClass::retryLater, kNow),
              UploadFailureCleanup{});
    expected.lastError = "busy";
    expected.attempts = 3;
    expected.status = UploadStatus::pending;
    // The failure is counted before the delay is worked out: attempts goes from 2 to 3, and the
    // third gives 40 s.
    expected.nextAttemptAt = kNow + 40s;
    EXPECT_EQ(row, expected);
  }
  {
    SCOPED_TRACE("reset session: the session becomes the replaced one, its snapshot goes");
    UploadRecord row = rowWithSession();
    UploadRecord expected = row;
    EXPECT_EQ(recordUploadFailure(row, "expired", UploadFailureClass::resetSession, kNow),
              (UploadFailureCleanup{"w-1.snap-A", {}}));
    expected.resetSession();
    expected.lastError = "expired";
    expected.attempts = 3;
    expected.status = UploadStatus::pending;
    expected.nextAttemptAt = kNow + 40s;
    EXPECT_EQ(row, expected);
    // Checked by value, because expected was itself built with resetSession() and can't show a
    // mistake in that method.
    EXPECT_EQ(row.replacesUploadId, "up-2");
  }
  {
    SCOPED_TRACE("fatal: failed for good, both sessions aborted");
    UploadRecord row = rowWithSession();
    row.nextAttemptAt = kNow + 5s;
    // The row loses these names below, so the returned cleanup is what still carries them.
    EXPECT_EQ(recordUploadFailure(row, "gone", UploadFailureClass::fatal, kNow),
              (UploadFailureCleanup{"w-1.snap-A", {"up-2", "up-1"}}));
    EXPECT_EQ(row.status, UploadStatus::failed);
    EXPECT_EQ(row.lastError, "gone");
    EXPECT_EQ(row.attempts, 2);
    EXPECT_FALSE(row.nextAttemptAt || row.uploadId || row.replacesUploadId || row.snapshotName ||
                 row.enc || row.mode || row.partSize || row.partCount || row.versionId ||
                 row.sessionExpiresAt);
    EXPECT_TRUE(row.completedParts.empty());
  }
}

}  // namespace
}  // namespace varnel
