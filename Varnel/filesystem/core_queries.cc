#include "Varnel/filesystem/core_queries.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "Varnel/platform/openssl/sha256.h"
#include "Varnel/platform/sqlite/stored_form.h"
#include "Varnel/store/model_forms.h"

namespace varnel::CoreQueries {
namespace {

const RecordTable<UploadRecord>& uploads() { return uploadRecordTable(); }

// A node row of a query that selects the listed columns.
NodeRecord listedRow(const Row& row) {
  static const std::vector<const RecordColumn<NodeRecord>*> columns =
      nodeRecordTable().columnsNamed(
          {"inode", "name", "nameKey", "type", "size", "versionId", "createdAt", "updatedAt"});
  return RecordTable<NodeRecord>::decode(row, columns);
}

std::vector<UploadRecord> uploadsOfNode(Transaction& tx, std::int64_t nodeInode) {
  return uploads().fetchAll(tx, "SELECT * FROM uploads WHERE nodeInode = ? ORDER BY id",
                            {nodeInode});
}

// The text of `column` in place; a value that is not text fails as reading it as text does.
std::string_view textOf(const Row& row, std::string_view column) {
  std::optional<std::string_view> text = row.text(column);
  if (!text) row.get<std::string>(column);  // throws the column's decoding error
  return text.value_or(std::string_view());
}

// The text of `column` in place, absent for NULL; any other value fails as reading it does.
std::optional<std::string_view> optionalTextOf(const Row& row, std::string_view column) {
  if (std::optional<std::string_view> text = row.text(column)) return text;
  row.get<std::optional<std::string>>(column);  // NULL reads as nothing; any other value throws
  return std::nullopt;
}

// The row's "type", read in place for the two texts it holds.
DriveNodeType nodeTypeOf(const Row& row) {
  static const auto form = closedEnumForm<DriveNodeType>();
  std::optional<std::string_view> text = row.text("type");
  if (text == "file") return DriveNodeType::file;
  if (text == "folder") return DriveNodeType::folder;
  return row.get("type", form);  // throws the column's decoding error
}

// "?,?,...,?" with `count` placeholders.
std::string placeholders(std::size_t count) {
  std::string text(count * 2 - 1, ',');
  for (std::size_t i = 0; i < count; ++i) text[i * 2] = '?';
  return text;
}

// Calls `body` with `inodes` in consecutive groups of at most `maximumInodesPerStatement`.
template <typename Body>
void forEachInodeGroup(std::span<const std::int64_t> inodes, const Body& body) {
  for (std::size_t start = 0; start < inodes.size(); start += maximumInodesPerStatement) {
    body(inodes.subspan(start, std::min(maximumInodesPerStatement, inodes.size() - start)));
  }
}

}  // namespace

std::vector<NodeRecord> childrenPage(const DriveDatabase& database, std::int64_t directoryInode,
                                     std::uint64_t cookie, std::int64_t limit) {
  return database.writer().read([&](Transaction& tx) -> std::vector<NodeRecord> {
    std::optional<std::string> parentId = database.serverId(tx, directoryInode);
    if (!parentId) return {};
    std::vector<NodeRecord> rows;
    visitChildrenPage(tx, *parentId, cookie, limit, [&](const ListedChild& child) {
      NodeRecord& row = rows.emplace_back();
      row.inode = child.inode;
      row.name = child.name;
      row.nameKey = child.nameKey;
      row.type = child.type;
      row.size = child.size;
      if (child.versionId) row.versionId = std::string(*child.versionId);
      row.createdAt = child.createdAt;
      row.updatedAt = child.updatedAt;
    });
    return rows;
  });
}

std::int64_t visitChildrenPage(Transaction& tx, const std::string& parentId, std::uint64_t cookie,
                               std::int64_t limit,
                               const std::function<void(const ListedChild&)>& visit) {
  // No inode lies beyond the largest signed one, and SQLite reads a negative LIMIT as none.
  if (limit <= 0 ||
      cookie >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return 0;
  }
  static const DateForm date;
  std::int64_t visited = 0;
  ListedChild child;
  tx.forEachRow(childrenPageQuery, {parentId, static_cast<std::int64_t>(cookie), limit},
                [&](const Row& row) {
                  child.inode = row.get<std::int64_t>("inode");
                  child.name = textOf(row, "name");
                  child.nameKey = textOf(row, "nameKey");
                  child.type = nodeTypeOf(row);
                  child.size = row.get<std::int64_t>("size");
                  child.versionId = optionalTextOf(row, "versionId");
                  child.createdAt = row.get("createdAt", date);
                  child.updatedAt = row.get("updatedAt", date);
                  ++visited;
                  visit(child);
                });
  return visited;
}

std::optional<NodeRecord> listedChild(Transaction& tx, const std::string& parentId,
                                      const std::string& nameKey) {
  // Two probes in the index's own order rather than one query ordered by "id IS NULL, inode",
  // which would sort its rows in a temporary table on every lookup.
  if (std::optional<NodeRecord> synced =
          tx.fetchOne(listedChildQuery, {parentId, nameKey}, &listedRow)) {
    return synced;
  }
  return tx.fetchOne(listedLocalChildQuery, {parentId, nameKey}, &listedRow);
}

std::optional<Identity> identity(Transaction& tx, std::int64_t inode) {
  static const auto type = closedEnumForm<DriveNodeType>();
  return tx.fetchOne("SELECT type, id FROM nodes WHERE inode = ?", {inode}, [](const Row& row) {
    return Identity{row.get("type", type), row.get<std::optional<std::string>>("id")};
  });
}

std::optional<std::string> newestStagingName(Transaction& tx, std::int64_t inode) {
  return tx.fetchOne("SELECT stagingName FROM uploads WHERE nodeInode = ? ORDER BY id DESC LIMIT 1",
                     {inode}, [](const Row& row) { return row.get<std::string>("stagingName"); });
}

bool hasChildren(const DriveDatabase& database, std::int64_t directoryInode) {
  return database.writer().read([&](Transaction& tx) {
    std::optional<std::string> parentId = database.serverId(tx, directoryInode);
    if (!parentId) return false;
    return tx
        .fetchOne("SELECT EXISTS (SELECT 1 FROM nodes WHERE parentId = ?) AS found", {*parentId},
                  [](const Row& row) { return row.get<bool>("found"); })
        .value_or(false);
  });
}

std::optional<std::int64_t> inodeForServerId(Transaction& tx, const std::string& id) {
  return tx.fetchOne("SELECT inode FROM nodes WHERE id = ?", {id},
                     [](const Row& row) { return row.get<std::int64_t>("inode"); });
}

std::optional<std::uint64_t> directoryFingerprint(const DriveDatabase& database,
                                                  std::int64_t directoryInode) {
  return database.writer().read([&](Transaction& tx) -> std::optional<std::uint64_t> {
    std::optional<std::string> parentId = database.serverId(tx, directoryInode);
    if (!parentId) return std::nullopt;
    const std::int64_t changes = database.folderChangeCount(tx, *parentId);
    // The count's bytes, then the id's: a fixed-width value first, so no two pairs give one feed.
    Bytes feed(sizeof changes);
    std::memcpy(feed.data(), &changes, sizeof changes);
    append(feed, asBytes(*parentId));
    Bytes digest = sha256(feed);
    std::uint64_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  });
}

std::int64_t nodeChangePosition(Transaction& tx) {
  return tx
      .fetchOne("SELECT MAX(position) AS newest FROM node_changes", {},
                [](const Row& row) { return row.get<std::optional<std::int64_t>>("newest"); })
      .value_or(std::nullopt)
      .value_or(0);
}

NodeChanges nodeChangesAfter(Transaction& tx, std::int64_t position) {
  NodeChanges changes;
  // One aggregate per statement: SQLite answers a lone MIN or MAX from an end of the key, where
  // both in one statement scan the whole log.
  auto [first, newest] = *tx.fetchOne(
      "SELECT (SELECT MIN(position) FROM node_changes) AS first, "
      "(SELECT MAX(position) FROM node_changes) AS newest",
      {}, [](const Row& row) {
        return std::pair{row.get<std::optional<std::int64_t>>("first"),
                         row.get<std::optional<std::int64_t>>("newest")};
      });
  changes.position = static_cast<std::uint64_t>(newest.value_or(0));
  // Positions run without a gap from the first entry kept to the newest.
  changes.complete = newest ? (*first <= position + 1 && *newest >= position) : position == 0;
  if (!changes.complete) return changes;
  std::map<std::uint64_t, NodeChanges::Row> rows;
  std::set<std::uint64_t> folders;
  tx.forEachRow(
      "SELECT c.inode AS inode, (SELECT f.inode FROM nodes f WHERE f.id = c.parentId) AS folder, "
      "n.name AS name, (SELECT p.inode FROM nodes p WHERE p.id = n.parentId) AS parent "
      "FROM node_changes c LEFT JOIN nodes n ON n.inode = c.inode WHERE c.position > ?",
      {position}, [&](const Row& row) {
        const auto inode = static_cast<std::uint64_t>(row.get<std::int64_t>("inode"));
        if (auto folder = row.get<std::optional<std::int64_t>>("folder")) {
          folders.insert(static_cast<std::uint64_t>(*folder));
        }
        if (rows.contains(inode)) return;
        NodeChanges::Row& changed = rows[inode];
        changed.inode = inode;
        if (auto parent = row.get<std::optional<std::int64_t>>("parent")) {
          changed.parentInode = static_cast<std::uint64_t>(*parent);
          changed.name = textOf(row, "name");
          folders.insert(*changed.parentInode);
        }
      });
  changes.rows.reserve(rows.size());
  for (auto& [inode, row] : rows) changes.rows.push_back(std::move(row));
  changes.folders.assign(folders.begin(), folders.end());
  return changes;
}

std::unordered_map<std::int64_t, std::optional<std::string>> versionIds(
    Transaction& tx, std::span<const std::int64_t> inodes) {
  std::unordered_map<std::int64_t, std::optional<std::string>> versions;
  forEachInodeGroup(inodes, [&](std::span<const std::int64_t> group) {
    tx.forEachRow(
        "SELECT inode, versionId FROM nodes WHERE inode IN (" + placeholders(group.size()) + ")",
        Arguments(group.begin(), group.end()), [&](const Row& row) {
          versions[row.get<std::int64_t>("inode")] =
              row.get<std::optional<std::string>>("versionId");
        });
  });
  return versions;
}

std::vector<std::pair<std::int64_t, std::string>> newestUploads(Transaction& tx, std::int64_t after,
                                                                std::int64_t last) {
  std::vector<std::pair<std::int64_t, std::string>> newest;
  // By inode, then by id: the last row of each inode is its newest.
  tx.forEachRow(newestUploadsQuery, {after, last}, [&](const Row& row) {
    auto inode = row.get<std::int64_t>("nodeInode");
    std::string name = row.get<std::string>("stagingName");
    if (!newest.empty() && newest.back().first == inode) {
      newest.back().second = std::move(name);
    } else {
      newest.emplace_back(inode, std::move(name));
    }
  });
  return newest;
}

std::optional<NodeRecord> updateNode(const DriveDatabase& database, Transaction& tx,
                                     std::int64_t inode,
                                     const std::function<void(NodeRecord&)>& mutation) {
  std::optional<NodeRecord> stored = database.node(tx, inode);
  if (!stored) return std::nullopt;
  NodeRecord changed = *stored;
  mutation(changed);
  changed.inode = stored->inode;
  nodeRecordTable().updateChanges(tx, *stored, changed);
  return changed;
}

std::vector<std::string> deleteUploads(Transaction& tx, std::int64_t nodeInode) {
  std::vector<std::string> names =
      tx.fetchAll("SELECT stagingName FROM uploads WHERE nodeInode = ? ORDER BY id", {nodeInode},
                  [](const Row& row) { return row.get<std::string>("stagingName"); });
  tx.execute("DELETE FROM uploads WHERE nodeInode = ?", {nodeInode});
  return names;
}

std::vector<UploadRecord> writingUploads(Transaction& tx) {
  return uploads().fetchAll(tx, "SELECT * FROM uploads WHERE status = ? ORDER BY id",
                            {uploadStatusText(UploadStatus::writing)});
}

std::vector<std::string> retargetUploads(const DriveDatabase& database, Transaction& tx,
                                         const NodeRecord& targetAsRead, std::int64_t sourceInode) {
  if (!targetAsRead.inode) return {};
  std::int64_t targetInode = *targetAsRead.inode;
  // The target as it stands now: an upload of it may have completed since the caller read it, and
  // the moved rows must be made on the version it made, not taken for another device's change.
  const NodeRecord target = database.node(tx, targetInode).value_or(targetAsRead);
  // When source and target are one node, the target's rows are the very rows being moved: they
  // hold its only copy of the written content and must not be deleted.
  std::vector<std::string> deleted;
  if (sourceInode != targetInode) deleted = deleteUploads(tx, targetInode);
  Date now = database.clock().now();
  for (UploadRecord record : uploadsOfNode(tx, sourceInode)) {
    record.nodeInode = targetInode;
    record.nodeId = target.id;
    record.baseVersionId = target.versionId;
    record.parentId = target.parentId.value_or(std::string(NodeRecord::rootId));
    record.name = target.name;
    record.clearSession();
    record.updatedAt = now;
    database.updateUpload(tx, record);
  }
  // With its pending rename, if it has one: a rename left for a row that is gone could never be
  // sent, nor ever be dropped, and the queue would never be quiet.
  if (sourceInode != targetInode) database.deleteNode(tx, sourceInode);
  return deleted;
}

void modifyUploads(const DriveDatabase& database, Transaction& tx, std::int64_t nodeInode,
                   const std::string& name, const std::string& parentId) {
  // A new file's open session makes its node under the name and in the folder its row holds, and
  // what finds that node should the answer be lost looks there: such a row keeps them, the new
  // ones going as a pending rename.
  std::vector<std::int64_t> ids = tx.fetchAll(
      "SELECT id FROM uploads WHERE nodeInode = ? AND (uploadId IS NULL OR nodeId IS NOT NULL) "
      "ORDER BY id",
      {nodeInode}, [](const Row& row) { return row.get<std::int64_t>("id"); });
  for (std::int64_t id : ids) {
    modifyUploadRecord(
        tx, id,
        [&](UploadRecord& row) {
          row.name = name;
          row.parentId = parentId;
        },
        database.clock());
  }
}

bool hasUploadSession(Transaction& tx, std::int64_t nodeInode) {
  return tx
      .fetchOne("SELECT 1 AS found FROM uploads WHERE nodeInode = ? AND uploadId IS NOT NULL",
                {nodeInode}, [](const Row&) { return true; })
      .has_value();
}

bool pendingRenameRecorded(const DriveDatabase& database, std::int64_t nodeInode) {
  return database.writer().read(
      [&](Transaction& tx) { return database.pendingRename(tx, nodeInode).has_value(); });
}

}  // namespace varnel::CoreQueries
