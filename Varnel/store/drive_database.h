// Varnel/store/drive_database.h
//
// The core library's handle on the drive's one local SQLite database, "drive.sqlite" in the shared
// container: opening it (with its schema and ordered migrations) and every operation on its tables
// "nodes", "uploads", "pins", "pending_renames" and "sync_state"; the per-folder counts of
// listing changes and the log of changed rows that triggers keep in "folder_changes" and
// "node_changes"; and the server upload sessions that triggers record in "abandoned_sessions" when
// the upload rows that named them drop them. Every process of the product opens the
// same file; they coordinate only through the database's own locking (write-ahead log: concurrent
// readers, one writer at a time).
//
// Each operation runs in one read or write transaction of its own. Operations that callers need to
// combine (the sync engine applies a whole change-feed page and its cursor in one transaction, the
// uploader reads, rewrites and deletes in one) also come in a form taking the `Transaction&` of a
// transaction the caller holds, opened with `writer().write(...)` or `writer().read(...)`; those
// forms add no transaction of their own.
//
//   auto database = DriveDatabase::open(appGroup);
//   database->writer().write([&](Transaction& tx) {
//     for (const DriveNode& node : page.items) database->applyRemote(tx, node);
//     database->setCursor(tx, page.cursor);
//   });
//
// Every operation throws the access layer's DatabaseError unchanged (busy after the 10-second
// wait, I/O, constraint violations, rows that cannot become records); a failed own-transaction
// write changes nothing. Lookups report a missing row as an absent result, never as an error.

#ifndef VARNEL_STORE_DRIVE_DATABASE_H_
#define VARNEL_STORE_DRIVE_DATABASE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/models/drive_node.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/sqlite/database.h"
#include "Varnel/platform/sqlite/database_migrator.h"
#include "Varnel/platform/sqlite/transaction.h"
#include "Varnel/store/app_group.h"
#include "Varnel/store/node_record.h"
#include "Varnel/store/pending_rename.h"
#include "Varnel/store/pin_record.h"
#include "Varnel/store/upload_record.h"

namespace varnel {

// Immutable after construction and thread-safe: any number of threads may call any operation at
// once (reads run side by side on the pool's readers; writes one at a time on its writer). The
// in-transaction forms run on the calling thread inside the caller's transaction.
class DriveDatabase final {
 public:
  // ---- Opening ----------------------------------------------------------------------------

  // Makes sure the container's folders exist (`AppGroup::ensureDirectories`), then opens
  // `group.databaseURL()` as `open(path)` does. Throws the folders'
  // std::filesystem::filesystem_error (opening nothing), or what `open(path)` throws.
  static std::shared_ptr<DriveDatabase> open(
      const AppGroup& group, std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

  // Opens the database file at `file` (creating it, with mode 0600, when it does not exist; its
  // folder must exist) in write-ahead-log mode with foreign keys on and a 10-second busy time-out,
  // and migrates it to the current schema before returning. Safe when several processes open one
  // new file at the same moment. Throws DatabaseError when the file cannot be opened, is not a
  // database, this process cannot write it or its folder, or a migration fails (no handle is
  // returned then; the next open tries the pending migrations again). A row that a migration
  // cannot read (such as a name that is not valid UTF-8) fails with DatabaseError of kind
  // decoding naming the file and the row, and leaves the rows as they were.
  static std::shared_ptr<DriveDatabase> open(
      const std::filesystem::path& file,
      std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

  // Takes `writer` (a database the caller configured itself; REQUIRES: not null) and applies
  // `migrator()` to it. `clock` gives the current time that operations store (creation of local
  // rows, pins, the cursor's time, `writeUpload`). Throws DatabaseError when a migration fails.
  explicit DriveDatabase(std::shared_ptr<Database> writer,
                         std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

  DriveDatabase(const DriveDatabase&) = delete;
  DriveDatabase& operator=(const DriveDatabase&) = delete;

  // The sixteen migrations, in the order "v1", "v2-e2e", "v3-upload-dirty", "v4-upload-version",
  // "v5-upload-replaces", "v6-nodes-parent-inode" (the index "nodes_on_parent_inode" on
  // (parentId, inode), which serves the keyset pages of a folder's children),
  // "v7-pending-renames", "v8-folder-changes" (the table "folder_changes" and the triggers on
  // "nodes" that keep `folderChangeCount`), "v9-node-changes" (the log "node_changes", below),
  // "v10-abandoned-sessions" (the table "abandoned_sessions" and the triggers on "uploads" that
  // fill it; see `abandonedSessions`), "v11-unsynced-uploads" (the table "unsynced_uploads" and
  // the trigger that empties it with its row; see `markUnsynced`), "v12-uploads-by-version" (the
  // index "uploads_on_versionId", by which a node of the change feed finds the upload that made
  // it), "v13-own-upload-headers" (the column `ownVersionId` of "nodes", which "v16-own-headers"
  // replaces), "v14-stray-nodes" (the table "stray_nodes"; see `recordStrayNode`),
  // "v15-unclaimed-sessions" (the table "unclaimed_sessions" and the triggers on "uploads" that
  // fill it: the sessions a row let go after its every part was sent, whose completion may have
  // made a node nobody recorded; the uploader reads and forgets them, upload_database.h),
  // "v16-own-headers" (the table "own_headers": the header this device made for each version it
  // uploaded, by node and version, filled from the rows' `ownVersionId`, which goes; see
  // `recordOwnUpload`) and "v17-upload-queue" (the indexes "uploads_due", "uploads_retries" and
  // "uploads_on_snapshotName", by which the uploader's loop reads only the rows a pass starts;
  // see `dueUploads`, `nextUploadAttempt` and `namesSnapshot`).
  // Built once; shared.
  static const DatabaseMigrator& migrator();

  // The log of row changes, "node_changes" (position INTEGER PRIMARY KEY, inode, parentId): the
  // triggers on "nodes" append one entry, in the writing transaction, for every change that
  // `folderChangeCount` counts, with the row's inode and the server id of the folder it was in
  // (a move, or a change of inode, appends a second entry with the new inode and folder). Each
  // entry takes the next position; the log keeps the newest `kNodeChangeLogLength` entries, so
  // the positions it holds run without a gap from its first entry to its newest. A reader that
  // remembers the newest position it read learns every row changed since by reading after it,
  // as long as the log still holds the entry that follows.
  static constexpr std::int64_t kNodeChangeLogLength = 65536;

  // The access layer's database: its `write` opens a write transaction for the in-transaction
  // forms below, its `read` a read transaction (it is also this handle's reader).
  Database& writer() const noexcept { return *writer_; }

  // The clock whose `now()` the operations store.
  const Clock& clock() const noexcept { return *clock_; }

  // ---- Nodes -----------------------------------------------------------------------------

  // The root row (inode 2). No operation deletes it; should it be missing all the same, throws
  // DatabaseError of kind recordNotFound.
  NodeRecord root() const;

  // The row whose inode is `inode`; absent when there is none.
  std::optional<NodeRecord> node(std::int64_t inode) const;
  std::optional<NodeRecord> node(Transaction& transaction, std::int64_t inode) const;

  // The row whose server id is `id`; absent when there is none.
  std::optional<NodeRecord> nodeById(const std::string& id) const;

  // The server id of the row `inode`; absent when the row is missing or local-only.
  std::optional<std::string> serverId(Transaction& transaction, std::int64_t inode) const;

  // How many changes to the listing of the folder whose server id is `parentId` the file has
  // counted: a child row added or deleted (a move counts in both folders), or a change of a
  // child's inode, name, size, version id or update time, by whatever statement of whatever
  // program wrote it (triggers count them in the writing transaction; a row written again with
  // the values it had counts nothing). 0 when none was counted. Only grows, so equal counts
  // read at two moments mean that no such change came in between. One probe of the table
  // "folder_changes".
  std::int64_t folderChangeCount(Transaction& transaction, const std::string& parentId) const;

  // The child of folder `parentInode` whose name key is that of `name`: among several, rows with a
  // server id before local-only rows, then the smallest inode. Absent when the parent has no
  // server id, nothing matches, or `name` is not well-formed UTF-8 (no stored key can equal it).
  std::optional<NodeRecord> child(std::int64_t parentInode, std::string_view name) const;
  std::optional<NodeRecord> child(Transaction& transaction, std::int64_t parentInode,
                                  std::string_view name) const;

  // Whether a row of folder `parentId` (a server id, "root" at the top) other than row `inode` has
  // the name key `nameKey` (NodeRecord::makeNameKey). One probe of the index on parent and name
  // key, whatever the folder holds.
  bool hasSiblingNameKey(Transaction& transaction, const std::string& parentId,
                         const std::string& nameKey, std::int64_t inode) const;

  // Every row directly inside folder `parentInode`: folders first, then by name key, then by
  // inode. Empty when the parent has no server id.
  std::vector<NodeRecord> children(std::int64_t parentInode) const;

  // The row at `path` below the root: components split at "/", empty ones dropped ("." and ".."
  // are ordinary names), each found as `child` finds it; the root row for "" or "/". Absent when a
  // component is missing, a non-final component is not a folder, or the path is not UTF-8.
  std::optional<NodeRecord> nodeAtPath(std::string_view path) const;

  // The names from the root down to the row `inode`, outermost first, the row's own name last;
  // empty for the root. Absent when the row is missing, an ancestor is missing or has no parent,
  // or the chain of parents comes back to a row it passed (a parent cycle).
  std::optional<std::vector<std::string>> pathComponents(std::int64_t inode) const;

  // Rows whose name key contains the name key of `query` (white space and line breaks at both ends
  // removed first; "%", "_" and "\" match themselves), leaving out local-only rows, the root and
  // unreadable rows: folders first, then shorter names, then by name key; at most `limit` rows.
  // Empty, without touching the database, for an empty key, a limit of 0 or less, or a query that
  // is not well-formed UTF-8.
  std::vector<NodeRecord> search(std::string_view query, std::int64_t limit) const;

  // Every row with a server id at any depth below the node `id` (not the node itself, no
  // local-only row), level by level and by inode within a level. Ends on a parent cycle: each row
  // appears once, at the first depth it is reached.
  std::vector<NodeRecord> descendants(const std::string& id) const;

  // The distinct non-NULL version ids of the node `id` and of every row with a server id below
  // it, in no defined order.
  std::vector<std::string> subtreeVersionIds(const std::string& id) const;

  // Stores a server node. A node that is neither deleted nor trashed is merged into the row with
  // its server id (inode kept, local id cleared, every other field from the node), else bound to
  // the local-only file row whose upload session it is (`rowCompletedBy`), else inserted as a new
  // row; the row is returned. A new file node that is recorded as stray, or whose version an
  // unclaimed session has (migration "v15-unclaimed-sessions", whose records of that version it
  // takes away, recording the node as stray), is not stored: absent is returned, as its content is
  // at no name here. A row with a pending rename keeps its name and folder (the
  // server has not been told yet). A deleted or trashed node removes its row and everything
  // below it (`deleteSubtree`; "root" is never removed) and gives absent. No test is made that the
  // parent exists. A node of a lower sequence (not 0) than the row's own (older news) leaves the
  // row as it is.
  std::optional<NodeRecord> applyRemote(const DriveNode& node) const;
  std::optional<NodeRecord> applyRemote(Transaction& transaction, const DriveNode& node) const;

  // Removes the row with server id `id`, every row with a server id below it at any depth, and
  // every local-only row directly inside one of those, with their pending renames. Nothing for
  // "root". Rows of other tables that refer to them are left alone.
  void deleteSubtree(Transaction& transaction, const std::string& id) const;

  // Removes the row `inode`: a server row with everything below it (as `deleteSubtree`), a
  // local-only row alone. Nothing for inode 2 or a missing row.
  void deleteNode(std::int64_t inode) const;
  void deleteNode(Transaction& transaction, std::int64_t inode) const;

  // Inserts and returns a new local-only file row under folder `parentInode`: a new random UUID as
  // local id, `name` and its key, size 0, `mimeType`, created and updated now. Throws DatabaseError
  // with SQLITE_CONSTRAINT and the message "parent <parentInode> has no server id" (nothing
  // written) when the parent is missing or local-only, and E2ECryptoError (invalidInput) when
  // `name` is not well-formed UTF-8.
  NodeRecord createLocal(std::int64_t parentInode, const std::string& name,
                         const std::optional<std::string>& mimeType) const;
  NodeRecord createLocal(Transaction& transaction, std::int64_t parentInode,
                         const std::string& name, const std::optional<std::string>& mimeType) const;

  // Writes every column of the row whose inode is `record.inode` from `record`. Throws
  // DatabaseError of kind recordNotFound (nothing written) when there is no such row.
  void writeNode(const NodeRecord& record) const;

  // Gives the row `inode` its server node: deletes every other row carrying `node.id` (only those
  // rows), merges the node into the row (inode kept, local id cleared; name and folder kept while a
  // rename of the row is pending) and writes it; the merged row is returned. A row that had no
  // server node yet and is named otherwise than the node keeps its name, recorded as a pending
  // rename. When the row is missing, does and returns what `applyRemote` of the node does. The
  // node's deleted and trashed marks are not looked at when the row exists. A row that holds the
  // node already at a higher sequence than the node's (not 0) keeps what it holds.
  std::optional<NodeRecord> bindServerNode(std::int64_t inode, const DriveNode& node) const;
  std::optional<NodeRecord> bindServerNode(Transaction& transaction, std::int64_t inode,
                                           const DriveNode& node) const;

  // Records that this device uploaded version `versionId` of the node `nodeId` with the header
  // `enc` it made (a second record of the same node and version replaces the first). From then on
  // every row that `applyRemote` or `bindServerNode` stores of that node at that version carries
  // `enc`, whatever header the server names, however many listings of other versions came in
  // between, and even after the row was removed and the node listed again. The row with that id,
  // when it holds that version now, takes `enc` at once and is returned; absent otherwise.
  std::optional<NodeRecord> recordOwnUpload(Transaction& transaction, const std::string& nodeId,
                                            const std::string& versionId,
                                            const FileEncryption& enc) const;

  // The header recorded by `recordOwnUpload` for version `versionId` of the node `nodeId`; absent
  // when this device recorded none (the version was made elsewhere).
  std::optional<FileEncryption> ownHeader(Transaction& transaction, const std::string& nodeId,
                                          const std::string& versionId) const;

  // ---- Uploads ---------------------------------------------------------------------------

  // Inserts `record` with every field as given (an absent id lets the database assign the next
  // one) and returns it with `id` set. A present id that is taken fails with SQLite's constraint
  // error.
  UploadRecord insertUpload(const UploadRecord& record) const;
  UploadRecord insertUpload(Transaction& transaction, const UploadRecord& record) const;

  // Writes every column of the row whose id is `record.id` from `record`, `updatedAt` as given.
  // Throws DatabaseError of kind recordNotFound (nothing written) when there is no such row.
  void updateUpload(Transaction& transaction, const UploadRecord& record) const;

  // As `updateUpload` in a write transaction of its own, except that the row's `updatedAt` is the
  // current time (the caller's value is not changed).
  void writeUpload(const UploadRecord& record) const;

  // Deletes the row `id`; a missing row is no error. The in-transaction form tells whether a row
  // was deleted. The row's sessions are recorded as abandoned as every delete of a row records
  // them (`abandonedSessions`).
  void deleteUpload(std::int64_t id) const;
  bool deleteUpload(Transaction& transaction, std::int64_t id) const;

  // The row `id`; absent when there is none.
  std::optional<UploadRecord> upload(std::int64_t id) const;
  std::optional<UploadRecord> upload(Transaction& transaction, std::int64_t id) const;

  // The newest row (highest id) of the file `inode`; absent when it has none.
  std::optional<UploadRecord> uploadForNode(std::int64_t inode) const;
  std::optional<UploadRecord> uploadForNode(Transaction& transaction, std::int64_t inode) const;

  // A row whose server upload id is `uploadId` (the first the database returns); absent when none.
  std::optional<UploadRecord> uploadByUploadId(const std::string& uploadId) const;

  // Every row, by id ascending (creation order).
  std::vector<UploadRecord> allUploads() const;

  // The rows to work on at `now` (the caller's time): pending or uploading, with no next attempt
  // time or one not later than `now` (compared as stored date text), by id ascending.
  std::vector<UploadRecord> dueUploads(Date now) const;
  // The first `limit` of those whose id is above `afterId`: a walk of the queue's index that
  // reads the rows it returns and the waiting rows in their back-off before them, however many
  // rows wait after them.
  std::vector<UploadRecord> dueUploads(Date now, std::int64_t afterId, std::int64_t limit) const;

  // The earliest `nextAttemptAt` of a pending or uploading row later than `after`; absent when
  // there is none. One probe of an index.
  std::optional<Date> nextUploadAttempt(Date after) const;

  // Whether any row names `name` as its snapshot (`snapshotName`); one probe of an index.
  bool namesSnapshot(const std::string& name) const;

  // ---- Abandoned sessions ----------------------------------------------------------------

  // The server upload sessions recorded as abandoned, by upload id. Triggers on "uploads" record
  // one, with the time, in the transaction of whatever statement (of any program) drops it, so
  // that a row never takes the only record of a session with it:
  //   - a deleted row's `uploadId`, and its `replacesUploadId` while it has no `uploadId`;
  //   - a changed row's `uploadId` or `replacesUploadId` that it names in neither column
  //     afterwards, a `replacesUploadId` again only when the row had no `uploadId`.
  // A row's `uploadId` is recorded only while a part of its session is not recorded in
  // `completedParts` (one part for a single-part session, `partCount` otherwise): a session with
  // every part may have been asked to complete and is never recorded. A `replacesUploadId` beside
  // an `uploadId` is not recorded either: the server ended it when it opened the session that
  // replaced it. A session recorded already keeps its first record. One walk of the table's key
  // (the table holds only sessions not yet aborted: a few rows).
  std::vector<std::string> abandonedSessions() const;

  // Removes the record of `uploadId` (the session is ended on the server); nothing when there is
  // none. Committed without waiting for the disk: a record that a power loss brings back is only
  // aborted once more.
  void forgetAbandonedSession(const std::string& uploadId) const;

  // ---- Stray nodes ---------------------------------------------------------------------------

  // Records server node `id` ("stray_nodes", migration "v14-stray-nodes") as one to move to the
  // trash: an upload made it, and its content is at no name here any more. Recorded inside the
  // transaction that learnt it, so that the move is asked again after a kill until the server
  // took it. A node recorded already stays recorded once.
  void recordStrayNode(Transaction& transaction, const std::string& id) const;

  // The recorded stray nodes, by id (a few rows: each goes once the server took its move).
  std::vector<std::string> strayNodes() const;

  // Removes the record of stray node `id` (the server holds it in the trash, or no longer at
  // all); nothing when there is none.
  void forgetStrayNode(const std::string& id) const;

  // Whether a name in server folder `parentId` may be held on the server, for a moment, by a node
  // an upload made for content that is at no name here any more: a stray node not yet in the
  // trash (stray_nodes names no folder: any counts), or a new file's session let go after its
  // every part was sent ("unclaimed_sessions", migration "v15-unclaimed-sessions"), whose
  // completion may make one. The uploader moves such a node away; a name taken by it is no
  // user's. Read inside the caller's transaction.
  bool uploadMayHoldName(Transaction& transaction, const std::string& parentId) const;
  // Whether a name in server folder `parentId` may be held on the server, for a moment, by the
  // node of another file than row `inode` whose rename is recorded and not yet sent
  // ("pending_renames"): until it goes, the node keeps its earlier name there (a new file renamed
  // while its session created it under that name, or a rename that waited). A bound row counts
  // whatever the folder (where its node is on the server is not kept); one not yet bound only
  // while its upload may still make its node in `parentId`: not once that upload failed, which
  // makes no node until the file is saved again. With `onlyUnbound`, only rows not yet bound
  // count, whose rename cannot go before their upload's answer is recorded. Read inside the
  // caller's transaction.
  bool renameMayFreeName(Transaction& transaction, std::int64_t inode, const std::string& parentId,
                         bool onlyUnbound) const;

  // ---- Unsynced content ------------------------------------------------------------------

  // Records that the staging file of upload row `uploadId` may hold writes made in the page-cache
  // epoch `epoch` (page_cache_epoch.h) that are not on the disk. A row that has a record keeps it,
  // whatever epoch it names: a record of another epoch says the content may have been torn
  // already, and no later write mends that. Answers whether the row had no record before. The
  // record goes with its row.
  bool markUnsynced(Transaction& transaction, std::int64_t uploadId,
                    const std::string& epoch) const;

  // The epoch recorded for row `uploadId`; absent when its content is on the disk as far as the
  // records go.
  std::optional<std::string> unsyncedEpoch(Transaction& transaction, std::int64_t uploadId) const;

  // Forgets the record of row `uploadId` when it names `epoch` (the caller synced the content
  // written in that epoch); one of another epoch stays. Answers whether a record went.
  bool markSynced(Transaction& transaction, std::int64_t uploadId, const std::string& epoch) const;

  // Forgets every record that names `epoch`, for a caller that synced the whole file system of the
  // staging files; answers how many went.
  std::int64_t markAllSynced(Transaction& transaction, const std::string& epoch) const;

  // ---- Pins ------------------------------------------------------------------------------

  // Pins the node `nodeId` now; pinning it again moves its time to now. Nothing tests that the
  // node exists.
  void pin(const std::string& nodeId) const;

  // Removes the pin of `nodeId`; a missing pin is no error.
  void unpin(const std::string& nodeId) const;

  // Every pin, in no defined order.
  std::vector<PinRecord> pins() const;

  // Whether `nodeId` itself (with or without a row) or any ancestor of its row is pinned.
  bool isPinned(const std::string& nodeId) const;

  // The rows of the pinned nodes themselves, most recently pinned first (pins without a row are
  // skipped).
  std::vector<NodeRecord> pinnedNodes() const;

  // The version ids of every row at or below a pinned node.
  std::set<std::string> pinnedVersionIds() const;

  // The file rows with a version at or below a pinned node, in no defined order.
  std::vector<NodeRecord> pinnedFiles() const;

  // ---- Pending renames -------------------------------------------------------------------

  // Records that file row `inode` is to be called `name` in folder `parentId` on the server,
  // replacing what was recorded for it before; answers the new revision (1 for a first record,
  // else one more than the one it replaces). While a record exists, `applyRemote` and
  // `bindServerNode` keep the row's name and folder as they are.
  std::int64_t recordPendingRename(Transaction& transaction, std::int64_t inode,
                                   const std::string& name, const std::string& parentId) const;

  // The record of row `inode`, with the row's server id; absent when there is none.
  std::optional<PendingRename> pendingRename(Transaction& transaction, std::int64_t inode) const;

  // Every record whose row has a server id (the ones that can be sent), by inode ascending.
  std::vector<PendingRename> sendablePendingRenames() const;

  // Removes the record of `inode` when it still has `revision` (a rename recorded meanwhile
  // stays, to be sent in its turn); answers whether it was removed.
  bool finishPendingRename(Transaction& transaction, std::int64_t inode,
                           std::int64_t revision) const;

  // Removes the record of `inode`, whatever its revision; nothing when there is none.
  void dropPendingRename(Transaction& transaction, std::int64_t inode) const;

  // ---- Sync state ------------------------------------------------------------------------

  // The change-feed cursor; 0 when the sync-state row is missing.
  std::int64_t cursor() const;
  std::int64_t cursor(Transaction& transaction) const;

  // Stores `cursor` and the current time in the sync-state row, making the row when it is missing.
  void setCursor(Transaction& transaction, std::int64_t cursor) const;

  // Empties the drive's local state in one write transaction: every node row but the root (which
  // is not changed), every upload, pin and pending rename, and the cursor back to 0. Chunk rows
  // stay, and the sessions of the deleted uploads are recorded as abandoned, as every delete
  // records them.
  void resetAll() const;

 private:
  // The local-only file row whose upload row's session has the node's version, size (unless the
  // row is dirty) and file key: the node is that file, made by this device.
  std::optional<std::int64_t> rowCompletedBy(Transaction& transaction, const DriveNode& node) const;
  // Puts the recorded name and folder of `row`, when a rename of it is pending, back into `row`.
  void keepPendingRename(Transaction& transaction, NodeRecord& row) const;
  // Puts the header this device made for the version `row` holds, when it recorded one, into
  // `row` in place of the server's.
  void keepOwnHeader(Transaction& transaction, NodeRecord& row) const;
  // Removes the records whose node row is gone.
  void dropOrphanedRenames(Transaction& transaction) const;

  // Constant after construction.
  std::shared_ptr<Database> writer_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace varnel

#endif  // VARNEL_STORE_DRIVE_DATABASE_H_
