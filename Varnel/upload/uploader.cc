// The uploader object: construction, the run claim, progress subscriptions, the row-write helper,
// snapshot files and the part layout of a session. Session preparation is in
// uploader_session.cc.

#include "Varnel/upload/uploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/openssl/uuid.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/file_clone.h"
#include "Varnel/upload/upload_error.h"

namespace varnel {
namespace {

// Stands between the staging name and the random id in makeSnapshotName. The sweeps know snapshot
// files by it, so files written under a different mark would no longer be found.
constexpr std::string_view kSnapshotMark = ".snap-";

// Hands the same reference back, so a constructor initialiser can check a pointer and move from it
// in one expression.
template <typename T>
T& required(T& pointer, const char* what) {
  if (pointer == nullptr) throw std::invalid_argument(std::string("Uploader needs ") + what);
  return pointer;
}

// The names in `folder` that hold the snapshot mark; none when the folder cannot be listed.
std::optional<std::vector<std::string>> snapshotFilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::string name = entry->path().filename().string();
    if (name.find(kSnapshotMark) != std::string::npos) names.push_back(std::move(name));
  }
  // An error partway drops the names already gathered, so a partial listing is never taken for the
  // whole folder.
  if (error) return std::nullopt;
  return names;
}

}  // namespace

// The progress subscribers. The removal hooks of the streams hold it weakly, so a reader that goes
// away after the uploader finds nothing to remove.
struct Uploader::Subscriptions {
  Mutex mutex;
  std::map<std::string, ChannelSender<UploadProgress>> sinks GUARDED_BY(mutex);

  // Takes the sink `id` out; the caller destroys it after the lock is released.
  std::optional<ChannelSender<UploadProgress>> take(const std::string& id) {
    MutexLock lock(mutex);
    auto found = sinks.find(id);
    if (found == sinks.end()) return std::nullopt;
    std::optional<ChannelSender<UploadProgress>> taken(std::move(found->second));
    sinks.erase(found);
    return taken;
  }
};

// Member order matters here: shareSealer_ dereferences api_, database_ and keyRing_, and runLock_
// checks the clock parameter that clock_ then moves from, so these must be initialised in that
// order. A null key ring is accepted and leaves the uploader without a share sealer; a part limit
// below 1 becomes 1.
Uploader::Uploader(std::shared_ptr<APIClient> api, std::shared_ptr<DriveDatabase> database,
                   std::shared_ptr<KeyRing> keyRing, std::filesystem::path stagingDirectory,
                   std::shared_ptr<HTTPTransport> session, Settings settings,
                   int maxConcurrentParts, CacheSeeder cacheSeeder, DarwinNotificationHook notify,
                   std::filesystem::path runLockFile, std::shared_ptr<const Clock> clock,
                   Logger logger)
    : api_(std::move(required(api, "an API client"))),
      database_(std::move(required(database, "a database"))),
      keyRing_(std::move(keyRing)),
      stagingDirectory_(std::move(stagingDirectory)),
      session_(std::move(required(session, "an HTTP session"))),
      settings_(std::move(settings)),
      maxConcurrentParts_(std::max(1, maxConcurrentParts)),
      cacheSeeder_(std::move(cacheSeeder)),
      notify_(std::move(notify)),
      shareSealer_(keyRing_ ? std::optional(ShareSealer(*api_, *database_, *keyRing_))
                            : std::nullopt),
      runLock_(std::move(runLockFile), required(clock, "a clock")),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      progressSubscribers_(std::make_shared<Subscriptions>()) {}

Uploader::~Uploader() {
  // Side uploads stop first, while the subscriptions and the other members still exist.
  stopSideUploads();
  std::map<std::string, ChannelSender<UploadProgress>> sinks;
  {
    MutexLock lock(progressSubscribers_->mutex);
    // The sinks are taken out under the lock and finished after it, because a stream's removal
    // hook locks this same mutex.
    sinks.swap(progressSubscribers_->sinks);
  }
  for (auto& [id, sink] : sinks) sink.finish();
}

// ---- Run claim --------------------------------------------------------------------------------

Uploader::RunClaim Uploader::claimRun(std::stop_token stop) {
  // Polls tryClaimRun until it yields a claim. The stop token is looked at only in the sleep, so a
  // claim that is free on the first try is returned even when a stop was already requested.
  bool toldWaiting = false;
  while (true) {
    if (std::optional<RunClaim> claim = tryClaimRun()) {
      logger_.info("this process runs the account's uploader");
      return std::move(*claim);
    }
    if (!toldWaiting) {
      logger_.info(
          "another process runs the account's uploader; this one uploads nothing until it stops");
      toldWaiting = true;
    }
    // The sleep returns false when the stop cuts it short, which ends the wait as a cancellation.
    if (!clock_->sleepFor(kRunClaimPollInterval, stop)) throw CancellationError();
  }
}

std::optional<Uploader::RunClaim> Uploader::tryClaimRun() {
  if (holdsRunClaim()) throw std::logic_error("the uploader holds its run claim already");
  std::optional<AdvisoryLock> held;
  try {
    // With a zero wait, a lock held elsewhere shows up at once as timedOut. That one error becomes
    // an empty result; every other one passes to the caller. The file lock is taken before mutex_,
    // so no file work happens under the mutex.
    held.emplace(runLock_.acquire(std::chrono::nanoseconds::zero()));
  } catch (const FileLock::Error& error) {
    if (error.code() == FileLock::Error::Code::timedOut) return std::nullopt;
    throw;
  }
  MutexLock lock(mutex_);
  runClaim_ = std::move(held);
  return RunClaim(this);
}

bool Uploader::holdsRunClaim() const {
  MutexLock lock(mutex_);
  return runClaim_.has_value();
}

Uploader::RunClaim& Uploader::RunClaim::operator=(RunClaim&& other) noexcept {
  // Without this test, a self-move would release the claim it is meant to keep. The source is left
  // without an owner, so its own release does nothing.
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void Uploader::RunClaim::release() noexcept {
  // Emptying the owner first makes a second call, or one on a moved-from claim, do nothing.
  Uploader* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  std::optional<AdvisoryLock> released;  // unlocked after the uploader's mutex is let go
  MutexLock lock(owner->mutex_);
  released.swap(owner->runClaim_);
}

// ---- Progress ---------------------------------------------------------------------------------

ChannelReceiver<UploadProgress> Uploader::progressUpdates() {
  std::string id = randomUuidString();
  auto [sender, receiver] = Channel<UploadProgress>::make(
      ChannelBuffer::unbounded(), [weak = std::weak_ptr<Subscriptions>(progressSubscribers_), id] {
        if (std::shared_ptr<Subscriptions> subscriptions = weak.lock()) subscriptions->take(id);
      });
  MutexLock lock(progressSubscribers_->mutex);
  progressSubscribers_->sinks.emplace(std::move(id), std::move(sender));
  // The move is spelled out because a structured binding is not moved implicitly on return.
  return std::move(receiver);
}

void Uploader::publishProgress(const UploadRecord& record, std::int64_t bytesSent,
                               const UploadProgress::State& state) {
  // Subscribers tell uploads apart by row id, so a record that has none yet is not announced.
  if (!record.id) return;
  UploadProgress event{*record.id, record.nodeInode, record.name, bytesSent, record.size, state};
  std::vector<ChannelSender<UploadProgress>> sinks;
  {
    MutexLock lock(progressSubscribers_->mutex);
    for (const auto& [id, sink] : progressSubscribers_->sinks) sinks.push_back(sink);
  }
  // Sent from copies with the lock released, so a stream's removal hook can lock the map
  // meanwhile. A subscriber removed after the copying may still be sent this event.
  for (const ChannelSender<UploadProgress>& sink : sinks) sink.send(event);
}

std::size_t Uploader::TEST_progressSubscriberCount() const {
  MutexLock lock(progressSubscribers_->mutex);
  return progressSubscribers_->sinks.size();
}

void Uploader::TEST_setCompletionAnsweredHook(std::function<void()> hook) {
  MutexLock lock(mutex_);
  completionAnsweredHook_ = std::move(hook);
}

void Uploader::TEST_setAttemptStageHook(std::function<void(TEST_AttemptStage)> hook) {
  MutexLock lock(mutex_);
  attemptStageHook_ = std::move(hook);
}

void Uploader::runAttemptStageHook(TEST_AttemptStage stage) {
  std::function<void(TEST_AttemptStage)> hook;
  {
    MutexLock lock(mutex_);
    // Copied so that the hook runs without mutex_ and may itself call methods that lock it.
    hook = attemptStageHook_;
  }
  if (hook) hook(stage);
}

// ---- Rows -------------------------------------------------------------------------------------

UploadRecord Uploader::updateRecord(std::int64_t id,
                                    const std::function<void(UploadRecord&)>& change) const {
  std::optional<UploadRecord> written = database_->writer().write(
      [&](Transaction& transaction) {
        return modifyUploadRecord(transaction, id, change, database_->clock());
      },
      kRowDurability);
  // An empty result means the row is gone, which the caller learns as an error instead of working
  // on with a stale record.
  if (!written) throw UploadError::uploadRemoved();
  return std::move(*written);
}

Timer& Uploader::partTimer() const {
  // Made on first use, once even when several threads ask together. If construction throws, the
  // next call tries again.
  std::call_once(partTimerMade_, [this] { partTimer_.emplace(*clock_); });
  return *partTimer_;
}

// ---- Snapshots --------------------------------------------------------------------------------

std::optional<std::filesystem::path> Uploader::stagingPath(const std::string& name) const {
  // Accepts a single path component only, so the result lies directly in the staging folder. The
  // explicit length 2 is needed: without it the view would end at the NUL and the search would
  // miss that character.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return stagingDirectory_ / name;
}

void Uploader::sweepSnapshots() { sweepAllSnapshots(); }

bool Uploader::sweepAllSnapshots() {
  // Returns true only after a full pass; false means the claim is not held, or the folder or the
  // rows could not be read, and then nothing was deleted. The names protected in memory cover this
  // process alone, so without the claim another process's snapshots could be taken for unused.
  if (!holdsRunClaim()) return false;
  std::optional<std::vector<std::string>> found = snapshotFilesIn(stagingDirectory_);
  if (!found) return false;
  if (found->empty()) return true;
  // Read after the listing and before the rows: a snapshot the listing found was protected here
  // before its file existed, and when that protection has ended since, its row names it or
  // nothing uses it any more.
  std::set<std::string> protectedNames;
  std::set<std::string> attemptStagingNames;
  {
    MutexLock lock(mutex_);
    protectedNames = liveSnapshots_;
    attemptStagingNames.insert(attemptStagingNames_.begin(), attemptStagingNames_.end());
  }
  try {
    for (const UploadRecord& row : database_->allUploads()) {
      if (row.snapshotName) protectedNames.insert(*row.snapshotName);
    }
  } catch (...) {
    return false;  // the sweep never fails; the next pass tries again
  }
  std::vector<std::string> kept;
  for (const std::string& name : *found) {
    if (protectedNames.contains(name) || isAttemptSnapshot(name, attemptStagingNames)) {
      kept.push_back(name);
    } else {
      removeUnusedSnapshot(name);
    }
  }
  // The loop's later passes look again at these alone (sweepKnownSnapshots).
  MutexLock lock(mutex_);
  // Names still in use now may fall out of use later, and remembering them lets the later passes
  // do without listing the folder.
  knownSnapshots_.insert(kept.begin(), kept.end());
  return true;
}

void Uploader::sweepKnownSnapshots() {
  if (!holdsRunClaim()) return;
  std::vector<std::string> candidates;
  {
    // Memory is checked before the rows, as in the full sweep: once a name's protection here has
    // ended, its row already names it or nothing uses it. The candidates are copied because
    // removeUnusedSnapshot locks mutex_ itself.
    MutexLock lock(mutex_);
    const std::set<std::string> attemptStagingNames(attemptStagingNames_.begin(),
                                                    attemptStagingNames_.end());
    for (const std::string& name : knownSnapshots_) {
      if (!liveSnapshots_.contains(name) && !isAttemptSnapshot(name, attemptStagingNames)) {
        candidates.push_back(name);
      }
    }
  }
  for (const std::string& name : candidates) {
    try {
      // A snapshot made since this look is live or of a running attempt until its row names it.
      if (database_->namesSnapshot(name)) continue;
    } catch (...) {
      return;  // the sweep never fails; the next pass tries again
    }
    removeUnusedSnapshot(name);
  }
}

bool Uploader::isAttemptSnapshot(const std::string& name,
                                 const std::set<std::string>& attemptStagingNames) {
  // Cuts at the last mark, since the staging name may contain the mark too: "a.snap-b.snap-<id>"
  // gives "a.snap-b". A name without the mark is compared whole.
  return attemptStagingNames.contains(name.substr(0, name.rfind(kSnapshotMark)));
}

void Uploader::removeUnusedSnapshot(const std::string& name) {
  // Never a folder that happens to carry the mark: that is not ours to delete.
  const bool removed = fileRemover_.remove(stagingDirectory_ / name);
  // Read at once, before logging or locking can overwrite it.
  const int error = errno;
  if (removed) logger_.debug("removed an unused snapshot file");
  // A file already missing counts as removed. After any other error the name stays in the set if
  // it was there, so a later pass tries again.
  if (removed || error == ENOENT) {
    MutexLock lock(mutex_);
    knownSnapshots_.erase(name);
  }
}

void Uploader::removeSnapshot(const std::optional<std::string>& name) {
  if (!name) return;
  {
    MutexLock lock(mutex_);
    // Protection ends first, whether or not the deletion works, so a sweep may still take a file
    // that stays behind.
    liveSnapshots_.erase(*name);
  }
  // A name that is not a single path component loses its protection but touches nothing on disk.
  if (std::optional<std::filesystem::path> path = stagingPath(*name)) {
    const bool removed = fileRemover_.remove(*path);
    const int error = errno;
    if (removed || error == ENOENT) {
      MutexLock lock(mutex_);
      knownSnapshots_.erase(*name);
    }
  }
}

std::set<std::string> Uploader::liveSnapshots() const {
  MutexLock lock(mutex_);
  return liveSnapshots_;
}

// The random id gives each snapshot of one staging name its own file, and isAttemptSnapshot gets
// the staging name back by cutting at the mark.
std::string makeSnapshotName(const std::string& stagingName) {
  return stagingName + std::string(kSnapshotMark) + randomUuidString();
}

std::int64_t encryptedSize(std::int64_t size) { return ContentCipher::cipherSize(size); }

std::vector<UploadPart> sessionParts(const UploadRecord& record, bool multipart, std::int64_t size,
                                     bool encrypted) {
  // The number must be 1, the part allPartsUploaded looks for in a single-request session.
  if (!multipart) return {UploadPart{1, 0, size}};
  // Also keeps the divisions below from dividing by zero.
  if (!record.partSize || *record.partSize < 1) {
    throw UploadError::sessionUnusable("missing part size");
  }
  std::int64_t partSize = *record.partSize;
  if (encrypted) {
    if (partSize % ContentCipher::cipherChunkSize != 0) {
      throw UploadError::sessionUnusable("part size " + std::to_string(partSize) +
                                         " is not whole cipher chunks");
    }
    // The session's part size counts encrypted bytes, while the parts are laid out over the
    // plaintext. A part of 3 cipher chunks therefore becomes 3 plaintext chunks, which is why a
    // part must hold whole chunks.
    partSize = partSize / ContentCipher::cipherChunkSize * ContentCipher::chunkSize;
  }
  // The count is worked out before any part is made: a part size the server chose far too small
  // for the file must fail here, not become millions of parts in memory.
  std::int64_t count = size <= 0 ? 1 : (size - 1) / partSize + 1;
  // A missing count becomes 0 and so never matches, as the computed count is at least 1.
  std::int64_t expected = record.partCount.value_or(0);
  if (count != expected) {
    throw UploadError::sessionUnusable("expected " + std::to_string(expected) +
                                       " parts, file has " + std::to_string(count));
  }
  // Needed even after the counts agree, because the session's own count may be above the limit.
  if (count > UploadMath::maximumPartCount) {
    throw UploadError::sessionUnusable("expected at most " +
                                       std::to_string(UploadMath::maximumPartCount) +
                                       " parts, file has " + std::to_string(count));
  }
  return UploadMath::parts(size, partSize);
}

}  // namespace varnel
