// Varnel/upload/uploader.h
//
// The uploader: the one service per signed-in account that sends the rows of table "uploads" to
// the server. The host builds it with its collaborators and runs its loop for as long as the
// account is active. This file holds the object itself (its collaborators and state), the progress
// stream, the row-write helper, the snapshot files, the preparation of an upload session, the run
// loop with the sessions that callers ask for, and one upload attempt from its session to its
// completion or the failure it leaves in the row.
//
// Snapshot files: a session sends a frozen copy of the staging file, made when the session is
// created, so that writes arriving during the upload cannot change the bytes being sent. It lies
// in the staging directory as "<stagingName>.snap-<UUID>" (mode 0600), is a copy-on-write clone
// where the file system has them, and is written once, when it is made, and never again. Where
// the bytes must be copied, the copy runs beside the attempt (SnapshotCopy): the session is opened
// and the first parts go while the rest is copied, each part read once the copy has passed it, and
// the upload completes only once the copy is whole and the staging file stayed unchanged through
// it. A snapshot is whole exactly when it has the size its row records; one cut off by a killed
// process is never taken for whole. From its creation until its row names it (`snapshotName`),
// its name is in the uploader's live set.
//
// One file key per snapshot: the content format's chunk nonces follow from the file key and the
// chunk's index, so the same key must never encrypt two different byte sequences. Hence a row's
// snapshot and its file key (`enc`) are written together, by the one step that records a new
// session, from a snapshot made for that session and a key drawn for it; every other change of a
// row either keeps both (a reused or retried session reads the same frozen bytes with the same
// key) or clears both.
//
// One running uploader per account: uploaders of several processes may share one database, but
// only the holder of the run claim (an advisory lock on a file of the container, `claimRun`)
// uploads and sweeps. Without it two processes would upload one row at once, replacing each
// other's sessions, and one's sweep could remove the other's fresh snapshot. The run loop takes
// the claim for its whole life; every upload of a row, the loop's and one a caller starts to
// obtain a row's session, runs only in the process that holds it, and has ended before the claim
// is let go (a killed process lets it go with its attempts). So the holder of the claim knows
// every snapshot still in use: those its rows name and those of its own attempts; every other one
// was left by an attempt that is over (a killed process, a row that went while its attempt ran)
// and is removed by the first sweep, at the loop's start; the later passes look at the snapshots
// that sweep kept and those the attempts made since, at no cost for the files that wait.
//
// What an attempt leaves that nothing will use any more goes when the attempt ends: a session of
// its row that the row no longer names (the row went, or its session was dropped under it, as a
// rename over the file does) is aborted on the server, and such a snapshot is removed. A session
// whose row goes or drops it while no attempt runs (a file whose upload waits for its next try,
// removed or renamed over) is recorded by the database in the same transaction
// (DriveDatabase::abandonedSessions), and the holder of the claim aborts it at its next pass.
//
//   Uploader uploader(api, database, keyRing, group.stagingDirectory(), transport, settings, 4,
//                     {}, DarwinNotifier::post, group.containerURL() / "uploader.lock",
//                     clock, logger);
//   Uploader::RunClaim claim = uploader.claimRun(stop);  // waits while another process runs
//   Uploader::PreparedSession prepared = uploader.prepareSession(row, node, stop);

#ifndef VARNEL_UPLOAD_UPLOADER_H_
#define VARNEL_UPLOAD_UPLOADER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/file_lock.h"
#include "Varnel/crypto/content_cipher.h"
#include "Varnel/crypto/upload_math.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/models/completed_part.h"
#include "Varnel/models/create_upload_payload.h"
#include "Varnel/models/upload_session.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/advisory_lock.h"
#include "Varnel/platform/os/channel.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/deadline_stop.h"
#include "Varnel/platform/os/file_remover.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/platform/os/shared_task.h"
#include "Varnel/platform/os/thread_pool.h"
#include "Varnel/platform/os/timer.h"
#include "Varnel/sharing/share_sealer.h"
#include "Varnel/store/darwin_notifier.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/drive_settings.h"
#include "Varnel/store/node_record.h"
#include "Varnel/store/upload_record.h"
#include "Varnel/upload/abort_upload_session.h"
#include "Varnel/upload/snapshot_copy.h"
#include "Varnel/upload/upload_database.h"
#include "Varnel/upload/upload_failure_class.h"
#include "Varnel/upload/upload_progress.h"
#include "Varnel/upload/upload_rate_limiter.h"

namespace varnel {

// Thread-safe: any member may be called from any thread. One mutex guards the uploader's state
// (rate limiter, rows in flight, live snapshots, the staging files of running attempts, session
// waiters, the run claim); it is never held across the network, the database, the file system's
// copies or a wait. The progress subscribers and the wake sink sit each behind a lock of their own,
// taken after the uploader's, so that a stream whose reader goes away can remove itself even after
// the uploader is gone.
class Uploader final {
 public:
  // The user's settings as they stand now; read on every part for the upload limit. An empty
  // function counts as the default settings.
  using Settings = std::function<DriveSettings()>;
  // Called after a completed upload with the file that was sent and the node's new version.
  using CacheSeeder = std::function<void(const std::filesystem::path& file,
                                         const std::string& versionId, std::stop_token stop)>;

  // The base delay of retries.
  static constexpr std::chrono::seconds kRetryBaseDelay{1};
  // How long one server call of the uploader may take in all (the parts' transfers have their own
  // idle time-out): the API client's request time-out, so that a server slow within it is waited
  // for, and one that never answers fails the call as a time-out, for a later try, instead of
  // holding its row, and the call's thread, for minutes.
  static constexpr std::chrono::seconds kServerCallTimeout = APIClient::kRequestTimeout;
  // How the uploader's own row writes are committed: they survive a killed process, and a power
  // loss may roll back the last of them, which only repeats work (a part sent again from the same
  // snapshot with the same key, a session the server lets expire). Waiting for the disk at each
  // of them would hold the database's write lock through every part of every upload. The one
  // write after which something is given up, the completion before the staging file goes, waits
  // for the disk.
  static constexpr Database::Durability kRowDurability = Database::Durability::processCrash;
  // How often a waiting `claimRun` looks whether the running uploader has stopped.
  static constexpr std::chrono::seconds kRunClaimPollInterval{1};
  // How long the loop waits before it sends again a pending rename the server could not take.
  static constexpr std::chrono::seconds kRenameRetryDelay{10};
  // How long the loop waits before it aborts again an abandoned session the server did not answer;
  // doubled after each pass that left one unanswered, up to kLongestAbandonedSessionRetryDelay.
  static constexpr std::chrono::seconds kAbandonedSessionRetryDelay{60};
  static constexpr std::chrono::seconds kLongestAbandonedSessionRetryDelay{3600};
  // The same for the resealing of a replaced upload's links, several calls in one.
  static constexpr std::chrono::seconds kResealTimeout{120};
  // How many rows the loop uploads at once. A row whose server hangs or fails holds up its own
  // lane only; the other rows go on beside it.
  static constexpr std::size_t kUploadLanes = 4;
  // How many session openings go out at once: one per lane of the loop and one for an upload a
  // caller of startSession starts. More wait their turn, within their deadline.
  static constexpr std::size_t kSessionOpenings = kUploadLanes + 1;

  // Holds the account's run claim while it lives (see `claimRun`). Move-only.
  class RunClaim;

  // What `prepareSession` gives: the row as it then stands, the part URLs that came with a new
  // session (none for a reused one), and, from `openSession`, the copy of a new session's
  // snapshot, which may still be running.
  struct PreparedSession {
    UploadRecord row;
    std::vector<UploadPartURL> partURLs;
    std::shared_ptr<SnapshotCopy> copy;
  };

  // Stores the collaborators. `keyRing` may be null (an account without end-to-end encryption on
  // this machine); the share sealer exists exactly when it is given. `maxConcurrentParts` below 1
  // counts as 1. `cacheSeeder` may be empty. `notify` posts cross-process notifications and must
  // not throw. `runLockFile` is the file in the account's container whose lock is the run claim.
  // `clock` gives wall time, continuous time and sleeps; `logger` takes the uploader's log lines.
  // The rate limiter starts empty; no row is in flight, no snapshot live, nobody waits or
  // subscribes, no claim is held. Nothing is started. Throws std::invalid_argument when `api`,
  // `database`, `session` or `clock` is null.
  Uploader(std::shared_ptr<APIClient> api, std::shared_ptr<DriveDatabase> database,
           std::shared_ptr<KeyRing> keyRing, std::filesystem::path stagingDirectory,
           std::shared_ptr<HTTPTransport> session, Settings settings, int maxConcurrentParts,
           CacheSeeder cacheSeeder, DarwinNotificationHook notify,
           std::filesystem::path runLockFile, std::shared_ptr<const Clock> clock, Logger logger);

  // Stops the uploads started for callers of startSession and joins them, then finishes every
  // progress stream (its reader takes what it has and then sees the end).
  // REQUIRES: no call of this uploader runs on another thread any more, and no RunClaim of it
  // lives.
  ~Uploader();

  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // ---- Collaborators and configuration (constant after construction) ----------------------

  APIClient& api() const { return *api_; }
  DriveDatabase& database() const { return *database_; }
  KeyRing* keyRing() const { return keyRing_.get(); }  // null without a key ring
  const std::filesystem::path& stagingDirectory() const { return stagingDirectory_; }
  HTTPTransport& session() const { return *session_; }
  int maxConcurrentParts() const { return maxConcurrentParts_; }
  // The settings as the host's function gives them now (the defaults without one).
  DriveSettings settings() const { return settings_ ? settings_() : DriveSettings{}; }
  std::chrono::nanoseconds retryBaseDelay() const { return retryBaseDelay_; }
  // Present exactly when a key ring was given.
  const std::optional<ShareSealer>& shareSealer() const { return shareSealer_; }
  const Clock& clock() const { return *clock_; }
  const std::filesystem::path& runLockFile() const { return runLock_.url(); }

  // ---- Run claim ----------------------------------------------------------------------------

  // Takes the account's run claim: the exclusive advisory lock of `runLockFile`, which another
  // process's uploader (or another Uploader of this process) holds while it runs. Waits while it
  // is held elsewhere, looking again every kRunClaimPollInterval on the clock, and logs once that
  // it waits and once that it runs. The claim lasts until the returned value goes. Throws
  // CancellationError when `stop` is requested first, FileLock::Error (open, with the errno) when
  // the lock file cannot be opened or locked, and std::logic_error when this uploader holds the
  // claim already.
  RunClaim claimRun(std::stop_token stop = {});

  // As claimRun, but gives nothing at once when the claim is held elsewhere.
  std::optional<RunClaim> tryClaimRun();

  // Whether this uploader holds the run claim now.
  bool holdsRunClaim() const;

  // ---- Progress -----------------------------------------------------------------------------

  // A new progress stream: every event published from now on, buffered without bound so that a
  // slow reader loses none. When its reader goes away (the receiver is destroyed or cancelled),
  // the subscription removes itself.
  ChannelReceiver<UploadProgress> progressUpdates();

  // Sends {row id, nodeInode, name, bytesSent, the row's size, state} to every subscriber, outside
  // the subscribers' lock, to a copy of their list. A row without id sends nothing.
  void publishProgress(const UploadRecord& record, std::int64_t bytesSent,
                       const UploadProgress::State& state);

  // ---- Rows ---------------------------------------------------------------------------------

  // Changes the row `id` with `change` in one write transaction (modifyUploadRecord: `updatedAt`
  // becomes now, only changed columns are written) and returns the row as written. Throws
  // UploadError::uploadRemoved when there is no such row; DatabaseError and what `change` throws
  // pass through (nothing written then).
  UploadRecord updateRecord(std::int64_t id,
                            const std::function<void(UploadRecord&)>& change) const;

  // ---- Snapshots ----------------------------------------------------------------------------

  // The path of `name` in the staging directory; none when `name` is not one plain file name
  // (empty, ".", "..", or holding "/"), so that no row can point the uploader elsewhere.
  std::optional<std::filesystem::path> stagingPath(const std::string& name) const;

  // Removes snapshot files that nothing uses. Only while this uploader holds the run claim (an
  // uploader that does not run never removes another's files; the one that does is the only one
  // whose attempts make and read snapshots). Lists the staging directory once; when no name holds
  // ".snap-" it stops without reading the database. Otherwise a snapshot is kept when a row names
  // it (`snapshotName` of any row), when it is live in this process, or when it is of the staging
  // file of an attempt of this process that runs now ("<stagingName>.snap-..."); every other one
  // is removed at once. Never fails: a listing or database error ends the sweep; a failed removal
  // is skipped. The snapshots it keeps join the known ones (sweepKnownSnapshots).
  void sweepSnapshots();

  // Aborts on the server the sessions the database records as abandoned
  // (DriveDatabase::abandonedSessions). Only while this uploader holds the run claim (its attempts
  // are the only ones that may be using a session). For each, in the order of their ids, until
  // `stop` is requested: abortUploadSession with the base delay of retries; the record is forgotten
  // once the server ended the session or does not have it (or refused the abort, which asking again
  // does not change); otherwise it stays for the next pass. Answers whether a record stays for a
  // later pass (also when the records cannot be read). Never fails: a database error is logged.
  bool abortAbandonedSessions(std::stop_token stop);

  // Takes `name` out of the live set and removes the file staging directory + name (its name at
  // once, its storage freed in the background); a failure to remove is ignored. Nothing for no
  // name (or one that `stagingPath` refuses).
  void removeSnapshot(const std::optional<std::string>& name);

  // The names of the snapshots this process made and their rows do not yet name.
  std::set<std::string> liveSnapshots() const;

  // ---- Session preparation ------------------------------------------------------------------

  // The session of one upload attempt for `row` (the row as read at the attempt's start) of the
  // node row `node`. The stored session is reused, nothing written, when the row has an uploadId;
  // a live multipart session (unexpired, row not dirty) or all its parts recorded; a file key
  // exactly when the key ring says the account encrypts its writes; and its snapshot file on
  // disk, whole (its row's size) unless the row is dirty (all its parts were sent). Otherwise a
  // new one:
  //   1. the row's snapshot is removed and its session reset (the old uploadId becomes
  //      `replacesUploadId`; `dirty` cleared);
  //   2. the copy of the staging file into a new snapshot starts (SnapshotCopy), kept live;
  //   3. the body: plain (the name always, the MIME type) or, when the account encrypts its writes,
  //      encrypted (makeEncryptedPayload, with a new file key), with the row's replacesUploadId;
  //   4. POST "uploads" (createUploadSession);
  //   5. an encrypted answer's storedSize must be the content format's size of the snapshot;
  //   6. the row takes the session, the snapshot's size and name and the file key in one write.
  // The target node is the row's nodeId (with its baseVersionId), else the node row's server id
  // and version, else none. Throws UploadError::uploadRemoved for a row without id, one that
  // went away, or one moved since `row` was read to another file, folder or base version; the
  // copy's UploadError::notEnoughSpace, stagingFileMissing or stagingFileChanged; sessionUnusable
  // "storedSize <n> is not encSize(<size>)"; the errors of the database, the key ring and the
  // request unchanged. A failure after the copy began removes the snapshot; a failure after the
  // server made the session leaves it in the row's replacesUploadId, or aborts it when the row is
  // gone. Returns once the snapshot is whole (no `copy` then).
  PreparedSession prepareSession(const UploadRecord& row, const NodeRecord& node,
                                 std::stop_token stop = {});

  // prepareSession, but returns as soon as the row has its session, with the copy of a new
  // snapshot still running in `copy`: the attempt reads each part once the copy has passed it and
  // completes once it is whole. A failure of the copy reaches those waits and removes the
  // snapshot, so that the row's session is never reused without it.
  PreparedSession openSession(const UploadRecord& row, const NodeRecord& node,
                              std::stop_token stop = {});

  // The encrypted create body for `row` of `size` plaintext bytes with target `targetNodeId` and
  // base version `baseVersionId`: parentId (none for "root"); the encrypted name only for a new
  // file; the encrypted alternative names free among the file's siblings; for a base version the
  // encrypted conflict name of now; a new file key's `enc`; no MIME type, no replacesUploadId.
  // Throws DatabaseError, KeyRingError::locked and the name cipher's errors.
  CreateUploadPayload makeEncryptedPayload(const UploadRecord& row,
                                           const std::optional<std::string>& targetNodeId,
                                           const std::optional<std::string>& baseVersionId,
                                           std::int64_t size, KeyRing& keyRing) const;

  // POST "uploads" with `payload` for row `id`. When the server refuses it with 400 and it names
  // a replaced session: that session is aborted (best effort), the row's replacesUploadId is
  // cleared (UploadError::uploadRemoved when the row is gone) and the body goes once more without
  // it. Every other failure is thrown unchanged.
  UploadSession createUploadSession(CreateUploadPayload payload, std::int64_t id,
                                    std::stop_token stop = {});

  // ---- Run loop -----------------------------------------------------------------------------

  // Runs the account's uploads until `stop` is requested; the host runs it on a thread it owns.
  // First takes the run claim (claimRun: waits while another process's uploader runs; a stop
  // while waiting returns at once). Then makes a pass at once and again on every wake: the
  // uploads-pending notification from any process, `wake`, the end of an upload that leaves
  // something for a pass (a row that waited for a lane or for its file's other upload, a failure
  // to schedule), the end of the housekeeping with something left, and one retry timer armed
  // after each pass. A pass sweeps the snapshots (sweepKnownSnapshots once a pass of the run
  // swept the whole folder), starts the housekeeping (sendPendingRenames,
  // then abortAbandonedSessions unless the last aborts went unanswered less than their retry
  // delay ago) unless it runs already (then it runs once more when it ends), and hands the rows
  // due now, oldest first, to up to kUploadLanes uploads beside the loop: a row whose upload runs
  // already, whose file has another upload running, or that waits after an unrecorded failure
  // is left for a later pass. Nothing of a pass waits for the server: a call that hangs holds up
  // its own row or the housekeeping, never the loop or another row, and every call ends at its
  // deadline (kServerCallTimeout). The timer is armed for the earliest of: the `nextAttemptAt` of
  // a pending or uploading row later than the moment the pass read its due rows (a row that came
  // due while the pass ran gets the next pass at once); kRenameRetryDelay ahead when the
  // housekeeping left a pending rename to send later; the next abort of sessions left unanswered
  // (kAbandonedSessionRetryDelay, doubled for each unanswered round in a row up to
  // kLongestAbandonedSessionRetryDelay); the back-off (uploadBackoff) of a row whose failure the
  // database did not take, or of a pass that could not read its rows, counted in such stalls in a
  // row: 10 s, 20 s, 40 s... up to an hour. Wakes that come while the loop is busy give one
  // further pass; the timer of a pass is cancelled when the next pass starts. A stop ends the
  // waiting and cancels every upload under way (whose rows go back to pending), the housekeeping
  // and the uploads started for callers of startSession. The notification listener, the lanes
  // and the housekeeping run on threads of this call, joined before it returns. Throws
  // std::logic_error when this uploader runs its loop already, and what claimRun throws when the
  // lock file cannot be used.
  void run(std::stop_token stop);

  // Asks the running loop for one more pass; does nothing when no loop runs. Any thread.
  void wake();

  // What a pass tells the loop's timer.
  struct Pass {
    Date read;             // the moment the pass read its due rows
    bool stalled = false;  // the due rows could not be read, or an attempt's outcome not written
  };

  // One pass on the calling thread, for a caller without a loop: sweepSnapshots, then the rows
  // due now (DriveDatabase::dueUploads), oldest first, one at a time; a row whose upload runs
  // already (a caller's startSession) is skipped; then the pending renames (sendPendingRenames)
  // and the abandoned sessions (abortAbandonedSessions), after every row. Stops between rows once
  // `stop` is requested. Never fails: a read error ends the pass, stalled.
  Pass processDueUploads(std::stop_token stop);

  // Tells the server the names and folders that files were given while the sessions of their
  // first uploads named them otherwise (DriveDatabase::sendablePendingRenames): for each, PATCH
  // "nodes/<id>" with the name (encrypted when writes are) and the folder; the answer, its name
  // decrypted, is stored and the record finished in one transaction, unless a newer rename was
  // recorded meanwhile, which is then sent in its turn. A name taken in the folder by the node of
  // another file whose rename is not sent yet is asked for again once that rename went; one taken
  // otherwise is replaced by the first free alternative name (makeAltNames); a node or folder the
  // server no longer has (404), or a rename it refuses (400, 403), ends the record with a log line,
  // and the server's state stays. Posts dbChanged after a stored answer. Never fails; answers
  // whether a rename is left to send later (a server or network failure).
  bool sendPendingRenames(std::stop_token stop);

  // One upload of `record`'s row (performUpload), then the callers still waiting for its session
  // are resumed: with the failure when it failed (which handleFailure then records), else with
  // UploadError::uploadRemoved (the upload ended without a session for them). Never fails.
  // Answers false when the upload failed and its failure could not be recorded (handleFailure).
  bool upload(const UploadRecord& record, std::stop_token stop);

  // The row of the node `inode` with its server session (`uploadId` and `versionId`), for a caller
  // about to share a file still being uploaded. A row with a session is returned as it is; a
  // pending or uploading row is uploaded at once if it is not already (its back-off ignored) and
  // returned once its session exists; a row still being written is looked at again every 250 ms
  // on the continuous clock for up to 5 s. Throws UploadError::uploadRemoved (no row),
  // UploadError::failed with the row's last error (a failed row, or, naming why, when this
  // uploader does not run the account's uploads), UploadError::stillWriting (still written after
  // 5 s), UploadError::sessionUnusable "no versionId" (a session without version), the upload's
  // own failure, DatabaseError, and CancellationError when `stop` is requested first.
  UploadRecord startSession(std::int64_t inode, std::stop_token stop = {});

  // Adds `waiter` to the callers of row `id`'s session and, unless the row's upload runs already,
  // starts it (`upload` of `row`) on a thread of this uploader. Refuses the waiters of `id` with
  // UploadError::failed when this uploader does not hold the run claim.
  void registerSessionWaiter(SharedTask<UploadRecord> waiter, std::int64_t id,
                             const UploadRecord& row);

  // ---- One upload attempt -------------------------------------------------------------------

  // The part of the attempt's snapshot and its cipher.
  struct OpenedSnapshot {
    std::filesystem::path url;
    std::int64_t size = 0;
    std::optional<ContentCipher> cipher;  // present for an end-to-end encrypted session
  };

  // The attempt for row `id`: nothing when the row is gone or neither pending nor uploading; when
  // its node row is gone, the server sessions are aborted and the row is deleted, unless its
  // staging file holds content, which stays with the row failed and telling why (dbChanged
  // posted, `failed` published). Otherwise: status uploading; prepareSession (then
  // `sessionPrepared` is set); the links of a replaced upload resealed and replacesUploadId
  // cleared; the callers waiting for the session resumed; the parts not yet recorded sent through
  // the part window (at most maxConcurrentParts at a time, each read and sealed once, ahead of its
  // turn into one of 2 x maxConcurrentParts reused buffers, each recorded in the row as it
  // finishes, progress after each); the completion (completeSession); finishUpload. From the move
  // to uploading on, the snapshots of the row's staging file are the attempt's (the sweep keeps
  // them), and a failed attempt leaves nothing unused: the sessions it had (the row's, the one it
  // opened) that the row no longer names are aborted, unless their completion was asked for, and
  // its snapshots that the row no longer names are removed; what the row still names is for
  // handleFailure. A part finished after the row dropped its session, or went, is not recorded:
  // the attempt stops there (uploadRemoved).
  // Throws UploadError::stagingFileMissing (no staging file), sessionUnusable ("missing session",
  // "missing snapshot", "missing keys", "<n> of <m> parts uploaded", a part too large to hold),
  // uploadRemoved, and every collaborator's error unchanged.
  void performUpload(std::int64_t id, bool& sessionPrepared, std::stop_token stop);

  // The row's snapshot file, its size (the whole size of `copy` while it runs, else the file's)
  // and, for an encrypted session, the cipher of its content under the row's file key. Throws
  // UploadError::sessionUnusable "missing snapshot" (no name, a name that is no plain file name,
  // or no size) and "missing keys" (encrypted without a key ring), and the key ring's and
  // cipher's errors.
  OpenedSnapshot openSnapshot(const UploadRecord& row, const SnapshotCopy* copy = nullptr) const;

  // putPart (put_part.h) through this uploader's HTTP session and clock.
  std::optional<std::string> putPart(const Url& url, ByteView body, std::stop_token stop) const;

  // Records the completed upload of the session of `row` (as the attempt last wrote it; `node` is
  // the node row the attempt started from): the node's name decrypted (with a key ring), then
  // recordCompletion in one transaction, which reads the rows again and binds the answer to the
  // row only while it still names the session. Recorded or requeued: unless the row was kept for
  // newer content, the cache seeder gets the sent file and the new version and the staging file
  // is removed; the snapshot is removed; dbChanged is posted and `completed` published. Bound to
  // no row (the file was renamed over another, replaced or removed meanwhile): the snapshot is
  // removed, the staging file left to whatever row names it, a stray node moved to the trash on
  // the server (best effort, not retried) and dbChanged posted. A cache seeder's failure is
  // logged only. Throws DatabaseError, and UploadError::sessionUnusable for an answer that names
  // another node than the session's (completionRefusal; nothing recorded then).
  void finishUpload(const UploadRecord& row, const NodeRecord& node,
                    CompleteUploadResponse response, const std::filesystem::path& stagingURL,
                    std::stop_token stop);

  // Records the failed attempt of row `id`: a cancellation (`stop` requested, CancellationError,
  // the transport's cancellation) puts the row back to pending, nothing else, and publishes
  // `waiting` with 0 bytes; UploadError::uploadRemoved changes nothing; every other error is
  // written by its class (recordUploadFailure), the sessions it names are aborted and the
  // snapshot it names removed, and the row's progress published (`failed` for a fatal class,
  // else `waiting`) with the plaintext bytes of its distinct recorded parts. Never fails. Answers
  // whether the outcome is in the database: false when the write was refused (a full disk), which
  // leaves the row as due as it was, with nothing in it to wake the loop again.
  bool handleFailure(const std::exception_ptr& error, std::int64_t id, bool sessionPrepared,
                     std::stop_token stop) noexcept;

  // ---- Test hooks ---------------------------------------------------------------------------

  std::size_t TEST_progressSubscriberCount() const;
  // Runs `hook` in every attempt once the completion's answer is in and before it is recorded.
  void TEST_setCompletionAnsweredHook(std::function<void()> hook);
  // Where an attempt stands when the hook below runs: its row read, its node row not yet; the
  // sessions its file depends on settled, its row not yet marked as uploading; its row marked,
  // no new session made for it yet; or every part sent, its completion not yet asked for.
  enum class TEST_AttemptStage { rowRead, settled, marked, partsSent };
  // Runs `hook` in every attempt at each of those stages.
  void TEST_setAttemptStageHook(std::function<void(TEST_AttemptStage)> hook);

 private:
  struct Subscriptions;
  struct NewSnapshot;
  class AttemptHold;

  // Whether the row's stored session can be used again, given whether writes are encrypted.
  bool canReuseSession(const UploadRecord& row, bool encrypts) const;
  // Steps 1 and 2 of a new session: the old snapshot removed, the session reset. Throws
  // UploadError::uploadRemoved, resetting nothing, for a row moved since `row` was read to
  // another file, folder or base version (sameTarget).
  UploadRecord resetForNewSession(const UploadRecord& row);
  // Whether two readings of a row make their session for the same file, folder and base version.
  static bool sameTarget(const UploadRecord& row, const UploadRecord& other);
  void runAttemptStageHook(TEST_AttemptStage stage);
  // A new snapshot of the row's staging file, live until its row names it.
  NewSnapshot freezeStagingFile(const UploadRecord& row);
  // Whether the row's snapshot file can serve its stored session: there, and whole unless the
  // row is dirty.
  bool snapshotServes(const UploadRecord& row) const;
  // The create body of a new session of `row` for the snapshot's bytes.
  CreateUploadPayload makePayload(const UploadRecord& row, const NodeRecord& node,
                                  const NewSnapshot& snapshot, bool encrypts) const;
  // Records `session` and the snapshot in row `id`, or leaves the session to the row (or aborts
  // it) and throws. A row moved meanwhile to another node, or rebased on another version, than
  // `source` names takes nothing of it: the session is aborted and UploadError::uploadRemoved
  // thrown, so that the row's next attempt opens a session for what it now is. A session that
  // creates the file names it as `source` (the row the payload was made from) did: when the row has
  // been renamed since, the rename is recorded as pending; else a rename pending from an earlier
  // session is finished, the new one carrying it.
  UploadRecord recordNewSession(const UploadRecord& source, const CreateUploadPayload& payload,
                                const UploadSession& session, const NewSnapshot& snapshot,
                                std::stop_token stop);
  // Inside the write that records a new session of `row` made from `source`: records the name and
  // folder of the row's node as a pending rename when they differ from `source`'s, else finishes
  // any.
  void reconcileSessionName(Transaction& transaction, const UploadRecord& source,
                            const UploadRecord& row) const;
  // The unusable-session path: the new session remembered as the row's replacesUploadId, or
  // aborted when no row takes it.
  void giveUpNewSession(std::int64_t id, const std::string& uploadId, std::stop_token stop);

  // The completion of the row's session (POST "uploads/<uploadId>/complete" with `payload`),
  // accepted only for the node the session was made for (the node row `node`'s file): the node it
  // replaces, or a node of its own that holds the session's version, that no other row holds and
  // that the server has under that id (GET "nodes/<id>"). A session the server no longer knows
  // (404), one whose answer did not come within kServerCallTimeout, or an answer that is refused
  // may yet have completed, its answer lost, late or false: the node holding the session's version
  // is looked for on the server (findCompletedSession) and, when there, stands for the answer.
  // After a time-out whose look-up found nothing, the next attempt looks first, and sends the
  // completion again only when the node is still not there. Else the 404 and the time-out are
  // thrown unchanged, and a refused answer as UploadError::sessionUnusable with the refusal
  // (completionRefusal, or "the completion names node <id>, which the server does not have with
  // this upload's content"), so that the file is sent again. Throws every other error of the
  // requests and the database unchanged.
  CompleteUploadResponse completeSession(const UploadRecord& row, const NodeRecord& node,
                                         const CompleteUploadPayload& payload,
                                         std::stop_token stop);
  // Whether the completion of `uploadId` went unanswered in an earlier attempt; forgets it.
  bool takeUnansweredCompletion(const std::string& uploadId);
  void logCompletedInto(const UploadRecord& row, const std::string& nodeId) const;
  // Why `response` cannot be recorded for the row's session; none when it can.
  std::optional<std::string> refuseCompletion(const UploadRecord& row, const NodeRecord& node,
                                              const CompleteUploadResponse& response,
                                              std::stop_token stop);
  // The completion of the row's session as the server holds it when the session completed: the
  // node the session replaces when it holds the session's version, else a node holding it in the
  // folder where the session put a new node (the replaced node's, else the row's); the session's
  // version, the row's size and the row's file key (`enc`) must all match. None when the row has
  // no version to look for, or no such node is there. Throws the requests' errors.
  std::optional<CompleteUploadResponse> findCompletedSession(const UploadRecord& row,
                                                             const NodeRecord& node,
                                                             std::stop_token stop);

  // The sessions recorded as unclaimed (unclaimedSessions, upload_database.h): a row let each go
  // after its every part was sent, and its completion's answer, if any, was never recorded. Each
  // whose completion no attempt of this uploader awaits now is settled: the node its completion
  // made is looked for as a lost completion is (findCompletedSession) and, when there, recorded as
  // an answer that no row claims (recordCompletion: the version this device made taken by the file
  // it replaced, or the node of content that is at no name here any more moved to the trash), so
  // that it neither comes back with the next pull, takes the name of the file saved after it, nor
  // is taken for another device's change. When there is none, the session is aborted. A record
  // goes once settled. `concerns` chooses the records (all when empty). Answers whether some stay
  // for a later pass; throws the server's errors of the look-ups when `throwing`, else logs them
  // and leaves the record. A database error is logged, never thrown.
  bool settleUnclaimedSessions(const std::function<bool(const UnclaimedSession&)>& concerns,
                               bool throwing, std::stop_token stop);
  // The unclaimed sessions whose node may stand in the way of the upload of `row` (of node row
  // `node`), settled before its session is opened: those that replace the same server node, and
  // those of new files in the same folder (whose node may hold its name). Throws what the look-ups
  // throw, so that the row waits for the server rather than make a copy beside its own node.
  // Answers whether any was settled (the row and its node may have changed). One whose
  // completion an attempt here still waits for is waited for first: its node may hold the name
  // already, and its answer decides whether that node stays.
  bool settleUnclaimedSessionsOf(const UploadRecord& row, const NodeRecord& node,
                                 std::stop_token stop);
  // Waits until no attempt here still completes a session of `unclaimed` that `concerns` chooses.
  void awaitCompletionsOf(std::int64_t id, const std::vector<UnclaimedSession>& unclaimed,
                          const std::function<bool(const UnclaimedSession&)>& concerns,
                          std::stop_token stop);
  // Settles one (see settleUnclaimedSessions); false when it stays for a later pass.
  bool settleUnclaimedSession(const UnclaimedSession& unclaimed, std::stop_token stop);

  // An upload started for a caller of startSession, on a thread of its own.
  struct SideUpload {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set when its upload has ended
  };

  // The loop's pass: the snapshots swept (the whole staging folder until a pass of the run has
  // done so, `swept`; then the known ones), the housekeeping started on `lanes` (or asked to run
  // once more), the due rows handed to free lanes.
  Pass dispatchDueUploads(ThreadPool& lanes, bool& swept, std::stop_token stop);
  // The due rows at `pass.read` that free lanes take, oldest first, marked in flight; reads the
  // queue a page at a time until the lanes are full and one row more is seen, or it ends. Sets
  // `rowsLeft_` when a due row waits for a lane or for its file's other upload, and
  // `pass.stalled` when a page cannot be read (logged).
  std::vector<UploadRecord> takeDueUploads(Pass& pass);
  // Hands the rows of one page to free lanes (takeDueUploads); true once the lanes are full and a
  // row waits for one.
  bool takeFromPage(const std::vector<UploadRecord>& page, Instant now,
                    std::vector<UploadRecord>& taken) REQUIRES(mutex_);
  // The sweep of the loop's later passes, whose cost follows the snapshots there are rather than
  // the files that wait: the loop's first sweep (sweepSnapshots) found every snapshot file left
  // by earlier runs, and afterwards only this process's attempts make them, each known from its
  // start. A known snapshot that is not live, not of a running attempt's staging file and that
  // no row names (DriveDatabase::namesSnapshot) is removed, and forgotten once it is gone.
  // Never fails, as sweepSnapshots.
  void sweepKnownSnapshots();
  // sweepSnapshots; true when it looked at every snapshot file (the folder listed and, when
  // some were found, the rows read).
  bool sweepAllSnapshots();
  // Whether `name` is a snapshot of one of `attemptStagingNames`.
  static bool isAttemptSnapshot(const std::string& name,
                                const std::set<std::string>& attemptStagingNames);
  // Removes the snapshot file `name` and forgets it among the known ones once it is gone.
  void removeUnusedSnapshot(const std::string& name);
  // The rows due at `pass.read`, oldest first; none, with `pass.stalled` set, when they cannot
  // be read (the failure is logged).
  std::vector<UploadRecord> readDueUploads(Pass& pass);
  // Starts the housekeeping on `lanes`, or has it run once more when it runs already.
  void startHousekeepingLocked(ThreadPool& lanes) REQUIRES(mutex_);
  // The housekeeping: the pending renames, then the aborts, each unless its last round left
  // something less than its retry delay ago; wakes the loop when it left something for the timer.
  void runHousekeeping(std::stop_token stop);
  // One upload of the loop on a lane, then its row and file let go; wakes the loop when a pass
  // has something to do.
  void runLaneUpload(const UploadRecord& row, std::stop_token stop);
  // The row's upload starts (its id and its file in flight) or ends.
  void markInFlightLocked(std::int64_t id, std::int64_t nodeInode) REQUIRES(mutex_);
  void unmarkInFlightLocked(std::int64_t id, std::int64_t nodeInode) REQUIRES(mutex_);
  // `call(token)`, a server call, under kServerCallTimeout (`timeout` when given) and `stop`; the
  // deadline ends it with TransportError timedOut.
  template <typename Call>
  auto bounded(std::stop_token stop, Call&& call,
               std::chrono::nanoseconds timeout = kServerCallTimeout) const
      -> std::invoke_result_t<Call&, std::stop_token> {
    return withStopDeadline(timer(), timeout, std::move(stop), std::forward<Call>(call),
                            [timeout] { return callTimedOut(timeout); });
  }
  static TransportError callTimedOut(std::chrono::nanoseconds timeout);
  // The timer of the deadlines, made at the first call.
  Timer& timer() const;
  // POST "uploads" with `payload` under kServerCallTimeout and `stop`. A server that opens the
  // session but answers only after the deadline would leave a session nobody uses or ends: the
  // request goes on on a worker of its own (openings) past the deadline, until the transport's own
  // limits or `stop` end it, and a session that comes too late for its caller is aborted there.
  UploadSession openServerSession(const CreateUploadPayload& payload, std::stop_token stop);
  // The workers of the session openings, made at the first one.
  ThreadPool& openings() const;
  // The timer of the part transfers' watchdogs, made at the first part.
  Timer& partTimer() const;
  // abortUploadSession of `uploadId` with this uploader's API client and clock, under
  // kServerCallTimeout for all its tries: unanswered when that passes.
  AbortOutcome abortBounded(const std::string& uploadId, std::chrono::nanoseconds baseDelay,
                            std::stop_token stop) const noexcept;
  // Feeds every uploads-pending notification into `wakes` until `stop`.
  void listenForUploadsPending(const ChannelSender<std::monostate>& wakes, std::stop_token stop);
  // When the retry timer is due: the earliest nextAttemptAt later than `since` (the moment the
  // last pass read its due rows), on the continuous clock; at once when that moment has passed;
  // sooner for a pending rename, or for `stalledPasses` (at least one when the time cannot be
  // read) as run tells.
  std::optional<Instant> nextRetryInstant(Date since, std::int64_t stalledPasses) const;
  // What handleFailure needs of the error of a failed attempt, read from it once.
  struct AttemptFailure {
    bool cancelled = false;      // CancellationError or the transport's cancellation
    bool uploadRemoved = false;  // UploadError::uploadRemoved
    std::string message;         // uploadErrorMessage
    UploadFailureClass failureClass = UploadFailureClass::retryLater;
  };
  // The failure of an attempt whose session was prepared or not; none, logged, when it cannot be
  // read (no memory for its message). Never fails.
  std::optional<AttemptFailure> describeFailure(const std::exception_ptr& error,
                                                bool sessionPrepared) const noexcept;
  // handleFailure for a failure already described.
  bool recordFailure(const AttemptFailure& failure, std::int64_t id, std::stop_token stop) noexcept;
  // Resumes the callers waiting for row `id`'s session with `error`. This thread's copy of the
  // error, and its holds on their tasks, go as the waiters are woken (see SharedTask::fail): pass
  // an error taken out of its catch block, of which the caller keeps no copy.
  void failSessionWaiters(std::int64_t id, std::exception_ptr error);
  // Takes the callers waiting for row `id`'s session out of the table.
  std::vector<SharedTask<UploadRecord>> takeSessionWaiters(std::int64_t id);
  // Resumes the callers waiting for row `id`'s session with `row`, or with "no versionId".
  void resumeSessionWaiters(std::int64_t id, const UploadRecord& row);
  // Joins the side uploads that have ended.
  void reapSideUploadsLocked() REQUIRES(mutex_);
  // Stops every side upload and joins it.
  void stopSideUploads() noexcept;
  // Sends the parts of `parts` that `current` has not recorded, each read once `copy` (when
  // given) has passed it; returns the row as last written.
  UploadRecord transferParts(UploadRecord current, const std::vector<UploadPart>& parts,
                             const OpenedSnapshot& snapshot,
                             const std::vector<UploadPartURL>& initialURLs,
                             const SnapshotCopy* copy, std::stop_token stop);
  // Reserves `bytes` under the shared rate limiter with the limit the settings give now.
  std::chrono::nanoseconds reserveBandwidth(std::int64_t bytes);
  // Has the links of the upload that `row`'s session replaces point at the new version.
  void resealReplacedUpload(const UploadRecord& row, std::stop_token stop);
  // What one pending rename came to. `steppedAside`: the node went to an alternative name only to
  // free the name another file's rename waits for; the rename stays pending.
  enum class RenameOutcome { stored, superseded, waitsForRename, steppedAside, later };
  RenameOutcome sendPendingRename(const PendingRename& rename, bool waitForRenames,
                                  std::stop_token stop);
  // Where moveToFreeName put the node; `stepAside` when under an alternative name while another
  // file's rename not sent yet may still free the name the user gave.
  struct RenameMove {
    DriveNode node;
    bool stepAside = false;
  };
  // PATCH of the node to `name` in folder `parentId`; alternative names while the name is taken,
  // unless a node an upload made or another file's rename not sent yet may hold it (with
  // `waitForRenames`, a rename of any row; without, only one of a row not yet bound to its node).
  // Nothing when the name waits for another file's rename.
  std::optional<RenameMove> moveToFreeName(const PendingRename& rename, bool waitForRenames,
                                           std::stop_token stop);
  // Trashes the node an upload completed after its file was removed here, and forgets its record
  // (DriveDatabase::recordStrayNode) once the server took it; false when it is to be asked again.
  bool trashRemovedUpload(const std::string& nodeId, std::stop_token stop);
  // Trashes every recorded stray node (those a kill or a failed call left); true when some are
  // left for a later pass.
  bool trashStrayNodes(std::stop_token stop);
  // What becomes of a row read for a node row that went away (performUpload): nothing when the row
  // has moved on to another node since `read`; kept, failed and told when the folder went with
  // its unsent content; otherwise deleted with its staging file, the upload being over.
  void keepContentOfGoneNode(const UploadRecord& read, std::stop_token stop);
  // Keeps, and never sends, the content of a row whose staging file may hold writes that were not
  // on the disk when the kernel's cache that held them was lost (a power loss; see
  // DriveFileSystemCore::syncFile): its record of unsynced content names another page-cache epoch
  // than the staging folder's now, whatever the file's size. The row fails with its reason; the
  // file's node row takes the server's version again and the staging file is set aside as
  // "<staging name>.power-loss", so that the volume shows what the server holds rather than a torn
  // copy (a new file has no other version: its copy stays where it is). Answers whether it kept
  // the row; throws the server's errors of the look-up of the node, which the attempt retries.
  bool keepTornContent(const UploadRecord& row, const NodeRecord& node, std::stop_token stop);
  // Aborts the session `uploadId` that nothing will use any more (abortUploadSession with
  // `baseDelay`) and, once the server ended it, does not have it or refused the abort, forgets
  // its record among the abandoned sessions, should the database have made one. Never fails: a
  // record that cannot be forgotten is logged and aborted once more by a later pass.
  AbortOutcome endSession(const std::string& uploadId, std::chrono::nanoseconds baseDelay,
                          std::stop_token stop) noexcept;
  // What a best-effort write of a row came to.
  struct RowWrite {
    bool failed = false;              // the database refused the write (logged)
    std::optional<UploadRecord> row;  // as written; none when it failed or the row is gone
  };
  // modifyUploadRecord in a write transaction; a failure is logged, never thrown.
  RowWrite modifyRow(std::int64_t id, const std::function<void(UploadRecord&)>& change) noexcept;

  // Constant after construction.
  const std::shared_ptr<APIClient> api_;
  const std::shared_ptr<DriveDatabase> database_;
  const std::shared_ptr<KeyRing> keyRing_;
  const std::filesystem::path stagingDirectory_;
  const std::shared_ptr<HTTPTransport> session_;
  const Settings settings_;
  const int maxConcurrentParts_;
  const CacheSeeder cacheSeeder_;
  const DarwinNotificationHook notify_;
  const std::chrono::nanoseconds retryBaseDelay_ = kRetryBaseDelay;
  const std::optional<ShareSealer> shareSealer_;
  const FileLock runLock_;
  const std::shared_ptr<const Clock> clock_;
  const Logger logger_;
  // Shared with the removal hooks of the streams, which may outlive the uploader.
  const std::shared_ptr<Subscriptions> progressSubscribers_;

  mutable Mutex wakeMutex_;
  // The sink of the run loop's wake stream, present while the loop runs.
  std::optional<ChannelSender<std::monostate>> wakeSignal_ GUARDED_BY(wakeMutex_);

  mutable Mutex mutex_;
  UploadRateLimiter rateLimiter_ GUARDED_BY(mutex_);
  std::set<std::int64_t> inFlight_ GUARDED_BY(mutex_);      // row ids whose upload runs now
  std::set<std::string> liveSnapshots_ GUARDED_BY(mutex_);  // made here, not yet named by their row
  // The snapshot files there may be: those the last full sweep kept and those made since, until
  // they are removed.
  std::set<std::string> knownSnapshots_ GUARDED_BY(mutex_);
  // Callers waiting until a row has its session, by row id.
  std::map<std::int64_t, std::vector<SharedTask<UploadRecord>>> sessionWaiters_ GUARDED_BY(mutex_);
  // The staging files of the attempts running now, once per attempt: their snapshots are theirs.
  std::multiset<std::string> attemptStagingNames_ GUARDED_BY(mutex_);
  // The sessions whose completion an attempt of this uploader has asked for and not yet recorded:
  // the attempt records the answer itself.
  std::set<std::string> completingSessions_ GUARDED_BY(mutex_);
  // The sessions whose completion went unanswered within its deadline and whose node has not been
  // found since: the next attempt looks for the node before it asks again.
  std::set<std::string> unansweredCompletions_ GUARDED_BY(mutex_);
  std::condition_variable_any completionsEnded_;             // a session left `completingSessions_`
  std::optional<AdvisoryLock> runClaim_ GUARDED_BY(mutex_);  // held while this uploader runs
  std::list<SideUpload> sideUploads_
      GUARDED_BY(mutex_);                          // uploads started for callers of startSession
  bool renamesLeft_ GUARDED_BY(mutex_) = false;    // the last pass left a pending rename for later
  bool abandonedLeft_ GUARDED_BY(mutex_) = false;  // and an abandoned session to abort later
  // The node inodes of the rows in `inFlight_`, once per row: one upload of a file at a time, so
  // that an older content never completes after a newer one.
  std::multiset<std::int64_t> inFlightNodes_ GUARDED_BY(mutex_);
  std::size_t laneUploads_ GUARDED_BY(mutex_) = 0;  // the loop's uploads running on its lanes
  bool rowsLeft_ GUARDED_BY(mutex_) = false;  // the last pass left due rows for a lane to free
  // Rows whose failure the database did not take: not handed out again before their instant.
  std::map<std::int64_t, Instant> heldBack_ GUARDED_BY(mutex_);
  std::int64_t unrecordedInARow_ GUARDED_BY(mutex_) = 0;
  ThreadPool* lanes_ GUARDED_BY(mutex_) = nullptr;  // the running loop's lanes
  bool housekeepingRuns_ GUARDED_BY(mutex_) = false;
  bool housekeepingAgain_ GUARDED_BY(mutex_) = false;  // a pass asked for it while it ran
  // When the abandoned sessions are aborted next, after a round left some unanswered; and how
  // many rounds in a row did.
  std::optional<Instant> abortsDueAt_ GUARDED_BY(mutex_);
  std::optional<Instant> renamesDueAt_ GUARDED_BY(mutex_);  // the same for the pending renames
  std::int64_t unansweredAbortRounds_ GUARDED_BY(mutex_) = 0;

  // The deadlines of the server calls and the loop's retry timer, made at the first use: an
  // uploader that never calls the server starts no thread for it.
  mutable std::once_flag timerMade_;
  mutable std::optional<Timer> timer_;
  // The idle watchdogs of the part transfers (putPart), made at the first part: one thread for
  // every part of every upload, apart from the deadlines and the retries, whose sleeps it leaves
  // as they are.
  mutable std::once_flag partTimerMade_;
  mutable std::optional<Timer> partTimer_;
  std::function<void()> completionAnsweredHook_ GUARDED_BY(mutex_);             // for tests only
  std::function<void(TEST_AttemptStage)> attemptStageHook_ GUARDED_BY(mutex_);  // for tests only

  // Removes staging and snapshot files. A sent file of some GiB takes the file system a good part
  // of a second to free: the upload is done, and the next one may start, meanwhile.
  FileRemover fileRemover_;
  // Last: its workers, which use the members above, are stopped and joined first.
  mutable std::once_flag openingsMade_;
  mutable std::optional<ThreadPool> openings_;
};

class Uploader::RunClaim final {
 public:
  RunClaim(RunClaim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  // Releases this claim, then holds the other's.
  RunClaim& operator=(RunClaim&& other) noexcept;
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  // Releases the claim: another process's waiting uploader may run now.
  ~RunClaim() { release(); }

 private:
  friend class Uploader;
  explicit RunClaim(Uploader* owner) : owner_(owner) {}
  void release() noexcept;

  Uploader* owner_;  // null when moved from
};

// The name of a new snapshot of the staging file `stagingName`: stagingName + ".snap-" + a new
// random UUID in upper case.
std::string makeSnapshotName(const std::string& stagingName);

// The content format's size of `size` plaintext bytes: size + 16 per started MiB, and 16 for an
// empty file (one chunk).
std::int64_t encryptedSize(std::int64_t size);

// The parts of a session of `record` for a snapshot of `size` bytes: one part {1, 0, size} when not
// `multipart`; otherwise UploadMath::parts of the plaintext part size, which is the row's
// `partSize` or, `encrypted`, its whole cipher chunks as plaintext (partSize / 1,048,592 ×
// 1,048,576). Throws UploadError::sessionUnusable "missing part size" (no partSize, or below 1),
// "part size <n> is not whole cipher chunks" (encrypted), "expected <partCount> parts, file has
// <count>" (partCount absent, written 0, or another count).
std::vector<UploadPart> sessionParts(const UploadRecord& record, bool multipart, std::int64_t size,
                                     bool encrypted);

// The largest part of a multipart session the uploader holds in memory, unless the file's own
// part size (UploadMath::partSize) is larger.
inline constexpr std::int64_t kLargestUploadPart = 256 * 1024 * 1024;
// How long startSession waits for a file still being written, and how often it looks.
inline constexpr std::chrono::seconds kStillWritingWait{5};
inline constexpr std::chrono::milliseconds kStillWritingPoll{250};

// The plaintext bytes of the distinct parts recorded in `row` (by the part layout of its session
// for its size; a part recorded twice counts once), at most the row's size; 0 without a session
// or for one whose layout is inconsistent.
std::int64_t recordedPlaintextBytes(const UploadRecord& row);

}  // namespace varnel

#endif  // VARNEL_UPLOAD_UPLOADER_H_
