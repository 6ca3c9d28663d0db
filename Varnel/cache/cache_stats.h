// Varnel/cache/cache_stats.h
//
// The totals of the chunk cache.

#ifndef VARNEL_CACHE_CACHE_STATS_H_
#define VARNEL_CACHE_CACHE_STATS_H_

#include <cstdint>

namespace varnel {

// A plain value: totals of the cache.
struct CacheStats {
  std::int64_t usedBytes = 0;    // all chunks
  std::int64_t pinnedBytes = 0;  // pinned chunks
  std::int64_t chunkCount = 0;   // rows

  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

}  // namespace varnel

#endif  // VARNEL_CACHE_CACHE_STATS_H_
