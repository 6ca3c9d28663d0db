// The schema of "drive.sqlite" and the migrations that bring any older file to it. Each migration
// is written once and never changed: files in the field hold the result of every earlier version.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/platform/sqlite/stored_form.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/node_record.h"

namespace varnel {
namespace {

void createSchema(Transaction& tx) {
  tx.execute(
      "CREATE TABLE nodes (\n"
      "  inode INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  id TEXT UNIQUE,\n"
      "  localId TEXT UNIQUE,\n"
      "  parentId TEXT,\n"
      "  name TEXT NOT NULL,\n"
      "  nameKey TEXT NOT NULL,\n"
      "  type TEXT NOT NULL,\n"
      "  size INTEGER NOT NULL DEFAULT 0,\n"
      "  mimeType TEXT,\n"
      "  versionId TEXT,\n"
      "  sha256 TEXT,\n"
      "  seq INTEGER NOT NULL DEFAULT 0,\n"
      "  createdAt DATETIME NOT NULL,\n"
      "  updatedAt DATETIME NOT NULL\n"
      ")");
  tx.execute("CREATE INDEX nodes_on_parent_name ON nodes (parentId, nameKey)");
  tx.execute("CREATE INDEX nodes_on_versionId ON nodes (versionId)");
  Date epoch{};
  tx.execute(
      "INSERT INTO nodes (inode, id, name, nameKey, type, createdAt, updatedAt) "
      "VALUES (?, ?, '', '', 'folder', ?, ?)",
      {NodeRecord::rootInode, NodeRecord::rootId, storedValue(epoch), storedValue(epoch)});

  tx.execute(
      "CREATE TABLE sync_state (\n"
      "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "  cursor INTEGER NOT NULL DEFAULT 0,\n"
      "  updatedAt DATETIME\n"
      ")");
  tx.execute("INSERT INTO sync_state (id, cursor) VALUES (1, 0)");

  tx.execute(
      "CREATE TABLE chunks (\n"
      "  versionId TEXT NOT NULL,\n"
      "  \"index\" INTEGER NOT NULL,\n"
      "  byteCount INTEGER NOT NULL,\n"
      "  lastAccessAt DATETIME NOT NULL,\n"
      "  pinned BOOLEAN NOT NULL DEFAULT 0,\n"
      "  PRIMARY KEY (versionId, \"index\")\n"
      ")");
  tx.execute("CREATE INDEX chunks_on_lastAccessAt ON chunks (lastAccessAt)");

  tx.execute(
      "CREATE TABLE pins (\n"
      "  nodeId TEXT PRIMARY KEY,\n"
      "  createdAt DATETIME NOT NULL\n"
      ")");

  tx.execute(
      "CREATE TABLE uploads (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  nodeInode INTEGER NOT NULL,\n"
      "  stagingName TEXT NOT NULL,\n"
      "  nodeId TEXT,\n"
      "  parentId TEXT NOT NULL,\n"
      "  name TEXT NOT NULL,\n"
      "  size INTEGER NOT NULL DEFAULT 0,\n"
      "  mimeType TEXT,\n"
      "  baseVersionId TEXT,\n"
      "  status TEXT NOT NULL,\n"
      "  uploadId TEXT,\n"
      "  mode TEXT,\n"
      "  partSize INTEGER,\n"
      "  partCount INTEGER,\n"
      "  sessionExpiresAt DATETIME,\n"
      "  completedParts TEXT NOT NULL DEFAULT '[]',\n"
      "  attempts INTEGER NOT NULL DEFAULT 0,\n"
      "  lastError TEXT,\n"
      "  nextAttemptAt DATETIME,\n"
      "  createdAt DATETIME NOT NULL,\n"
      "  updatedAt DATETIME NOT NULL\n"
      ")");
  tx.execute("CREATE INDEX uploads_on_nodeInode ON uploads (nodeInode)");
}

// Every stored name key is computed again with the current folding. A name that is not text, or
// not valid UTF-8, fails the migration naming its row.
void rewriteNameKeys(Transaction& tx) {
  auto rowError = [](std::int64_t inode, const std::string& problem) {
    return DatabaseError::decoding("nodes row with inode " + std::to_string(inode) + ": " +
                                   problem);
  };
  std::vector<std::pair<std::int64_t, std::string>> rows;
  tx.forEachRow("SELECT inode, name FROM nodes", {}, [&](const Row& row) {
    auto inode = row.get<std::int64_t>("inode");
    try {
      rows.emplace_back(inode, row.get<std::string>("name"));
    } catch (const DatabaseError& error) {
      throw rowError(inode, error.message());
    }
  });
  for (const auto& [inode, name] : rows) {
    std::string key;
    try {
      key = NodeRecord::makeNameKey(name);
    } catch (const E2ECryptoError&) {
      throw rowError(inode, "the name is not valid UTF-8");
    }
    tx.execute("UPDATE nodes SET nameKey = ? WHERE inode = ?", {key, inode});
  }
}

void addEndToEndEncryption(Transaction& tx) {
  tx.execute("ALTER TABLE nodes ADD COLUMN encrypted BOOLEAN NOT NULL DEFAULT 0");
  tx.execute("ALTER TABLE nodes ADD COLUMN unreadable BOOLEAN NOT NULL DEFAULT 0");
  tx.execute("ALTER TABLE nodes ADD COLUMN enc TEXT");
  tx.execute("ALTER TABLE uploads ADD COLUMN enc TEXT");
  tx.execute("ALTER TABLE uploads ADD COLUMN snapshotName TEXT");
  rewriteNameKeys(tx);
}

// Folder listings page through a folder's children by inode ("parentId = ? AND inode > ? ORDER
// BY inode LIMIT ?"). Without an index that leads with the parent and then orders by inode, every
// page reads and sorts the whole folder, so listing a folder costs the square of its size. An
// index changes no row and nothing that reads the table.
void indexChildrenByInode(Transaction& tx) {
  tx.execute("CREATE INDEX nodes_on_parent_inode ON nodes (parentId, inode)");
}

// A file renamed while the server session of its first upload already names it otherwise: the
// name and folder the server is still to be told of, one row per file.
void addPendingRenames(Transaction& tx) {
  tx.execute(
      "CREATE TABLE pending_renames (\n"
      "  inode INTEGER PRIMARY KEY,\n"
      "  name TEXT NOT NULL,\n"
      "  parentId TEXT NOT NULL,\n"
      "  revision INTEGER NOT NULL DEFAULT 1\n"
      ")");
}

// The statement of a trigger that counts one change of the listing of the folder `parent` (OLD's
// or NEW's parent), when the row has one.
std::string countFolderChange(const std::string& parent, const std::string& condition = "") {
  return "INSERT INTO folder_changes (parentId, changeCount) SELECT " + parent + ", 1 WHERE " +
         parent + " IS NOT NULL" + condition +
         " ON CONFLICT (parentId) DO UPDATE SET changeCount = changeCount + 1; ";
}

// Every folder gets a count of the changes to what lists it: a child row added or deleted (also
// by a move in or out) or a change of a child's inode, name, size, version id or update time. A
// listing that remembers the count learns whether the folder lists differently with one probe,
// where hashing every child row would cost as much as the listing itself. Triggers keep the
// counts, so every writer of the file counts in the transaction of its write, whatever statement
// or program it runs (only a row replaced by "INSERT OR REPLACE", which none of ours runs, would
// not count in its old folder). A row written again with the values it had counts nothing. A
// count only grows, and its row is never deleted: a folder without a row has had nothing counted.
void countFolderChanges(Transaction& tx) {
  tx.execute(
      "CREATE TABLE folder_changes (\n"
      "  parentId TEXT NOT NULL PRIMARY KEY,\n"
      "  changeCount INTEGER NOT NULL\n"
      ") WITHOUT ROWID");
  tx.execute("CREATE TRIGGER nodes_count_insert AFTER INSERT ON nodes BEGIN " +
             countFolderChange("NEW.parentId") + "END");
  tx.execute("CREATE TRIGGER nodes_count_delete AFTER DELETE ON nodes BEGIN " +
             countFolderChange("OLD.parentId") + "END");
  tx.execute(
      "CREATE TRIGGER nodes_count_update AFTER UPDATE OF inode, parentId, name, size, versionId, "
      "updatedAt ON nodes WHEN OLD.inode IS NOT NEW.inode OR OLD.parentId IS NOT NEW.parentId OR "
      "OLD.name IS NOT NEW.name OR OLD.size IS NOT NEW.size OR OLD.versionId IS NOT "
      "NEW.versionId OR OLD.updatedAt IS NOT NEW.updatedAt BEGIN " +
      countFolderChange("OLD.parentId") +
      countFolderChange("NEW.parentId", " AND NEW.parentId IS NOT OLD.parentId") + "END");
}

// The rows whose change a listing or a kernel's cache can show (the same changes the folder counts
// count), each logged with the folder it was in: a reader that remembers the position it read up
// to learns what changed since with one range read, however many rows the drive holds, rather
// than by asking after every row it knows. A move or a new inode logs the row in its old and its
// new folder. The log keeps the newest `kNodeChangeLogLength` entries (each insert trims one from
// the start), so a position is contiguous from the first entry kept to the newest one: a reader
// whose position the log no longer reaches looks at everything once instead.
void logNodeChanges(Transaction& tx) {
  tx.execute(
      "CREATE TABLE node_changes (\n"
      "  position INTEGER PRIMARY KEY,\n"
      "  inode INTEGER NOT NULL,\n"
      "  parentId TEXT\n"
      ")");
  const std::string logOld =
      "INSERT INTO node_changes (inode, parentId) VALUES (OLD.inode, OLD.parentId); ";
  tx.execute(
      "CREATE TRIGGER nodes_log_insert AFTER INSERT ON nodes BEGIN INSERT INTO node_changes "
      "(inode, parentId) VALUES (NEW.inode, NEW.parentId); END");
  tx.execute("CREATE TRIGGER nodes_log_delete AFTER DELETE ON nodes BEGIN " + logOld + "END");
  tx.execute(
      "CREATE TRIGGER nodes_log_update AFTER UPDATE OF inode, parentId, name, size, versionId, "
      "updatedAt ON nodes WHEN OLD.inode IS NOT NEW.inode OR OLD.parentId IS NOT NEW.parentId OR "
      "OLD.name IS NOT NEW.name OR OLD.size IS NOT NEW.size OR OLD.versionId IS NOT "
      "NEW.versionId OR OLD.updatedAt IS NOT NEW.updatedAt BEGIN " +
      logOld +
      "INSERT INTO node_changes (inode, parentId) SELECT NEW.inode, NEW.parentId WHERE NEW.inode "
      "IS NOT OLD.inode OR NEW.parentId IS NOT OLD.parentId; END");
  tx.execute(
      "CREATE TRIGGER node_changes_trim AFTER INSERT ON node_changes BEGIN DELETE FROM "
      "node_changes WHERE position <= NEW.position - " +
      std::to_string(DriveDatabase::kNodeChangeLogLength) + "; END");
}

// The statement of a trigger that records the session `session` (an OLD column) as abandoned when
// `condition` holds; a session recorded already keeps its first record.
std::string recordAbandonedSession(const std::string& session, const std::string& condition) {
  return "INSERT INTO abandoned_sessions (uploadId, abandonedAt) SELECT " + session +
         ", strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE " + session + " IS NOT NULL AND " +
         condition + " ON CONFLICT (uploadId) DO NOTHING; ";
}

// Whether the OLD row's session was never asked to complete: a part of it is not recorded (its
// completion is asked for only once every part is). A row whose parts cannot be read counts as
// asked.
constexpr std::string_view kNeverCompleted =
    "json_valid(OLD.completedParts) AND json_array_length(OLD.completedParts) < "
    "(CASE OLD.mode WHEN 'single' THEN 1 ELSE OLD.partCount END)";

// The OLD row's replaced session, while the row has no session that replaced it: once the row
// has one, the server ended the replaced session when it opened that one.
constexpr std::string_view kStillOpenReplaced = "OLD.uploadId IS NULL";

// A server upload session that no row names any more, and that the row never asked to complete,
// is never used again: the row went (its file was removed, or replaced by a rename) or dropped the
// session (its content goes to another file's node now). Nothing but the row knew the session, so
// it is recorded as abandoned, for the uploader to abort on the server. Triggers record them, so
// that every writer of the file records in the transaction of its delete or update, whatever
// statement or program runs it. A session whose every part is recorded may have been asked to
// complete: aborting it could undo a completion under way, so it is left to expire.
void recordAbandonedSessions(Transaction& tx) {
  tx.execute(
      "CREATE TABLE abandoned_sessions (\n"
      "  uploadId TEXT NOT NULL PRIMARY KEY,\n"
      "  abandonedAt DATETIME NOT NULL\n"
      ") WITHOUT ROWID");
  const std::string neverCompleted(kNeverCompleted);
  const std::string stillOpenReplaced(kStillOpenReplaced);
  tx.execute("CREATE TRIGGER uploads_abandon_delete AFTER DELETE ON uploads BEGIN " +
             recordAbandonedSession("OLD.uploadId", neverCompleted) +
             recordAbandonedSession("OLD.replacesUploadId", stillOpenReplaced) + "END");
  auto dropped = [](const std::string& session) {
    return session + " IS NOT NEW.uploadId AND " + session + " IS NOT NEW.replacesUploadId AND ";
  };
  tx.execute(
      "CREATE TRIGGER uploads_abandon_update AFTER UPDATE OF uploadId, replacesUploadId ON uploads "
      "BEGIN " +
      recordAbandonedSession("OLD.uploadId", dropped("OLD.uploadId") + neverCompleted) +
      recordAbandonedSession("OLD.replacesUploadId",
                             dropped("OLD.replacesUploadId") + stillOpenReplaced) +
      "END");
}

// Which upload rows' staging files may hold writes that are not on the disk yet, and the page-cache
// epoch (page_cache_epoch.h) they were written in. A row is committed without waiting for the disk,
// and any later commit that does wait puts it there, ahead of content that may never get there;
// after a power loss such a row names the epoch of a cache that is gone, and its content is not
// trusted. Kept apart from "uploads" so that rows and their record change independently; a
// trigger drops the entry with its row.
void recordUnsyncedContent(Transaction& tx) {
  tx.execute(
      "CREATE TABLE unsynced_uploads (\n"
      "  uploadId INTEGER PRIMARY KEY,\n"
      "  epoch TEXT NOT NULL\n"
      ")");
  tx.execute(
      "CREATE TRIGGER uploads_unsynced_delete AFTER DELETE ON uploads BEGIN "
      "DELETE FROM unsynced_uploads WHERE uploadId = OLD.id; END");
}

// The version a row holds that this device uploaded itself: its header ("enc") is the one this
// device made, which a server's answer about that version must not replace (file-key wraps name
// no node, so a server could otherwise list one file with another file's wrapped key).
void keepOwnUploadHeaders(Transaction& tx) {
  tx.execute("ALTER TABLE nodes ADD COLUMN ownVersionId TEXT");
}

// The server nodes an upload made whose content is at no name here any more (the file was renamed
// over another one or removed while the upload completed), recorded in the transaction that
// learnt of them: the move to the trash is a server call made after that commit, and a process
// killed in between must not leave the node on the server, where the next pull would show it again.
void recordStrayNodes(Transaction& tx) {
  tx.execute(
      "CREATE TABLE stray_nodes (\n"
      "  id TEXT NOT NULL PRIMARY KEY\n"
      ") WITHOUT ROWID");
}

// The server upload sessions that may have completed into a node nobody recorded: a row whose
// every part was sent (its completion may have been asked for) lets its session go while the
// answer is on the wire (its file was replaced, renamed over another one or removed), and the
// process ends before the answer comes. Nothing else knows of the node the completion made, which
// would stay on the server and come back at the next pull, or take the name of the file saved
// after it. Recorded by triggers in the transaction that lets the session go, with what the
// uploader needs to find that node (as it finds a lost completion of a row: the folder, the
// version, the size and the header the session was made with), and forgotten when its completion
// is recorded, the node is settled, or the server says the session never completed.
void recordUnclaimedSessions(Transaction& tx) {
  tx.execute(
      "CREATE TABLE unclaimed_sessions (\n"
      "  uploadId TEXT NOT NULL PRIMARY KEY,\n"
      "  uploadRowId INTEGER NOT NULL,\n"
      "  versionId TEXT NOT NULL,\n"
      "  replacedNodeId TEXT,\n"
      "  baseVersionId TEXT,\n"
      "  parentId TEXT NOT NULL,\n"
      "  size INTEGER NOT NULL,\n"
      "  dirty BOOLEAN NOT NULL,\n"
      "  enc TEXT\n"
      ") WITHOUT ROWID");
  // The change feed asks by version whether a node is one of them (`applyRemote`).
  tx.execute("CREATE INDEX unclaimed_sessions_on_versionId ON unclaimed_sessions (versionId)");
  // As the uploader takes them when it records a completion: the row's own target, else its
  // node row's.
  const std::string record =
      "INSERT INTO unclaimed_sessions (uploadId, uploadRowId, versionId, replacedNodeId, "
      "baseVersionId, parentId, size, dirty, enc) SELECT OLD.uploadId, OLD.id, OLD.versionId, "
      "coalesce(OLD.nodeId, (SELECT id FROM nodes WHERE inode = OLD.nodeInode)), CASE WHEN "
      "OLD.nodeId IS NOT NULL THEN OLD.baseVersionId ELSE (SELECT versionId FROM nodes WHERE "
      "inode = OLD.nodeInode) END, OLD.parentId, OLD.size, OLD.dirty, OLD.enc WHERE "
      "OLD.uploadId IS NOT NULL AND OLD.versionId IS NOT NULL AND NOT coalesce((" +
      std::string(kNeverCompleted) + "), 0) ";
  tx.execute("CREATE TRIGGER uploads_unclaim_delete AFTER DELETE ON uploads BEGIN " + record +
             "ON CONFLICT (uploadId) DO NOTHING; END");
  tx.execute("CREATE TRIGGER uploads_unclaim_update AFTER UPDATE OF uploadId ON uploads BEGIN " +
             record +
             "AND OLD.uploadId IS NOT NEW.uploadId AND OLD.uploadId IS NOT NEW.replacesUploadId "
             "ON CONFLICT (uploadId) DO NOTHING; END");
}

// The headers this device made for the versions it uploaded, one per (node, version), kept apart
// from the node rows: a listing rewrites a row from the server's word, and a header kept in the
// row beside the one version it belongs to was lost for good once a listing named another version
// (the server's next listing of the uploaded version then brought whatever header it liked). No
// listing removes one, not even of a node the server says is gone: the same server could list the
// node again. The headers the rows recorded so far move here.
void keepOwnHeadersPerVersion(Transaction& tx) {
  tx.execute(
      "CREATE TABLE own_headers (\n"
      "  nodeId TEXT NOT NULL,\n"
      "  versionId TEXT NOT NULL,\n"
      "  enc TEXT NOT NULL,\n"
      "  PRIMARY KEY (nodeId, versionId)\n"
      ") WITHOUT ROWID");
  tx.execute(
      "INSERT INTO own_headers (nodeId, versionId, enc) SELECT id, versionId, enc FROM nodes "
      "WHERE id IS NOT NULL AND ownVersionId IS NOT NULL AND ownVersionId = versionId AND enc IS "
      "NOT NULL");
  tx.execute("ALTER TABLE nodes DROP COLUMN ownVersionId");
}

// The upload queue's own indexes, so that the uploader's loop reads what a pass starts, not every
// row that waits: the waiting rows in id order with their next attempt (the oldest due rows), the
// next attempts of the waiting rows (the retry timer), and the named snapshots (which of the
// uploader's snapshot files a row still uses). The statuses are written out: the planner takes a
// partial index only for a query that names its condition.
void indexUploadQueue(Transaction& tx) {
  tx.execute(
      "CREATE INDEX uploads_due ON uploads (id, nextAttemptAt) "
      "WHERE status IN ('pending', 'uploading')");
  tx.execute(
      "CREATE INDEX uploads_retries ON uploads (nextAttemptAt) "
      "WHERE status IN ('pending', 'uploading') AND nextAttemptAt IS NOT NULL");
  tx.execute(
      "CREATE INDEX uploads_on_snapshotName ON uploads (snapshotName) "
      "WHERE snapshotName IS NOT NULL");
}

DatabaseMigrator makeMigrator() {
  DatabaseMigrator migrator;
  migrator.registerMigration("v1", &createSchema);
  migrator.registerMigration("v2-e2e", &addEndToEndEncryption);
  migrator.registerMigration("v3-upload-dirty", [](Transaction& tx) {
    tx.execute("ALTER TABLE uploads ADD COLUMN dirty BOOLEAN NOT NULL DEFAULT 0");
  });
  migrator.registerMigration("v4-upload-version", [](Transaction& tx) {
    tx.execute("ALTER TABLE uploads ADD COLUMN versionId TEXT");
  });
  migrator.registerMigration("v5-upload-replaces", [](Transaction& tx) {
    tx.execute("ALTER TABLE uploads ADD COLUMN replacesUploadId TEXT");
  });
  migrator.registerMigration("v6-nodes-parent-inode", &indexChildrenByInode);
  migrator.registerMigration("v7-pending-renames", &addPendingRenames);
  migrator.registerMigration("v8-folder-changes", &countFolderChanges);
  migrator.registerMigration("v9-node-changes", &logNodeChanges);
  migrator.registerMigration("v10-abandoned-sessions", &recordAbandonedSessions);
  migrator.registerMigration("v11-unsynced-uploads", &recordUnsyncedContent);
  // A node of the change feed is looked up among the sessions of the uploads (applyRemote).
  migrator.registerMigration("v12-uploads-by-version", [](Transaction& tx) {
    tx.execute("CREATE INDEX uploads_on_versionId ON uploads (versionId)");
  });
  migrator.registerMigration("v13-own-upload-headers", &keepOwnUploadHeaders);
  migrator.registerMigration("v14-stray-nodes", &recordStrayNodes);
  migrator.registerMigration("v15-unclaimed-sessions", &recordUnclaimedSessions);
  migrator.registerMigration("v16-own-headers", &keepOwnHeadersPerVersion);
  migrator.registerMigration("v17-upload-queue", &indexUploadQueue);
  return migrator;
}

}  // namespace

const DatabaseMigrator& DriveDatabase::migrator() {
  static const DatabaseMigrator migrator = makeMigrator();
  return migrator;
}

}  // namespace varnel
