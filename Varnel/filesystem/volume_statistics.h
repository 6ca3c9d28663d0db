// Varnel/filesystem/volume_statistics.h
//
// The capacity of the volume in bytes, as the file-system core reports it: the account's storage
// once it has been read, a large placeholder before. Every way of making one keeps
// `usedBytes` <= `totalBytes` and `availableBytes` = `totalBytes` - `usedBytes`. A plain value:
// copyable, comparable and hashable over its three fields.

#ifndef VARNEL_FILESYSTEM_VOLUME_STATISTICS_H_
#define VARNEL_FILESYSTEM_VOLUME_STATISTICS_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Varnel/store/record_hash.h"

namespace varnel {

struct VolumeStatistics {
  // 100 TiB: what the volume claims before the account's storage is known.
  static constexpr std::uint64_t placeholderCapacity = 100ULL << 40;

  std::uint64_t totalBytes = 0;
  std::uint64_t usedBytes = 0;  // never more than `totalBytes`
  std::uint64_t availableBytes = 0;

  // All zero.
  constexpr VolumeStatistics() = default;

  // `total`, `used` cut to `total`, and what is left.
  constexpr VolumeStatistics(std::uint64_t total, std::uint64_t used)
      : totalBytes(total),
        usedBytes(used < total ? used : total),
        availableBytes(total - usedBytes) {}

  // `placeholderCapacity` total and available, nothing used.
  static constexpr VolumeStatistics placeholder() { return {placeholderCapacity, 0}; }

  // From the server's signed figures: a negative limit counts as 0, a negative use as 0, and the
  // use is cut to the limit.
  static constexpr VolumeStatistics clamped(std::int64_t used, std::int64_t limit) {
    return {static_cast<std::uint64_t>(limit < 0 ? 0 : limit),
            static_cast<std::uint64_t>(used < 0 ? 0 : used)};
  }

  friend bool operator==(const VolumeStatistics&, const VolumeStatistics&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::VolumeStatistics> {
  std::size_t operator()(const varnel::VolumeStatistics& s) const noexcept {
    return varnel::hashRecordFields(s.totalBytes, s.usedBytes, s.availableBytes);
  }
};

#endif  // VARNEL_FILESYSTEM_VOLUME_STATISTICS_H_
