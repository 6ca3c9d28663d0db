// Varnel/cache/range_fetcher.cc

#include "Varnel/cache/range_fetcher.h"

#include <utility>

namespace varnel {

RangeFetcher::RangeFetcher(std::shared_ptr<APIClient> /*api*/,
                           std::shared_ptr<ChunkStore> chunkStore,
                           std::shared_ptr<KeyRing> /*keyRing*/,
                           std::shared_ptr<HTTPTransport> /*session*/, int readAheadChunks,
                           std::chrono::nanoseconds /*requestTimeout*/,
                           std::chrono::nanoseconds /*batchWindow*/,
                           std::shared_ptr<const Clock> clock, Logger logger,
                           std::size_t fetchThreads)
    : chunkStore_(std::move(chunkStore)),
      readAheadChunks_(readAheadChunks),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      pool_(fetchThreads) {}

RangeFetcher::~RangeFetcher() = default;

Bytes RangeFetcher::read(const RemoteFile& /*file*/, std::int64_t /*offset*/,
                         std::int64_t /*length*/, std::chrono::nanoseconds /*deadline*/,
                         std::stop_token /*stop*/) {
  throw RangeFetcherError::notFound();
}

void RangeFetcher::prefetch(const RemoteFile& /*file*/, int /*maxConcurrent*/,
                            std::stop_token /*stop*/) {}

}  // namespace varnel
