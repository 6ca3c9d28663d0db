#include "Varnel/cache/chunk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/openssl/uuid.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/platform/sqlite/stored_form.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kFlushAtPendingTouches = 256;
constexpr auto kFlushAfter = 10s;
constexpr std::size_t kMaxVersionIdLength = 128;
constexpr int kRenameAttempts = 5;
constexpr std::size_t kKnownSizesLimit = 65'536;
// Chunk files held open for reads, the most recently read: a GiB of full chunks. Far below the
// open files a process may have.
constexpr std::size_t kOpenChunksLimit = 256;
// Versions per "IN (...)" query, well under SQLite's limit of bound parameters.
constexpr std::size_t kVersionsPerQuery = 500;
// Rows of written chunks and access times are committed without waiting for the disk, as the
// chunk files themselves are written (see the header).
constexpr auto kBookkeeping = Database::Durability::processCrash;

constexpr std::string_view kTouchSql =
    "UPDATE chunks SET lastAccessAt = ? WHERE versionId = ? AND \"index\" = ? AND lastAccessAt < ?";
constexpr std::string_view kDeleteSql = "DELETE FROM chunks WHERE versionId = ? AND \"index\" = ?";
// Removes a row only while it still disagrees with the file found.
constexpr std::string_view kDeleteMismatchSql =
    "DELETE FROM chunks WHERE versionId = ? AND \"index\" = ? AND byteCount != ?";
constexpr std::string_view kByteCountSql =
    "SELECT byteCount FROM chunks WHERE versionId = ? AND \"index\" = ?";
constexpr std::string_view kStatsSql =
    "SELECT COALESCE(SUM(byteCount), 0) AS used,\n"
    "       COALESCE(SUM(CASE WHEN pinned THEN byteCount ELSE 0 END), 0) AS pinned,\n"
    "       COUNT(*) AS count\n"
    "FROM chunks";
constexpr std::string_view kRefreshPinnedSql =
    "UPDATE chunks SET pinned = (versionId IN (WITH RECURSIVE pinned(id) AS (\n"
    "    SELECT nodeId FROM pins UNION\n"
    "    SELECT n.id FROM nodes n JOIN pinned p ON n.parentId = p.id WHERE n.id IS NOT NULL\n"
    ")\n"
    "SELECT DISTINCT versionId FROM nodes WHERE id IN pinned AND versionId IS NOT NULL))";
constexpr std::string_view kUnpinnedBytesSql =
    "SELECT COALESCE(SUM(byteCount), 0) AS total FROM chunks WHERE NOT pinned";
constexpr std::string_view kAgedSql = "SELECT * FROM chunks WHERE NOT pinned AND lastAccessAt < ?";
constexpr std::string_view kEvictionBatchSql =
    "SELECT * FROM chunks WHERE NOT pinned\n"
    "ORDER BY (versionId IN (SELECT versionId FROM nodes WHERE versionId IS NOT NULL)) ASC,\n"
    "         lastAccessAt ASC\n"
    "LIMIT 256";
constexpr std::string_view kAllRowsSql = "SELECT * FROM chunks";
constexpr std::string_view kUnpinnedRowsSql = "SELECT * FROM chunks WHERE NOT pinned";

[[noreturn]] void throwFileError(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// a − b, saturated at the ends of int64.
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

// a + b, saturated at the ends of int64.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

// `now` less `days` whole days of 86,400 seconds; absent when that lies before any `Date`.
std::optional<Date> daysBefore(Date now, int days) {
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto earliestSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Date::min().time_since_epoch()).count() + 1;
  const std::int64_t span = static_cast<std::int64_t>(days) * 86'400;
  if (nowSeconds - earliestSeconds <= span) return std::nullopt;
  return now - std::chrono::seconds(span);
}

// The most one write() of a chunk file is given. On ext4, one write of a whole 4 MiB chunk into a
// new file costs the kernel two to five times the CPU of the same bytes in pieces of this size.
constexpr std::size_t kWritePieceBytes = 1024 * 1024;

// Writes all of `bytes` to `fd` from `offset` on; returns 0 or the errno of the failed write.
int writeAll(int fd, ByteView bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    ssize_t written = ::pwrite(fd, bytes.data(), std::min(bytes.size(), kWritePieceBytes),
                               static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += written;
  }
  return 0;
}

}  // namespace

// The room of one write under the write limit, given back when the write ends, however it ends.
class ChunkStore::RoomReservation final {
 public:
  RoomReservation(ChunkStore& store, std::int64_t byteCount)
      : store_(store), byteCount_(byteCount) {}
  ~RoomReservation() { store_.releaseRoom(byteCount_); }
  RoomReservation(const RoomReservation&) = delete;
  RoomReservation& operator=(const RoomReservation&) = delete;

 private:
  ChunkStore& store_;
  const std::int64_t byteCount_;
};

// ---- Geometry ------------------------------------------------------------------------------

std::int64_t ChunkStore::chunkCount(std::int64_t size) {
  if (size < 1) return 0;
  return size / chunkSize + (size % chunkSize != 0 ? 1 : 0);
}

std::optional<ChunkStore::ChunkRange> ChunkStore::chunkRange(std::int64_t offset,
                                                             std::int64_t length) {
  std::int64_t end = 0;
  if (length < 1 || offset < 0 || __builtin_add_overflow(offset, length, &end)) return std::nullopt;
  return ChunkRange{offset / chunkSize, (end - 1) / chunkSize};
}

std::int64_t ChunkStore::chunkLength(std::int64_t index, std::int64_t fileSize) {
  __int128 remaining = static_cast<__int128>(fileSize) - static_cast<__int128>(index) * chunkSize;
  return static_cast<std::int64_t>(std::clamp<__int128>(remaining, 0, chunkSize));
}

bool ChunkStore::isCacheableVersion(std::string_view versionId) {
  if (versionId.empty() || versionId.size() > kMaxVersionIdLength) return false;
  return std::all_of(versionId.begin(), versionId.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// ---- Construction and paths ------------------------------------------------------------------

ChunkStore::ChunkStore(fs::path directory, std::shared_ptr<const DriveDatabase> database,
                       Logger logger, FreeSpace freeSpace)
    : directory_(std::move(directory)),
      database_(std::move(database)),
      logger_(std::move(logger)),
      freeSpace_(freeSpace ? std::move(freeSpace)
                           : FreeSpace([folder = directory_] { return volumeFreeSpace(folder); })),
      lastFlush_(database_->clock().now()),
      openChunks_(kOpenChunksLimit),
      flusher_(1) {}

ChunkStore::~ChunkStore() {
  try {
    flushTouches();
  } catch (...) {
    // Those touches are lost, as those of a failed flush while the store runs.
  }
}

std::optional<std::int64_t> ChunkStore::volumeFreeSpace(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
  return static_cast<std::int64_t>(
      std::min<unsigned __int128>(bytes, std::numeric_limits<std::int64_t>::max()));
}

std::optional<fs::path> ChunkStore::chunkURL(std::string_view versionId, std::int64_t index) const {
  if (!isCacheableVersion(versionId)) return std::nullopt;
  return directory_ / std::string(versionId) / std::to_string(index);
}

bool ChunkStore::hasChunk(std::string_view versionId, std::int64_t index) const {
  std::optional<fs::path> file = chunkURL(versionId, index);
  struct stat info {};
  return file && ::stat(file->c_str(), &info) == 0;
}

void ChunkStore::logRefusedVersion(std::string_view versionId, std::string_view what) const {
  logger_.info(std::string(what) + " skipped: version identifier of " +
               std::to_string(versionId.size()) + " bytes is not a safe folder name");
}

// ---- Reading -------------------------------------------------------------------------------

std::optional<Bytes> ChunkStore::readChunk(std::string_view versionId, std::int64_t index) {
  std::optional<fs::path> file = chunkURL(versionId, index);
  if (!file) return std::nullopt;
  struct stat info {};
  if (::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  Bytes bytes(static_cast<std::size_t>(info.st_size));
  if (!readSlice(ChunkKey{std::string(versionId), index}, 0, bytes)) return std::nullopt;
  return bytes;
}

std::optional<Bytes> ChunkStore::readChunkRange(std::string_view versionId, std::int64_t index,
                                                std::int64_t lower, std::int64_t upper) {
  if (lower < 0 || upper < lower || upper > chunkSize) return std::nullopt;
  Bytes bytes(static_cast<std::size_t>(upper - lower));
  if (!readSlice(ChunkKey{std::string(versionId), index}, lower, bytes)) return std::nullopt;
  return bytes;
}

bool ChunkStore::readInto(std::string_view versionId, std::int64_t offset,
                          std::span<std::uint8_t> buffer) {
  if (offset < 0) return false;
  if (buffer.empty()) return true;
  std::optional<ChunkRange> range = chunkRange(offset, static_cast<std::int64_t>(buffer.size()));
  if (!range) return false;
  const std::int64_t end = offset + static_cast<std::int64_t>(buffer.size());
  ChunkKey key{std::string(versionId), 0};
  std::size_t filled = 0;
  for (std::int64_t i = range->first; i <= range->last; ++i) {
    const std::int64_t start = i * chunkSize;
    const std::int64_t lower = std::max(offset, start) - start;
    const std::int64_t upper = std::min(chunkSize, end - start);  // start + chunkSize may overflow
    key.index = i;
    auto slice = buffer.subspan(filled, static_cast<std::size_t>(upper - lower));
    if (!readSlice(key, lower, slice)) return false;
    filled += slice.size();
  }
  return true;
}

bool ChunkStore::readSlice(const ChunkKey& key, std::int64_t lower, std::span<std::uint8_t> out) {
  std::shared_ptr<const FileDescriptor> fd = openChunk(key);
  if (!fd) return false;
  if (preadFull(fd->get(), out, lower) != static_cast<ssize_t>(out.size())) {
    MutexLock lock(mutex_);
    closeChunk(key);  // a short file: the next read opens and checks it again
    return false;
  }
  touch(key.versionId, key.index);
  return true;
}

std::shared_ptr<const FileDescriptor> ChunkStore::openChunk(const ChunkKey& key) {
  std::uint64_t closedBefore = 0;
  {
    MutexLock lock(mutex_);
    if (OpenChunkFiles::File open = openChunks_.find(key)) return open;
    closedBefore = closedChunks_;
  }
  if (!isCacheableVersion(key.versionId)) return nullptr;
  const fs::path file = directory_ / key.versionId / std::to_string(key.index);
  auto fd = std::make_shared<const FileDescriptor>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd->valid()) return nullptr;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  if (std::optional<std::int64_t> expected = expectedSize(key);
      expected && *expected != info.st_size) {
    discard(key, info.st_size);
    return nullptr;
  }
  MutexLock lock(mutex_);
  // A chunk rewritten or removed since the open may be this one, whose file the store has let go
  // of: the file still holds the version's bytes for this read, but is not kept for later ones.
  if (closedChunks_ == closedBefore) openChunks_.insert(key, fd);
  return fd;
}

void ChunkStore::closeChunk(const ChunkKey& key) {
  openChunks_.erase(key);
  ++closedChunks_;
}

std::optional<std::int64_t> ChunkStore::expectedSize(const ChunkKey& key) {
  {
    MutexLock lock(mutex_);
    auto known = knownSizes_.find(key);
    if (known != knownSizes_.end()) return known->second;
  }
  std::optional<std::int64_t> byteCount;
  try {
    byteCount = database_->writer().read([&](Transaction& tx) {
      return tx.fetchOne(kByteCountSql, {key.versionId, key.index},
                         [](const Row& row) { return row.get<std::int64_t>("byteCount"); });
    });
  } catch (...) {
    return std::nullopt;  // a read never fails: an unknown size is not checked
  }
  if (byteCount) rememberSize(key, *byteCount);
  return byteCount;
}

void ChunkStore::rememberSize(const ChunkKey& key, std::int64_t byteCount) {
  MutexLock lock(mutex_);
  if (knownSizes_.size() >= kKnownSizesLimit) knownSizes_.clear();
  knownSizes_[key] = byteCount;
}

void ChunkStore::discard(const ChunkKey& key, std::int64_t foundSize) {
  {
    MutexLock lock(mutex_);
    closeChunk(key);
  }
  logger_.info("chunk " + std::to_string(key.index) + " of a version has " +
               std::to_string(foundSize) + " bytes, not its recorded size; removed");
  ::unlink((directory_ / key.versionId / std::to_string(key.index)).c_str());
  try {
    database_->writer().write([&](Transaction& tx) {
      tx.execute(kDeleteMismatchSql, {key.versionId, key.index, foundSize});
    });
  } catch (...) {
    // The row without a file is dropped by eviction like any other.
  }
}

// ---- Writing -------------------------------------------------------------------------------

// ---- Staged chunks -------------------------------------------------------------------------

ChunkStore::StagedChunk::StagedChunk(fs::path path, std::int64_t byteCount)
    : path_(std::move(path)), byteCount_(byteCount) {}

ChunkStore::StagedChunk::StagedChunk(StagedChunk&& other) noexcept
    : path_(std::exchange(other.path_, {})), byteCount_(other.byteCount_) {}

ChunkStore::StagedChunk& ChunkStore::StagedChunk::operator=(StagedChunk&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    byteCount_ = other.byteCount_;
  }
  return *this;
}

ChunkStore::StagedChunk::~StagedChunk() { discard(); }

void ChunkStore::StagedChunk::discard() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

// ---- Writing -------------------------------------------------------------------------------

void ChunkStore::write(ByteView bytes, std::string_view versionId, std::int64_t index) {
  if (!isCacheableVersion(versionId)) {
    logRefusedVersion(versionId, "chunk write");
    return;
  }
  place(stage(bytes), versionId, index);
}

ChunkStore::StagedChunk ChunkStore::stage(ByteView bytes) const {
  ChunkWriter writer = beginStage(static_cast<std::int64_t>(bytes.size()));
  writer.append(bytes);
  return std::move(writer).finish();
}

ChunkStore::ChunkWriter ChunkStore::beginStage(std::int64_t byteCount) const {
  const fs::path temporary = directory_ / (".tmp-" + randomUuidString());
  auto create = [&] {
    return FileDescriptor(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  };
  FileDescriptor fd = create();
  if (!fd.valid() && errno == ENOENT) {
    // The folder itself is gone (removed by hand): made again, owner-only, as its version folders.
    createPrivateDirectories(directory_);
    fd = create();
  }
  if (!fd.valid()) throwFileError("cannot create chunk file", temporary, errno);
  // Blocks reserved in one call cost the writes far less than blocks found one page at a time.
  // A file system without fallocate is written as it is; a full disk fails the write.
  if (byteCount > 0) (void)::fallocate(fd.get(), 0, 0, static_cast<off_t>(byteCount));
  return ChunkWriter(StagedChunk(temporary, 0),
                     std::make_shared<const FileDescriptor>(std::move(fd)),
                     std::max<std::int64_t>(byteCount, 0));
}

void ChunkStore::ChunkWriter::append(ByteView bytes) {
  if (int error = writeAll(file_->get(), bytes, written_); error != 0) {
    throwFileError("cannot write chunk file", staged_.path(), error);
  }
  written_ += static_cast<std::int64_t>(bytes.size());
  longest_ = std::max(longest_, written_);
}

ChunkStore::StagedChunk ChunkStore::ChunkWriter::finish() && {
  // Bytes of an earlier start that were not written over, or reserved blocks, would otherwise pass
  // for the chunk's.
  if (longest_ > written_ && ::ftruncate(file_->get(), static_cast<off_t>(written_)) != 0) {
    throwFileError("cannot cut chunk file", staged_.path(), errno);
  }
  staged_.byteCount_ = written_;
  return std::move(staged_);
}

void ChunkStore::place(StagedChunk staged, std::string_view versionId, std::int64_t index) {
  std::optional<fs::path> target = chunkURL(versionId, index);
  if (!target) {
    logRefusedVersion(versionId, "chunk write");
    return;
  }
  const std::int64_t byteCount = staged.byteCount();
  // Room first: eviction may remove a version folder it empties, this chunk's one included.
  const bool roomShort = makeRoom(byteCount);
  {
    RoomReservation reservation(*this, byteCount);
    storeChunk(staged, versionId, index, *target);
  }
  // Writes under way at once that need more than the limit find nothing of theirs to evict
  // before they are in place: the excess goes as soon as they are.
  if (!roomShort) return;
  try {
    makeRoom(0);
  } catch (const std::exception& error) {
    // The chunk is stored; the next write evicts again.
    logger_.error(std::string("could not evict after a chunk write: ") + error.what());
  }
}

void ChunkStore::storeChunk(StagedChunk& staged, std::string_view versionId, std::int64_t index,
                            const fs::path& target) {
  const std::int64_t byteCount = staged.byteCount();
  createPrivateDirectories(target.parent_path());
  // Another store may remove the version's folder once it is empty, between its creation above
  // and the rename: make it again and retry.
  for (int attempt = 1;; ++attempt) {
    if (::rename(staged.path().c_str(), target.c_str()) == 0) break;
    if (errno != ENOENT || attempt == kRenameAttempts) {
      throwFileError("cannot store chunk file", target, errno);
    }
    createPrivateDirectories(target.parent_path());
  }
  staged.markPlaced();
  ChunkKey key{std::string(versionId), index};
  database_->writer().write(
      [&](Transaction& tx) {
        chunkRecordTable().upsert(tx, ChunkRecord{key.versionId, index, byteCount, now(), false});
      },
      kBookkeeping);
  MutexLock lock(mutex_);
  pendingTouches_.erase(key);
  closeChunk(key);  // its file is the one this one replaced
  if (knownSizes_.size() >= kKnownSizesLimit) knownSizes_.clear();
  knownSizes_[key] = byteCount;
}

void ChunkStore::limitWrites(std::optional<std::int64_t> cacheLimitBytes) {
  MutexLock lock(mutex_);
  writeLimit_ = cacheLimitBytes;
}

bool ChunkStore::makeRoom(std::int64_t byteCount) {
  MutexLock room(roomMutex_);
  std::optional<std::int64_t> limit;
  std::int64_t reserved = 0;
  {
    MutexLock lock(mutex_);
    limit = writeLimit_;
    reserved = reservedBytes_ = saturatingAdd(reservedBytes_, byteCount);
  }
  if (!limit) return false;
  try {
    // All chunks first: within the limit, the flush and the pin refresh are not needed (pins may
    // have gone since the last refresh, so the pinned flags are not trusted yet).
    if (saturatingAdd(usedBytes(), reserved) <= *limit) return false;
    // Reads noted in memory count, so that the chunks being read go last; a chunk of a pinned
    // item written since the last refresh is counted as pinned, and spared.
    flushTouches();
    refreshPinned();
    const std::int64_t over = saturatingSubtract(saturatingAdd(unpinnedBytes(), reserved), *limit);
    return over > 0 && evict(over).freedBytes < over;
  } catch (...) {
    releaseRoom(byteCount);
    throw;
  }
}

void ChunkStore::releaseRoom(std::int64_t byteCount) {
  MutexLock lock(mutex_);
  reservedBytes_ = saturatingSubtract(reservedBytes_, byteCount);
}

void ChunkStore::importFile(const fs::path& file, std::string_view versionId) {
  if (!isCacheableVersion(versionId)) {
    logRefusedVersion(versionId, "file import");
    return;
  }
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throwFileError("cannot open file to import", file, errno);
  Bytes buffer(static_cast<std::size_t>(chunkSize));
  for (std::int64_t i = 0;; ++i) {
    ssize_t got = preadFull(fd.get(), buffer, i * chunkSize);
    if (got < 0) throwFileError("cannot read file to import", file, errno);
    if (got == 0) return;
    write(ByteView(buffer.data(), static_cast<std::size_t>(got)), versionId, i);
  }
}

// ---- Touches -------------------------------------------------------------------------------

void ChunkStore::touch(std::string_view versionId, std::int64_t index) {
  const Date time = now();
  {
    MutexLock lock(mutex_);
    pendingTouches_[ChunkKey{std::string(versionId), index}] = time;
    if (pendingTouches_.size() < kFlushAtPendingTouches && time - lastFlush_ <= kFlushAfter) return;
    lastFlush_ = time;
    // A flush waiting to start takes these touches with the others when it starts.
    if (flushQueued_) return;
    flushQueued_ = true;
  }
  flusher_.submit([this](std::stop_token) { flushInBackground(); });
}

void ChunkStore::flushInBackground() {
  std::map<ChunkKey, Date> taken;
  {
    MutexLock lock(mutex_);
    flushQueued_ = false;
    taken.swap(pendingTouches_);
    ++backgroundFlushesTaken_;
  }
  try {
    writeTouches(taken);
  } catch (...) {
    // Those touches are lost; the rows keep their older times.
  }
  MutexLock lock(mutex_);
  ++backgroundFlushesEnded_;
  backgroundFlushEnded_.notify_all();
}

void ChunkStore::flushTouches() {
  std::map<ChunkKey, Date> taken;
  std::uint64_t inFlight = 0;
  {
    MutexLock lock(mutex_);
    lastFlush_ = now();
    taken.swap(pendingTouches_);
    inFlight = backgroundFlushesTaken_;
  }
  writeTouches(taken);
  // The touches a background flush took before this call are written (or lost) once it ends.
  MutexLock lock(mutex_);
  backgroundFlushEnded_.wait(
      lock, [&]() REQUIRES(mutex_) { return backgroundFlushesEnded_ >= inFlight; });
}

std::size_t ChunkStore::pendingTouchCount() {
  MutexLock lock(mutex_);
  return pendingTouches_.size();
}

void ChunkStore::writeTouches(const std::map<ChunkKey, Date>& touches) const {
  if (touches.empty()) return;
  database_->writer().write(
      [&](Transaction& tx) {
        for (const auto& [key, time] : touches) {
          DatabaseValue stored = storedValue(time);
          tx.execute(kTouchSql, {stored, key.versionId, key.index, stored});
        }
      },
      kBookkeeping);
}

// ---- Totals and pins -----------------------------------------------------------------------

std::int64_t ChunkStore::unpinnedBytes() const {
  return database_->writer().read([](Transaction& tx) {
    return *tx.fetchOne(kUnpinnedBytesSql, {},
                        [](const Row& row) { return row.get<std::int64_t>("total"); });
  });
}

CacheStats ChunkStore::stats() const {
  return database_->writer().read([](Transaction& tx) {
    return *tx.fetchOne(kStatsSql, {}, [](const Row& row) {
      return CacheStats{row.get<std::int64_t>("used"), row.get<std::int64_t>("pinned"),
                        row.get<std::int64_t>("count")};
    });
  });
}

std::int64_t ChunkStore::usedBytes() const { return stats().usedBytes; }

void ChunkStore::refreshPinned() {
  database_->writer().write([](Transaction& tx) { tx.execute(kRefreshPinnedSql); }, kBookkeeping);
}

// ---- Eviction ------------------------------------------------------------------------------

std::vector<ChunkRecord> ChunkStore::fetchRows(std::string_view sql,
                                               const Arguments& arguments) const {
  return database_->writer().read([&](Transaction& tx) {
    return tx.fetchAll(sql, arguments,
                       [](const Row& row) { return chunkRecordTable().decode(row); });
  });
}

EvictionReport ChunkStore::enforce(const CachePolicy& policy, Date now) {
  flushTouches();
  refreshPinned();
  EvictionReport report;
  if (policy.evictAfterDays >= 1) {
    if (std::optional<Date> cutoff = daysBefore(now, policy.evictAfterDays)) {
      report += remove(fetchRows(kAgedSql, {storedValue(*cutoff)}));
    }
  }
  const std::int64_t unpinned = unpinnedBytes();
  if (policy.cacheLimitBytes < unpinned) {
    report += evict(saturatingSubtract(unpinned, policy.cacheLimitBytes));
  }
  if (std::optional<std::int64_t> free = freeSpace_();
      free && *free < policy.minimumFreeSpaceBytes) {
    report += evict(saturatingSubtract(policy.minimumFreeSpaceBytes, *free));
  }
  return report;
}

EvictionReport ChunkStore::evict(std::int64_t targetBytes) {
  EvictionReport total;
  while (total.freedBytes < targetBytes) {
    std::vector<ChunkRecord> batch = fetchRows(kEvictionBatchSql, {});
    if (batch.empty()) break;
    std::vector<ChunkRecord> taken;
    std::int64_t running = total.freedBytes;
    for (ChunkRecord& row : batch) {
      if (running >= targetBytes) break;
      running = saturatingAdd(running, row.byteCount);
      taken.push_back(std::move(row));
    }
    total += remove(taken);
  }
  return total;
}

EvictionReport ChunkStore::evictAll(bool includingPinned) {
  flushTouches();
  refreshPinned();
  EvictionReport report = remove(fetchRows(includingPinned ? kAllRowsSql : kUnpinnedRowsSql, {}));
  if (includingPinned) {
    std::error_code ignored;
    for (fs::directory_iterator entry(directory_, ignored), end; !ignored && entry != end;
         entry.increment(ignored)) {
      std::error_code alsoIgnored;
      fs::remove_all(entry->path(), alsoIgnored);
    }
    // After the files: a read opening one of them meanwhile keeps nothing.
    MutexLock lock(mutex_);
    openChunks_.clear();
    ++closedChunks_;
  }
  return report;
}

EvictionReport ChunkStore::removeVersions(const std::vector<std::string>& versionIds) {
  std::vector<ChunkRecord> rows;
  for (std::size_t start = 0; start < versionIds.size(); start += kVersionsPerQuery) {
    const std::size_t count = std::min(kVersionsPerQuery, versionIds.size() - start);
    std::string sql = "SELECT * FROM chunks WHERE versionId IN (?";
    for (std::size_t i = 1; i < count; ++i) sql += ", ?";
    sql += ")";
    Arguments arguments(versionIds.begin() + static_cast<std::ptrdiff_t>(start),
                        versionIds.begin() + static_cast<std::ptrdiff_t>(start + count));
    std::vector<ChunkRecord> found = fetchRows(sql, arguments);
    rows.insert(rows.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
  }
  return remove(rows);
}

EvictionReport ChunkStore::remove(const std::vector<ChunkRecord>& rows) {
  if (rows.empty()) return {};
  EvictionReport report;
  std::vector<std::string> versions;
  for (const ChunkRecord& row : rows) {
    // Rows of versions that are no safe folder name (written by an older store) lose only their
    // row: their path could lie outside the cache.
    if (std::optional<fs::path> file = chunkURL(row.versionId, row.index)) {
      ::unlink(file->c_str());
      if (versions.empty() || versions.back() != row.versionId) versions.push_back(row.versionId);
    }
    report.removedChunks += 1;
    report.freedBytes = saturatingAdd(report.freedBytes, row.byteCount);
  }
  {
    MutexLock lock(mutex_);
    // After the files are gone: a read that opened one of them before keeps nothing.
    for (const ChunkRecord& row : rows) {
      const ChunkKey key{row.versionId, row.index};
      pendingTouches_.erase(key);
      closeChunk(key);
    }
  }
  database_->writer().write(
      [&](Transaction& tx) {
        for (const ChunkRecord& row : rows) tx.execute(kDeleteSql, {row.versionId, row.index});
      },
      kBookkeeping);
  for (const std::string& version : versions) ::rmdir((directory_ / version).c_str());
  return report;
}

}  // namespace varnel
