/*
 * Paces transfers by one instant, the end of the bandwidth already booked: a reservation waits for
 * it, then pushes it on by its own transfer time.
 */
#include "Varnel/upload/upload_rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Varnel/platform/base/date.h"

namespace varnel {
namespace {

// bytes / bytesPerSecond seconds, rounded to the nanosecond; the longest duration when it is
// longer. REQUIRES: bytes >= 0, bytesPerSecond >= 1.
std::chrono::nanoseconds transferTime(std::int64_t bytes, std::int64_t bytesPerSecond) {
  long double nanoseconds = static_cast<long double>(bytes) * 1e9L / bytesPerSecond;
  constexpr auto kLongest = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // Checked before rounding, since llround has no defined result for a value beyond its range.
  if (nanoseconds >= static_cast<long double>(kLongest)) return std::chrono::nanoseconds(kLongest);
  return std::chrono::nanoseconds(std::llround(nanoseconds));
}

}  // namespace

std::chrono::nanoseconds UploadRateLimiter::reserve(std::int64_t bytes, std::int64_t bytesPerSecond,
                                                    Instant now) {
  if (bytesPerSecond < 1) {
    nextFree.reset();
    return std::chrono::nanoseconds::zero();
  }
  // At 1,000 bytes/s, two 500-byte parts reserved at the same instant wait 0 s and 0.5 s.
  Instant start = std::max(nextFree.value_or(now), now);
  nextFree = addSaturating(start, transferTime(std::max<std::int64_t>(bytes, 0), bytesPerSecond));
  return start - now;
}

}  // namespace varnel
