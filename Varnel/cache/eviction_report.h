// Varnel/cache/eviction_report.h
//
// What a removal of chunks from the chunk cache did.

#ifndef VARNEL_CACHE_EVICTION_REPORT_H_
#define VARNEL_CACHE_EVICTION_REPORT_H_

#include <cstdint>

namespace varnel {

// A plain value. Reports of several steps add up field by field.
struct EvictionReport {
  std::int64_t removedChunks = 0;  // rows removed
  std::int64_t freedBytes = 0;     // the sum of their byte counts

  EvictionReport& operator+=(const EvictionReport& other) {
    removedChunks += other.removedChunks;
    freedBytes += other.freedBytes;
    return *this;
  }
  friend EvictionReport operator+(EvictionReport a, const EvictionReport& b) { return a += b; }
  friend bool operator==(const EvictionReport&, const EvictionReport&) = default;
};

}  // namespace varnel

#endif  // VARNEL_CACHE_EVICTION_REPORT_H_
