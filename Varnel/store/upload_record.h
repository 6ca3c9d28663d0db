// Varnel/store/upload_record.h
//
// One row of the table "uploads": the upload state of one locally written file, from the moment
// it is opened for writing until its content has reached the server, and `modifyUploadRecord`,
// the read-change-write step through which every partial change of such a row is made. A plain
// value: copyable, comparable and hashable over all 26 fields in declaration order (dates
// exactly, `updatedAt` included).
//
// Each field is stored in the column of its own name (`uploadRecordTable()`): `status` and
// `mode` as their case's text, `enc` and `completedParts` as sorted compact JSON ("[]" for no
// parts), dates as fixed-width UTC text, absent optionals as NULL.

#ifndef VARNEL_STORE_UPLOAD_RECORD_H_
#define VARNEL_STORE_UPLOAD_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/models/completed_part.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/upload_session.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/sqlite/record_table.h"
#include "Varnel/platform/sqlite/transaction.h"
#include "Varnel/store/upload_status.h"

namespace varnel {

struct UploadRecord {
  static constexpr std::string_view tableName = "uploads";

  // The columns that queries filter and order by.
  struct Columns {
    static constexpr std::string_view id = "id";
    static constexpr std::string_view nodeInode = "nodeInode";
    static constexpr std::string_view status = "status";
    static constexpr std::string_view nextAttemptAt = "nextAttemptAt";
    static constexpr std::string_view createdAt = "createdAt";
  };

  std::optional<std::int64_t> id;     // row id; absent until inserted; never reused
  std::int64_t nodeInode = 0;         // the node row whose content this uploads (newest id wins)
  std::string stagingName;            // the staging file being written
  std::optional<std::string> nodeId;  // server id of the node replaced; absent for a new file
  std::string parentId;               // destination folder's server id, "root" at the top
  std::string name;
  std::int64_t size = 0;
  std::optional<std::string> mimeType;
  std::optional<std::string> baseVersionId;  // the server version the change was made on
  UploadStatus status = UploadStatus::writing;
  bool dirty = false;  // content changed after the current session's frozen copy was taken
  // The session fields are uploadId, versionId, enc, snapshotName, mode, partSize, partCount,
  // sessionExpiresAt and completedParts (replacesUploadId is not one of them).
  std::optional<std::string> uploadId;
  std::optional<std::string> versionId;
  std::optional<std::string> replacesUploadId;  // an earlier session the current one replaces
  std::optional<FileEncryption> enc;
  std::optional<std::string> snapshotName;  // the frozen copy the current session sends
  std::optional<UploadMode> mode;
  std::optional<std::int64_t> partSize;
  std::optional<std::int64_t> partCount;
  std::optional<Date> sessionExpiresAt;
  std::vector<CompletedPart> completedParts;  // in the order they were recorded
  std::int64_t attempts = 0;                  // failed tries since the row was (re)started
  std::optional<std::string> lastError;
  std::optional<Date> nextAttemptAt;  // earliest next try; absent means now
  Date createdAt{};
  Date updatedAt{};

  // An empty record (the form the database layer fills from a row).
  UploadRecord() = default;

  // A new row's values: the arguments; `dirty` false, no session, no `replacesUploadId`,
  // `attempts` 0, no `lastError` or `nextAttemptAt`, `createdAt` and `updatedAt` both `now`.
  UploadRecord(std::optional<std::int64_t> id, std::int64_t nodeInode, std::string stagingName,
               std::optional<std::string> nodeId, std::string parentId, std::string name,
               std::int64_t size, std::optional<std::string> mimeType,
               std::optional<std::string> baseVersionId, UploadStatus status, Date now);

  // Drops the session but keeps it reachable: when `uploadId` is present it becomes
  // `replacesUploadId`; then every session field is cleared. Nothing else changes.
  void resetSession();

  // Drops the session entirely: every session field cleared, `replacesUploadId` kept.
  void clearSession();

  friend bool operator==(const UploadRecord&, const UploadRecord&) = default;
};

// The declaration of the table "uploads": every field in its column, key `id` (the row id). Built
// once; shared by every thread.
const RecordTable<UploadRecord>& uploadRecordTable();

// Reads, changes and writes the upload row `id` inside the caller's write transaction:
//   1. reads the row; when there is none, returns absent without calling `mutation`;
//   2. applies `mutation` to a copy (an exception from it passes to the caller, nothing written);
//   3. sets the copy's `updatedAt` to `clock.now()`, replacing whatever the mutation put there;
//   4. writes only the columns whose stored forms differ from the row as read (nothing when none
//      does, as when the only change is below a millisecond);
//   5. returns the changed record as the row now stands (read back, so its dates have the stored
//      millisecond precision and it compares equal to the row when that is read again).
// Errors of the read and the write (DatabaseError) pass to the caller unchanged.
std::optional<UploadRecord> modifyUploadRecord(Transaction& transaction, std::int64_t id,
                                               const std::function<void(UploadRecord&)>& mutation,
                                               const Clock& clock);

}  // namespace varnel

template <>
struct std::hash<varnel::UploadRecord> {
  std::size_t operator()(const varnel::UploadRecord& record) const noexcept;
};

#endif  // VARNEL_STORE_UPLOAD_RECORD_H_
