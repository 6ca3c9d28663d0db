/*
 * Maps upload rows between memory and the database, and changes a row by comparing two copies of
 * it. A change runs as fetch, copy, mutation, time stamp, column-wise write and second fetch, all
 * on the caller's transaction; the column table decides each field's stored form and so what
 * counts as changed. The session helpers edit only the record in memory, so their effect is stored
 * only once the record is written. A new field must be added by hand to the column table and the
 * hash, while equality picks it up from the struct.
 */
#include "Varnel/store/upload_record.h"

#include <utility>

#include "Varnel/store/model_forms.h"
#include "Varnel/store/record_hash.h"

namespace varnel {

UploadRecord::UploadRecord(std::optional<std::int64_t> id, std::int64_t nodeInode,
                           std::string stagingName, std::optional<std::string> nodeId,
                           std::string parentId, std::string name, std::int64_t size,
                           std::optional<std::string> mimeType,
                           std::optional<std::string> baseVersionId, UploadStatus status, Date now)
    : id(id),
      nodeInode(nodeInode),
      stagingName(std::move(stagingName)),
      nodeId(std::move(nodeId)),
      parentId(std::move(parentId)),
      name(std::move(name)),
      size(size),
      mimeType(std::move(mimeType)),
      baseVersionId(std::move(baseVersionId)),
      status(status),
      createdAt(now),
      updatedAt(now) {}

void UploadRecord::resetSession() {
  // Comes before the clearing, which would lose the id. Without a current session the older value
  // stays: uploadId "a" moves to replacesUploadId on a first call, and a second call leaves "a"
  // there.
  if (uploadId) replacesUploadId = uploadId;
  clearSession();
}

void UploadRecord::clearSession() {
  uploadId.reset();
  versionId.reset();
  enc.reset();
  snapshotName.reset();
  mode.reset();
  partSize.reset();
  partCount.reset();
  sessionExpiresAt.reset();
  completedParts.clear();
}

const RecordTable<UploadRecord>& uploadRecordTable() {
  static const RecordTable<UploadRecord> table(
      std::string(UploadRecord::tableName),
      {{"id", &UploadRecord::id},
       {"nodeInode", &UploadRecord::nodeInode},
       {"stagingName", &UploadRecord::stagingName},
       {"nodeId", &UploadRecord::nodeId},
       {"parentId", &UploadRecord::parentId},
       {"name", &UploadRecord::name},
       {"size", &UploadRecord::size},
       {"mimeType", &UploadRecord::mimeType},
       {"baseVersionId", &UploadRecord::baseVersionId},
       {"status", &UploadRecord::status, EnumForm(&uploadStatusText, &parseUploadStatus)},
       {"dirty", &UploadRecord::dirty},
       {"uploadId", &UploadRecord::uploadId},
       {"versionId", &UploadRecord::versionId},
       {"replacesUploadId", &UploadRecord::replacesUploadId},
       {"enc", &UploadRecord::enc, modelJsonForm<FileEncryption>()},
       {"snapshotName", &UploadRecord::snapshotName},
       {"mode", &UploadRecord::mode, closedEnumForm<UploadMode>()},
       {"partSize", &UploadRecord::partSize},
       {"partCount", &UploadRecord::partCount},
       {"sessionExpiresAt", &UploadRecord::sessionExpiresAt},
       {"completedParts", &UploadRecord::completedParts,
        modelJsonForm<std::vector<CompletedPart>>()},
       {"attempts", &UploadRecord::attempts},
       {"lastError", &UploadRecord::lastError},
       {"nextAttemptAt", &UploadRecord::nextAttemptAt},
       {"createdAt", &UploadRecord::createdAt},
       {"updatedAt", &UploadRecord::updatedAt}},
      RecordKey<UploadRecord>::rowId("id", &UploadRecord::id));
  return table;
}

std::optional<UploadRecord> modifyUploadRecord(Transaction& transaction, std::int64_t id,
                                               const std::function<void(UploadRecord&)>& mutation,
                                               const Clock& clock) {
  const RecordTable<UploadRecord>& uploads = uploadRecordTable();
  std::optional<UploadRecord> stored = uploads.fetch(transaction, {id});
  if (!stored) return std::nullopt;
  // The row as read stays untouched beside the copy, because the write finds the changed columns
  // by comparing the two.
  UploadRecord changed = *stored;
  mutation(changed);
  // Stamped even when the mutation did nothing, so updatedAt alone can cause a write: stored
  // 10.000 s against a clock at 10.005 s differs in that column.
  changed.updatedAt = clock.now();
  // False when no stored form differs, as after an empty mutation within the same millisecond; the
  // row still equals `stored`, so no second fetch is needed.
  if (!uploads.updateChanges(transaction, *stored, changed)) return stored;
  // Read back rather than return `changed`: its dates may be finer than the stored milliseconds,
  // and a caller compares this copy with the row when it reads it again.
  return uploads.fetch(transaction, {id});
}

}  // namespace varnel

std::size_t std::hash<varnel::UploadRecord>::operator()(
    const varnel::UploadRecord& record) const noexcept {
  // Must use no field that operator== ignores, or equal records could hash differently; leaving
  // one out would only add collisions.
  return varnel::hashRecordFields(
      record.id, record.nodeInode, record.stagingName, record.nodeId, record.parentId, record.name,
      record.size, record.mimeType, record.baseVersionId, record.status, record.dirty,
      record.uploadId, record.versionId, record.replacesUploadId, record.enc, record.snapshotName,
      record.mode, record.partSize, record.partCount, record.sessionExpiresAt,
      record.completedParts, record.attempts, record.lastError, record.nextAttemptAt,
      record.createdAt, record.updatedAt);
}
