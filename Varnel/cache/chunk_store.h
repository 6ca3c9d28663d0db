// Varnel/cache/chunk_store.h
//
// The on-disk cache of downloaded file contents. Every file version is cut into chunks of 4 MiB of
// plaintext; each cached chunk is one file, "<directory>/<versionId>/<index>", and one row of the
// shared database's "chunks" table. Content of end-to-end-encrypted files is cached decrypted, so
// the files are owner-only (0600, folders 0700). Reads note access in memory and write it to the
// database in batches, on a thread of the store's own; eviction goes by age, by a byte limit and by
// the free space of the volume, and spares the chunks of pinned items. Given a limit
// (`limitWrites`), a write first makes room for its chunk, so that the cache never grows past the
// limit between two `enforce` runs.
//
//   ChunkStore store(appGroup.chunksDirectory(), database, logger);
//   store.write(bytes, "v7", 0);
//   bool hit = store.readInto("v7", 0, head);   // fills `head` from the start; false on a miss
//   EvictionReport report = store.enforce(CachePolicy(10'000'000'000, 14), clock.now());
//   store.limitWrites(1'073'741'824);   // from now on every write keeps the cache within 1 GiB
//
// Several processes may each run a store over the same folder and database: a chunk file appears
// only complete (written to ".tmp-<UUID>" in the folder, then renamed onto its name), rows change
// only through the database's single writer, and each store's touch buffer is its own.
//
// A chunk is a copy of server content, so it is not flushed to disk before the rename: on the
// journalling file systems of Linux a crash leaves a chunk file written shortly before it whole,
// short or empty, never the wrong bytes at full size, and a short file disagrees with its row
// (see below). Reads then miss and fetch again. For the same reason the rows of written chunks,
// the access times, the pin flags and the removals of rows are committed without waiting for the
// disk: a crash of the process loses none of them, and a crash of the system may roll back the
// last ones, whose files then stay without rows (as after a crash between a chunk's rename and
// its row), are short or gone themselves (a removed row comes back without its file: a miss, and
// the next eviction drops it), or whose pin flags are older (every eviction refreshes them first).
// A cache at its limit removes rows on every write, which must not wait for the disk each time.
//
// Only version identifiers that are one safe path segment are cached (`isCacheableVersion`);
// writes of any other version are skipped with a log line and its reads miss, so a server-supplied
// identifier can never name a path outside the folder.
//
// A chunk file whose size differs from its row's byte count (cut short or replaced behind the
// store's back) is a miss: the read removes the file and its row. A chunk file without a row is
// served (its size cannot be checked) as long as it holds the bytes asked for.

#ifndef VARNEL_CACHE_CHUNK_STORE_H_
#define VARNEL_CACHE_CHUNK_STORE_H_

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Varnel/cache/cache_policy.h"
#include "Varnel/cache/cache_stats.h"
#include "Varnel/cache/chunk_key.h"
#include "Varnel/cache/eviction_report.h"
#include "Varnel/cache/open_chunk_files.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/platform/os/thread_pool.h"
#include "Varnel/store/chunk_record.h"
#include "Varnel/store/drive_database.h"

namespace varnel {

// Thread-safe: any number of threads may call any operation at once. The touch buffer is guarded
// by one mutex, which is never held during file or database work; file reads and writes of
// different callers run side by side. The store owns one thread, which writes the access times
// that reads noted (see `touch`), so that a reader never waits for the database's write lock; the
// destructor joins it. Operations that "never fail" answer a miss or ignore the failure as stated;
// the others throw std::filesystem::filesystem_error (with the errno of the failed call) for file
// failures and the database layer's DatabaseError, unchanged, for database failures.
class ChunkStore final {
 public:
  // ---- Chunk geometry ------------------------------------------------------------------------

  // Bytes of plaintext per chunk (4 MiB); every chunk but a version's last is exactly this long.
  static constexpr std::int64_t chunkSize = 4'194'304;

  // The chunks of a file of `size` bytes: 0 for a size below 1.
  static std::int64_t chunkCount(std::int64_t size);

  // The inclusive range of chunk indices that hold bytes `offset` ..< `offset` + `length`.
  struct ChunkRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
  };
  // Absent when `length` < 1, `offset` < 0, or the range's end lies beyond 2^63 − 1.
  static std::optional<ChunkRange> chunkRange(std::int64_t offset, std::int64_t length);

  // The length of chunk `index` of a file of `fileSize` bytes: fileSize − index × chunkSize,
  // clamped to 0 ... chunkSize (exact for every input; no overflow).
  static std::int64_t chunkLength(std::int64_t index, std::int64_t fileSize);

  // Whether `versionId` may name a cache folder: 1 to 128 characters, each an ASCII letter, digit,
  // "-" or "_".
  static bool isCacheableVersion(std::string_view versionId);

  // ---- The store -----------------------------------------------------------------------------

  // The free bytes of the cache's volume; absent when unknown.
  using FreeSpace = std::function<std::optional<std::int64_t>()>;

  // A store over the folder `directory` (it should exist, mode 0700; folders below it are made on
  // demand) and `database` (REQUIRES: not null; its clock gives every time the store records).
  // Without `freeSpace`, `volumeFreeSpace(directory)` is used. Touches nothing.
  ChunkStore(std::filesystem::path directory, std::shared_ptr<const DriveDatabase> database,
             Logger logger, FreeSpace freeSpace = {});

  // Writes the pending touches and waits for a flush under way, as `flushTouches` does (a failure
  // is ignored: those touches are lost), then joins the store's thread.
  ~ChunkStore();

  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // The free space available to unprivileged users on the volume of `folder` (statvfs f_bavail ×
  // f_frsize); absent when the query fails.
  static std::optional<std::int64_t> volumeFreeSpace(const std::filesystem::path& folder);

  const std::filesystem::path& directory() const noexcept { return directory_; }

  // The path of the chunk file; absent for a version that is not cacheable.
  std::optional<std::filesystem::path> chunkURL(std::string_view versionId,
                                                std::int64_t index) const;

  // Whether the chunk file exists (the database is not consulted). Never fails.
  bool hasChunk(std::string_view versionId, std::int64_t index) const;

  // The whole chunk file, or absent (no file, no access, wrong size). A hit is touched.
  std::optional<Bytes> readChunk(std::string_view versionId, std::int64_t index);

  // Bytes `lower` ..< `upper` of the chunk, or absent when the file is missing, shorter than
  // `upper`, of the wrong size, or the bounds are not 0 ≤ lower ≤ upper. A hit (also an empty
  // one) is touched.
  std::optional<Bytes> readChunkRange(std::string_view versionId, std::int64_t index,
                                      std::int64_t lower, std::int64_t upper);

  // The bytes `offset` ..< `offset` + size of the version, assembled from its chunks into the
  // caller's `buffer`, reading only the slices needed: true when every byte was filled; false on
  // a miss (any covered chunk missing, short or of the wrong size; chunks read before it stay
  // touched), leaving the buffer's contents unspecified. `offset` < 0, and a range that ends
  // beyond 2^63 − 1, is a miss; an empty buffer is a hit.
  bool readInto(std::string_view versionId, std::int64_t offset, std::span<std::uint8_t> buffer);

  // Stores `bytes` as chunk `index` of `versionId`: the file is written under a temporary name,
  // room is made for it under the write limit (see `limitWrites`), it is renamed over any existing
  // chunk, then its row is upserted (byte count, accessed now, unpinned) and any pending touch of
  // it dropped. For a version that is not cacheable nothing is stored and an info line is logged.
  // Throws filesystem_error when the temporary file cannot be written, DatabaseError when room
  // cannot be made, filesystem_error when the folder or the rename fails (in these three cases
  // no chunk and no temporary file stays behind), and DatabaseError when the row cannot be
  // written (the chunk file then stays). `stage` and `place` are its two halves.
  void write(ByteView bytes, std::string_view versionId, std::int64_t index);

  // A chunk's bytes in a temporary file of the store's folder (".tmp-<UUID>"), not yet a chunk:
  // `place` makes it one. The file is removed when the value goes unplaced. Move-only.
  class StagedChunk final {
   public:
    StagedChunk(StagedChunk&& other) noexcept;
    StagedChunk& operator=(StagedChunk&& other) noexcept;
    ~StagedChunk();
    StagedChunk(const StagedChunk&) = delete;
    StagedChunk& operator=(const StagedChunk&) = delete;

    std::int64_t byteCount() const { return byteCount_; }

   private:
    friend class ChunkStore;
    StagedChunk(std::filesystem::path path, std::int64_t byteCount);
    const std::filesystem::path& path() const { return path_; }
    void markPlaced() { path_.clear(); }
    void discard();

    std::filesystem::path path_;  // empty once placed or moved from
    std::int64_t byteCount_ = 0;
  };

  // The first half of `write`: `bytes` written to a new temporary file of the folder (its blocks
  // reserved first, then written in pieces), for `place` to make a chunk of. For a caller that
  // writes the bytes while they are still in the processor's cache and leaves the bookkeeping,
  // which may wait for the database, to another thread. Throws filesystem_error when the file
  // cannot be made or written (nothing stays behind).
  StagedChunk stage(ByteView bytes) const;

  // A chunk staged piece by piece as its bytes arrive, so that no buffer of the whole chunk is
  // needed: the pieces go to the file while they are still in the processor's cache. The file can
  // be read while it is written, and after, through `file()`. Dropped unfinished, it removes the
  // file. Move-only; one thread at a time.
  class ChunkWriter final {
   public:
    // Writes `bytes` after those appended so far. Throws filesystem_error (with the errno of the
    // failed write).
    void append(ByteView bytes);
    // Forgets every byte appended so far: the next append writes from the file's start.
    void restart() noexcept { written_ = 0; }
    std::int64_t size() const noexcept { return written_; }
    // The file, open for reading; may be kept after the writer is finished or dropped.
    const std::shared_ptr<const FileDescriptor>& file() const noexcept { return file_; }
    // The bytes appended since the last restart, as a chunk ready for `place`. Throws
    // filesystem_error when the file cannot be cut to them.
    StagedChunk finish() &&;

   private:
    friend class ChunkStore;
    ChunkWriter(StagedChunk staged, std::shared_ptr<const FileDescriptor> file,
                std::int64_t reserved)
        : staged_(std::move(staged)), file_(std::move(file)), longest_(reserved) {}

    StagedChunk staged_;
    std::shared_ptr<const FileDescriptor> file_;
    std::int64_t written_ = 0;
    std::int64_t longest_ = 0;  // the most bytes the file has held, its reserved blocks included
  };

  // A new temporary file of the folder (".tmp-<UUID>") to stage a chunk of about `byteCount`
  // bytes in (its blocks reserved). Throws filesystem_error when it cannot be made.
  ChunkWriter beginStage(std::int64_t byteCount) const;

  // The second half of `write`: room is made for the staged bytes under the write limit, their
  // file renamed over any existing chunk `index` of `versionId`, then its row upserted and any
  // pending touch of it dropped. For a version that is not cacheable the staged file is removed
  // and an info line logged. Throws as `write` does, the staged file then removed.
  void place(StagedChunk staged, std::string_view versionId, std::int64_t index);

  // The most bytes that unpinned chunks may occupy after any write of this store; absent (the
  // start) lets writes grow the cache until the next `enforce`. Before a write puts its file in
  // place, the store adds the bytes of its own writes under way (their room is reserved) to the
  // rows' bytes; when that passes the limit it flushes touches, refreshes pins and `evict`s the
  // unpinned excess, so what goes is what `enforce` would take: orphans, then the least recently
  // read, never pinned chunks, never a chunk a write of this store has not yet put in place. The
  // chunks of one store thus stay within the limit, unless the writes under way at once need
  // more than it (a single chunk larger than the limit, or more fetches at once than fit): those
  // then pass it by their own bytes until each that found too little room evicts the excess once
  // it is in place. Other stores' writes under way (other processes) are not seen until their
  // rows exist, one chunk each at most. Chunks evicted while a reader of this store holds their
  // file open are still read whole from it; the next read misses.
  void limitWrites(std::optional<std::int64_t> cacheLimitBytes);

  // Writes the file at `file` as the chunks 0, 1, ... of `versionId` (an empty file writes none).
  // Throws filesystem_error when the file cannot be opened or read, and what `write` throws; chunks
  // written before a failure stay. A version that is not cacheable is logged and skipped.
  void importFile(const std::filesystem::path& file, std::string_view versionId);

  // Notes a read of the chunk now, in memory only: never waits for the database. When 256 or more
  // touches are pending or more than 10 seconds have passed since the last flush, hands a flush to
  // the store's thread, which takes every touch pending when it starts and writes them as
  // `flushTouches` does; while one waits to start, no other is queued (it takes the new touches
  // too). A failed background flush is ignored (its touches are lost).
  void touch(std::string_view versionId, std::int64_t index);

  // Writes the pending touches in one write transaction on the calling thread, only ever moving a
  // row's lastAccessAt forward (touches of chunks without a row change nothing), then waits until
  // every background flush that took touches before this call has ended: once it returns, every
  // touch noted before the call is in the database, unless a background flush failed (those are
  // lost). The taken touches are gone even when this throws (it then does not wait).
  void flushTouches();

  // The touches noted that no flush has taken yet (for tests and diagnostics).
  std::size_t pendingTouchCount();

  // Totals over every row (pending touches are not flushed first).
  CacheStats stats() const;
  std::int64_t usedBytes() const;

  // Marks exactly the chunks of the current versions of pinned nodes, and of every node at any
  // depth below a pinned folder, as pinned; unpins every other chunk.
  void refreshPinned();

  // Flushes touches, refreshes pins, then removes unpinned chunks not read for
  // `policy.evictAfterDays` days (before `now`; skipped for 0 or less), evicts down to
  // `policy.cacheLimitBytes` of unpinned bytes, and evicts until the volume has
  // `policy.minimumFreeSpaceBytes` free (skipped when the free space is unknown). The first
  // failure ends it; removals made stay made. Pinned chunks are never removed.
  EvictionReport enforce(const CachePolicy& policy, Date now);

  // Flushes touches, refreshes pins, and removes every unpinned chunk, or every chunk and every
  // other entry of the folder (temporary files, files without rows) when `includingPinned`.
  EvictionReport evictAll(bool includingPinned);

  // Removes every chunk of the listed versions, pinned or not.
  EvictionReport removeVersions(const std::vector<std::string>& versionIds);

  // Removes unpinned chunks, orphans (versions no node refers to) first, then least recently read
  // first, in batches of 256, until at least `targetBytes` are freed or none is left. Takes no
  // more of a batch than the target needs.
  EvictionReport evict(std::int64_t targetBytes);

  // Deletes the files of `rows` (failures ignored; never outside the folder), then their rows in
  // one write transaction, then the version folders left empty. Reports every row, whether or not
  // its file existed.
  EvictionReport remove(const std::vector<ChunkRecord>& rows);

 private:
  // Fills `out` from byte `lower` of the chunk's file; false on any miss. Touches a hit.
  bool readSlice(const ChunkKey& key, std::int64_t lower, std::span<std::uint8_t> out);
  // The chunk's file held open for reads: from `openChunks_`, or opened and checked against the
  // row's size (a file of the wrong size is discarded) and kept. Null on a miss.
  std::shared_ptr<const FileDescriptor> openChunk(const ChunkKey& key);
  // Lets go of the open file of `key` (its chunk is rewritten, removed or found short).
  void closeChunk(const ChunkKey& key) REQUIRES(mutex_);
  // The byte count of the chunk's row, from memory or the database; absent when unknown.
  std::optional<std::int64_t> expectedSize(const ChunkKey& key);
  void rememberSize(const ChunkKey& key, std::int64_t byteCount);
  // Removes a chunk file found with the wrong size, and its row. Never fails.
  void discard(const ChunkKey& key, std::int64_t foundSize);
  void writeTouches(const std::map<ChunkKey, Date>& touches) const;
  // The work of the store's thread: takes every pending touch and writes it; failures ignored.
  void flushInBackground();
  std::vector<ChunkRecord> fetchRows(std::string_view sql, const Arguments& arguments) const;
  void logRefusedVersion(std::string_view versionId, std::string_view what) const;
  // The rename and the row of `place`, once room is made.
  void storeChunk(StagedChunk& staged, std::string_view versionId, std::int64_t index,
                  const std::filesystem::path& target);
  // Reserves room for `byteCount` more bytes under the write limit, evicting as needed; the
  // reservation lasts until `releaseRoom`. Answers whether eviction could not free all the room
  // needed (the writes under way alone pass the limit). Throws what eviction throws (nothing
  // stays reserved).
  bool makeRoom(std::int64_t byteCount);
  class RoomReservation;
  void releaseRoom(std::int64_t byteCount);
  std::int64_t unpinnedBytes() const;
  Date now() const { return database_->clock().now(); }

  // Constant after construction.
  const std::filesystem::path directory_;
  const std::shared_ptr<const DriveDatabase> database_;
  const Logger logger_;
  const FreeSpace freeSpace_;

  // Held while a write makes room, so that writes under way at once do not each evict for all
  // of them. Taken before mutex_, never inside it; the database never calls back into the store.
  Mutex roomMutex_;

  Mutex mutex_;
  std::optional<std::int64_t> writeLimit_ GUARDED_BY(mutex_);
  // Bytes of this store's writes that made room and have not yet finished.
  std::int64_t reservedBytes_ GUARDED_BY(mutex_) = 0;
  std::map<ChunkKey, Date> pendingTouches_ GUARDED_BY(mutex_);
  Date lastFlush_ GUARDED_BY(mutex_);
  // Byte counts of rows seen by this store. A version's content never changes, so a chunk's size
  // is fixed and may be remembered; emptied wholesale when it grows past its bound.
  std::unordered_map<ChunkKey, std::int64_t> knownSizes_ GUARDED_BY(mutex_);
  // Files of recently read chunks, kept open so that a reader does not open, check and close a
  // file on every read: the 256 most recently read (a GiB of full chunks), the least recently
  // read closed first. A version's bytes never change, so a file that another process evicted or
  // rewrote meanwhile still holds the right bytes; this store closes the files of chunks it
  // writes or removes itself. Readers hold their own reference while they read, so a descriptor
  // is closed only after its last read has returned.
  OpenChunkFiles openChunks_ GUARDED_BY(mutex_);
  // Counts the files of chunks this store let go of because their chunk was rewritten or removed
  // (or found short). A file opened while the count moved may be of a chunk that went meanwhile:
  // it serves the read it was opened for and is not kept.
  std::uint64_t closedChunks_ GUARDED_BY(mutex_) = 0;
  // Whether a background flush is queued and has not yet taken the pending touches.
  bool flushQueued_ GUARDED_BY(mutex_) = false;
  // Background flushes that have taken touches, and those of them that have ended (written or
  // failed): they end in the order they take, so `flushTouches` waits for the count it saw.
  std::uint64_t backgroundFlushesTaken_ GUARDED_BY(mutex_) = 0;
  std::uint64_t backgroundFlushesEnded_ GUARDED_BY(mutex_) = 0;
  std::condition_variable_any backgroundFlushEnded_;

  // The thread of the background flushes, one at a time. Last member: it is joined before the
  // state above goes, so its work may use the store itself.
  ThreadPool flusher_;
};

}  // namespace varnel

#endif  // VARNEL_CACHE_CHUNK_STORE_H_
