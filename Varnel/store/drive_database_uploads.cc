// The operations of DriveDatabase on the tables "uploads", "abandoned_sessions", "pins" and
// "sync_state", and the reset of the drive's local state.

#include <set>
#include <string>
#include <vector>

#include "Varnel/platform/sqlite/stored_form.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/drive_database_statements.h"

namespace varnel {
namespace {

// Stores and reads the upload queue, the sessions and nodes left to clean up on the server, the
// pins and the sync cursor. Overloads that take a Transaction join the caller's, so their changes
// commit with its other writes; the rest open their own read or write through writer_. Deleting an
// upload row, or changing its session, also fires the schema's triggers, which file the old
// session as abandoned or unclaimed, so abandonedSessions can list sessions that nothing here
// inserted.
const RecordTable<UploadRecord>& uploads() { return uploadRecordTable(); }

// The nodes at or below a pinned node. UNION keeps each id once, so the recursion ends on a
// parent cycle too.
constexpr std::string_view kPinnedSubtree =
    "WITH RECURSIVE pinned(id) AS (\n"
    "    SELECT nodeId FROM pins UNION\n"
    "    SELECT n.id FROM nodes n JOIN pinned p ON n.parentId = p.id WHERE n.id IS NOT NULL\n"
    ")\n";

}  // namespace

// ---- Uploads ------------------------------------------------------------------------------------

UploadRecord DriveDatabase::insertUpload(const UploadRecord& record) const {
  return writer_->write([&](Transaction& tx) { return insertUpload(tx, record); });
}

UploadRecord DriveDatabase::insertUpload(Transaction& tx, const UploadRecord& record) const {
  // The insert works on this copy and the copy is returned, so a caller that needs the row as
  // inserted must take the result, not its own const record.
  UploadRecord inserted = record;
  uploads().insert(tx, inserted);
  return inserted;
}

// Writes updatedAt as the record has it; writeUpload is the variant that stamps it. A changed
// uploadId makes the triggers look at the session the row held before.
void DriveDatabase::updateUpload(Transaction& tx, const UploadRecord& record) const {
  uploads().update(tx, record);
}

void DriveDatabase::writeUpload(const UploadRecord& record) const {
  UploadRecord stamped = record;
  stamped.updatedAt = clock_->now();
  writer_->write([&](Transaction& tx) { updateUpload(tx, stamped); });
}

void DriveDatabase::deleteUpload(std::int64_t id) const {
  writer_->write([&](Transaction& tx) { deleteUpload(tx, id); });
}

// The triggers sort the row's session by its parts. With partCount 3 and a mode other than
// 'single', two completed parts file it as abandoned; three file it as unclaimed, provided the row
// has a versionId.
bool DriveDatabase::deleteUpload(Transaction& tx, std::int64_t id) const {
  return uploads().deleteByKey(tx, {id});
}

std::optional<UploadRecord> DriveDatabase::upload(std::int64_t id) const {
  return writer_->read([&](Transaction& tx) { return upload(tx, id); });
}

std::optional<UploadRecord> DriveDatabase::upload(Transaction& tx, std::int64_t id) const {
  return uploads().fetch(tx, {id});
}

std::optional<UploadRecord> DriveDatabase::uploadForNode(std::int64_t inode) const {
  return writer_->read([&](Transaction& tx) { return uploadForNode(tx, inode); });
}

// Nothing makes nodeInode unique, so a node can have several upload rows; the one with the highest
// id is returned.
std::optional<UploadRecord> DriveDatabase::uploadForNode(Transaction& tx,
                                                         std::int64_t inode) const {
  return uploads().fetchOne(tx, DriveDatabaseStatements::uploadForNode, {inode});
}

// Looks up the server session's id, a text that stays null until a session is set, not the integer
// row id that upload() takes.
std::optional<UploadRecord> DriveDatabase::uploadByUploadId(const std::string& uploadId) const {
  return writer_->read([&](Transaction& tx) {
    return uploads().fetchOne(tx, "SELECT * FROM uploads WHERE uploadId = ? LIMIT 1", {uploadId});
  });
}

std::vector<UploadRecord> DriveDatabase::allUploads() const {
  return writer_->read([&](Transaction& tx) {
    return uploads().fetchAll(tx, "SELECT * FROM uploads ORDER BY id ASC", {});
  });
}

// A null nextAttemptAt means due at once. Dates are compared in their stored form, so the bound
// time must pass through storedValue as well.
std::vector<UploadRecord> DriveDatabase::dueUploads(Date now) const {
  return writer_->read([&](Transaction& tx) {
    return uploads().fetchAll(tx,
                              "SELECT * FROM uploads WHERE status IN (?, ?) "
                              "AND (nextAttemptAt IS NULL OR nextAttemptAt <= ?) "
                              "ORDER BY id ASC",
                              {uploadStatusText(UploadStatus::pending),
                               uploadStatusText(UploadStatus::uploading), storedValue(now)});
  });
}

// Pages by row id: start with afterId 0, then pass the last id received. With rows 3, 5 and 9 due
// and a limit of 2, the first call gives 3 and 5, and the call with afterId 5 gives 9.
std::vector<UploadRecord> DriveDatabase::dueUploads(Date now, std::int64_t afterId,
                                                    std::int64_t limit) const {
  return writer_->read([&](Transaction& tx) {
    return uploads().fetchAll(tx, DriveDatabaseStatements::dueUploadsAfter,
                              {storedValue(now), afterId, limit});
  });
}

// Strictly later than the given time: rows already due, or with no next attempt, are not reported,
// so a caller setting a timer has to handle those through dueUploads.
std::optional<Date> DriveDatabase::nextUploadAttempt(Date after) const {
  return writer_->read([&](Transaction& tx) {
    // The row's value is itself optional, so fetchOne gives a nested optional; value_or flattens
    // it, and no row reads the same as no date.
    return tx
        .fetchOne(DriveDatabaseStatements::nextUploadAttempt, {storedValue(after)},
                  [](const Row& row) { return row.get<std::optional<Date>>("wake"); })
        .value_or(std::nullopt);
  });
}

// Rows of every status count, so a failed upload still holds its snapshot file.
bool DriveDatabase::namesSnapshot(const std::string& name) const {
  return writer_->read([&](Transaction& tx) {
    return tx
        .fetchOne(DriveDatabaseStatements::snapshotNamed, {name},
                  [](const Row& row) { return row.get<bool>("named"); })
        .value_or(false);
  });
}

// ---- Abandoned sessions -------------------------------------------------------------------------

std::vector<std::string> DriveDatabase::abandonedSessions() const {
  return writer_->read([&](Transaction& tx) {
    return tx.fetchAll("SELECT uploadId FROM abandoned_sessions ORDER BY uploadId", {},
                       [](const Row& row) { return row.get<std::string>("uploadId"); });
  });
}

void DriveDatabase::forgetAbandonedSession(const std::string& uploadId) const {
  // Should this delete be lost, the session is listed again, so the caller must cope with handling
  // one session twice.
  writer_->write(
      [&](Transaction& tx) {
        tx.execute("DELETE FROM abandoned_sessions WHERE uploadId = ?", {uploadId});
      },
      Database::Durability::processCrash);
}

// ---- Stray nodes -------------------------------------------------------------------------------

void DriveDatabase::recordStrayNode(Transaction& transaction, const std::string& id) const {
  transaction.execute("INSERT INTO stray_nodes (id) VALUES (?) ON CONFLICT (id) DO NOTHING", {id});
}

std::vector<std::string> DriveDatabase::strayNodes() const {
  return writer_->read([&](Transaction& tx) {
    return tx.fetchAll("SELECT id FROM stray_nodes ORDER BY id", {},
                       [](const Row& row) { return row.get<std::string>("id"); });
  });
}

void DriveDatabase::forgetStrayNode(const std::string& id) const {
  writer_->write([&](Transaction& tx) { tx.execute("DELETE FROM stray_nodes WHERE id = ?", {id}); },
                 Database::Durability::processCrash);
}

// A stray node is stored without its folder, so a single one makes the answer true for every
// parentId. An unclaimed session counts only in its own folder, and only when it has no
// replacedNodeId, since otherwise it is tied to a node that already exists.
bool DriveDatabase::uploadMayHoldName(Transaction& transaction, const std::string& parentId) const {
  return transaction
      .fetchOne(
          "SELECT EXISTS (SELECT 1 FROM stray_nodes) OR EXISTS (SELECT 1 FROM unclaimed_sessions "
          "WHERE replacedNodeId IS NULL AND parentId = ?) AS held",
          {parentId}, [](const Row& row) { return row.get<bool>("held"); })
      .value_or(false);
}

// ---- Pins ---------------------------------------------------------------------------------------

void DriveDatabase::pin(const std::string& nodeId) const {
  PinRecord record{nodeId, clock_->now()};
  // nodeId is the primary key, so the upsert lets a node be pinned twice without an error or a
  // second row. No node row has to exist for the id.
  writer_->write([&](Transaction& tx) { pinRecordTable().upsert(tx, record); });
}

// Removes only the node's own pin; isPinned stays true while a folder above it is pinned.
void DriveDatabase::unpin(const std::string& nodeId) const {
  writer_->write([&](Transaction& tx) { pinRecordTable().deleteByKey(tx, {nodeId}); });
}

std::vector<PinRecord> DriveDatabase::pins() const {
  return writer_->read(
      [&](Transaction& tx) { return pinRecordTable().fetchAll(tx, "SELECT * FROM pins", {}); });
}

// Climbs from the node to its ancestors instead of expanding every pin. If A is pinned, B lies in
// A and C in B, then asking about C gathers C, B and A, and finds the pin. An id without a node
// row is still checked against the pins itself.
bool DriveDatabase::isPinned(const std::string& nodeId) const {
  // UNION keeps each id once, so the walk up ends on a parent cycle too.
  return writer_->read([&](Transaction& tx) {
    return tx
        .fetchOne(
            "WITH RECURSIVE ancestors(id) AS (\n"
            "    SELECT ? UNION\n"
            "    SELECT n.parentId FROM nodes n JOIN ancestors a ON n.id = a.id "
            "WHERE n.parentId IS NOT NULL\n"
            ")\n"
            "SELECT EXISTS (SELECT 1 FROM pins WHERE nodeId IN ancestors) AS pinned",
            {nodeId}, [](const Row& row) { return row.get<bool>("pinned"); })
        .value_or(false);
  });
}

// Gives the pinned nodes themselves, newest pin first, without what lies below them. The join
// leaves out a pin whose node has no row.
std::vector<NodeRecord> DriveDatabase::pinnedNodes() const {
  return writer_->read([&](Transaction& tx) {
    return nodeRecordTable().fetchAll(tx,
                                      "SELECT nodes.* FROM pins JOIN nodes ON nodes.id = "
                                      "pins.nodeId\nORDER BY pins.createdAt DESC",
                                      {});
  });
}

// Includes everything below the pins, unlike pinnedNodes. Rows without a server id are not
// reached, as the recursion follows ids.
std::set<std::string> DriveDatabase::pinnedVersionIds() const {
  return writer_->read([&](Transaction& tx) {
    std::set<std::string> versions;
    tx.forEachRow(std::string(kPinnedSubtree) +
                      "SELECT DISTINCT versionId FROM nodes WHERE id IN pinned AND versionId IS "
                      "NOT NULL",
                  {}, [&](const Row& row) { versions.insert(row.get<std::string>("versionId")); });
    return versions;
  });
}

// Selecting from nodes by membership gives a file once even when both it and its folder are
// pinned. Files without a versionId are left out.
std::vector<NodeRecord> DriveDatabase::pinnedFiles() const {
  return writer_->read([&](Transaction& tx) {
    return nodeRecordTable().fetchAll(
        tx,
        std::string(kPinnedSubtree) +
            "SELECT * FROM nodes WHERE id IN pinned AND type = 'file' AND versionId IS NOT NULL",
        {});
  });
}

// ---- Sync state ---------------------------------------------------------------------------------

std::int64_t DriveDatabase::cursor() const {
  return writer_->read([&](Transaction& tx) { return cursor(tx); });
}

// A missing row reads as 0, the value the schema starts with and resetAll goes back to.
std::int64_t DriveDatabase::cursor(Transaction& tx) const {
  return tx
      .fetchOne("SELECT cursor FROM sync_state WHERE id = 1", {},
                [](const Row& row) { return row.get<std::int64_t>("cursor"); })
      .value_or(0);
}

// Joins the caller's transaction so that the cursor can commit together with the changes it stands
// for; committed ahead of them, a crash in between would skip those changes.
void DriveDatabase::setCursor(Transaction& tx, std::int64_t cursor) const {
  // An upsert: a plain UPDATE would change nothing when the row is missing, and the cursor of a
  // stored page would be lost without an error.
  tx.execute(
      "INSERT INTO sync_state (id, cursor, updatedAt) VALUES (1, ?, ?)\n"
      "ON CONFLICT (id) DO UPDATE SET cursor = excluded.cursor, updatedAt = excluded.updatedAt",
      {cursor, storedValue(clock_->now())});
}

void DriveDatabase::resetAll() const {
  writer_->write([&](Transaction& tx) {
    // The root row stays because the schema creation inserts it and a reset does not run that
    // again.
    tx.execute("DELETE FROM nodes WHERE inode != ?", {NodeRecord::rootInode});
    // The delete triggers run for each row here, so sessions still open on the server are filed
    // before their rows go. The tables of abandoned and unclaimed sessions are not emptied, which
    // keeps those records for the clean-up.
    tx.execute("DELETE FROM uploads");
    tx.execute("DELETE FROM pins");
    tx.execute("DELETE FROM pending_renames");
    // Set in the same transaction, so an emptied tree is never stored beside a cursor that is past
    // the changes which filled it.
    setCursor(tx, 0);
  });
}

}  // namespace varnel
