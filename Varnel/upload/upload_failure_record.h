// Varnel/upload/upload_failure_record.h
//
// What a failed upload attempt leaves in its row, by the failure's class: a counted attempt and a
// later next try with the session kept (retryLater), the same after dropping the session
// (resetSession), or the row failed for good with its server sessions to be aborted (fatal).
// The pause before the next try doubles with every counted attempt, from 10 seconds up to an
// hour.

#ifndef VARNEL_UPLOAD_UPLOAD_FAILURE_RECORD_H_
#define VARNEL_UPLOAD_UPLOAD_FAILURE_RECORD_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/platform/base/date.h"
#include "Varnel/store/upload_record.h"
#include "Varnel/upload/upload_failure_class.h"

namespace varnel {

// The longest pause before the next try of a failed upload.
inline constexpr std::chrono::seconds kLongestUploadBackoff{3600};

// The pause after the `attempts`-th counted failure: 5 s × 2^min(attempts, 20), at most an hour
// (10 s after the first, 3,600 s from the tenth on). Attempts below 0 count as 0.
std::chrono::nanoseconds uploadBackoff(std::int64_t attempts);

// What the caller does after the row is written: the snapshot file to remove and the server
// sessions to abort, in this order.
struct UploadFailureCleanup {
  std::optional<std::string> snapshotName;
  std::vector<std::string> abortIds;

  friend bool operator==(const UploadFailureCleanup&, const UploadFailureCleanup&) = default;
};

// Changes `row` (in memory; the caller writes it) for an attempt that failed with `message` of
// class `failureClass` at `now`:
//   - every class: lastError = message;
//   - retryLater: attempts + 1, status pending, nextAttemptAt = now + uploadBackoff(attempts);
//     the session and its snapshot stay;
//   - resetSession: the session dropped (UploadRecord::resetSession: the uploadId moves to
//     replacesUploadId), its snapshot to be removed, then as retryLater;
//   - fatal: status failed, no next attempt, every session field and replacesUploadId cleared;
//     the snapshot to be removed and the uploadId and replacesUploadId (those present, in this
//     order) to be aborted; attempts unchanged.
UploadFailureCleanup recordUploadFailure(UploadRecord& row, const std::string& message,
                                         UploadFailureClass failureClass, Date now);

}  // namespace varnel

#endif  // VARNEL_UPLOAD_UPLOAD_FAILURE_RECORD_H_
