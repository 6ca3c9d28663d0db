// Varnel/upload/upload_rate_limiter.h
//
// The pacing of part transfers under the user's upload limit: each part reserves its bytes at the
// configured rate, and the transfer waits until the bandwidth reserved before it is used up. No
// burst allowance and no credit for idle time: the first part after a pause goes at once, every
// later one waits for the time the parts before it reserved. One instant of state, no timers.

#ifndef VARNEL_UPLOAD_UPLOAD_RATE_LIMITER_H_
#define VARNEL_UPLOAD_UPLOAD_RATE_LIMITER_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "Varnel/platform/os/clock.h"

namespace varnel {

// A plain value. REQUIRES: external synchronisation (its owner serialises reservations so that
// every part of every upload shares one budget).
struct UploadRateLimiter {
  // When the bandwidth reserved so far is used up, on the continuous clock; none when nothing is
  // reserved or pacing is off.
  std::optional<Instant> nextFree;

  // Reserves `bytes` (a negative count reserves nothing) at `bytesPerSecond` and returns how long
  // to wait from `now` before sending them: zero or positive. A rate below 1 (the setting 0, "no
  // limit") switches pacing off: `nextFree` is cleared and the wait is zero. Otherwise the
  // reservation starts at `nextFree` or at `now`, whichever is later, and `nextFree` moves to its
  // start + bytes / bytesPerSecond seconds (saturated at the end of the clock's range).
  std::chrono::nanoseconds reserve(std::int64_t bytes, std::int64_t bytesPerSecond, Instant now);

  friend bool operator==(const UploadRateLimiter&, const UploadRateLimiter&) = default;
};

}  // namespace varnel

#endif  // VARNEL_UPLOAD_UPLOAD_RATE_LIMITER_H_
