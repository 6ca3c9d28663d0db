/*
 * Fills node rows from server nodes, turns them back into server nodes, and declares how their
 * fields map to table columns. fromServer and merge share one copying path, which sets name and
 * nameKey together and writes "root" for an absent parent; driveNode goes the other way and turns
 * "root" back into an absent parent. A field added to the row has to be considered in the
 * constructor, merge, driveNode, the table declaration and the hash.
 */
#include "Varnel/store/node_record.h"

#include <utility>

#include "Varnel/crypto/name_key.h"
#include "Varnel/store/model_forms.h"
#include "Varnel/store/record_hash.h"

namespace varnel {

// nameKey is computed from the member, because the parameter of the same name has been moved from
// by then. This relies on name being declared before nameKey, since members are initialized in
// declaration order.
NodeRecord::NodeRecord(std::optional<std::int64_t> inode, std::optional<std::string> id,
                       std::optional<std::string> localId, std::optional<std::string> parentId,
                       std::string name, DriveNodeType type, std::int64_t size,
                       std::optional<std::string> mimeType, std::optional<std::string> versionId,
                       std::optional<std::string> sha256, std::int64_t seq, Date createdAt,
                       Date updatedAt, bool encrypted, bool unreadable,
                       std::optional<FileEncryption> enc)
    : inode(inode),
      id(std::move(id)),
      localId(std::move(localId)),
      parentId(std::move(parentId)),
      name(std::move(name)),
      nameKey(makeNameKey(this->name)),
      type(type),
      size(size),
      mimeType(std::move(mimeType)),
      versionId(std::move(versionId)),
      sha256(std::move(sha256)),
      seq(seq),
      createdAt(createdAt),
      updatedAt(updatedAt),
      encrypted(encrypted),
      unreadable(unreadable),
      enc(std::move(enc)) {}

// merge leaves inode alone, so it stays absent as in a default record.
NodeRecord NodeRecord::fromServer(const DriveNode& node) {
  NodeRecord record;
  record.merge(node);
  return record;
}

void NodeRecord::merge(const DriveNode& node) {
  // The key first: when it throws, the record is left as it was.
  std::string newName = node.displayName();
  std::string newNameKey = makeNameKey(newName);
  id = node.id;
  localId.reset();
  parentId = node.parentId.value_or(std::string(rootId));
  name = std::move(newName);
  nameKey = std::move(newNameKey);
  type = node.type;
  size = node.size;
  mimeType = node.mimeType;
  versionId = node.versionId;
  sha256 = node.sha256;
  seq = node.seq;
  createdAt = node.createdAt;
  updatedAt = node.updatedAt;
  encrypted = node.encrypted;
  // Taken from the node, not from the shown text: a real name that happens to read like the
  // placeholder does not mark the row.
  unreadable = !node.name.has_value();
  // The header belongs to the version in versionId, so both are replaced from the same node.
  enc = node.enc;
}

std::optional<DriveNode> NodeRecord::driveNode() const {
  // A local row has no id to give; the root is recognized by inode 2, whatever its id holds.
  if (!id || isRoot()) return std::nullopt;
  // The row keeps no trash or deletion state, so the node goes out as neither trashed nor deleted.
  // The name is the shown text, placeholder included.
  return DriveNode{.id = *id,
                   .parentId = serverParentId(),
                   .type = type,
                   .name = name,
                   .size = size,
                   .mimeType = mimeType,
                   .versionId = versionId,
                   .sha256 = sha256,
                   .seq = seq,
                   .createdAt = createdAt,
                   .updatedAt = updatedAt,
                   .trashedAt = std::nullopt,
                   .deleted = false,
                   .encrypted = encrypted,
                   .encryptedName = std::nullopt,
                   .enc = enc};
}

std::string NodeRecord::makeNameKey(std::string_view name) { return NameCipher::nameKey(name); }

std::string NodeRecord::unreadableName(std::string_view id) {
  return "Unreadable item " + std::string(id);
}

std::optional<std::string> NodeRecord::serverParentId() const {
  // Reverses the default that merge puts in: "root" gives an absent parent, while any other id is
  // returned unchanged.
  if (!parentId || *parentId == rootId) return std::nullopt;
  return parentId;
}

const RecordTable<NodeRecord>& nodeRecordTable() {
  // Only type and enc name a stored form, as case text and as JSON; the other fields rely on the
  // table's own handling of their types.
  static const RecordTable<NodeRecord> table(
      std::string(NodeRecord::tableName),
      {{"inode", &NodeRecord::inode},
       {"id", &NodeRecord::id},
       {"localId", &NodeRecord::localId},
       {"parentId", &NodeRecord::parentId},
       {"name", &NodeRecord::name},
       {"nameKey", &NodeRecord::nameKey},
       {"type", &NodeRecord::type, closedEnumForm<DriveNodeType>()},
       {"size", &NodeRecord::size},
       {"mimeType", &NodeRecord::mimeType},
       {"versionId", &NodeRecord::versionId},
       {"sha256", &NodeRecord::sha256},
       {"seq", &NodeRecord::seq},
       {"createdAt", &NodeRecord::createdAt},
       {"updatedAt", &NodeRecord::updatedAt},
       {"encrypted", &NodeRecord::encrypted},
       {"unreadable", &NodeRecord::unreadable},
       {"enc", &NodeRecord::enc, modelJsonForm<FileEncryption>()}},
      RecordKey<NodeRecord>::rowId("inode", &NodeRecord::inode));
  return table;
}

}  // namespace varnel

std::size_t std::hash<varnel::NodeRecord>::operator()(
    const varnel::NodeRecord& record) const noexcept {
  // Equality compares these same 17 fields, so equal records hash equally. A field taken out of
  // equality must be taken out here as well.
  return varnel::hashRecordFields(
      record.inode, record.id, record.localId, record.parentId, record.name, record.nameKey,
      record.type, record.size, record.mimeType, record.versionId, record.sha256, record.seq,
      record.createdAt, record.updatedAt, record.encrypted, record.unreadable, record.enc);
}
