#include "Varnel/sync/sync_reconnect_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "Varnel/platform/base/hasher.h"
#include "Varnel/platform/openssl/secure_random.h"

namespace varnel {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLargestExponent = 32;
constexpr std::uint64_t kTwoTo53 = std::uint64_t{1} << 53;

// Seconds as whole nanoseconds, rounded to the nearest; see the constructor for the clamping.
nanoseconds clampedDelay(std::chrono::duration<double> delay) {
  double seconds = delay.count();
  if (!(seconds > 0)) return nanoseconds::zero();  // also NaN
  double count = seconds * 1e9;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!(count < 9223372036854775808.0)) return nanoseconds(kLongest);
  return nanoseconds(std::min<long long>(std::llround(count), kLongest));
}

double clampedJitter(double jitter) {
  if (!(jitter > 0)) return 0;  // also NaN
  return jitter > 1 ? 1 : jitter;
}

// base × 2^exponent, saturated at the largest duration. REQUIRES: base >= 0, exponent 0...32.
std::int64_t doubled(std::int64_t base, std::int64_t exponent) {
  if (base > (kLongest >> exponent)) return kLongest;
  return base << exponent;
}

std::uint64_t secureRandom64() {
  std::uint64_t value = 0;
  fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value;
}

}  // namespace

SyncReconnectPolicy::SyncReconnectPolicy(std::chrono::duration<double> baseDelay,
                                         std::chrono::duration<double> maxDelay, double jitter)
    : baseDelay_(clampedDelay(baseDelay)),
      maxDelay_(clampedDelay(maxDelay)),
      jitter_(clampedJitter(jitter)) {}

nanoseconds SyncReconnectPolicy::delay(std::int64_t attempt) const {
  return delay(attempt, secureRandom64);
}

nanoseconds SyncReconnectPolicy::delay(std::int64_t attempt, const RandomSource& random) const {
  std::int64_t exponent = std::clamp<std::int64_t>(attempt, 0, kLargestExponent);
  std::int64_t whole = std::min(doubled(baseDelay_.count(), exponent), maxDelay_.count());
  if (jitter_ <= 0 || whole == 0) return nanoseconds(whole);
  std::uint64_t k = boundedDraw(random);
  double share = k == kTwoTo53 ? jitter_ : jitter_ * static_cast<double>(k) * 0x1p-53;
  // A long double holds every 64-bit count exactly, so the cut is exact to the nanosecond.
  long double kept = static_cast<long double>(whole) * (1.0L - static_cast<long double>(share));
  long long rounded = std::llroundl(std::clamp<long double>(kept, 0, whole));
  return nanoseconds(std::clamp<std::int64_t>(rounded, 0, whole));
}

std::uint64_t SyncReconnectPolicy::boundedDraw(const RandomSource& random) {
  constexpr std::uint64_t range = kTwoTo53 + 1;
  // 2^64 mod range, in 64-bit arithmetic: (2^64 − range) mod range.
  constexpr std::uint64_t threshold = (std::uint64_t{0} - range) % range;
  for (;;) {
    unsigned __int128 product = static_cast<unsigned __int128>(random()) * range;
    if (static_cast<std::uint64_t>(product) >= threshold) {
      return static_cast<std::uint64_t>(product >> 64);
    }
  }
}

}  // namespace varnel

std::size_t std::hash<varnel::SyncReconnectPolicy>::operator()(
    const varnel::SyncReconnectPolicy& policy) const noexcept {
  varnel::Hasher hasher;
  hasher.combine(policy.baseDelay().count());
  hasher.combine(policy.maxDelay().count());
  hasher.combine(policy.jitter());
  return hasher.finalize();
}
