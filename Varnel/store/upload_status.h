// Varnel/store/upload_status.h
//
// The state of an upload row, stored (and bound as a statement argument) as the text of its case.

#ifndef VARNEL_STORE_UPLOAD_STATUS_H_
#define VARNEL_STORE_UPLOAD_STATUS_H_

#include <optional>
#include <string_view>

namespace varnel {

// Comparable and hashable by case (std::hash of an enumeration).
enum class UploadStatus {
  writing,    // "writing": the staging file is still being written; not due
  pending,    // "pending": waiting for its next try; due when nextAttemptAt is absent or past
  uploading,  // "uploading": a session is under way; due on the same condition (resumed)
  failed,     // "failed": given up after a failure that retrying cannot mend; never due
};

// The stored text of `status`: "writing", "pending", "uploading" or "failed".
std::string_view uploadStatusText(UploadStatus status);

// The status whose text is exactly `text`; absent for any other text.
std::optional<UploadStatus> parseUploadStatus(std::string_view text);

}  // namespace varnel

#endif  // VARNEL_STORE_UPLOAD_STATUS_H_
