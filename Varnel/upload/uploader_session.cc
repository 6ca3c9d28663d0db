// The preparation of an upload session: the test whether the stored session serves again, and
// otherwise a new snapshot, a new file key and a new server session, recorded in the row together.

#include <string>
#include <utility>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/shared_task.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/abort_upload_session.h"
#include "Varnel/upload/staged_file_reads.h"
#include "Varnel/upload/upload_database.h"
#include "Varnel/upload/upload_error.h"
#include "Varnel/upload/upload_names.h"
#include "Varnel/upload/upload_parts.h"
#include "Varnel/upload/uploader.h"

namespace varnel {
namespace {

constexpr std::string_view kRootId = "root";

std::optional<std::string> parentReference(const std::string& parentId) {
  if (parentId == kRootId) return std::nullopt;
  return parentId;
}

// The file the upload changes, with the version the change was made on: the row's own target
// when it has one, else the server node of the row's node, else none (a new file).
struct Target {
  std::optional<std::string> nodeId;
  std::optional<std::string> baseVersionId;
};

Target targetOf(const UploadRecord& row, const NodeRecord& node) {
  if (row.nodeId) return {row.nodeId, row.baseVersionId};
  if (node.id) return {node.id, node.versionId};
  return {};
}

// Refuses a staging file that is not the one its row describes: `stagedSize` bytes where the row's
// last commit, `row` as the new session found it, recorded another size, with no write since.
// That is a file whose content never reached the disk before a power loss, while the row that
// queued it did: sent, it would replace the version safe on the server with a torn one. A write
// since the commit (the row `writing` again, or committed anew) explains the other size instead;
// the copy then goes on as any copy of a file being written.
void requireRecordedSize(const DriveDatabase& database, const UploadRecord& row,
                         std::int64_t stagedSize) {
  if (stagedSize == row.size) return;
  std::optional<UploadRecord> now = database.upload(*row.id);
  if (!now || now->status == UploadStatus::writing || now->dirty || now->size != row.size) return;
  throw UploadError::failed("its local copy holds " + std::to_string(stagedSize) + " bytes where " +
                            std::to_string(row.size) +
                            " were saved, as after a power loss; it was kept and not sent");
}

// Who takes the session a POST "uploads" opens: the attempt while it waits for the answer, the
// request's own worker once the attempt gave up (which then ends the session). Thread-safe.
class OpeningHandOver final {
 public:
  // Before the request goes out: false when the attempt gave up already.
  bool sending() {
    MutexLock lock(mutex_);
    return !left_;
  }
  // The answer is in: true when the attempt still waits for it, and takes it.
  bool deliver() {
    MutexLock lock(mutex_);
    delivered_ = !left_;
    return delivered_;
  }
  // The attempt stops waiting: false when a session was delivered to it meanwhile.
  bool leave() {
    MutexLock lock(mutex_);
    left_ = !delivered_;
    return left_;
  }

 private:
  Mutex mutex_;
  bool left_ GUARDED_BY(mutex_) = false;
  bool delivered_ GUARDED_BY(mutex_) = false;
};

}  // namespace

// A snapshot made for a new session: live in this process until its row names it.
struct Uploader::NewSnapshot {
  std::string name;
  std::int64_t size = 0;
  std::shared_ptr<SnapshotCopy> copy;  // the copy that makes it, perhaps still running
};

Uploader::PreparedSession Uploader::prepareSession(const UploadRecord& row, const NodeRecord& node,
                                                   std::stop_token stop) {
  PreparedSession prepared = openSession(row, node, stop);
  if (prepared.copy) prepared.copy->waitWhole(stop);
  prepared.copy.reset();
  return prepared;
}

Uploader::PreparedSession Uploader::openSession(const UploadRecord& row, const NodeRecord& node,
                                                std::stop_token stop) {
  if (!row.id) throw UploadError::uploadRemoved();
  const std::int64_t id = *row.id;
  const bool encrypts = keyRing_ && keyRing_->encryptsWrites();
  if (canReuseSession(row, encrypts)) return {row, {}, nullptr};

  UploadRecord current = resetForNewSession(row);
  NewSnapshot snapshot = freezeStagingFile(current);
  try {
    requireRecordedSize(*database_, current, snapshot.size);
    CreateUploadPayload payload = makePayload(current, node, snapshot, encrypts);
    UploadSession session = createUploadSession(payload, id, stop);
    UploadRecord written = recordNewSession(current, payload, session, snapshot, stop);
    {
      MutexLock lock(mutex_);
      liveSnapshots_.erase(snapshot.name);  // the row names it from now on
    }
    return {std::move(written), std::move(session.parts), std::move(snapshot.copy)};
  } catch (...) {
    removeSnapshot(snapshot.name);
    throw;
  }
}

bool Uploader::canReuseSession(const UploadRecord& row, bool encrypts) const {
  if (!row.uploadId) return false;
  bool live = row.mode == UploadMode::multipart && row.sessionExpiresAt &&
              *row.sessionExpiresAt > clock_->now() && !row.dirty;
  if (!live && !allPartsUploaded(row)) return false;
  if (row.enc.has_value() != encrypts) return false;
  return snapshotServes(row);
}

bool Uploader::snapshotServes(const UploadRecord& row) const {
  std::optional<std::filesystem::path> path =
      row.snapshotName ? stagingPath(*row.snapshotName) : std::nullopt;
  std::optional<std::int64_t> size = path ? fileSize(*path) : std::nullopt;
  // A dirty row's size is the staging file's newer one; its session serves only with every part
  // sent, each of which the copy had passed.
  return size && (row.dirty || *size == row.size);
}

bool Uploader::sameTarget(const UploadRecord& row, const UploadRecord& other) {
  return row.nodeInode == other.nodeInode && row.nodeId == other.nodeId &&
         row.baseVersionId == other.baseVersionId && row.parentId == other.parentId;
}

UploadRecord Uploader::resetForNewSession(const UploadRecord& row) {
  removeSnapshot(row.snapshotName);
  return updateRecord(*row.id, [&](UploadRecord& record) {
    // The session is made from this reading: one of a row moved meanwhile (a temporary file
    // renamed over a file of the drive) would skip what the attempt settled for the row as read.
    if (!sameTarget(record, row)) throw UploadError::uploadRemoved();
    record.resetSession();
    record.dirty = false;
  });
}

Uploader::NewSnapshot Uploader::freezeStagingFile(const UploadRecord& row) {
  NewSnapshot snapshot{makeSnapshotName(row.stagingName), 0, nullptr};
  std::optional<std::filesystem::path> staging = stagingPath(row.stagingName);
  std::optional<std::filesystem::path> path = stagingPath(snapshot.name);
  if (!staging || !path) throw UploadError::stagingFileMissing();
  {
    // Live before the file exists, so that no sweep of this process ever finds it unprotected.
    MutexLock lock(mutex_);
    liveSnapshots_.insert(snapshot.name);
    knownSnapshots_.insert(snapshot.name);
  }
  try {
    snapshot.copy = std::make_shared<SnapshotCopy>(*staging, *path);
  } catch (...) {
    MutexLock lock(mutex_);
    liveSnapshots_.erase(snapshot.name);
    throw;
  }
  snapshot.size = snapshot.copy->size();
  return snapshot;
}

CreateUploadPayload Uploader::makePayload(const UploadRecord& row, const NodeRecord& node,
                                          const NewSnapshot& snapshot, bool encrypts) const {
  Target target = targetOf(row, node);
  CreateUploadPayload payload =
      encrypts && keyRing_
          ? makeEncryptedPayload(row, target.nodeId, target.baseVersionId, snapshot.size, *keyRing_)
          : CreateUploadPayload(parentReference(row.parentId), row.name, snapshot.size,
                                row.mimeType ? row.mimeType : node.mimeType, target.nodeId,
                                target.baseVersionId, std::nullopt);
  payload.replacesUploadId = row.replacesUploadId;
  return payload;
}

CreateUploadPayload Uploader::makeEncryptedPayload(const UploadRecord& row,
                                                   const std::optional<std::string>& targetNodeId,
                                                   const std::optional<std::string>& baseVersionId,
                                                   std::int64_t size, KeyRing& keyRing) const {
  std::vector<EncryptedName> altNames;
  for (const std::string& name : freeAltNames(*database_, row.name, row.parentId, row.nodeInode)) {
    altNames.push_back(keyRing.encryptName(name));
  }
  std::optional<EncryptedName> conflictName;
  if (baseVersionId) conflictName = keyRing.encryptName(makeConflictName(row.name, clock_->now()));
  std::optional<NodeName> name;
  if (!targetNodeId) name = NodeName::encrypted(keyRing.encryptName(row.name));
  // The key itself is dropped: every part is encrypted later with the key unwrapped from the enc
  // the row stores, so that retries and resumed attempts use exactly this key.
  NewFileKey fileKey = keyRing.newFileKey();
  return CreateUploadPayload(parentReference(row.parentId), std::move(name), size, std::nullopt,
                             targetNodeId, baseVersionId, std::nullopt,
                             std::move(fileKey.encryption), std::move(altNames),
                             std::move(conflictName), std::nullopt);
}

UploadSession Uploader::createUploadSession(CreateUploadPayload payload, std::int64_t id,
                                            std::stop_token stop) {
  try {
    return openServerSession(payload, stop);
  } catch (const APIError& error) {
    if (error.status != 400 || !payload.replacesUploadId) throw;
  }
  // The server no longer knows the session this one replaces: end it for sure, forget it, and
  // ask once more without it.
  logger_.info("the server refused the session an upload replaces; creating it anew without");
  abortBounded(*payload.replacesUploadId, retryBaseDelay_, stop);
  updateRecord(id, [](UploadRecord& record) { record.replacesUploadId.reset(); });
  payload.replacesUploadId.reset();
  return openServerSession(payload, stop);
}

UploadSession Uploader::openServerSession(const CreateUploadPayload& payload,
                                          std::stop_token stop) {
  throwIfStopped(stop);
  const std::chrono::nanoseconds timeout = kServerCallTimeout;
  const Instant deadline = deadlineAfter(*clock_, timeout);
  auto handOver = std::make_shared<OpeningHandOver>();
  SharedTask<UploadSession> opening = SharedTask<UploadSession>::start(
      openings(), [this, payload, handOver, stop](std::stop_token workerStop) {
        std::stop_source cancel;
        std::stop_callback byWorker(workerStop, [&cancel] { cancel.request_stop(); });
        std::stop_callback byCaller(stop, [&cancel] { cancel.request_stop(); });
        // Given up before it went out: nothing to end.
        if (!handOver->sending()) throw CancellationError();
        UploadSession session = api_->createUpload(payload, cancel.get_token());
        if (handOver->deliver()) return session;
        logger_.info("an upload session was opened after its attempt stopped waiting; aborting it");
        abortBounded(session.uploadId, retryBaseDelay_, workerStop);
        throw CancellationError();
      });
  try {
    return opening.wait(*clock_, deadline, stop, [timeout] { return callTimedOut(timeout); });
  } catch (...) {
    // The session came just as the wait ended: it is this attempt's all the same.
    if (!handOver->leave()) return opening.wait();
    throw;
  }
}

ThreadPool& Uploader::openings() const {
  std::call_once(openingsMade_, [this] { openings_.emplace(kSessionOpenings); });
  return *openings_;
}

UploadRecord Uploader::recordNewSession(const UploadRecord& source,
                                        const CreateUploadPayload& payload,
                                        const UploadSession& session, const NewSnapshot& snapshot,
                                        std::stop_token stop) {
  const std::int64_t id = *source.id;
  if (payload.enc && session.storedSize && *session.storedSize != encryptedSize(payload.size)) {
    giveUpNewSession(id, session.uploadId, stop);
    throw UploadError::sessionUnusable("storedSize " + std::to_string(*session.storedSize) +
                                       " is not encSize(" + std::to_string(payload.size) + ")");
  }
  // Set when the row was moved to another file while the session was opened (a pending file
  // renamed over a synchronised one): the session would put its content in the wrong place.
  bool retargeted = false;
  try {
    // The only write that gives a row a snapshot: always with the file key drawn for it (or none
    // in the clear), so a key never meets the bytes of another snapshot.
    std::optional<UploadRecord> written = database_->writer().write(
        [&](Transaction& tx) {
          std::optional<UploadRecord> row = modifyUploadRecord(
              tx, id,
              [&](UploadRecord& record) {
                if (record.nodeInode != source.nodeInode || record.nodeId != source.nodeId ||
                    record.baseVersionId != source.baseVersionId) {
                  retargeted = true;
                  throw UploadError::uploadRemoved();
                }
                // A commit since the snapshot was frozen (dirty) recorded the newer size: the row
                // keeps it for the next session, whose size check would otherwise compare the
                // newer content with this older size, on a row no longer dirty, and refuse it as
                // torn by a power loss.
                if (!record.dirty) record.size = payload.size;
                record.uploadId = session.uploadId;
                record.versionId = session.versionId;
                record.mode = session.mode;
                record.partSize = session.partSize;
                record.partCount = session.partCount;
                record.sessionExpiresAt = session.expiresAt;
                record.completedParts.clear();
                record.enc = payload.enc;
                record.snapshotName = snapshot.name;
                if (!payload.nodeId) {
                  // The name and folder the session creates the file under (a rename meanwhile
                  // goes as a pending rename): what finds its node should the answer be lost.
                  record.name = source.name;
                  record.parentId = source.parentId;
                }
              },
              database_->clock());
          if (row && !payload.nodeId) reconcileSessionName(tx, source, *row);
          return row;
        },
        kRowDurability);
    if (!written) throw UploadError::uploadRemoved();
    return std::move(*written);
  } catch (...) {
    if (retargeted) {
      // Nothing of it was recorded, and the row's next attempt makes a session for its new file.
      logger_.info("upload " + std::to_string(id) +
                   ": its file was renamed over another one while its session was opened");
      endSession(session.uploadId, retryBaseDelay_, stop);
    } else {
      giveUpNewSession(id, session.uploadId, stop);
    }
    throw;
  }
}

void Uploader::reconcileSessionName(Transaction& tx, const UploadRecord& source,
                                    const UploadRecord& row) const {
  // The node row holds the name the user gave last; an earlier session's row kept its own.
  std::optional<NodeRecord> node = database_->node(tx, row.nodeInode);
  const std::string name = node ? node->name : row.name;
  const std::string parentId =
      node ? node->parentId.value_or(std::string(NodeRecord::rootId)) : row.parentId;
  if (name != source.name || parentId != source.parentId) {
    // Renamed since: the session creates the file as it was named.
    database_->recordPendingRename(tx, row.nodeInode, name, parentId);
  } else {
    database_->dropPendingRename(tx, row.nodeInode);
  }
}

void Uploader::giveUpNewSession(std::int64_t id, const std::string& uploadId,
                                std::stop_token stop) {
  std::optional<UploadRecord> kept;
  try {
    kept = database_->writer().write(
        [&](Transaction& transaction) {
          return modifyUploadRecord(
              transaction, id, [&](UploadRecord& record) { record.replacesUploadId = uploadId; },
              database_->clock());
        },
        kRowDurability);
  } catch (...) {
    // Counts as no row: the session is aborted below.
  }
  if (!kept) abortBounded(uploadId, retryBaseDelay_, stop);
}

}  // namespace varnel
