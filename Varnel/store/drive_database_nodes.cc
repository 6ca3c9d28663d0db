// The operations of DriveDatabase on the table "nodes".

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Varnel/platform/icu/unicode.h"
#include "Varnel/platform/openssl/uuid.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/platform/sqlite/stored_form.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/drive_database_statements.h"
#include "Varnel/store/model_forms.h"

namespace varnel {
namespace {

const RecordTable<NodeRecord>& nodes() { return nodeRecordTable(); }

// The name key of `name`, or absent when `name` is not well-formed UTF-8: every stored key is the
// key of a valid name, so such a name matches no row.
std::optional<std::string> lookupKey(std::string_view name) {
  if (!unicode::isValidUtf8(name)) return std::nullopt;
  return NodeRecord::makeNameKey(name);
}

// The first child of the folder with server id `parentId` whose name key is `nameKey`: rows with a
// server id before local-only rows, then the smallest inode.
std::optional<NodeRecord> childByKey(Transaction& tx, const std::string& parentId,
                                     const std::string& nameKey) {
  return nodes().fetchOne(tx, DriveDatabaseStatements::childByKey, {parentId, nameKey});
}

std::optional<NodeRecord> nodeByServerId(Transaction& tx, const std::string& id) {
  return nodes().fetchOne(tx, DriveDatabaseStatements::nodeByServerId, {id});
}

// The LIKE pattern "%<key>%", with the wildcards and the escape character itself in `key` escaped
// by a backslash.
std::string containsPattern(std::string_view key) {
  std::string pattern = "%";
  pattern.reserve(key.size() + 2);
  for (char c : key) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::vector<std::string> pathNames(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    std::size_t slash = std::min(path.find('/'), path.size());
    if (slash > 0) names.emplace_back(path.substr(0, slash));
    path.remove_prefix(std::min(slash + 1, path.size()));
  }
  return names;
}

}  // namespace

NodeRecord DriveDatabase::root() const {
  std::optional<NodeRecord> root = node(NodeRecord::rootInode);
  if (!root) {
    throw DatabaseError::recordNotFound(std::string(NodeRecord::tableName),
                                        "inode = " + std::to_string(NodeRecord::rootInode));
  }
  return *root;
}

std::optional<NodeRecord> DriveDatabase::node(std::int64_t inode) const {
  return writer_->read([&](Transaction& tx) { return node(tx, inode); });
}

std::optional<NodeRecord> DriveDatabase::node(Transaction& tx, std::int64_t inode) const {
  return nodes().fetch(tx, {inode});
}

std::optional<NodeRecord> DriveDatabase::nodeById(const std::string& id) const {
  return writer_->read([&](Transaction& tx) { return nodeByServerId(tx, id); });
}

std::optional<std::string> DriveDatabase::serverId(Transaction& tx, std::int64_t inode) const {
  return tx
      .fetchOne(DriveDatabaseStatements::serverId, {inode},
                [](const Row& row) { return row.get<std::optional<std::string>>("id"); })
      .value_or(std::nullopt);
}

std::int64_t DriveDatabase::folderChangeCount(Transaction& tx, const std::string& parentId) const {
  return tx
      .fetchOne(DriveDatabaseStatements::folderChangeCount, {parentId},
                [](const Row& row) { return row.get<std::int64_t>("changeCount"); })
      .value_or(0);
}

std::optional<NodeRecord> DriveDatabase::child(std::int64_t parentInode,
                                               std::string_view name) const {
  if (!lookupKey(name)) return std::nullopt;
  return writer_->read([&](Transaction& tx) { return child(tx, parentInode, name); });
}

std::optional<NodeRecord> DriveDatabase::child(Transaction& tx, std::int64_t parentInode,
                                               std::string_view name) const {
  std::optional<std::string> key = lookupKey(name);
  if (!key) return std::nullopt;
  std::optional<std::string> parentId = serverId(tx, parentInode);
  if (!parentId) return std::nullopt;
  return childByKey(tx, *parentId, *key);
}

bool DriveDatabase::hasSiblingNameKey(Transaction& tx, const std::string& parentId,
                                      const std::string& nameKey, std::int64_t inode) const {
  return tx
      .fetchOne(DriveDatabaseStatements::siblingNameKey, {parentId, nameKey, inode},
                [](const Row&) { return true; })
      .has_value();
}

std::vector<NodeRecord> DriveDatabase::children(std::int64_t parentInode) const {
  return writer_->read([&](Transaction& tx) -> std::vector<NodeRecord> {
    std::optional<std::string> parentId = serverId(tx, parentInode);
    if (!parentId) return {};
    return nodes().fetchAll(tx,
                            "SELECT * FROM nodes WHERE parentId = ? "
                            "ORDER BY type = 'folder' DESC, nameKey ASC, inode ASC",
                            {*parentId});
  });
}

std::optional<NodeRecord> DriveDatabase::nodeAtPath(std::string_view path) const {
  std::vector<std::string> keys;
  for (const std::string& name : pathNames(path)) {
    std::optional<std::string> key = lookupKey(name);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return writer_->read([&](Transaction& tx) {
    std::optional<NodeRecord> current = node(tx, NodeRecord::rootInode);
    for (const std::string& key : keys) {
      if (!current || !current->isFolder() || !current->inode) return std::optional<NodeRecord>();
      std::optional<std::string> parentId = serverId(tx, *current->inode);
      current = parentId ? childByKey(tx, *parentId, key) : std::nullopt;
    }
    return current;
  });
}

std::optional<std::vector<std::string>> DriveDatabase::pathComponents(std::int64_t inode) const {
  return writer_->read([&](Transaction& tx) -> std::optional<std::vector<std::string>> {
    std::optional<NodeRecord> current = node(tx, inode);
    std::vector<std::string> names;
    std::set<std::int64_t> passed;
    while (current) {
      if (current->isRoot()) return std::vector<std::string>(names.rbegin(), names.rend());
      // A parent cycle never reaches the root: the walk ends when it comes back to a row.
      if (!passed.insert(current->inode.value_or(0)).second) return std::nullopt;
      names.push_back(current->name);
      if (!current->parentId) return std::nullopt;
      current = nodeByServerId(tx, *current->parentId);
    }
    return std::nullopt;
  });
}

std::vector<NodeRecord> DriveDatabase::search(std::string_view query, std::int64_t limit) const {
  std::optional<std::string> trimmed = unicode::trimmingWhitespaceAndNewlines(query);
  if (!trimmed) return {};
  std::string key = NodeRecord::makeNameKey(*trimmed);
  if (key.empty() || limit <= 0) return {};
  std::string pattern = containsPattern(key);
  return writer_->read([&](Transaction& tx) {
    return nodes().fetchAll(tx,
                            "SELECT * FROM nodes\n"
                            "WHERE id IS NOT NULL AND inode != ? AND unreadable = 0 "
                            "AND nameKey LIKE ? ESCAPE '\\'\n"
                            "ORDER BY type = 'folder' DESC, length(name), nameKey\n"
                            "LIMIT ?",
                            {NodeRecord::rootInode, pattern, limit});
  });
}

std::vector<NodeRecord> DriveDatabase::descendants(const std::string& id) const {
  // Every row has one parent and server ids are unique, so a walk down from `id` can only come
  // back to a row it passed by coming back to `id` itself (a parent cycle through it). Not
  // descending into `id` again therefore ends the walk and reaches every row once, at its one
  // depth, which keeps the order level by level and by inode within a level.
  return writer_->read([&](Transaction& tx) {
    return nodes().fetchAll(
        tx,
        "WITH RECURSIVE subtree(id, depth) AS (\n"
        "    SELECT ?1, 0 UNION ALL\n"
        "    SELECT n.id, s.depth + 1 FROM nodes n JOIN subtree s ON n.parentId = s.id\n"
        "    WHERE n.id IS NOT NULL AND n.id != ?1\n"
        ")\n"
        "SELECT nodes.* FROM nodes JOIN subtree ON nodes.id = subtree.id\n"
        "WHERE subtree.depth > 0 ORDER BY subtree.depth, nodes.inode",
        {id});
  });
}

std::vector<std::string> DriveDatabase::subtreeVersionIds(const std::string& id) const {
  // UNION keeps each id once, so the recursion ends on a parent cycle too.
  return writer_->read([&](Transaction& tx) {
    return tx.fetchAll(
        "WITH RECURSIVE subtree(id) AS (\n"
        "    SELECT ? UNION\n"
        "    SELECT n.id FROM nodes n JOIN subtree s ON n.parentId = s.id WHERE n.id IS NOT NULL\n"
        ")\n"
        "SELECT DISTINCT versionId FROM nodes WHERE id IN subtree AND versionId IS NOT NULL",
        {id}, [](const Row& row) { return row.get<std::string>("versionId"); });
  });
}

std::optional<NodeRecord> DriveDatabase::applyRemote(const DriveNode& node) const {
  return writer_->write([&](Transaction& tx) { return applyRemote(tx, node); });
}

std::optional<NodeRecord> DriveDatabase::applyRemote(Transaction& tx, const DriveNode& node) const {
  if (node.isRemoved()) {
    deleteSubtree(tx, node.id);
    return std::nullopt;
  }
  std::optional<NodeRecord> stored = nodeByServerId(tx, node.id);
  if (!stored) {
    if (std::optional<std::int64_t> own = rowCompletedBy(tx, node)) {
      return bindServerNode(tx, *own, node);
    }
    // A node an upload made whose content is at no name here any more, on its way to the trash:
    // listed, it would bring back a file removed or replaced meanwhile, stand beside the file that
    // took its name and be found in its place.
    if (tx.fetchOne(DriveDatabaseStatements::strayNode, {node.id},
                    [](const Row&) { return true; })) {
      return std::nullopt;
    }
    if (node.type == DriveNodeType::file && node.versionId &&
        tx.execute(DriveDatabaseStatements::takeUnclaimedVersion, {*node.versionId}) > 0) {
      // A session a row let go of completed into it, and nobody recorded the answer.
      recordStrayNode(tx, node.id);
      return std::nullopt;
    }
    NodeRecord created = NodeRecord::fromServer(node);
    keepOwnHeader(tx, created);
    nodes().insert(tx, created);
    return created;
  }
  // An answer the server gave before the change the row holds (a completion that arrives after a
  // rename of the file was stored, a page of changes read before it) would undo that change.
  // A node without a sequence (0) tells nothing of its age and is taken as ever.
  if (node.seq > 0 && node.seq < stored->seq) return stored;
  stored->merge(node);
  keepPendingRename(tx, *stored);
  keepOwnHeader(tx, *stored);
  nodes().update(tx, *stored);
  return stored;
}

std::optional<std::int64_t> DriveDatabase::rowCompletedBy(Transaction& tx,
                                                          const DriveNode& node) const {
  if (node.type != DriveNodeType::file || !node.versionId) return std::nullopt;
  // The server gives a session its version when it opens it, so a node of that version is what
  // the session became: the file this device made, whose answer it has not recorded yet (lost, or
  // its look-up still waits for the server). The same tests as that look-up: size and file key.
  const std::vector<UploadRecord> rows = uploadRecordTable().fetchAll(
      tx, DriveDatabaseStatements::uploadsOfVersion, {*node.versionId});
  for (const UploadRecord& row : rows) {
    if (row.enc != node.enc || (!row.dirty && row.size != node.size)) continue;
    std::optional<NodeRecord> local = this->node(tx, row.nodeInode);
    if (local && !local->id && local->type == DriveNodeType::file) return row.nodeInode;
  }
  return std::nullopt;
}

void DriveDatabase::deleteSubtree(Transaction& tx, const std::string& id) const {
  if (id == NodeRecord::rootId) return;
  // UNION keeps each id once, so the recursion ends on a parent cycle too.
  tx.execute(DriveDatabaseStatements::deleteSubtree, {id});
  dropOrphanedRenames(tx);
}

void DriveDatabase::deleteNode(std::int64_t inode) const {
  writer_->write([&](Transaction& tx) { deleteNode(tx, inode); });
}

void DriveDatabase::deleteNode(Transaction& tx, std::int64_t inode) const {
  if (inode == NodeRecord::rootInode) return;
  std::optional<NodeRecord> stored = node(tx, inode);
  if (!stored) return;
  if (stored->id) {
    deleteSubtree(tx, *stored->id);
  } else {
    nodes().deleteByKey(tx, {inode});
    dropPendingRename(tx, inode);
  }
}

NodeRecord DriveDatabase::createLocal(std::int64_t parentInode, const std::string& name,
                                      const std::optional<std::string>& mimeType) const {
  return writer_->write(
      [&](Transaction& tx) { return createLocal(tx, parentInode, name, mimeType); });
}

NodeRecord DriveDatabase::createLocal(Transaction& tx, std::int64_t parentInode,
                                      const std::string& name,
                                      const std::optional<std::string>& mimeType) const {
  std::optional<std::string> parentId = serverId(tx, parentInode);
  if (!parentId) {
    throw DatabaseError(SQLITE_CONSTRAINT,
                        "parent " + std::to_string(parentInode) + " has no server id");
  }
  Date now = clock_->now();
  NodeRecord record(std::nullopt, std::nullopt, randomUuidString(), std::move(parentId), name,
                    DriveNodeType::file, 0, mimeType, std::nullopt, std::nullopt, 0, now, now,
                    false, false, std::nullopt);
  nodes().insert(tx, record);
  return record;
}

void DriveDatabase::writeNode(const NodeRecord& record) const {
  writer_->write([&](Transaction& tx) { nodes().update(tx, record); });
}

std::optional<NodeRecord> DriveDatabase::bindServerNode(std::int64_t inode,
                                                        const DriveNode& node) const {
  return writer_->write([&](Transaction& tx) { return bindServerNode(tx, inode, node); });
}

std::optional<NodeRecord> DriveDatabase::bindServerNode(Transaction& tx, std::int64_t inode,
                                                        const DriveNode& node) const {
  std::optional<NodeRecord> stored = this->node(tx, inode);
  if (!stored) return applyRemote(tx, node);
  // The server id is unique: another row holding it (the sync engine may have stored the node
  // first) must go before this row takes the id.
  // Any rename left for such a row goes with it: never sendable, it would keep the queue busy.
  if (tx.execute(DriveDatabaseStatements::deleteOtherServerRows, {node.id, inode}) > 0) {
    dropOrphanedRenames(tx);
  }
  if (stored->id == node.id && node.seq > 0 && node.seq < stored->seq) return stored;
  if (!stored->id && node.name && *node.name != stored->name && !pendingRename(tx, inode)) {
    // The server created the new file under an alternative name: its own was taken when the
    // session opened, often by a node of this device whose rename away had not been sent yet. The
    // file keeps the name the user gave it, asked for again now that it exists (a name still
    // taken then goes to an alternative there).
    recordPendingRename(tx, inode, stored->name,
                        stored->parentId.value_or(std::string(NodeRecord::rootId)));
  }
  stored->merge(node);
  keepPendingRename(tx, *stored);
  keepOwnHeader(tx, *stored);
  nodes().update(tx, *stored);
  return stored;
}

std::optional<NodeRecord> DriveDatabase::recordOwnUpload(Transaction& tx, const std::string& nodeId,
                                                         const std::string& versionId,
                                                         const FileEncryption& enc) const {
  tx.execute(
      "INSERT INTO own_headers (nodeId, versionId, enc) VALUES (?, ?, ?) "
      "ON CONFLICT (nodeId, versionId) DO UPDATE SET enc = excluded.enc",
      {nodeId, versionId, modelJsonForm<FileEncryption>().store(enc)});
  std::optional<NodeRecord> stored = nodeByServerId(tx, nodeId);
  if (!stored || stored->versionId != versionId) return std::nullopt;
  stored->enc = enc;
  nodes().update(tx, *stored);
  return stored;
}

std::optional<FileEncryption> DriveDatabase::ownHeader(Transaction& tx, const std::string& nodeId,
                                                       const std::string& versionId) const {
  return tx.fetchOne(DriveDatabaseStatements::ownHeader, {nodeId, versionId}, [](const Row& row) {
    return modelJsonForm<FileEncryption>().load(row.value("enc"));
  });
}

void DriveDatabase::keepOwnHeader(Transaction& tx, NodeRecord& row) const {
  if (!row.id || !row.versionId || row.isFolder()) return;
  if (std::optional<FileEncryption> own = ownHeader(tx, *row.id, *row.versionId)) row.enc = *own;
}

}  // namespace varnel
