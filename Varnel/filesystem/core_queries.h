// Varnel/filesystem/core_queries.h
//
// The file-system core's own queries on the drive database: paged children, child checks, inode
// lookup by server id, directory fingerprints, version ids in bulk, read-change-write of one node
// row, and the upload-row steps that creation, removal, content and rename need. Only the core
// uses them, so they live here as functions over `DriveDatabase` rather than as its members.
//
// Each function either runs in a read or write transaction of its own (it takes only the
// database) or inside the caller's transaction (it also takes the `Transaction&`, which must be
// a write transaction where the function writes). Every database failure passes to the caller as
// the access layer's DatabaseError, unchanged; a row that cannot be decoded is one too. All
// functions are thread-safe as the database is; none keeps state.

#ifndef VARNEL_FILESYSTEM_CORE_QUERIES_H_
#define VARNEL_FILESYSTEM_CORE_QUERIES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Varnel/filesystem/node_changes.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/sqlite/transaction.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/node_record.h"
#include "Varnel/store/upload_record.h"

namespace varnel::CoreQueries {

// Most inodes bound into one "IN (...)" list.
inline constexpr std::size_t maximumInodesPerStatement = 500;

// The listed columns: those of a node row that attributes are made of (inode, name, type, size,
// versionId, createdAt and updatedAt) and the name key, which a listing compares with the names of
// local items. The rows that listings and lookups read hold only these;
// every other field keeps its default (so such a row has neither server id nor parent: whoever
// reads it knows the folder it came from). Reading the rest (the encryption JSON above all) for
// every entry of a large folder would cost more than the whole listing otherwise does.

// The children of directory `directoryInode` whose inode is greater than `cookie`, by inode
// ascending, at most `limit` of them (keyset paging: pass the last inode of a page as the next
// cookie; rows added or removed between pages never shift the others), with the listed columns.
// Empty when the directory has no server id (missing or local-only), when `limit` is 0 or less,
// or when `cookie` is beyond every inode. Each page is one walk of the index
// "nodes_on_parent_inode" from the cookie on: its cost does not grow with the folder. Own read.
std::vector<NodeRecord> childrenPage(const DriveDatabase& database, std::int64_t directoryInode,
                                     std::uint64_t cookie, std::int64_t limit);

// One row of a page as a listing reads it: the listed columns, the texts in place (valid only while
// the row is visited).
struct ListedChild {
  std::int64_t inode = 0;
  std::string_view name;
  std::string_view nameKey;
  DriveNodeType type = DriveNodeType::file;
  std::int64_t size = 0;
  std::optional<std::string_view> versionId;
  Date createdAt{};
  Date updatedAt{};

  bool isFolder() const { return type == DriveNodeType::folder; }

  // The listed columns of `row` (inode 0 when it has none), viewing its texts: valid while `row`
  // lives unchanged.
  static ListedChild of(const NodeRecord& row) {
    ListedChild child{row.inode.value_or(0), row.name,      row.nameKey,  row.type, row.size,
                      std::nullopt,          row.createdAt, row.updatedAt};
    if (row.versionId) child.versionId = *row.versionId;
    return child;
  }
};

// The rows of one page of `childrenPage` of the folder whose server id is `parentId` (without
// their uploads), visited in order without a copy: a listing makes its entries from them in place.
// Visits nothing when `limit` is 0 or less or `cookie` is beyond every inode. Returns how many
// rows it visited (fewer than `limit`: the folder has no rows after them). A row that cannot be
// decoded fails the call with a DatabaseError of kind decoding, rows before it visited; an
// exception from `visit` passes on. One walk of the index "nodes_on_parent_inode". Inside a read.
std::int64_t visitChildrenPage(Transaction& transaction, const std::string& parentId,
                               std::uint64_t cookie, std::int64_t limit,
                               const std::function<void(const ListedChild&)>& visit);

// The query of one page: parent id, cookie and limit bound in that order.
inline constexpr std::string_view childrenPageQuery =
    "SELECT inode, name, nameKey, type, size, versionId, createdAt, updatedAt FROM nodes "
    "WHERE parentId = ? AND inode > ? ORDER BY inode LIMIT ?";

// The child of the folder whose server id is `parentId` with the name key `nameKey`, chosen as
// DriveDatabase::child chooses it (rows with a server id before local-only rows, then the
// smallest inode), with the listed columns; absent when there is none. Each step is one probe of
// the index "nodes_on_parent_name", so a lookup costs the same however many rows of the drive are
// local-only (files waiting for their first upload). Inside a read.
std::optional<NodeRecord> listedChild(Transaction& transaction, const std::string& parentId,
                                      const std::string& nameKey);

// The two probes of `listedChild`, parent id and name key bound in that order: the rows with a
// server id, then the local-only rows. Both name their index: without it SQLite plans "id IS NULL"
// on the unique index of the server id, whose NULL entries are every local-only row of the drive,
// in any folder, and a lookup of a new name would walk them all.
inline constexpr std::string_view listedChildQuery =
    "SELECT inode, name, nameKey, type, size, versionId, createdAt, updatedAt FROM nodes "
    "INDEXED BY nodes_on_parent_name "
    "WHERE parentId = ? AND nameKey = ? AND id IS NOT NULL ORDER BY inode LIMIT 1";
inline constexpr std::string_view listedLocalChildQuery =
    "SELECT inode, name, nameKey, type, size, versionId, createdAt, updatedAt FROM nodes "
    "INDEXED BY nodes_on_parent_name "
    "WHERE parentId = ? AND nameKey = ? AND id IS NULL ORDER BY inode LIMIT 1";

// What a row is as far as resolving a path through it needs: its type and server id.
struct Identity {
  DriveNodeType type = DriveNodeType::file;
  std::optional<std::string> id;
};

// The type and server id of the row `inode`; absent when there is no such row. Inside a read.
std::optional<Identity> identity(Transaction& transaction, std::int64_t inode);

// The staging name of the newest upload row (highest id) of node `inode`; absent when it has none.
// One probe of the index on the uploads' node inode. Inside a read.
std::optional<std::string> newestStagingName(Transaction& transaction, std::int64_t inode);

// Whether any row has the directory's server id as parent; false when the directory has no server
// id. Own read.
bool hasChildren(const DriveDatabase& database, std::int64_t directoryInode);

// The inode of the row whose server id is `id`; absent when there is none. Inside a read.
std::optional<std::int64_t> inodeForServerId(Transaction& transaction, const std::string& id);

// What the directory lists as of now, in one number: a hash of its server id and of the store's
// count of changes to its children (DriveDatabase::folderChangeCount: a child added, deleted or
// moved, or a change of a child's inode, name, size, version id or update time). Any such change
// made after this call, by any process, changes it (barring a 64-bit collision of SHA-256); a row
// written again with the values it had does not. It costs two index probes whatever the folder's
// size, so a listing can take it when it starts and a check of many tracked folders stays cheap.
// Compare fingerprints of one directory only, within one process. Absent when the directory has
// no server id. Own read.
std::optional<std::uint64_t> directoryFingerprint(const DriveDatabase& database,
                                                  std::int64_t directoryInode);

// The position of the newest entry of the log of row changes ("node_changes"; 0 when it holds
// none). One probe. Inside a read.
std::int64_t nodeChangePosition(Transaction& transaction);

// The rows the log of row changes names after `position`, each with where it is now, and the
// folders its entries name (see NodeChanges). Incomplete, at the log's newest position, when the
// log no longer holds the entry after `position`, or when its newest position is below
// `position` (another file took the database's place). One range read of the log, and for each
// entry a probe of the row and of its folders. Inside a read.
NodeChanges nodeChangesAfter(Transaction& transaction, std::int64_t position);

// The version id of each of `inodes` that has a row (absent for a row without one); inodes
// without a row have no entry. Runs one statement per 500 inodes in the given order (none for no
// inodes). Inside a read.
std::unordered_map<std::int64_t, std::optional<std::string>> versionIds(
    Transaction& transaction, std::span<const std::int64_t> inodes);

// The staging name of the newest upload row (highest id) of each node whose inode is above
// `after` and at most `last`, by inode; nodes without upload rows have no entry. For the staged
// copies among a page's rows: one walk of the uploads' index over the page's inodes, which costs
// nothing for rows that have no upload (most of them), where a probe per row would cost a third
// of the page. Inside a read.
std::vector<std::pair<std::int64_t, std::string>> newestUploads(Transaction& transaction,
                                                                std::int64_t after,
                                                                std::int64_t last);

// The query of `newestUploads`: `after` and `last` bound in that order.
inline constexpr std::string_view newestUploadsQuery =
    "SELECT nodeInode, stagingName FROM uploads WHERE nodeInode > ? AND nodeInode <= ? "
    "ORDER BY nodeInode, id";

// Reads the node row `inode`, applies `mutation` to a copy and writes only the columns that now
// differ; returns the copy, or absent (calling nothing) when there is no such row. The copy keeps
// the row's inode whatever the mutation does; a mutation that changes `name` must set `nameKey`
// too (NodeRecord::makeNameKey), as for every NodeRecord.
// An exception from `mutation` passes on with nothing written. Inside a write.
std::optional<NodeRecord> updateNode(const DriveDatabase& database, Transaction& transaction,
                                     std::int64_t inode,
                                     const std::function<void(NodeRecord&)>& mutation);

// Deletes every upload row of node `nodeInode` and returns their staging names by row id (the
// caller removes those files). Inside a write.
std::vector<std::string> deleteUploads(Transaction& transaction, std::int64_t nodeInode);

// Every upload row whose status is `writing`, by id. Inside a read.
std::vector<UploadRecord> writingUploads(Transaction& transaction);

// Moves the upload rows of node `sourceInode` onto node `target`, so that they upload as a new
// version of it: the target's own upload rows are deleted; each source row gets the target's
// inode and, from the target's row as it stands in the transaction, server id, version (as base),
// parent ("root" when it has none) and name, loses its session (upload id, version, encryption,
// snapshot, mode, part size and count, expiry, completed parts) and is stamped now, every column
// written; the source's node row is deleted, with its pending rename, when it is not the target's.
// Returns the staging names of the deleted target rows (the caller removes those files). A target
// without an inode changes nothing and gives nothing. When the source is the target itself its rows
// are its own pending content: they are kept (and restarted), never deleted. Inside a write (the
// caller's one transaction for the whole move).
std::vector<std::string> retargetUploads(const DriveDatabase& database, Transaction& transaction,
                                         const NodeRecord& target, std::int64_t sourceInode);

// Gives every upload row of node `nodeInode` the name `name` and the parent `parentId`, stamped
// now; only changed columns are written. A row of a new file with a session keeps the name and
// folder its session creates the file under. Inside a write.
void modifyUploads(const DriveDatabase& database, Transaction& transaction, std::int64_t nodeInode,
                   const std::string& name, const std::string& parentId);

// Whether a rename of node `nodeInode` waits to be sent (DriveDatabase::pendingRename), read in a
// read transaction of its own.
bool pendingRenameRecorded(const DriveDatabase& database, std::int64_t nodeInode);

// Whether an upload row of node `nodeInode` has a server session (the session names the file
// as it was called when the session was opened). Inside a read or a write.
bool hasUploadSession(Transaction& transaction, std::int64_t nodeInode);

}  // namespace varnel::CoreQueries

#endif  // VARNEL_FILESYSTEM_CORE_QUERIES_H_
