// Varnel/store/drive_database_statements.h
//
// The statements of the DriveDatabase operations that lookups, creates, reads, writes, removals
// and upload completions run once or more per call, named so that tests can hold their query plans
// to what they must be: one probe or one walk of an index over the rows they are about, whatever
// else the drive holds. Used by the store's own sources; nothing else runs them.

#ifndef VARNEL_STORE_DRIVE_DATABASE_STATEMENTS_H_
#define VARNEL_STORE_DRIVE_DATABASE_STATEMENTS_H_

#include <string_view>

namespace varnel::DriveDatabaseStatements {

// The server id of a row: inode bound.
inline constexpr std::string_view serverId = "SELECT id FROM nodes WHERE inode = ?";

// The row with a server id: the id bound.
inline constexpr std::string_view nodeByServerId = "SELECT * FROM nodes WHERE id = ? LIMIT 1";

// The first child of a folder with a name key (rows with a server id first, then the smallest
// inode): parent id and name key bound. The few rows of one name are sorted, never the folder.
inline constexpr std::string_view childByKey =
    "SELECT * FROM nodes WHERE parentId = ? AND nameKey = ? ORDER BY id IS NULL, inode LIMIT 1";

// Whether a folder has a child with a name key other than one row: parent id, name key and the
// row's inode bound. One probe of the few rows of that name, however large the folder.
inline constexpr std::string_view siblingNameKey =
    "SELECT 1 FROM nodes WHERE parentId = ? AND nameKey = ? AND inode != ? LIMIT 1";

// Removes the row with the bound server id, every row with a server id below it, and the
// local-only rows directly inside those. "+id" keeps the unique index of the server id out of
// the local-only rows' branch: its NULL entries are every local-only row of the drive, in any
// folder, where the index on the parent holds only those of the removed folders.
inline constexpr std::string_view deleteSubtree =
    "WITH RECURSIVE subtree(id) AS (\n"
    "    SELECT ? UNION\n"
    "    SELECT n.id FROM nodes n JOIN subtree s ON n.parentId = s.id WHERE n.id IS NOT NULL\n"
    ")\n"
    "DELETE FROM nodes WHERE id IN subtree OR (+id IS NULL AND parentId IN subtree)";

// Removes the other rows carrying a server id that a row takes: the id and the row's inode bound.
inline constexpr std::string_view deleteOtherServerRows =
    "DELETE FROM nodes WHERE id = ? AND inode != ?";

// The count of listing changes of a folder: its server id bound.
inline constexpr std::string_view folderChangeCount =
    "SELECT changeCount FROM folder_changes WHERE parentId = ?";

// The newest upload row of a node: its inode bound.
inline constexpr std::string_view uploadForNode =
    "SELECT * FROM uploads WHERE nodeInode = ? ORDER BY id DESC LIMIT 1";

// The upload rows whose session has a version: the version bound.
inline constexpr std::string_view uploadsOfVersion = "SELECT * FROM uploads WHERE versionId = ?";

// Whether a server node is recorded as stray: its id bound.
inline constexpr std::string_view strayNode = "SELECT 1 FROM stray_nodes WHERE id = ?";

// Takes away the records of the unclaimed sessions of a version: the version bound.
inline constexpr std::string_view takeUnclaimedVersion =
    "DELETE FROM unclaimed_sessions WHERE versionId = ?";

// The header this device made for a version of a node it uploaded: node id and version bound.
inline constexpr std::string_view ownHeader =
    "SELECT enc FROM own_headers WHERE nodeId = ? AND versionId = ?";

// Whether the node of another row than one may hold a name for now because the row's rename is
// not sent yet: the row's inode, whether only rows not yet bound count, the server folder of the
// name and the failed upload status bound. A bound row counts wherever it is (the server's name
// and folder of its node are not kept); a row not yet bound only while an upload of it may still
// make its node in that folder. Walks the few pending renames, each a probe of its row and of its
// upload rows, however many files wait for their upload; CROSS JOIN keeps that order.
inline constexpr std::string_view renameMayFreeName =
    "SELECT EXISTS (SELECT 1 FROM pending_renames r CROSS JOIN nodes n ON n.inode = r.inode "
    "WHERE r.inode != ? AND CASE WHEN n.id IS NOT NULL THEN NOT ? ELSE EXISTS (SELECT 1 FROM "
    "uploads u WHERE u.nodeInode = r.inode AND u.parentId = ? AND u.status != ?) END) AS held";

// The next rows of the upload queue: the rows due at a time, oldest first, after a row id, a
// number of them at most. The time (stored date text), the id and the count bound. The statuses
// are written out so that the planner walks the queue's own index (uploads_due, which holds the
// waiting rows only, in id order, with their next attempt) and stops at the count, however many
// rows wait or have failed.
inline constexpr std::string_view dueUploadsAfter =
    "SELECT * FROM uploads WHERE status IN ('pending', 'uploading') "
    "AND (nextAttemptAt IS NULL OR nextAttemptAt <= ?) AND id > ? ORDER BY id ASC LIMIT ?";

// The earliest next attempt of a waiting row later than a time: the time bound. The first entry
// after the time in the index of the waiting rows' next attempts (uploads_retries).
inline constexpr std::string_view nextUploadAttempt =
    "SELECT nextAttemptAt AS wake FROM uploads WHERE status IN ('pending', 'uploading') "
    "AND nextAttemptAt > ? ORDER BY nextAttemptAt ASC LIMIT 1";

// Whether a row names a snapshot file: its name bound.
inline constexpr std::string_view snapshotNamed =
    "SELECT EXISTS (SELECT 1 FROM uploads WHERE snapshotName = ?) AS named";

}  // namespace varnel::DriveDatabaseStatements

#endif  // VARNEL_STORE_DRIVE_DATABASE_STATEMENTS_H_
