/*
 * Turns a failed attempt into changes on the in-memory row plus a list of leftovers for the
 * caller. The two non-fatal classes share the tail that counts the attempt and schedules the next
 * one.
 */
#include "Varnel/upload/upload_failure_record.h"

#include <algorithm>
#include <cmath>

#include "Varnel/store/upload_status.h"

namespace varnel {

std::chrono::nanoseconds uploadBackoff(std::int64_t attempts) {
  // Clamped before the power, so a huge count cannot overflow it: 9 gives 5 × 512 = 2,560 s, 10
  // gives 5,120 s, cut to 3,600.
  const double exponent = static_cast<double>(std::clamp<std::int64_t>(attempts, 0, 20));
  const double seconds =
      std::min(static_cast<double>(kLongestUploadBackoff.count()), 5.0 * std::exp2(exponent));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

UploadFailureCleanup recordUploadFailure(UploadRecord& row, const std::string& message,
                                         UploadFailureClass failureClass, Date now) {
  UploadFailureCleanup cleanup;
  row.lastError = message;
  if (failureClass == UploadFailureClass::fatal) {
    // Copied out first, because the clearing below wipes these fields.
    cleanup.snapshotName = row.snapshotName;
    if (row.uploadId) cleanup.abortIds.push_back(*row.uploadId);
    if (row.replacesUploadId) cleanup.abortIds.push_back(*row.replacesUploadId);
    row.clearSession();
    row.replacesUploadId.reset();
    row.status = UploadStatus::failed;
    row.nextAttemptAt.reset();
    return cleanup;
  }
  if (failureClass == UploadFailureClass::resetSession) {
    cleanup.snapshotName = row.snapshotName;
    row.resetSession();
  }
  row.attempts += 1;
  row.status = UploadStatus::pending;
  // Uses the count just raised.
  row.nextAttemptAt = addSaturating(now, uploadBackoff(row.attempts));
  return cleanup;
}

}  // namespace varnel
