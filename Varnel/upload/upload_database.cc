#include "Varnel/upload/upload_database.h"

#include "Varnel/platform/sqlite/stored_form.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/upload_error.h"

namespace varnel {
namespace {

// The row kept for another upload of newer content.
void rebaseForAnotherUpload(UploadRecord& row, const CompleteUploadResponse& response, Date now) {
  if (!response.conflict) {
    row.nodeId = response.node.id;
    row.baseVersionId = response.node.versionId;
  }
  row.clearSession();
  if (row.status != UploadStatus::writing) row.status = UploadStatus::pending;
  row.attempts = 0;
  row.lastError.reset();
  row.updatedAt = now;
}

}  // namespace

bool applyCompletedUpload(const DriveDatabase& database, Transaction& transaction,
                          const CompleteUploadResponse& response, std::int64_t nodeInode,
                          std::int64_t id, const std::optional<std::string>& replacedNodeId) {
  if (!response.conflict && replacedNodeId && response.node.id != *replacedNodeId) {
    // Bound to this file's row, another node would take its place here while the node it
    // replaces comes back with the next change feed: the file would show twice.
    throw UploadError::sessionUnusable("the completion names node " + response.node.id + ", not " +
                                       *replacedNodeId);
  }
  if (response.conflict) {
    database.applyRemote(transaction, response.node);
  } else {
    database.bindServerNode(transaction, nodeInode, response.node);
  }
  std::optional<UploadRecord> row = database.upload(transaction, id);
  if (row && (row->status == UploadStatus::writing || row->dirty)) {
    rebaseForAnotherUpload(*row, response, database.clock().now());
    database.updateUpload(transaction, *row);
    return true;
  }
  database.deleteUpload(transaction, id);
  return false;
}

std::set<std::string> siblingNameKeys(const DriveDatabase& database, const std::string& parentId,
                                      std::int64_t inode) {
  return database.writer().read([&](Transaction& transaction) {
    std::set<std::string> keys;
    transaction.forEachRow("SELECT nameKey FROM nodes WHERE parentId = ? AND inode != ?",
                           {parentId, inode},
                           [&](const Row& row) { keys.insert(row.get<std::string>("nameKey")); });
    return keys;
  });
}

std::optional<Date> nextUploadWakeDate(const DriveDatabase& database, Date now) {
  return database.writer().read([&](Transaction& transaction) {
    return transaction
        .fetchOne(
            "SELECT MIN(nextAttemptAt) AS wake FROM uploads "
            "WHERE status IN (?, ?) AND nextAttemptAt > ?",
            {uploadStatusText(UploadStatus::pending), uploadStatusText(UploadStatus::uploading),
             storedValue(now)},
            [](const Row& row) { return row.get<std::optional<Date>>("wake"); })
        .value_or(std::nullopt);
  });
}

}  // namespace varnel
