// Varnel/sync/sync_reconnect_policy.h
//
// The backoff of the sync engine's event stream: how long to wait before the n-th consecutive
// reconnect. The delay doubles from `baseDelay` with every attempt up to `maxDelay`, and a random
// share of at most `jitter` of it is taken off, so that many clients cut off at once do not all
// come back at the same moment. Jitter only ever shortens a delay.
//
// There are no defaults: the host that builds the engine gives all three values.

#ifndef VARNEL_SYNC_SYNC_RECONNECT_POLICY_H_
#define VARNEL_SYNC_SYNC_RECONNECT_POLICY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace varnel {

// Plain value: copyable, equal and hashable over its three fields. `delay` is safe to call from
// any thread.
class SyncReconnectPolicy final {
 public:
  // A source of uniformly distributed 64-bit values.
  using RandomSource = std::function<std::uint64_t()>;

  // Takes the delays in seconds of any precision. A negative or NaN delay becomes zero; one longer
  // than the largest duration in nanoseconds (infinity among them) becomes that largest duration.
  // `jitter` is clamped to 0...1: 0 or below (and NaN) gives 0, above 1 (and infinity) gives 1.
  SyncReconnectPolicy(std::chrono::duration<double> baseDelay,
                      std::chrono::duration<double> maxDelay, double jitter);

  std::chrono::nanoseconds baseDelay() const { return baseDelay_; }
  std::chrono::nanoseconds maxDelay() const { return maxDelay_; }
  double jitter() const { return jitter_; }

  // The delay before reconnect number `attempt` (0 for the first after a loss): `baseDelay`
  // times 2 to the power of `attempt` clamped to 0...32, computed exactly (no overflow: a product
  // beyond the range saturates), at most `maxDelay`; then, when `jitter` is above 0, shortened by
  // the fraction `jitter` × k / 2^53 for k drawn uniformly from 0...2^53 inclusive out of the
  // secure random source (by an unbiased bounded draw). The result lies between d × (1 − jitter)
  // and d. Throws CryptoProviderError when the random source fails (only with jitter).
  std::chrono::nanoseconds delay(std::int64_t attempt) const;

  // The same, drawing from `random` instead (called again for each rejected draw).
  std::chrono::nanoseconds delay(std::int64_t attempt, const RandomSource& random) const;

  // k uniform in 0...2^53 inclusive from 64-bit draws: the high word of draw × (2^53 + 1), drawn
  // again while the low word is below 2^64 mod (2^53 + 1).
  static std::uint64_t boundedDraw(const RandomSource& random);

  friend bool operator==(const SyncReconnectPolicy&, const SyncReconnectPolicy&) = default;

 private:
  std::chrono::nanoseconds baseDelay_;
  std::chrono::nanoseconds maxDelay_;
  double jitter_;
};

}  // namespace varnel

template <>
struct std::hash<varnel::SyncReconnectPolicy> {
  std::size_t operator()(const varnel::SyncReconnectPolicy& policy) const noexcept;
};

#endif  // VARNEL_SYNC_SYNC_RECONNECT_POLICY_H_
