// One upload attempt of a row: the cases in which nothing is sent, the session, the reseal of the
// links of a replaced upload, the window of part transfers, the completion and its recording, and
// what a failed attempt leaves in the row.

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/abort_upload_session.h"
#include "Varnel/upload/part_sender.h"
#include "Varnel/upload/part_url_provider.h"
#include "Varnel/upload/part_window.h"
#include "Varnel/upload/put_part.h"
#include "Varnel/upload/staged_file_reads.h"
#include "Varnel/upload/upload_database.h"
#include "Varnel/upload/upload_error.h"
#include "Varnel/upload/upload_failure_class.h"
#include "Varnel/upload/upload_failure_record.h"
#include "Varnel/upload/uploader.h"

namespace varnel {
namespace {

// The text a row keeps when the folder its file was in went away on the server before the file
// was sent: the content is not lost, and the user must be told where it is.
constexpr const char* kFolderGoneMessage =
    "The folder of this file was deleted or moved to the trash on the server before the file was "
    "uploaded. Its content was kept on this computer.";

// Whether `error` is a cancellation of the attempt (the task's own, or the transport's).
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (const TransportError& failure) {
    return failure.kind() == TransportError::Kind::cancelled;
  } catch (...) {
    return false;
  }
}

bool isUploadRemoved(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UploadError& failure) {
    return failure.kind() == UploadError::Kind::uploadRemoved;
  } catch (...) {
    return false;
  }
}

bool isDue(const UploadRecord& row) {
  return row.status == UploadStatus::pending || row.status == UploadStatus::uploading;
}

// The completion parts of a multipart session: the recorded parts by number, a later entry of a
// number replacing an earlier one, ascending; sessionUnusable unless they are every part.
std::vector<CompletedPart> completionParts(const UploadRecord& row, std::size_t partCount) {
  std::map<std::int64_t, CompletedPart> byNumber;
  for (const CompletedPart& part : row.completedParts) byNumber[part.partNumber] = part;
  if (byNumber.size() != partCount) {
    throw UploadError::sessionUnusable(std::to_string(byNumber.size()) + " of " +
                                       std::to_string(partCount) + " parts uploaded");
  }
  std::vector<CompletedPart> parts;
  for (auto& [number, part] : byNumber) parts.push_back(std::move(part));
  return parts;
}

// A part the uploader reads whole into memory: a single request is at most what would otherwise
// go in parts, a part of a multipart session at most the larger of a generous bound and the part
// size the file needs. A server that asks for more is refused before anything is read, so that a
// buffer never grows to the size of a whole large file.
void requireBoundedParts(const std::vector<UploadPart>& parts, bool multipart, std::int64_t size) {
  const std::int64_t largest = multipart ? std::max(kLargestUploadPart, UploadMath::partSize(size))
                                         : UploadMath::multipartThreshold;
  for (const UploadPart& part : parts) {
    if (part.length > largest) {
      throw UploadError::sessionUnusable("a part of " + std::to_string(part.length) +
                                         " bytes is larger than " + std::to_string(largest));
    }
  }
}

}  // namespace

std::int64_t recordedPlaintextBytes(const UploadRecord& row) {
  if (!row.mode || row.completedParts.empty()) return 0;
  std::vector<UploadPart> parts;
  try {
    parts = sessionParts(row, *row.mode == UploadMode::multipart, row.size, row.enc.has_value());
  } catch (const UploadError&) {
    return 0;  // an inconsistent session has nothing worth counting
  }
  std::set<std::int64_t> recorded;
  for (const CompletedPart& part : row.completedParts) recorded.insert(part.partNumber);
  std::int64_t bytes = 0;
  for (const UploadPart& part : parts) {
    if (recorded.contains(part.partNumber)) bytes += part.length;
  }
  return std::min(bytes, row.size);
}

// ---- The attempt --------------------------------------------------------------------------------

// What one attempt has of the row's server sessions and snapshots. While it lives, the sweep keeps
// the snapshots of the row's staging file. When the attempt fails (an exception leaves its scope),
// it ends what of the attempt nothing will use any more: the sessions and snapshots the row no
// longer names.
class Uploader::AttemptHold final {
 public:
  AttemptHold(Uploader& uploader, const UploadRecord& row, std::stop_token stop)
      : uploader_(uploader),
        id_(row.id.value_or(0)),
        stagingName_(row.stagingName),
        stop_(std::move(stop)) {
    follow(row);
    MutexLock lock(uploader_.mutex_);
    uploader_.attemptStagingNames_.insert(stagingName_);
  }

  ~AttemptHold() {
    if (std::uncaught_exceptions() > exceptionsAtStart_) settle();
    MutexLock lock(uploader_.mutex_);
    auto found = uploader_.attemptStagingNames_.find(stagingName_);
    if (found != uploader_.attemptStagingNames_.end()) uploader_.attemptStagingNames_.erase(found);
    if (completing_) {
      uploader_.completingSessions_.erase(*completing_);
      uploader_.completionsEnded_.notify_all();
    }
  }

  AttemptHold(const AttemptHold&) = delete;
  AttemptHold& operator=(const AttemptHold&) = delete;

  // `row` as this attempt wrote it: its sessions are the attempt's from now on (one it named
  // before and no longer does was ended when the session that replaced it was opened, or was
  // aborted then), and its snapshot too.
  void follow(const UploadRecord& row) {
    sessions_.clear();
    for (const std::optional<std::string>& session : {row.uploadId, row.replacesUploadId}) {
      if (session) sessions_.insert(*session);
    }
    if (row.snapshotName) snapshots_.insert(*row.snapshotName);
  }

  // The completion of `uploadId` is asked for: the session may be complete whatever the answer,
  // and is never aborted. Until the attempt ends, its answer is the attempt's to record, should
  // its row let it go meanwhile (settleUnclaimedSessions).
  void completing(const std::string& uploadId) {
    sessions_.erase(uploadId);
    MutexLock lock(uploader_.mutex_);
    uploader_.completingSessions_.insert(uploadId);
    completing_ = uploadId;
  }

  // The completion of `uploadId` will not be asked for after all: the session is the attempt's to
  // end again.
  void notCompleting(const std::string& uploadId) {
    sessions_.insert(uploadId);
    MutexLock lock(uploader_.mutex_);
    uploader_.completingSessions_.erase(uploadId);
    uploader_.completionsEnded_.notify_all();
    completing_.reset();
  }

 private:
  // Aborts the attempt's sessions and removes its snapshots that the row, as it stands now, no
  // longer names (all of them when it is gone). Nothing when the row cannot be read.
  void settle() noexcept {
    try {
      std::optional<UploadRecord> row = uploader_.database_->upload(id_);
      for (const std::string& session : sessions_) {
        if (row && (row->uploadId == session || row->replacesUploadId == session)) continue;
        uploader_.logger_.info("upload " + std::to_string(id_) +
                               ": aborting a session its row no longer has");
        uploader_.endSession(session, uploader_.retryBaseDelay_, stop_);
      }
      for (const std::string& snapshot : snapshots_) {
        if (!row || row->snapshotName != snapshot) uploader_.removeSnapshot(snapshot);
      }
    } catch (const std::exception& error) {
      // What is left goes with the sweep (the snapshots) or when the server lets it expire.
      uploader_.logger_.error(std::string("what a failed upload left was not looked at: ") +
                              error.what());
    }
  }

  Uploader& uploader_;
  const std::int64_t id_;
  const std::string stagingName_;
  const std::stop_token stop_;
  const int exceptionsAtStart_ = std::uncaught_exceptions();
  std::set<std::string> sessions_;
  std::set<std::string> snapshots_;
  std::optional<std::string> completing_;
};

void Uploader::performUpload(std::int64_t id, bool& sessionPrepared, std::stop_token stop) {
  std::optional<UploadRecord> row = database_->upload(id);
  if (!row || !isDue(*row)) return;
  runAttemptStageHook(TEST_AttemptStage::rowRead);
  std::optional<NodeRecord> node = database_->node(row->nodeInode);
  if (!node) {
    keepContentOfGoneNode(*row, stop);
    return;
  }
  if (keepTornContent(*row, *node, stop)) return;
  // A node that an earlier session made and nobody recorded could take this file's name, or be
  // taken for another device's version of it: it is settled first.
  const UploadRecord settledRow = *row;
  if (settleUnclaimedSessionsOf(*row, *node, stop)) {
    row = database_->upload(id);
    node = database_->node(row ? row->nodeInode : 0);
    if (!row || !node || !isDue(*row)) return;
  }
  // So could a node on its way to the trash, whose content is at no name here (the change feed
  // found it before anybody recorded its session's answer): a new file would take "name (1)".
  if (!node->id && !row->uploadId) trashStrayNodes(stop);
  std::optional<std::filesystem::path> staging = stagingPath(row->stagingName);
  std::error_code ignored;
  if (!staging || !std::filesystem::exists(*staging, ignored)) {
    throw UploadError::stagingFileMissing();
  }
  runAttemptStageHook(TEST_AttemptStage::settled);
  // Only a row still due: a write may have reopened it (`writing`) since it was read, and the
  // session's size check must see that write. And only a row still made for the file whose
  // sessions were settled above: a temporary file renamed over a file of the drive since then
  // makes that file's next version, whose upload may be completing with its answer on the wire.
  // A session opened now would stand on the version before, which the server takes for another
  // device's change and keeps as a conflict copy of this device's own save; the next attempt
  // waits for that answer first.
  UploadRecord current = updateRecord(id, [&](UploadRecord& r) {
    if (!isDue(r) || !sameTarget(r, settledRow)) throw UploadError::uploadRemoved();
    r.status = UploadStatus::uploading;
  });
  AttemptHold hold(*this, current, stop);
  runAttemptStageHook(TEST_AttemptStage::marked);
  PreparedSession prepared = openSession(current, *node, stop);
  sessionPrepared = true;
  current = std::move(prepared.row);
  hold.follow(current);
  if (current.replacesUploadId && current.uploadId) {
    resealReplacedUpload(current, stop);
    current = updateRecord(id, [](UploadRecord& r) { r.replacesUploadId.reset(); });
    hold.follow(current);
  }
  if (!current.uploadId || !current.mode) throw UploadError::sessionUnusable("missing session");
  resumeSessionWaiters(id, current);

  OpenedSnapshot snapshot = openSnapshot(current, prepared.copy.get());
  const bool multipart = *current.mode == UploadMode::multipart;
  std::vector<UploadPart> parts =
      sessionParts(current, multipart, snapshot.size, snapshot.cipher.has_value());
  requireBoundedParts(parts, multipart, snapshot.size);
  const std::string uploadId = *current.uploadId;
  current = transferParts(current, parts, snapshot, prepared.partURLs, prepared.copy.get(), stop);

  // Every part was read after the copy had passed it; the upload stands for the file only if the
  // file stayed as it was through the whole copy.
  if (prepared.copy) prepared.copy->waitWhole(stop);
  CompleteUploadPayload payload;
  if (multipart) payload.parts = completionParts(current, parts.size());
  runAttemptStageHook(TEST_AttemptStage::partsSent);
  // Marked as completing before the row is read for the last time: a row that lets the session go
  // after that read leaves it to this attempt, as whoever settles the sessions rows let go (the
  // new file saved under the removed one's name, a later pass) skips one being completed. Read
  // before the mark, the row could let it go in between, another attempt find it not completed
  // and abort it, and this one complete it meanwhile: a node nobody knows of would hold the name,
  // and the new file's session take "name (1)".
  hold.completing(uploadId);
  if (std::optional<UploadRecord> now = database_->upload(id); !now || now->uploadId != uploadId) {
    // The row went, or dropped this session while its parts went (its content now goes to another
    // file's node): completing it would make a file nobody asked for. The hold ends the session.
    hold.notCompleting(uploadId);
    throw UploadError::uploadRemoved();
  }
  CompleteUploadResponse response = completeSession(current, *node, payload, stop);
  std::function<void()> answered;
  {
    MutexLock lock(mutex_);
    answered = completionAnsweredHook_;
  }
  if (answered) answered();
  finishUpload(current, *node, std::move(response), *staging, stop);
}

UploadRecord Uploader::transferParts(UploadRecord current, const std::vector<UploadPart>& parts,
                                     const OpenedSnapshot& snapshot,
                                     const std::vector<UploadPartURL>& initialURLs,
                                     const SnapshotCopy* copy, std::stop_token stop) {
  const std::int64_t id = *current.id;
  std::set<std::int64_t> done;
  for (const CompletedPart& part : current.completedParts) done.insert(part.partNumber);
  std::vector<UploadPart> pending;
  std::vector<std::int64_t> pendingNumbers;
  std::int64_t bytesSent = 0;
  for (const UploadPart& part : parts) {
    if (done.contains(part.partNumber)) {
      bytesSent += part.length;
    } else {
      pending.push_back(part);
      pendingNumbers.push_back(part.partNumber);
    }
  }
  publishProgress(current, bytesSent, UploadProgress::State::uploading());
  if (pending.empty()) return current;

  const bool multipart = *current.mode == UploadMode::multipart;
  const std::optional<std::string> sessionId = current.uploadId;
  PartURLProvider provider(api_, *current.uploadId, std::move(pendingNumbers), multipart,
                           initialURLs, current.sessionExpiresAt, clock_, &timer(),
                           kServerCallTimeout);
  PartSender sender(
      *session_, *clock_, partTimer(), provider,
      [this](std::int64_t bytes) { return reserveBandwidth(bytes); }, retryBaseDelay_, multipart);
  const ContentCipher* cipher = snapshot.cipher ? &*snapshot.cipher : nullptr;
  PartWindow::run(
      pending, maxConcurrentParts_,
      [&](const UploadPart& part, ByteBuffer& buffer) {
        if (!copy) return readPartBody(snapshot.url, part, cipher, buffer);
        copy->waitFor(part.offset + part.length, stop);
        try {
          return readPartBody(snapshot.url, part, cipher, buffer);
        } catch (...) {
          copy->throwIfFailed();  // a failed copy removes the snapshot: its failure is the cause
          throw;
        }
      },
      [&](const UploadPart& part, ByteView body, std::stop_token laneStop) {
        return sender.send(part.partNumber, body, std::move(laneStop));
      },
      [&](const UploadPart& part, const std::optional<std::string>& etag) {
        current = updateRecord(id, [&](UploadRecord& r) {
          // A row that dropped the session under the attempt takes no part of it.
          if (r.uploadId != sessionId) throw UploadError::uploadRemoved();
          r.completedParts.push_back(CompletedPart{part.partNumber, etag.value_or("")});
        });
        bytesSent += part.length;
        publishProgress(current, bytesSent, UploadProgress::State::uploading());
      },
      stop);
  return current;
}

std::chrono::nanoseconds Uploader::reserveBandwidth(std::int64_t bytes) {
  const std::int64_t limit = settings_ ? settings_().uploadLimitBytesPerSecond : 0;
  MutexLock lock(mutex_);
  return rateLimiter_.reserve(bytes, limit, clock_->monotonicNow());
}

void Uploader::resealReplacedUpload(const UploadRecord& row, std::stop_token stop) {
  if (!shareSealer_) return;
  bounded(
      std::move(stop),
      [&](std::stop_token call) { shareSealer_->resealReplacedUpload(row, std::move(call)); },
      kResealTimeout);
}

void Uploader::resumeSessionWaiters(std::int64_t id, const UploadRecord& row) {
  for (SharedTask<UploadRecord>& waiter : takeSessionWaiters(id)) {
    if (row.versionId) {
      std::move(waiter).finish(row);
    } else {
      std::move(waiter).fail(std::make_exception_ptr(UploadError::sessionUnusable("no versionId")));
    }
  }
}

Uploader::OpenedSnapshot Uploader::openSnapshot(const UploadRecord& row,
                                                const SnapshotCopy* copy) const {
  std::optional<std::filesystem::path> url =
      row.snapshotName ? stagingPath(*row.snapshotName) : std::nullopt;
  std::optional<std::int64_t> size = !url   ? std::nullopt
                                     : copy ? std::optional(copy->size())
                                            : fileSize(*url);
  if (!size) throw UploadError::sessionUnusable("missing snapshot");
  OpenedSnapshot snapshot{*url, *size, std::nullopt};
  if (row.enc) {
    if (!keyRing_) throw UploadError::sessionUnusable("missing keys");
    snapshot.cipher.emplace(*size, keyRing_->fileKey(*row.enc));
  }
  return snapshot;
}

std::optional<std::string> Uploader::putPart(const Url& url, ByteView body,
                                             std::stop_token stop) const {
  return varnel::putPart(*session_, *clock_, partTimer(), url, body, std::move(stop));
}

// ---- Completion ---------------------------------------------------------------------------------

void Uploader::finishUpload(const UploadRecord& row, const NodeRecord& node,
                            CompleteUploadResponse response,
                            const std::filesystem::path& stagingURL, std::stop_token stop) {
  if (!row.id || !row.uploadId) return;
  if (keyRing_ && (response.node.encrypted || !response.node.name)) {
    response.node.name = response.node.encryptedName
                             ? keyRing_->decryptName(*response.node.encryptedName)
                             : std::nullopt;
  }
  // What the session was made for, as prepareSession made it; the rows themselves are read again
  // inside the write, as a rename or a remove may have changed them since this attempt read them.
  const CompletedSession session{*row.id, *row.uploadId, row.versionId,
                                 row.nodeId ? row.nodeId : node.id,
                                 row.nodeId ? row.baseVersionId : node.versionId};
  // Waits for the disk: the staging file is removed next, and a power loss must not bring back a
  // row whose staging file is gone.
  const CompletionRecord record = database_->writer().write([&](Transaction& transaction) {
    return recordCompletion(*database_, transaction, response, session);
  });
  if (record.kind == CompletionRecord::Kind::unclaimed) {
    removeSnapshot(row.snapshotName);
    // The staging file is not this attempt's to remove any more: the row that names it now (a
    // file renamed over another one) sends it as that file's content, or the file's removal took
    // it already.
    logger_.info("upload " + std::to_string(*row.id) +
                 ": completed after its file was renamed, replaced or removed; its answer is "
                 "bound to no row");
    // One the server did not take stays recorded for the housekeeping of a later pass.
    if (record.strayNodeId && !trashRemovedUpload(*record.strayNodeId, stop)) wake();
    if (notify_) notify_(DarwinNotification::dbChanged);
    return;
  }
  if (record.kind == CompletionRecord::Kind::recorded) {
    std::optional<std::filesystem::path> snapshot =
        row.snapshotName ? stagingPath(*row.snapshotName) : std::nullopt;
    if (cacheSeeder_ && response.node.versionId) {
      try {
        cacheSeeder_(snapshot.value_or(stagingURL), *response.node.versionId, stop);
      } catch (const std::exception& error) {
        // Seeding only saves a later download; the upload itself is done.
        logger_.error(std::string("the uploaded content was not handed to the cache: ") +
                      error.what());
      }
    }
    fileRemover_.remove(stagingURL);
  }
  // A requeued row keeps its staging file, which holds newer content.
  removeSnapshot(row.snapshotName);
  if (notify_) notify_(DarwinNotification::dbChanged);
  publishProgress(row, row.size, UploadProgress::State::completed());
}

// ---- A node that went away ------------------------------------------------------------------

void Uploader::keepContentOfGoneNode(const UploadRecord& read, std::stop_token stop) {
  std::optional<std::filesystem::path> staging = stagingPath(read.stagingName);
  std::error_code missing;
  const bool hasContent = staging && std::filesystem::exists(*staging, missing);
  // The row and its node are read again together: a file renamed over another one since the row
  // was read (a save through a temporary name) moved this very row onto the node it replaced,
  // taking the staging file along, and deleted its own node row. Its content goes as the next
  // version of that node; this attempt, made for the node that went, is simply over.
  enum class Fate { movedOn, over, kept };
  std::optional<UploadRecord> row;
  UploadRecord sessions = read;  // the sessions and snapshot the row holds when it lets them go
  const Fate fate = database_->writer().write(
      [&](Transaction& tx) {
        row = database_->upload(tx, *read.id);
        if (row) sessions = *row;
        if (!row || row->nodeInode != read.nodeInode || row->stagingName != read.stagingName ||
            database_->node(tx, row->nodeInode)) {
          return Fate::movedOn;
        }
        // Only a folder gone on the server takes the content with it unseen; the file alone
        // going (trashed by another device) ends its upload, as nothing here names it any more.
        if (!hasContent || folderStillHere(tx, row->parentId)) {
          database_->deleteUpload(tx, *row->id);
          return Fate::over;
        }
        row = modifyUploadRecord(
            tx, *row->id,
            [](UploadRecord& r) {
              r.clearSession();
              r.replacesUploadId.reset();
              r.status = UploadStatus::failed;
              r.nextAttemptAt.reset();
              r.lastError = kFolderGoneMessage;
            },
            database_->clock());
        return Fate::kept;
      },
      kRowDurability);
  if (fate == Fate::movedOn) {
    // The row, where it stands now, is due for an attempt of its own.
    if (row) wake();
    return;
  }
  // Once the row has let them go (which may record them as abandoned): their records go with them.
  for (const std::optional<std::string>& session : {sessions.uploadId, sessions.replacesUploadId}) {
    if (session) endSession(*session, kRetryBaseDelay, stop);
  }
  removeSnapshot(sessions.snapshotName);
  if (fate == Fate::over) {
    if (hasContent) fileRemover_.remove(*staging);
    return;
  }
  // Content written here and never sent would vanish with the row. The staging file stays where
  // it is, and the row stays, failed, to tell the user about it and where it is.
  logger_.error("upload " + std::to_string(*read.id) + " of \"" + row->name +
                "\" stopped: its folder is gone on the server; its content stays in the staging "
                "file " +
                read.stagingName);
  if (notify_) notify_(DarwinNotification::dbChanged);
  publishProgress(*row, 0, UploadProgress::State::failed(kFolderGoneMessage));
}

// ---- Failure ----------------------------------------------------------------------------------

bool Uploader::handleFailure(const std::exception_ptr& error, std::int64_t id, bool sessionPrepared,
                             std::stop_token stop) noexcept {
  const std::optional<AttemptFailure> failure = describeFailure(error, sessionPrepared);
  return failure && recordFailure(*failure, id, std::move(stop));
}

std::optional<Uploader::AttemptFailure> Uploader::describeFailure(
    const std::exception_ptr& error, bool sessionPrepared) const noexcept {
  try {
    return AttemptFailure{isCancellation(error), isUploadRemoved(error), uploadErrorMessage(error),
                          classifyUploadError(error, sessionPrepared)};
  } catch (const std::exception& failure) {
    logger_.error(std::string("the failure of an upload was not recorded: ") + failure.what());
    return std::nullopt;
  }
}

bool Uploader::recordFailure(const AttemptFailure& failure, std::int64_t id,
                             std::stop_token stop) noexcept {
  try {
    // A row being written stays so: its close commits it, and a row made due before that would be
    // sent half written, or refused for a size its commit has not recorded yet.
    if (stop.stop_requested() || failure.cancelled) {
      RowWrite write = modifyRow(id, [](UploadRecord& r) {
        if (r.status != UploadStatus::writing) r.status = UploadStatus::pending;
      });
      if (write.row) publishProgress(*write.row, 0, UploadProgress::State::waiting());
      return !write.failed;
    }
    if (failure.uploadRemoved) return true;
    const std::string& message = failure.message;
    UploadFailureCleanup cleanup;
    const Date now = clock_->now();
    RowWrite write = modifyRow(id, [&](UploadRecord& r) {
      const UploadStatus before = r.status;
      cleanup = recordUploadFailure(r, message, failure.failureClass, now);
      if (before == UploadStatus::writing) r.status = UploadStatus::writing;
    });
    for (const std::string& uploadId : cleanup.abortIds) {
      endSession(uploadId, kRetryBaseDelay, stop);
    }
    removeSnapshot(cleanup.snapshotName);
    if (write.failed) {
      logger_.error("upload " + std::to_string(id) + " failed: " + message +
                    "; the failure could not be recorded, the loop tries again after a pause");
    }
    if (!write.row) return !write.failed;
    logger_.info("upload " + std::to_string(id) + " failed: " + message);
    UploadProgress::State state = failure.failureClass == UploadFailureClass::fatal
                                      ? UploadProgress::State::failed(message)
                                      : UploadProgress::State::waiting();
    publishProgress(*write.row, recordedPlaintextBytes(*write.row), state);
    return true;
  } catch (const std::exception& error) {
    logger_.error(std::string("the failure of an upload was not recorded: ") + error.what());
    return false;
  }
}

Uploader::RowWrite Uploader::modifyRow(std::int64_t id,
                                       const std::function<void(UploadRecord&)>& change) noexcept {
  try {
    return RowWrite{false, database_->writer().write(
                               [&](Transaction& transaction) {
                                 return modifyUploadRecord(transaction, id, change,
                                                           database_->clock());
                               },
                               kRowDurability)};
  } catch (const std::exception& error) {
    logger_.error("upload row " + std::to_string(id) + " not written: " + error.what());
    return RowWrite{true, std::nullopt};
  }
}

}  // namespace varnel
