// Varnel/cache/range_fetcher.cc

#include "Varnel/cache/range_fetcher.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "Varnel/cache/range_downloader.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"

namespace varnel {
namespace {

constexpr std::int64_t kChunkSize = ChunkStore::chunkSize;

// Beyond this many versions the access table is emptied wholesale.
constexpr std::size_t kSequentialLimit = 256;

// The part of chunk `index` that bytes `offset` ..< `end` cover, as offsets within the chunk.
struct Piece {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
};

Piece pieceOf(std::int64_t index, std::int64_t offset, std::int64_t end) {
  const std::int64_t base = index * kChunkSize;
  const std::int64_t chunkEnd = end - base < kChunkSize ? end : base + kChunkSize;
  return {std::max(offset, base) - base, chunkEnd - base};
}

// A buffer taken from the fetcher's buffers and given back at the end of the scope, unless its
// bytes were moved out.
struct Loan {
  explicit Loan(ChunkBuffers& buffers) : buffers(buffers), bytes(buffers.take()) {}
  ~Loan() { buffers.give(std::move(bytes)); }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;
  ChunkBuffers& buffers;
  ByteBuffer bytes;
};

// Readers copy their pieces out of the whole chunk, and the cache keeps chunks of exact size: a
// chunk of any other length is neither.
void checkChunkLength(std::int64_t expected, std::int64_t received) {
  if (received != expected) throw RangeFetcherError::shortRead(expected, received);
}

// Writes the bytes of a download to its staged file as they come.
struct FileSink final : RangeSink {
  explicit FileSink(ChunkStore::ChunkWriter writer) : writer(std::move(writer)) {}
  void restart() override { writer.restart(); }
  void take(ByteView piece) override { writer.append(piece); }
  ChunkStore::ChunkWriter writer;
};

}  // namespace

RangeFetcher::RangeFetcher(std::shared_ptr<APIClient> api, std::shared_ptr<ChunkStore> chunkStore,
                           std::shared_ptr<KeyRing> keyRing, std::shared_ptr<HTTPTransport> session,
                           int readAheadChunks, std::chrono::nanoseconds requestTimeout,
                           std::chrono::nanoseconds batchWindow, std::shared_ptr<const Clock> clock,
                           Logger logger, std::size_t fetchThreads)
    : chunkStore_(std::move(chunkStore)),
      readAheadChunks_(readAheadChunks),
      clock_(clock),
      logger_(logger),
      downloader_(std::make_unique<RangeDownloader>(std::move(api), std::move(keyRing),
                                                    std::move(session), requestTimeout, batchWindow,
                                                    std::move(clock), std::move(logger))),
      buffers_(2 * fetchThreads),
      writeQueueLimit_(std::max<std::size_t>(1, fetchThreads)),
      writers_(std::max<std::size_t>(1, fetchThreads / 2)),
      pool_(fetchThreads) {}

RangeFetcher::~RangeFetcher() = default;

Bytes RangeFetcher::read(const RemoteFile& file, std::int64_t offset, std::int64_t length,
                         std::chrono::nanoseconds deadline, std::stop_token stop) {
  if (offset < 0 || offset >= file.size || length < 1) return {};
  // offset < size, so size - offset cannot overflow.
  Bytes out(static_cast<std::size_t>(std::min(file.size - offset, length)));
  readInto(file, offset, out, deadline, std::move(stop));
  return out;
}

std::int64_t RangeFetcher::readInto(const RemoteFile& file, std::int64_t offset,
                                    std::span<std::uint8_t> out, std::chrono::nanoseconds deadline,
                                    std::stop_token stop) {
  if (offset < 0 || offset >= file.size || out.empty()) return 0;
  // offset < size, so size - offset cannot overflow and end <= size.
  const std::int64_t count =
      std::min(file.size - offset, static_cast<std::int64_t>(std::min<std::size_t>(
                                       out.size(), std::numeric_limits<std::int64_t>::max())));
  const std::int64_t end = offset + count;
  const ChunkWindow ahead = noteAccess(file, offset, count);
  out = out.first(static_cast<std::size_t>(count));

  const std::int64_t first = offset / kChunkSize;
  const std::int64_t last = (end - 1) / kChunkSize;
  // A read within one chunk that is being fetched joins the fetch at once: the cache cannot have
  // the chunk yet (or has just been given it), and a sequential reader that runs into a fetch
  // would otherwise look for the chunk's file in vain on every read.
  std::optional<Fetch> running =
      first == last ? runningFetch({file.versionId, first}) : std::nullopt;
  if (!running && chunkStore_->readInto(file.versionId, offset, out)) {
    readAhead(file, ahead);
    return count;
  }

  // Every missing chunk's fetch is joined or started before any is waited for.
  struct Pending {
    std::int64_t index;
    Fetch fetch;
  };
  std::vector<Pending> pending;
  if (first == last) {
    // The cache has just missed this one chunk, or was not asked: asking it again would only cost
    // another lookup.
    pending.push_back({first, running ? std::move(*running) : joinFetch(file, first).fetch});
  }
  for (std::int64_t index = first; first != last && index <= last; ++index) {
    const Piece piece = pieceOf(index, offset, end);
    const std::span<std::uint8_t> target =
        out.subspan(static_cast<std::size_t>(index * kChunkSize + piece.lower - offset),
                    static_cast<std::size_t>(piece.upper - piece.lower));
    if (!chunkStore_->readInto(file.versionId, index * kChunkSize + piece.lower, target)) {
      pending.push_back({index, joinFetch(file, index).fetch});
    }
  }
  // Started after the read's own fetches, so that those come first in the pool's queue.
  readAhead(file, ahead);

  const Instant until = deadlineAfter(*clock_, deadline);
  for (const Pending& each : pending) {
    const FetchedChunk chunk =
        each.fetch.wait(*clock_, until, stop, [] { return RangeFetcherError::timedOut(); });
    const Piece piece = pieceOf(each.index, offset, end);
    chunk.copyInto(piece.lower, out.subspan(static_cast<std::size_t>(each.index * kChunkSize +
                                                                     piece.lower - offset),
                                            static_cast<std::size_t>(piece.upper - piece.lower)));
  }
  return count;
}

void RangeFetcher::prefetch(const RemoteFile& file, int maxConcurrent, std::stop_token stop) {
  if (maxConcurrent < 0) throw std::invalid_argument("prefetch needs maxConcurrent >= 0");
  std::vector<std::int64_t> missing;
  const std::int64_t chunks = ChunkStore::chunkCount(file.size);
  for (std::int64_t index = 0; index < chunks; ++index) {
    if (!chunkStore_->hasChunk(file.versionId, index)) missing.push_back(index);
  }
  const std::size_t width = std::min(missing.size(), static_cast<std::size_t>(maxConcurrent));
  if (width == 0) return;

  // The window: `width` waiters, each joining the next missing chunk when its previous one ended.
  Mutex mutex;
  std::size_t next = 0;        // guarded by mutex
  std::exception_ptr failure;  // guarded by mutex: the first failure; ends the window
  auto waiter = [&] {
    for (;;) {
      std::int64_t index = 0;
      {
        MutexLock lock(mutex);
        if (failure || next == missing.size()) return;
        index = missing[next++];
      }
      try {
        const InFlight inflight = joinFetch(file, index);
        inflight.fetch.wait(stop);
        inflight.settled.wait(stop);
      } catch (...) {
        MutexLock lock(mutex);
        if (!failure) failure = std::current_exception();
        return;
      }
    }
  };
  {
    std::vector<std::jthread> waiters;
    waiters.reserve(width - 1);
    for (std::size_t i = 1; i < width; ++i) waiters.emplace_back(waiter);
    waiter();  // the calling thread is one of them
  }
  if (failure) std::rethrow_exception(failure);
}

RangeFetcher::ChunkWindow RangeFetcher::noteAccess(const RemoteFile& file, std::int64_t offset,
                                                   std::int64_t length) {
  SequentialState state{offset + length, 0, -1};
  MutexLock lock(mutex_);
  if (const auto found = sequential_.find(file.versionId);
      found != sequential_.end() && found->second.nextOffset == offset) {
    state.streak = found->second.streak == INT_MAX ? INT_MAX : found->second.streak + 1;
    state.readAheadUntil = found->second.readAheadUntil;
  }
  if (sequential_.size() > kSequentialLimit) sequential_.clear();
  ChunkWindow window;
  if (state.streak >= 1 && readAheadChunks_ >= 1) {
    const std::int64_t last = (offset + length - 1) / kChunkSize;
    window.last = std::min(ChunkStore::chunkCount(file.size), last + 1 + readAheadChunks_) - 1;
    window.first = std::max(last + 1, state.readAheadUntil + 1);
    state.readAheadUntil = std::max(state.readAheadUntil, window.last);
  }
  sequential_[file.versionId] = state;
  return window;
}

void RangeFetcher::readAhead(const RemoteFile& file, ChunkWindow window) {
  for (std::int64_t index = window.first; index <= window.last; ++index) {
    if (isInflight({file.versionId, index}) || chunkStore_->hasChunk(file.versionId, index)) {
      continue;
    }
    joinFetch(file, index);  // looks at inflight_ again: a reader may have started it meanwhile
  }
}

struct RangeFetcher::FetchJob {
  explicit FetchJob(InFlight inflight) : inflight(std::move(inflight)) {}
  ~FetchJob() {
    if (ran) return;
    std::move(inflight.fetch).fail(std::make_exception_ptr(CancellationError()));
    std::move(inflight.settled).finish();
  }
  InFlight inflight;
  bool ran = false;  // touched only by the thread that runs or destroys the job
};

RangeFetcher::InFlight RangeFetcher::joinFetch(const RemoteFile& file, std::int64_t index) {
  ChunkKey key{file.versionId, index};
  MutexLock lock(mutex_);
  if (const auto found = inflight_.find(key); found != inflight_.end()) return found->second;
  InFlight inflight;
  // The fetch removes its own entry under mutex_, so it cannot do so before it is registered.
  inflight_.emplace(std::move(key), inflight);
  auto job = std::make_shared<FetchJob>(inflight);
  pool_.submit([this, file, index, job](std::stop_token stop) {
    job->ran = true;
    fetchChunk(file, index, std::move(job->inflight), std::move(stop));
  });
  return inflight;
}

bool RangeFetcher::isInflight(const ChunkKey& key) {
  MutexLock lock(mutex_);
  return inflight_.contains(key);
}

std::optional<RangeFetcher::Fetch> RangeFetcher::runningFetch(const ChunkKey& key) {
  MutexLock lock(mutex_);
  const auto found = inflight_.find(key);
  if (found == inflight_.end()) return std::nullopt;
  return found->second.fetch;
}

void RangeFetcher::fetchChunk(const RemoteFile& file, std::int64_t index, InFlight inflight,
                              std::stop_token stop) {
  std::optional<Download> download;
  std::exception_ptr failure;
  try {
    download = downloadChunk(file, index, stop);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Out of the catch block, and with `inflight_`'s copy gone, this thread's hold is the fetch's
    // last apart from its readers': it goes as the error is published, so that a reader is the
    // one that frees the error it read (see SharedTask::fail).
    forget({file.versionId, index});
    std::move(inflight.fetch).fail(std::move(failure));
    std::move(inflight.settled).finish();
    return;
  }
  // The readers need not wait for the cache's bookkeeping. The fetch stays in `inflight_` until
  // the chunk is cached, so a reader that no longer finds it finds the chunk. What may wait (room
  // under the cache's limit, the rename, the row) is left to the writers.
  inflight.fetch.finish(std::move(download->chunk));
  queueCacheWrite(file, index, std::move(download->staged), inflight, std::move(stop));
}

void RangeFetcher::logCacheFailure(const ChunkKey& key, const std::exception& error) const {
  // The readers have the bytes; the chunk is only not cached.
  logger_.error("could not cache chunk " + std::to_string(key.index) + " of version " +
                key.versionId + ": " + error.what());
}

struct RangeFetcher::CacheWrite {
  CacheWrite(RangeFetcher& fetcher, ChunkKey key, std::optional<ChunkStore::StagedChunk> staged,
             InFlight inflight)
      : fetcher(fetcher),
        key(std::move(key)),
        staged(std::move(staged)),
        inflight(std::move(inflight)) {}
  ~CacheWrite() {
    if (ran) return;
    staged.reset();
    fetcher.finishCacheWrite(key, inflight);
  }
  void run() {
    ran = true;
    if (staged) {
      try {
        fetcher.chunkStore_->place(std::move(*staged), key.versionId, key.index);
      } catch (const std::exception& error) {
        fetcher.logCacheFailure(key, error);
      }
      staged.reset();
    }
    fetcher.finishCacheWrite(key, inflight);
  }
  RangeFetcher& fetcher;
  const ChunkKey key;
  std::optional<ChunkStore::StagedChunk> staged;
  const InFlight inflight;
  bool ran = false;  // touched only by the thread that runs or destroys the write
};

void RangeFetcher::queueCacheWrite(const RemoteFile& file, std::int64_t index,
                                   std::optional<ChunkStore::StagedChunk> staged,
                                   const InFlight& inflight, std::stop_token stop) {
  {
    MutexLock lock(mutex_);
    // A stop request (the fetcher is going away) queues the write anyway: its writer settles it.
    writeRoom_.wait(lock, stop,
                    [&]() REQUIRES(mutex_) { return queuedWrites_ < writeQueueLimit_; });
    ++queuedWrites_;
  }
  auto write = std::make_shared<CacheWrite>(*this, ChunkKey{file.versionId, index},
                                            std::move(staged), inflight);
  writers_.submit([write](std::stop_token) { write->run(); });
}

void RangeFetcher::finishCacheWrite(const ChunkKey& key, const InFlight& inflight) {
  forget(key);
  {
    MutexLock lock(mutex_);
    --queuedWrites_;
  }
  writeRoom_.notify_one();
  inflight.settled.finish();
}

RangeFetcher::Download RangeFetcher::downloadChunk(const RemoteFile& file, std::int64_t index,
                                                   std::stop_token stop) {
  if (std::optional<Download> staged = downloadToFile(file, index, stop)) return std::move(*staged);
  return downloadToMemory(file, index, std::move(stop));
}

std::optional<RangeFetcher::Download> RangeFetcher::downloadToFile(const RemoteFile& file,
                                                                   std::int64_t index,
                                                                   std::stop_token stop) {
  const std::int64_t expected = ChunkStore::chunkLength(index, file.size);
  try {
    FileSink sink(chunkStore_->beginStage(expected));
    Loan scratch(buffers_);
    downloader_->fetchChunkTo(file, index, sink, scratch.bytes, std::move(stop));
    checkChunkLength(expected, sink.writer.size());
    std::shared_ptr<const FileDescriptor> readable = sink.writer.file();
    return Download{{std::move(readable), nullptr}, std::move(sink.writer).finish()};
  } catch (const std::filesystem::filesystem_error& error) {
    // Only the cache's file failed; the chunk is fetched again for the readers alone.
    logCacheFailure({file.versionId, index}, error);
    return std::nullopt;
  }
}

RangeFetcher::Download RangeFetcher::downloadToMemory(const RemoteFile& file, std::int64_t index,
                                                      std::stop_token stop) {
  Loan plain(buffers_);
  if (file.enc) {
    downloader_->fetchDecryptedChunkInto(file, *file.enc, index, plain.bytes, std::move(stop));
  } else {
    const std::int64_t start = index * kChunkSize;
    const std::int64_t length = ChunkStore::chunkLength(index, file.size);
    downloader_->fetchRangeInto(file, start, length, file.size, plain.bytes, std::move(stop));
  }
  checkChunkLength(ChunkStore::chunkLength(index, file.size),
                   static_cast<std::int64_t>(plain.bytes.size()));
  return Download{{nullptr, buffers_.share(std::move(plain.bytes))}, std::nullopt};
}

void RangeFetcher::FetchedChunk::copyInto(std::int64_t lower, std::span<std::uint8_t> out) const {
  if (bytes) {
    std::memcpy(out.data(), bytes->data() + lower, out.size());
    return;
  }
  const ssize_t got = preadFull(file->get(), out, lower);
  if (std::cmp_not_equal(got, out.size())) {
    throw RangeFetcherError::shortRead(static_cast<std::int64_t>(out.size()),
                                       std::max<ssize_t>(got, 0));
  }
}

void RangeFetcher::forget(const ChunkKey& key) {
  bool idle = false;
  {
    MutexLock lock(mutex_);
    inflight_.erase(key);
    idle = inflight_.empty();
  }
  // Nothing is being fetched: the buffers would only hold memory until the next fetch. One stays,
  // so that a reader slower than its read-ahead, whose fetches come one at a time, does not fault
  // in fresh memory for every chunk.
  if (idle) buffers_.releaseIdle(1);
}

}  // namespace varnel
