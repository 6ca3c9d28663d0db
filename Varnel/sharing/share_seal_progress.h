// Varnel/sharing/share_seal_progress.h
//
// How far the sealing of a new folder link has come: item seals sent so far out of the items
// known to be below the folder.

#ifndef VARNEL_SHARING_SHARE_SEAL_PROGRESS_H_
#define VARNEL_SHARING_SHARE_SEAL_PROGRESS_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Varnel/platform/base/hasher.h"

namespace varnel {

// A plain value, equatable and hashable over both fields.
struct ShareSealProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;

  // 1.0 when `total` is below 1, else done / total.
  double fraction() const {
    return total < 1 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  }

  friend bool operator==(const ShareSealProgress&, const ShareSealProgress&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::ShareSealProgress> {
  std::size_t operator()(const varnel::ShareSealProgress& progress) const noexcept {
    varnel::Hasher hasher;
    hasher.combine(progress.done);
    hasher.combine(progress.total);
    return hasher.finalize();
  }
};

#endif  // VARNEL_SHARING_SHARE_SEAL_PROGRESS_H_
