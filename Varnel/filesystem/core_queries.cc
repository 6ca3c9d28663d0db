#include "Varnel/filesystem/core_queries.h"

#include <algorithm>
#include <cstring>
#include <limits>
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

// The feed of a fingerprint: every value with its length in front, so that no two different
// sequences of values give the same bytes. The bytes go to the hash a block at a time, so that a
// folder of any size costs a small buffer.
class FingerprintFeed final {
 public:
  void add(std::int64_t value) {
    std::uint8_t bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    append(bytes_, bytes);
  }
  void add(std::string_view text) {
    add(static_cast<std::int64_t>(text.size()));
    append(bytes_, asBytes(text));
    if (bytes_.size() >= kBlock) flush();
  }
  std::uint64_t finish() {
    flush();
    Bytes digest = hash_.finish();
    std::uint64_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;

  void flush() {
    hash_.update(bytes_);
    bytes_.clear();
  }

  Sha256 hash_;
  Bytes bytes_;
};

// The text of `column` in place; a value that is not text fails as reading it as text does.
std::string_view textOf(const Row& row, std::string_view column) {
  std::optional<std::string_view> text = row.text(column);
  if (!text) row.get<std::string>(column);  // throws the column's decoding error
  return text.value_or(std::string_view());
}

void feedChildRow(FingerprintFeed& feed, const Row& row) {
  feed.add(row.get<std::int64_t>("inode"));
  feed.add(textOf(row, "name"));
  feed.add(row.get<std::int64_t>("size"));
  const bool hasVersion = !row.value("versionId").isNull();
  feed.add(hasVersion ? 1 : 0);
  if (hasVersion) feed.add(textOf(row, "versionId"));
  feed.add(static_cast<std::int64_t>(row.get<Date>("updatedAt").time_since_epoch().count()));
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
  // No inode lies beyond the largest signed one, and SQLite reads a negative LIMIT as none.
  if (limit <= 0 ||
      cookie >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return {};
  }
  return database.writer().read([&](Transaction& tx) -> std::vector<NodeRecord> {
    std::optional<std::string> parentId = database.serverId(tx, directoryInode);
    if (!parentId) return {};
    std::vector<NodeRecord> rows;
    rows.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 4096)));
    tx.forEachRow(childrenPageQuery, {*parentId, static_cast<std::int64_t>(cookie), limit},
                  [&](const Row& row) { rows.push_back(listedRow(row)); });
    return rows;
  });
}

std::optional<NodeRecord> listedChild(Transaction& tx, const std::string& parentId,
                                      const std::string& nameKey) {
  // Two probes in the index's own order rather than one query ordered by "id IS NULL, inode",
  // which would sort its rows in a temporary table on every lookup.
  if (std::optional<NodeRecord> synced = tx.fetchOne(
          "SELECT inode, name, nameKey, type, size, versionId, createdAt, updatedAt FROM nodes "
          "WHERE parentId = ? AND nameKey = ? AND id IS NOT NULL ORDER BY inode LIMIT 1",
          {parentId, nameKey}, &listedRow)) {
    return synced;
  }
  return tx.fetchOne(
      "SELECT inode, name, nameKey, type, size, versionId, createdAt, updatedAt FROM nodes "
      "WHERE parentId = ? AND nameKey = ? AND id IS NULL ORDER BY inode LIMIT 1",
      {parentId, nameKey}, &listedRow);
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
    FingerprintFeed feed;
    tx.forEachRow(
        "SELECT inode, name, size, versionId, updatedAt FROM nodes WHERE parentId = ? "
        "ORDER BY inode",
        {*parentId}, [&](const Row& row) { feedChildRow(feed, row); });
    return feed.finish();
  });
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

std::unordered_map<std::int64_t, std::string> newestStagingNames(
    Transaction& tx, std::span<const std::int64_t> inodes) {
  std::unordered_map<std::int64_t, std::string> names;
  forEachInodeGroup(inodes, [&](std::span<const std::int64_t> group) {
    tx.forEachRow(
        "SELECT nodeInode, stagingName FROM uploads WHERE id IN (SELECT MAX(id) FROM "
        "uploads WHERE nodeInode IN (" +
            placeholders(group.size()) + ") GROUP BY nodeInode)",
        Arguments(group.begin(), group.end()), [&](const Row& row) {
          names[row.get<std::int64_t>("nodeInode")] = row.get<std::string>("stagingName");
        });
  });
  return names;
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
                                         const NodeRecord& target, std::int64_t sourceInode) {
  if (!target.inode) return {};
  std::int64_t targetInode = *target.inode;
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
  if (sourceInode != targetInode) nodeRecordTable().deleteByKey(tx, {sourceInode});
  return deleted;
}

void modifyUploads(const DriveDatabase& database, Transaction& tx, std::int64_t nodeInode,
                   const std::string& name, const std::string& parentId) {
  std::vector<std::int64_t> ids =
      tx.fetchAll("SELECT id FROM uploads WHERE nodeInode = ? ORDER BY id", {nodeInode},
                  [](const Row& row) { return row.get<std::int64_t>("id"); });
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
