// Varnel/cache/cache_policy.h
//
// The eviction policy that the chunk cache's `enforce` applies.

#ifndef VARNEL_CACHE_CACHE_POLICY_H_
#define VARNEL_CACHE_CACHE_POLICY_H_

#include <cstdint>

namespace varnel {

// A plain value.
struct CachePolicy {
  // Free space the cache's volume must keep unless set otherwise: 5,000,000,000 bytes.
  static constexpr std::int64_t defaultMinimumFreeSpaceBytes = 5'000'000'000;

  CachePolicy(std::int64_t cacheLimitBytes, int evictAfterDays)
      : cacheLimitBytes(cacheLimitBytes), evictAfterDays(evictAfterDays) {}

  std::int64_t cacheLimitBytes;  // the most bytes that unpinned chunks may occupy
  int evictAfterDays;            // unpinned chunks not read for this many days go; 0 or less: off
  std::int64_t minimumFreeSpaceBytes = defaultMinimumFreeSpaceBytes;

  friend bool operator==(const CachePolicy&, const CachePolicy&) = default;
};

}  // namespace varnel

#endif  // VARNEL_CACHE_CACHE_POLICY_H_
