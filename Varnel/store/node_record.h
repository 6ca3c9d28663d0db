// Varnel/store/node_record.h
//
// One row of the table "nodes": a file or folder the drive knows locally, either a copy of a node
// the server described or a file created here and not uploaded yet. A plain value: copyable,
// comparable and hashable over all 17 fields in declaration order.
//
// Each field is stored in the column of its own name: dates as fixed-width UTC text, booleans as
// 0/1, `type` as "file" or "folder", `enc` as sorted compact JSON, absent optionals as NULL
// (`nodeRecordTable()` declares this once).

#ifndef VARNEL_STORE_NODE_RECORD_H_
#define VARNEL_STORE_NODE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/models/drive_node.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/sqlite/record_table.h"

namespace varnel {

struct NodeRecord {
  static constexpr std::string_view tableName = "nodes";
  static constexpr std::int64_t rootInode = 2;
  static constexpr std::string_view rootId = "root";

  // The columns that queries filter and order by.
  struct Columns {
    static constexpr std::string_view inode = "inode";
    static constexpr std::string_view id = "id";
    static constexpr std::string_view localId = "localId";
    static constexpr std::string_view parentId = "parentId";
    static constexpr std::string_view name = "name";
    static constexpr std::string_view nameKey = "nameKey";
    static constexpr std::string_view type = "type";
    static constexpr std::string_view versionId = "versionId";
  };

  std::optional<std::int64_t> inode;    // row id; absent until inserted; 2 for the root
  std::optional<std::string> id;        // server id, "root" for the root; absent for a local file
  std::optional<std::string> localId;   // UUID of a local file until it is bound to the server
  std::optional<std::string> parentId;  // parent's server id, "root" at the top; absent for root
  std::string name;     // as shown; "Unreadable item <id>" when the server gave no name
  std::string nameKey;  // makeNameKey(name); whoever assigns `name` assigns this too
  DriveNodeType type = DriveNodeType::file;
  std::int64_t size = 0;
  std::optional<std::string> mimeType;
  std::optional<std::string> versionId;  // the chunk cache keys cached content by it
  std::optional<std::string> sha256;
  std::int64_t seq = 0;
  Date createdAt{};
  Date updatedAt{};
  bool encrypted = false;
  bool unreadable = false;  // built from a server node without a name
  // The header of version `versionId`. For a version this device uploaded, the database keeps the
  // header it made apart from the row and puts it here whenever it stores the row from a server
  // answer (DriveDatabase::recordOwnUpload).
  std::optional<FileEncryption> enc;

  // An empty record (the form the database layer fills from a row).
  NodeRecord() = default;

  // Stores every argument and sets `nameKey` to makeNameKey(name). Throws E2ECryptoError
  // (invalidInput) when `name` is not well-formed UTF-8.
  NodeRecord(std::optional<std::int64_t> inode, std::optional<std::string> id,
             std::optional<std::string> localId, std::optional<std::string> parentId,
             std::string name, DriveNodeType type, std::int64_t size,
             std::optional<std::string> mimeType, std::optional<std::string> versionId,
             std::optional<std::string> sha256, std::int64_t seq, Date createdAt, Date updatedAt,
             bool encrypted, bool unreadable, std::optional<FileEncryption> enc);

  // A new row (no inode, no local id) from a server node: its parent or "root", its name or the
  // unreadable placeholder, and every other stored field from the node. The node's trashedAt,
  // deleted and encryptedName are not kept.
  static NodeRecord fromServer(const DriveNode& node);

  // Overwrites every field but `inode` from `node` as fromServer does (so `localId` is cleared).
  void merge(const DriveNode& node);

  // The row as a server node; absent for the root row and for a row without a server id.
  std::optional<DriveNode> driveNode() const;

  // The folded form of a name used for lookups, uniqueness among siblings and search: NFC, then
  // the locale-independent full lower-case mapping, then final sigma to sigma. Throws
  // E2ECryptoError (invalidInput) when `name` is not well-formed UTF-8.
  static std::string makeNameKey(std::string_view name);

  // "Unreadable item " followed by `id`.
  static std::string unreadableName(std::string_view id);

  // Whether `inode` is present and is 2.
  bool isRoot() const { return inode == rootInode; }
  bool isFolder() const { return type == DriveNodeType::folder; }
  // `parentId` as the server's API expects it: absent for "root" and for no parent.
  std::optional<std::string> serverParentId() const;
  // Whether the server does not know the row yet (no server id).
  bool isLocal() const { return !id.has_value(); }

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// The declaration of the table "nodes": every field in its column, key `inode` (the row id). Built
// once; shared by every thread.
const RecordTable<NodeRecord>& nodeRecordTable();

}  // namespace varnel

template <>
struct std::hash<varnel::NodeRecord> {
  std::size_t operator()(const varnel::NodeRecord& record) const noexcept;
};

#endif  // VARNEL_STORE_NODE_RECORD_H_
