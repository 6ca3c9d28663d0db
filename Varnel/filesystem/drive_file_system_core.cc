#include "Varnel/filesystem/drive_file_system_core.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/range_fetcher_error.h"
#include "Varnel/filesystem/core_queries.h"
#include "Varnel/filesystem/name_policy.h"
#include "Varnel/filesystem/posix_error.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/file_system_sync.h"
#include "Varnel/platform/os/page_cache_epoch.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/platform/os/with_deadline.h"
#include "Varnel/store/upload_status.h"

namespace varnel {
namespace {

// Materializations hold a worker for a whole copy and server calls for their deadline; a few of
// each may run side by side.
constexpr std::size_t kWorkerThreads = 8;

std::chrono::nanoseconds secondsToDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

namespace {

void requirePositive(std::chrono::nanoseconds value, const char* name) {
  if (value <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument(std::string(name) + " must be positive");
  }
}

// Seconds that become durations and dates: finite, not negative, and far below the century
// beyond which nanosecond dates overflow.
void requireSeconds(double value, const char* name) {
  constexpr double kLargest = 100.0 * 365 * 24 * 3600;
  if (!std::isfinite(value) || value < 0 || value > kLargest) {
    throw std::invalid_argument(std::string(name) + " must be between 0 and 100 years");
  }
}

}  // namespace

DriveFileSystemCore::Configuration DriveFileSystemCore::validated(Configuration configuration) {
  requirePositive(configuration.readTimeout, "readTimeout");
  requirePositive(configuration.namespaceTimeout, "namespaceTimeout");
  requirePositive(configuration.materializeChunkTimeout, "materializeChunkTimeout");
  requireSeconds(configuration.uploadDebounce, "uploadDebounce");
  requireSeconds(configuration.storageRefreshInterval, "storageRefreshInterval");
  if (configuration.enumerationPageSize < 1) {
    throw std::invalid_argument("enumerationPageSize must be at least 1");
  }
  if (configuration.trackedDirectoryLimit < 2) {
    throw std::invalid_argument("trackedDirectoryLimit must be at least 2");
  }
  return configuration;
}

DriveFileSystemCore::DriveFileSystemCore(std::shared_ptr<DriveDatabase> database,
                                         std::shared_ptr<APIClient> api,
                                         std::shared_ptr<RangeFetcher> fetcher,
                                         std::shared_ptr<KeyRing> keyRing,
                                         std::filesystem::path stagingDirectory, FileOwner owner,
                                         Configuration configuration, Notify notify,
                                         std::shared_ptr<const Clock> clock, Logger logger)
    : database_(std::move(database)),
      api_(std::move(api)),
      fetcher_(std::move(fetcher)),
      keyRing_(std::move(keyRing)),
      stagingDirectory_(std::move(stagingDirectory)),
      owner_(owner),
      configuration_(validated(configuration)),
      notify_(std::move(notify)),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      activatedAt_(clock_ ? clock_->now() : Date{}),
      statistics_(VolumeStatistics::placeholder()),
      pool_(kWorkerThreads) {
  if (!database_) throw std::invalid_argument("the core needs a database");
  if (!clock_) throw std::invalid_argument("the core needs a clock");
}

DriveFileSystemCore::~DriveFileSystemCore() {
  Lock lock(mutex_);
  postScheduledUploadsPending(lock);
}

// ---- Lifecycle ----

void DriveFileSystemCore::activate() {
  Lock lock(mutex_);
  prepareStagingDirectory();
  std::error_code ignored;
  for (std::filesystem::directory_iterator entry(stagingDirectory_, ignored), end;
       !ignored && entry != end; entry.increment(ignored)) {
    if (entry->path().filename().string().starts_with("local-")) {
      std::error_code removeError;
      std::filesystem::remove(entry->path(), removeError);
    }
  }
  contentEpoch();  // of the staging folder as it now exists
  std::vector<UploadRecord> writing;
  try {
    writing =
        database_->writer().read([](Transaction& tx) { return CoreQueries::writingUploads(tx); });
  } catch (const std::exception& error) {
    logger_.error(std::string("activation could not read the uploads being written: ") +
                  error.what());
  }
  for (const UploadRecord& upload : writing) {
    commit(lock, static_cast<std::uint64_t>(upload.nodeInode));
  }
  Date now = clock_->now();
  LocalItem marker{nextLocalInode_++,
                   rootInode,
                   indexingMarkerName,
                   ItemAttributes::Kind::file,
                   std::nullopt,
                   now,
                   now};
  localItems_.emplace(marker.inode, marker);
}

void DriveFileSystemCore::prepareStagingDirectory() const {
  try {
    // Owner-only: the staging files are plaintext copies of the user's files, and whoever can
    // write into the folder can replace the content the volume serves and uploads.
    makeDirectoryPrivate(stagingDirectory_);
  } catch (const std::filesystem::filesystem_error& error) {
    if (error.code() != std::errc::operation_not_permitted) {
      logger_.error(std::string("staging folder not made: ") + error.what());
      return;
    }
    const std::string refusal = std::string("staging folder refused: ") + error.what();
    logger_.error(refusal);
    throwPosixError(EPERM, refusal);
  }
}

void DriveFileSystemCore::deactivate() {
  Lock lock(mutex_);
  std::set<std::uint64_t> pending = dirty_;
  for (std::uint64_t inode : pending) commit(lock, inode);
  for (auto& [inode, file] : handles_) {
    try {
      file->sync();
    } catch (const std::system_error&) {
      // A descriptor that cannot be flushed is closed all the same.
    }
  }
  syncDatabase();
  for (auto& [inode, file] : handles_) file->close();
  handles_.clear();
  openVersions_.clear();
  openModes_.clear();
  for (const auto& [inode, item] : localItems_) {
    if (item.stagingName) removeStagingFile(*item.stagingName);
    // Local inodes are never handed out again: their attributes could never be reached.
    dropXattrs(inode);
  }
  localItems_.clear();
  givenUpInodes_.clear();
  postScheduledUploadsPending(lock);
}

void DriveFileSystemCore::flushAll() {
  std::uint64_t since = 0;
  {
    Lock lock(mutex_);
    since = contentChanges_;
  }
  // A file closed without a sync has no handle left to sync, so the staging folder's whole file
  // system is synced; that reaches the open files and the names of new staging files too. The
  // sync reads none of the actor's state.
  try {
    syncFileSystemHolding(stagingDirectory_);
  } catch (const std::system_error& error) {
    logger_.error(std::string("the staging files could not be synced: ") + error.what());
    syncDatabase();
    return;
  }
  Lock lock(mutex_);
  // Every staging file is on the disk as it was when the sync began: unless one changed since,
  // no content of this epoch is unsynced any more, and the records of it go (with a flush of the
  // log), so that a reboot after an unmount never has the uploader refuse what was synced.
  if (contentChanges_ == since) {
    try {
      const std::string& epoch = contentEpoch();
      std::vector<std::int64_t> writing;
      database_->writer().write([&](Transaction& tx) {
        mutex_.assertHeld();  // the write runs on this thread
        database_->markAllSynced(tx, epoch);
        for (const UploadRecord& row : CoreQueries::writingUploads(tx)) writing.push_back(*row.id);
      });
      syncedWritingUploads_.insert(writing.begin(), writing.end());
      return;
    } catch (const std::exception& error) {
      logger_.error(std::string("the records of unsynced files were not updated: ") + error.what());
    }
  }
  syncDatabase();
}

const std::string& DriveFileSystemCore::contentEpoch() {
  if (contentEpoch_.empty()) {
    try {
      contentEpoch_ = pageCacheEpoch(stagingDirectory_);
    } catch (const std::system_error& error) {
      // Records that name no epoch are trusted by no process: content is kept rather than sent.
      logger_.error(std::string("the staging folder's cache epoch is unknown: ") + error.what());
      return contentEpoch_;
    }
  }
  return contentEpoch_;
}

void DriveFileSystemCore::syncDatabase() {
  try {
    database_->writer().sync();
  } catch (const std::exception& error) {
    logger_.error(std::string("the database's log could not be synced: ") + error.what());
  }
}

// ---- Statistics ----

VolumeStatistics DriveFileSystemCore::volumeStatistics() const {
  MutexLock lock(statisticsMutex_);
  return statistics_;
}

void DriveFileSystemCore::refreshStatistics(bool force, std::stop_token stop) {
  {
    Lock lock(mutex_);
    Instant now = clock_->monotonicNow();
    if (!force && lastStorageRefresh_ &&
        now - *lastStorageRefresh_ < secondsToDuration(configuration_.storageRefreshInterval)) {
      return;
    }
    lastStorageRefresh_ = now;
  }
  if (!api_) return;
  try {
    StorageUsage usage = withDeadline(
        pool_, *clock_, configuration_.namespaceTimeout, std::move(stop),
        [api = api_](std::stop_token operationStop) {
          return api->fetchStorageUsage(std::move(operationStop));
        },
        [] { return RangeFetcherError::timedOut(); });
    MutexLock lock(statisticsMutex_);
    statistics_ = VolumeStatistics::clamped(usage.used, usage.limit);
  } catch (const std::exception& error) {
    logger_.info(std::string("storage usage not refreshed: ") + error.what());
  }
}

// ---- Local items ----

void DriveFileSystemCore::forgetLocal(std::uint64_t inode) {
  for (const LocalItem& item : localChildren(inode)) forgetLocal(item.inode);
  auto found = localItems_.find(inode);
  if (found == localItems_.end()) return;
  LocalItem item = std::move(found->second);
  localItems_.erase(found);
  dropHandle(inode);
  if (item.stagingName) removeStagingFile(*item.stagingName);
  dropXattrs(inode);
  dirty_.erase(inode);
}

void DriveFileSystemCore::removeStagingFile(const std::string& name) const {
  std::error_code ignored;
  std::filesystem::remove(stagingDirectory_ / name, ignored);
}

void DriveFileSystemCore::dropHandle(std::uint64_t inode) {
  openVersions_.erase(inode);
  dropStaleHandle(inode);
}

void DriveFileSystemCore::storeHandle(std::uint64_t inode, std::shared_ptr<StagingFile> file) {
  dropHandle(inode);
  handles_.emplace(inode, std::move(file));
}

void DriveFileSystemCore::dropStaleHandle(std::uint64_t inode) {
  auto found = handles_.find(inode);
  if (found == handles_.end()) return;
  found->second->close();
  handles_.erase(found);
}

// ---- Directory tracking ----

void DriveFileSystemCore::touchDirectory(std::uint64_t directory) {
  touchedDirectories_[directory] = clock_->now();
  ++generation_;
  if (trackedDirectories_.contains(directory)) trackDirectory(directory);
}

void DriveFileSystemCore::trackDirectory(std::uint64_t directory) {
  if (directory >= firstLocalInode) return;
  std::optional<std::uint64_t> fingerprint;
  try {
    fingerprint =
        CoreQueries::directoryFingerprint(*database_, static_cast<std::int64_t>(directory));
  } catch (const std::exception& error) {
    logger_.debug(std::string("directory not tracked: ") + error.what());
    return;
  }
  if (!fingerprint) return;
  trackedDirectories_[directory] = TrackedDirectory{*fingerprint, clock_->now()};
  const auto limit = static_cast<std::size_t>(configuration_.trackedDirectoryLimit);
  if (trackedDirectories_.size() <= limit) return;
  // Drops the least recently used tenth and more, never the directory just registered.
  std::size_t excess = trackedDirectories_.size() - limit * 9 / 10;
  std::vector<std::pair<Date, std::uint64_t>> byUse;
  for (const auto& [inode, tracked] : trackedDirectories_) {
    if (inode != directory) byUse.emplace_back(tracked.lastUse, inode);
  }
  std::sort(byUse.begin(), byUse.end());
  excess = std::min(excess, byUse.size());
  for (std::size_t i = 0; i < excess; ++i) trackedDirectories_.erase(byUse[i].second);
}

// ---- Commit ----

void DriveFileSystemCore::commit(Lock& lock, std::uint64_t inode) {
  bool wasDirty = dirty_.erase(inode) > 0;
  if (inode >= firstLocalInode) return;
  const auto nodeInode = static_cast<std::int64_t>(inode);
  bool committed = false;
  try {
    // The upload row and the node row change together, in one write that does not wait for the
    // disk: a commit survives a killed process, as the staging file's content does, and a caller
    // that wants more syncs the file (`syncFile`), which syncs the database too.
    committed = database_->writer().write(
        [&](Transaction& tx) {
          std::optional<UploadRecord> upload = database_->uploadForNode(tx, nodeInode);
          if (!upload || !upload->id) return false;
          if (!wasDirty && upload->status != UploadStatus::writing) return false;
          mutex_.assertHeld();                       // the write runs on this thread
          syncedWritingUploads_.erase(*upload->id);  // pending now: a change reopens it
          std::optional<std::pair<std::uint64_t, Date>> staged =
              stagedFileInfo(stagingDirectory_ / upload->stagingName);
          if (!staged) {
            // Committing would record an empty file and upload it over the server's content; the
            // row stays as it is, and a later commit finds the file again.
            logger_.error("commit of inode " + std::to_string(inode) + " stopped: staging file " +
                          upload->stagingName + " cannot be read");
            return false;
          }
          const auto size = static_cast<std::int64_t>(staged->first);
          const Date now = clock_->now();
          const Date due = now + secondsToDuration(configuration_.uploadDebounce);
          modifyUploadRecord(
              tx, *upload->id,
              [&](UploadRecord& row) {
                row.status = UploadStatus::pending;
                row.dirty = true;
                row.size = size;
                row.attempts = 0;
                row.lastError.reset();
                row.nextAttemptAt = due;
              },
              *clock_);
          // A row that has vanished meanwhile is no failure: the upload goes on without it.
          CoreQueries::updateNode(*database_, tx, nodeInode, [&](NodeRecord& row) {
            row.size = size;
            row.updatedAt = now;
          });
          return true;
        },
        Database::Durability::processCrash);
  } catch (const std::exception& error) {
    // Nothing of the commit was written; a row still `writing` is committed at the next
    // activation.
    logger_.error("commit of inode " + std::to_string(inode) + " failed: " + error.what());
  }
  if (committed) announceUploadsPending(lock);
}

void DriveFileSystemCore::announceUploadsPending(Lock& lock) {
  if (scheduledUploadsPendingPost_) return;  // a post is coming, after this commit
  const Instant now = clock_->monotonicNow();
  const auto spacing = secondsToDuration(configuration_.uploadDebounce) / 2;
  if (lastUploadsPendingPost_ && now - *lastUploadsPendingPost_ < spacing) {
    if (!timer_) timer_.emplace(*clock_);
    scheduledUploadsPendingPost_ =
        timer_->schedule(*lastUploadsPendingPost_ + spacing, [this] { postLaterUploadsPending(); });
    return;
  }
  lastUploadsPendingPost_ = now;
  post(lock, DarwinNotification::uploadsPending);
}

void DriveFileSystemCore::postLaterUploadsPending() {
  Lock lock(mutex_);
  if (!scheduledUploadsPendingPost_) return;
  scheduledUploadsPendingPost_.reset();
  lastUploadsPendingPost_ = clock_->monotonicNow();
  post(lock, DarwinNotification::uploadsPending);
}

void DriveFileSystemCore::postScheduledUploadsPending(Lock& lock) {
  // A post that the timer has begun already is the timer's to make.
  if (!scheduledUploadsPendingPost_ || !timer_->cancel(*scheduledUploadsPendingPost_)) return;
  scheduledUploadsPendingPost_.reset();
  lastUploadsPendingPost_ = clock_->monotonicNow();
  post(lock, DarwinNotification::uploadsPending);
}

void DriveFileSystemCore::post(Lock& lock, DarwinNotification notification) {
  if (!notify_) return;
  MutexUnlock unlocked(lock, mutex_);
  try {
    notify_(notification);
  } catch (const std::exception& error) {
    // The uploader also looks for due rows on its own; a lost signal only delays it.
    logger_.error(std::string("notification not posted: ") + error.what());
  }
}

std::optional<std::string> DriveFileSystemCore::pendingStagingName(const NodeRecord& node) {
  if (!node.inode) return std::nullopt;
  return stagedName(static_cast<std::uint64_t>(*node.inode),
                    database_->writer().read(
                        [&](Transaction& tx) { return newestStagingName(tx, *node.inode); }));
}

std::optional<std::string> DriveFileSystemCore::newestStagingName(Transaction& tx,
                                                                  std::int64_t inode) {
  return CoreQueries::newestStagingName(tx, inode);
}

std::optional<std::string> DriveFileSystemCore::stagedName(
    std::uint64_t inode, const std::optional<std::string>& newestUpload) {
  if (!newestUpload) {
    // The uploader deletes a row together with its staging file: a cached handle is stale.
    dropStaleHandle(inode);
    return std::nullopt;
  }
  if (!stagedFileInfo(stagingDirectory_ / *newestUpload)) return std::nullopt;
  return newestUpload;
}

}  // namespace varnel
