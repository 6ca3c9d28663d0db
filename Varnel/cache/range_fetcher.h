// Varnel/cache/range_fetcher.h
//
// Every read of a remote file's contents: byte ranges of one file version, answered from the
// plaintext chunk cache where possible and otherwise by fetching each missing 4 MiB chunk from
// storage once for all the readers that want it at the same time. The readers get a fetched chunk
// as soon as all of it is decrypted, and the fetch puts it in the cache afterwards, before it is
// forgotten: a reader that no longer finds the fetch finds the chunk in the cache.
//
//   RangeFetcher fetcher(api, chunkStore, keyRing, transport, 4, 60s, 50ms, clock, logger);
//   Bytes head = fetcher.read(file, 0, 65536, 30s);   // waits at most 30 s for storage
//
// A fetch thread writes each chunk to a temporary file of the cache as it arrives, one stored piece
// at a time once the piece has opened (while its bytes are still in the processor's cache), so
// that no buffer of the whole chunk is filled, read back and copied again; the readers read the
// fetched chunk from that file. It then hands the file to the fetcher's cache writers, which put it
// in place (making room under the cache's limit, renaming it, writing its row), and goes on to its
// next GET, so that the cache's bookkeeping, which may wait for the database, never holds the
// ranged GETs back; when as many chunks wait to be put in place as there are fetch threads, a
// fetch thread waits for room before it takes more (which bounds the files waiting).
//
// Each reader waits under its own deadline and stop token; a reader that gives up leaves the
// fetches it joined running, so their chunks still land in the cache. After two reads of a
// version that continue each other, the following `readAheadChunks` chunks are fetched in the
// background (read-ahead). `prefetch` fetches every missing chunk of a file with a bounded number
// of waits at a time.

#ifndef VARNEL_CACHE_RANGE_FETCHER_H_
#define VARNEL_CACHE_RANGE_FETCHER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "Varnel/cache/chunk_buffers.h"
#include "Varnel/cache/chunk_key.h"
#include "Varnel/cache/chunk_store.h"
#include "Varnel/cache/range_fetcher_error.h"
#include "Varnel/cache/remote_file.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/platform/os/shared_task.h"
#include "Varnel/platform/os/thread_pool.h"

namespace varnel {

class APIClient;
class HTTPTransport;
class KeyRing;
class RangeDownloader;

// Thread-safe: any number of threads may call `read` and `prefetch` at once. The fetcher's maps are
// guarded by one mutex, never held across cache, network or waiting work. Shared fetches run on a
// pool of threads the fetcher owns, and cache writes on a second, half as large; destroying the
// fetcher stops and joins both (chunks still waiting to be written are then not written). The
// fetcher must outlive every call into it.
class RangeFetcher final {
 public:
  // keyRing may be null. fetchThreads: size of the pool that runs the shared fetch tasks.
  RangeFetcher(std::shared_ptr<APIClient> api, std::shared_ptr<ChunkStore> chunkStore,
               std::shared_ptr<KeyRing> keyRing, std::shared_ptr<HTTPTransport> session,
               int readAheadChunks, std::chrono::nanoseconds requestTimeout,
               std::chrono::nanoseconds batchWindow, std::shared_ptr<const Clock> clock,
               Logger logger, std::size_t fetchThreads = 8);
  ~RangeFetcher();  // joins its threads

  RangeFetcher(const RangeFetcher&) = delete;
  RangeFetcher& operator=(const RangeFetcher&) = delete;

  // Bytes offset..offset+min(length, size-offset) of the file. Empty, at once and without noting
  // the access, when offset < 0, offset >= size or length < 1 (any int64 values are accepted).
  // A range the cache holds whole is answered from it without any deadline. Otherwise every
  // missing chunk's fetch is joined or started before any is waited for, and the call waits for
  // them until `deadline` from now on the clock: throws RangeFetcherError::timedOut when it
  // passes, CancellationError when `stop` is requested (or already was when the wait begins), and
  // otherwise the unchanged error of the first failing fetch it waits for (RangeFetcherError,
  // KeyRingError, E2ECryptoError, APIError, APIClientError, TransportError). Fetches go on
  // whatever happens to their readers and fill the cache.
  Bytes read(const RemoteFile& file, std::int64_t offset, std::int64_t length,
             std::chrono::nanoseconds deadline, std::stop_token stop = {});

  // As `read` with length = out.size(), into the caller's buffer: fills the first n bytes of
  // `out` and returns n (0 without noting the access when offset < 0, offset >= size or `out` is
  // empty). Throws as `read` does, leaving the buffer's contents unspecified. The form for callers
  // that reuse one buffer across reads: nothing is allocated on a cache hit.
  std::int64_t readInto(const RemoteFile& file, std::int64_t offset, std::span<std::uint8_t> out,
                        std::chrono::nanoseconds deadline, std::stop_token stop = {});

  // Fetches every chunk of the file whose cache file is missing (listed before anything is
  // fetched) into the cache, waiting for at most `maxConcurrent` of them at a time: each time one
  // is cached, the next is joined. Returns once every one is cached (a chunk that could not be
  // written is logged, and counts as done). 0 fetches nothing. After the first failure no more are
  // started, and once the waits still running have ended the call throws that error
  // (CancellationError when `stop` is requested). The fetches themselves are never cancelled.
  // Throws std::invalid_argument for a negative `maxConcurrent`.
  void prefetch(const RemoteFile& file, int maxConcurrent, std::stop_token stop = {});

 private:
  // A fetched chunk's plaintext for its readers: in its staged cache file, or, when that file
  // could not be written, in memory.
  struct FetchedChunk {
    std::shared_ptr<const FileDescriptor> file;
    std::shared_ptr<const ByteBuffer> bytes;
    // Bytes `lower` ..< `lower` + out.size() of the chunk into `out`. Throws
    // RangeFetcherError::shortRead when the file gives fewer.
    void copyInto(std::int64_t lower, std::span<std::uint8_t> out) const;
  };
  // A chunk's download: its plaintext for the readers, and its staged file for the cache (none
  // when it could not be written).
  struct Download {
    FetchedChunk chunk;
    std::optional<ChunkStore::StagedChunk> staged;
  };
  // The shared fetch of one chunk, shared by all its readers.
  using Fetch = SharedTask<FetchedChunk>;
  // One chunk being fetched: its plaintext (or the failure), handed to the readers as soon as it
  // is decrypted, and the end of the fetch, once the chunk is in the cache or failed, which
  // `prefetch` waits for. `settled` never fails, so the one error has one owner.
  struct InFlight {
    Fetch fetch;
    SharedTask<void> settled;
  };

  // A fetch's work item on the pool. Dropped unrun (the pool is going away), it fails the fetch.
  struct FetchJob;
  // The placing of a fetched chunk's staged file in the cache, on the writers. Dropped unrun, it
  // removes the file and settles the fetch.
  struct CacheWrite;

  // The access pattern of one version.
  struct SequentialState {
    std::int64_t nextOffset = -1;  // the offset just after the last noted access
    int streak = 0;                // noted accesses in a row that continued the previous one
    // The last chunk that read-ahead of the current streak has covered; -1 when none. Every read
    // of a streak asks for the same chunks ahead, so only chunks past this one are looked at.
    std::int64_t readAheadUntil = -1;
  };

  // Chunks to read ahead, first..last inclusive; empty when last < first.
  struct ChunkWindow {
    std::int64_t first = 0;
    std::int64_t last = -1;
  };

  // Records the access and answers the chunks that follow it when it continues the previous
  // access of the version.
  ChunkWindow noteAccess(const RemoteFile& file, std::int64_t offset, std::int64_t length);
  // Starts fetches of the window's chunks that are neither cached nor being fetched.
  void readAhead(const RemoteFile& file, ChunkWindow window);
  // The running fetch of the chunk, or a new one (registered in `inflight_`).
  InFlight joinFetch(const RemoteFile& file, std::int64_t index);
  bool isInflight(const ChunkKey& key);
  // The fetch of the chunk, while it is in `inflight_`.
  std::optional<Fetch> runningFetch(const ChunkKey& key);
  // The body of every fetch, on the pool: downloads the chunk, hands it to the readers, stages
  // its file and hands that to the writers. A failure leaves `inflight_` first, then reaches the
  // readers.
  void fetchChunk(const RemoteFile& file, std::int64_t index, InFlight inflight,
                  std::stop_token stop);
  // Queues the placing of the chunk's staged file (none: it could not be written) once fewer
  // than `writeQueueLimit_` writes are queued (or `stop` is requested).
  void queueCacheWrite(const RemoteFile& file, std::int64_t index,
                       std::optional<ChunkStore::StagedChunk> staged, const InFlight& inflight,
                       std::stop_token stop);
  // Logs that the chunk could not be cached (its readers have it all the same).
  void logCacheFailure(const ChunkKey& key, const std::exception& error) const;
  // The end of a fetch whose chunk was handed to the writers: leaves `inflight_`, makes room for
  // the next write, then settles.
  void finishCacheWrite(const ChunkKey& key, const InFlight& inflight);
  // The chunk, written to a staged file as it arrives; in memory when the file cannot be made or
  // written (logged).
  Download downloadChunk(const RemoteFile& file, std::int64_t index, std::stop_token stop);
  // The chunk into a staged file; absent when the file cannot be made or written.
  std::optional<Download> downloadToFile(const RemoteFile& file, std::int64_t index,
                                         std::stop_token stop);
  // The chunk into a buffer of `buffers_`.
  Download downloadToMemory(const RemoteFile& file, std::int64_t index, std::stop_token stop);
  // Leaves `inflight_`; the last fetch to leave frees the idle buffers.
  void forget(const ChunkKey& key);

  const std::shared_ptr<ChunkStore> chunkStore_;
  const int readAheadChunks_;
  const std::shared_ptr<const Clock> clock_;
  const Logger logger_;
  const std::unique_ptr<RangeDownloader> downloader_;  // used by fetches on pool_
  // Buffers the fetches open stored pieces into (and chunks that could not be written to a file),
  // reused while fetches follow each other.
  ChunkBuffers buffers_;

  Mutex mutex_;
  std::unordered_map<ChunkKey, InFlight> inflight_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, SequentialState> sequential_ GUARDED_BY(mutex_);
  // Handed to the writers and not yet finished.
  std::size_t queuedWrites_ GUARDED_BY(mutex_) = 0;
  std::condition_variable_any writeRoom_;  // with mutex_: a queued write finished

  const std::size_t writeQueueLimit_;
  // Declared before the fetch pool, whose threads therefore stop, and queue no more writes,
  // before the writers go.
  ThreadPool writers_;
  ThreadPool pool_;  // last member: its threads stop and join before the state above goes
};

}  // namespace varnel

#endif  // VARNEL_CACHE_RANGE_FETCHER_H_
