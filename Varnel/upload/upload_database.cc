#include "Varnel/upload/upload_database.h"

#include <utility>
#include <vector>

#include "Varnel/platform/sqlite/stored_form.h"
#include "Varnel/store/model_forms.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/upload_error.h"
#include "Varnel/upload/upload_names.h"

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

// The header this device made for the session (its row's, as the session recorded it) stays the
// node's for the session's version: the completion's answer, and every later listing of that
// version, is the server's word, which could name another file's wrapped key (a wrap names no
// node). Nothing when the row no longer holds that session.
void keepOwnHeader(const DriveDatabase& database, Transaction& transaction, const DriveNode& node,
                   const std::optional<UploadRecord>& row,
                   const std::optional<std::string>& sessionVersionId) {
  if (!row || !row->enc || !sessionVersionId || row->versionId != sessionVersionId ||
      node.versionId != sessionVersionId) {
    return;
  }
  database.recordOwnUpload(transaction, node.id, *sessionVersionId, *row->enc);
}

}  // namespace

std::optional<std::string> completionRefusal(Transaction& transaction,
                                             const CompleteUploadResponse& response,
                                             std::int64_t nodeInode,
                                             const std::optional<std::string>& replacedNodeId,
                                             const std::optional<std::string>& sessionVersionId) {
  const DriveNode& node = response.node;
  if (!response.conflict && replacedNodeId) {
    // Bound to this file's row, another node would take its place here while the node it
    // replaces comes back with the next change feed: the file would show twice.
    if (node.id == *replacedNodeId) return std::nullopt;
    return "the completion names node " + node.id + ", not " + *replacedNodeId;
  }
  // A node of its own (the new file, or the copy beside a file changed meanwhile) holds this
  // session's version. A row that has its id already is that node only when it holds that version
  // too (the change feed stored it first); any other is another file, whose row would go.
  if (sessionVersionId && node.versionId != sessionVersionId) {
    return "the completion names node " + node.id + " of version " +
           node.versionId.value_or("none") + ", not the session's " + *sessionVersionId;
  }
  std::optional<std::pair<std::int64_t, std::optional<std::string>>> held = transaction.fetchOne(
      "SELECT inode, versionId FROM nodes WHERE id = ?", {node.id}, [](const Row& row) {
        return std::pair{row.get<std::int64_t>("inode"),
                         row.get<std::optional<std::string>>("versionId")};
      });
  if (held && held->first != nodeInode && (!sessionVersionId || held->second != sessionVersionId)) {
    return "the completion names node " + node.id + ", which is another file";
  }
  return std::nullopt;
}

bool applyCompletedUpload(const DriveDatabase& database, Transaction& transaction,
                          const CompleteUploadResponse& response, std::int64_t nodeInode,
                          std::int64_t id, const std::optional<std::string>& replacedNodeId,
                          const std::optional<std::string>& sessionVersionId) {
  if (std::optional<std::string> refusal =
          completionRefusal(transaction, response, nodeInode, replacedNodeId, sessionVersionId)) {
    throw UploadError::sessionUnusable(*refusal);
  }
  if (response.conflict) {
    database.applyRemote(transaction, response.node);
  } else {
    database.bindServerNode(transaction, nodeInode, response.node);
  }
  std::optional<UploadRecord> row = database.upload(transaction, id);
  keepOwnHeader(database, transaction, response.node, row, sessionVersionId);
  if (row && (row->status == UploadStatus::writing || row->dirty)) {
    rebaseForAnotherUpload(*row, response, database.clock().now());
    database.updateUpload(transaction, *row);
    return true;
  }
  database.deleteUpload(transaction, id);
  return false;
}

namespace {

// The inode of the node row holding server node `id`; none when no row does.
std::optional<std::int64_t> inodeHolding(Transaction& transaction, const std::string& id) {
  return transaction.fetchOne("SELECT inode FROM nodes WHERE id = ?", {id},
                              [](const Row& row) { return row.get<std::int64_t>("inode"); });
}

std::vector<std::int64_t> uploadIdsOfNode(Transaction& transaction, std::int64_t nodeInode) {
  return transaction.fetchAll("SELECT id FROM uploads WHERE nodeInode = ? ORDER BY id", {nodeInode},
                              [](const Row& row) { return row.get<std::int64_t>("id"); });
}

// The upload rows of `nodeInode` made on `oldBase` of node `nodeId` are made on `newBase`: a
// version this device made itself is no change of another device to keep apart from them. A
// session opened on the old base would make a conflict copy at its completion: it is reset.
void moveUploadBase(const DriveDatabase& database, Transaction& transaction, std::int64_t nodeInode,
                    const std::string& nodeId, const std::optional<std::string>& oldBase,
                    const std::optional<std::string>& newBase) {
  if (!oldBase || oldBase == newBase) return;
  for (std::int64_t id : uploadIdsOfNode(transaction, nodeInode)) {
    modifyUploadRecord(
        transaction, id,
        [&](UploadRecord& row) {
          if (row.nodeId != nodeId || row.baseVersionId != oldBase) return;
          row.baseVersionId = newBase;
          if (row.uploadId) row.resetSession();
        },
        database.clock());
  }
}

CompletionRecord settleUnclaimedCompletion(const DriveDatabase& database, Transaction& transaction,
                                           const CompleteUploadResponse& response,
                                           const CompletedSession& session) {
  const DriveNode& node = response.node;
  const std::optional<std::int64_t> holder = inodeHolding(transaction, node.id);
  if (!response.conflict && session.replacedNodeId == node.id) {
    if (!holder) return {CompletionRecord::Kind::unclaimed, node.id};
    database.bindServerNode(transaction, *holder, node);
    moveUploadBase(database, transaction, *holder, node.id, session.baseVersionId, node.versionId);
    return {CompletionRecord::Kind::unclaimed, std::nullopt};
  }
  if (holder && !uploadIdsOfNode(transaction, *holder).empty()) {
    return {CompletionRecord::Kind::unclaimed, std::nullopt};
  }
  if (holder) database.deleteSubtree(transaction, node.id);
  return {CompletionRecord::Kind::unclaimed, node.id};
}

}  // namespace

CompletionRecord recordCompletion(const DriveDatabase& database, Transaction& transaction,
                                  const CompleteUploadResponse& response,
                                  const CompletedSession& session) {
  std::optional<UploadRecord> row = database.upload(transaction, session.id);
  if (row && row->uploadId == session.uploadId && database.node(transaction, row->nodeInode)) {
    const bool requeued =
        applyCompletedUpload(database, transaction, response, row->nodeInode, session.id,
                             session.replacedNodeId, session.versionId);
    forgetUnclaimedSession(transaction, session.uploadId);
    return {requeued ? CompletionRecord::Kind::requeued : CompletionRecord::Kind::recorded,
            std::nullopt};
  }
  CompletionRecord record = settleUnclaimedCompletion(database, transaction, response, session);
  // Recorded with the answer: the trash is asked after the commit, and a kill in between must
  // not leave the node for the next pull to list again.
  if (record.strayNodeId) database.recordStrayNode(transaction, *record.strayNodeId);
  forgetUnclaimedSession(transaction, session.uploadId);
  return record;
}

std::vector<UnclaimedSession> unclaimedSessions(const DriveDatabase& database) {
  // The whole table: it holds the few sessions that wait to be settled, most often none.
  return database.writer().read([&](Transaction& transaction) {
    return transaction.fetchAll(
        "SELECT * FROM unclaimed_sessions ORDER BY uploadId", {}, [](const Row& row) {
          UnclaimedSession unclaimed;
          unclaimed.session =
              CompletedSession{row.get<std::int64_t>("uploadRowId"),
                               row.get<std::string>("uploadId"), row.get<std::string>("versionId"),
                               row.get<std::optional<std::string>>("replacedNodeId"),
                               row.get<std::optional<std::string>>("baseVersionId")};
          unclaimed.parentId = row.get<std::string>("parentId");
          unclaimed.size = row.get<std::int64_t>("size");
          unclaimed.dirty = row.get<bool>("dirty");
          if (DatabaseValue enc = row.value("enc"); !enc.isNull()) {
            unclaimed.enc = modelJsonForm<FileEncryption>().load(enc);
          }
          return unclaimed;
        });
  });
}

void forgetUnclaimedSession(Transaction& transaction, const std::string& uploadId) {
  transaction.execute("DELETE FROM unclaimed_sessions WHERE uploadId = ?", {uploadId});
}

bool isUnclaimedSession(Transaction& transaction, const std::string& uploadId) {
  return transaction
      .fetchOne("SELECT 1 AS held FROM unclaimed_sessions WHERE uploadId = ?", {uploadId},
                [](const Row&) { return true; })
      .value_or(false);
}

bool folderStillHere(Transaction& transaction, const std::string& folderId) {
  return transaction
      .fetchOne("SELECT 1 AS found FROM nodes WHERE id = ?", {folderId},
                [](const Row&) { return true; })
      .value_or(false);
}

std::vector<std::string> freeAltNames(const DriveDatabase& database, const std::string& name,
                                      const std::string& parentId, std::int64_t inode) {
  return database.writer().read([&](Transaction& transaction) {
    return makeAltNames(name, false, [&](const std::string& nameKey) {
      return database.hasSiblingNameKey(transaction, parentId, nameKey, inode);
    });
  });
}

std::optional<Date> nextUploadWakeDate(const DriveDatabase& database, Date now) {
  return database.nextUploadAttempt(now);
}

}  // namespace varnel
