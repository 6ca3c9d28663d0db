// The renames of files that the server has not been told of yet: recorded, read with the server
// id of their row, finished by revision, and kept in the rows that a server node is merged into.

#include "Varnel/store/drive_database.h"
#include "Varnel/store/drive_database_statements.h"
#include "Varnel/store/upload_status.h"

namespace varnel {
namespace {

constexpr const char* kSelectRenames =
    "SELECT r.inode, r.name, r.parentId, r.revision, n.id AS nodeId "
    "FROM pending_renames r JOIN nodes n ON n.inode = r.inode ";

PendingRename pendingRenameOf(const Row& row) {
  return PendingRename{row.get<std::int64_t>("inode"), row.get<std::string>("name"),
                       row.get<std::string>("parentId"), row.get<std::int64_t>("revision"),
                       row.get<std::optional<std::string>>("nodeId")};
}

}  // namespace

std::int64_t DriveDatabase::recordPendingRename(Transaction& tx, std::int64_t inode,
                                                const std::string& name,
                                                const std::string& parentId) const {
  tx.execute(
      "INSERT INTO pending_renames (inode, name, parentId, revision) VALUES (?, ?, ?, 1)\n"
      "ON CONFLICT (inode) DO UPDATE SET name = excluded.name, parentId = excluded.parentId,\n"
      "  revision = revision + 1",
      {inode, name, parentId});
  return tx
      .fetchOne("SELECT revision FROM pending_renames WHERE inode = ?", {inode},
                [](const Row& row) { return row.get<std::int64_t>("revision"); })
      .value_or(0);
}

std::optional<PendingRename> DriveDatabase::pendingRename(Transaction& tx,
                                                          std::int64_t inode) const {
  return tx.fetchOne(std::string(kSelectRenames) + "WHERE r.inode = ?", {inode}, &pendingRenameOf);
}

std::vector<PendingRename> DriveDatabase::sendablePendingRenames() const {
  return writer_->read([&](Transaction& tx) {
    return tx.fetchAll(std::string(kSelectRenames) + "WHERE n.id IS NOT NULL ORDER BY r.inode", {},
                       &pendingRenameOf);
  });
}

bool DriveDatabase::finishPendingRename(Transaction& tx, std::int64_t inode,
                                        std::int64_t revision) const {
  return tx.execute("DELETE FROM pending_renames WHERE inode = ? AND revision = ?",
                    {inode, revision}) > 0;
}

void DriveDatabase::dropPendingRename(Transaction& tx, std::int64_t inode) const {
  tx.execute("DELETE FROM pending_renames WHERE inode = ?", {inode});
}

void DriveDatabase::keepPendingRename(Transaction& tx, NodeRecord& row) const {
  if (!row.inode) return;
  std::optional<PendingRename> pending = pendingRename(tx, *row.inode);
  if (!pending) return;
  row.nameKey = NodeRecord::makeNameKey(pending->name);
  row.name = pending->name;
  row.parentId = pending->parentId;
  row.unreadable = false;  // the name is the one written here
}

bool DriveDatabase::renameMayFreeName(Transaction& tx, std::int64_t inode,
                                      const std::string& parentId, bool onlyUnbound) const {
  // A row whose upload failed for good makes no node until the user saves it again: counted, it
  // would hold every rename into a name another device took, for ever.
  return tx
      .fetchOne(DriveDatabaseStatements::renameMayFreeName,
                {inode, onlyUnbound, parentId, std::string(uploadStatusText(UploadStatus::failed))},
                [](const Row& row) { return row.get<bool>("held"); })
      .value_or(false);
}

void DriveDatabase::dropOrphanedRenames(Transaction& tx) const {
  tx.execute("DELETE FROM pending_renames WHERE inode NOT IN (SELECT inode FROM nodes)");
}

}  // namespace varnel
