#include "Varnel/upload/upload_rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>

#include "tests/support/manual_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

TEST(UploadRateLimiter, PacesPartsReservedAtOneInstant) {
  testing::ManualClock clock;
  UploadRateLimiter limiter;
  Instant now = clock.monotonicNow();
  EXPECT_EQ(limiter.reserve(1'000'000, 1'000'000, now), 0s);
  EXPECT_EQ(limiter.reserve(1'000'000, 1'000'000, now), 1s);
  EXPECT_EQ(limiter.reserve(1'000'000, 1'000'000, now), 2s);
  EXPECT_EQ(limiter.nextFree, now + 3s);
  // Half-way through, the next part waits for what is still reserved.
  clock.advance(1500ms);
  EXPECT_EQ(limiter.reserve(500'000, 1'000'000, clock.monotonicNow()), 1500ms);
}

TEST(UploadRateLimiter, GivesNoCreditForIdleTime) {
  testing::ManualClock clock;
  UploadRateLimiter limiter;
  EXPECT_EQ(limiter.reserve(2'000'000, 1'000'000, clock.monotonicNow()), 0s);
  clock.advance(12s);  // 10 s after the reserved time ended
  EXPECT_EQ(limiter.reserve(1'000'000, 1'000'000, clock.monotonicNow()), 0s);
  EXPECT_EQ(limiter.reserve(1'000'000, 1'000'000, clock.monotonicNow()), 1s);
}

TEST(UploadRateLimiter, ALimitOfZeroSwitchesPacingOffAndClearsTheState) {
  testing::ManualClock clock;
  UploadRateLimiter limiter;
  limiter.reserve(5'000'000, 1'000'000, clock.monotonicNow());
  for (std::int64_t noLimit : {0, -1}) {
    EXPECT_EQ(limiter.reserve(5'000'000, noLimit, clock.monotonicNow()), 0s);
    EXPECT_EQ(limiter.nextFree, std::nullopt);
  }
  // A long run without a limit never waits.
  for (int part = 0; part < 1'000; ++part) {
    EXPECT_EQ(limiter.reserve(16 << 20, 0, clock.monotonicNow()), 0s);
  }
  // Switched on again, pacing starts afresh from now.
  EXPECT_EQ(limiter.reserve(1'000, 1'000, clock.monotonicNow()), 0s);
  EXPECT_EQ(limiter.reserve(1'000, 1'000, clock.monotonicNow()), 1s);
}

TEST(UploadRateLimiter, ANegativeCountReservesNothing) {
  testing::ManualClock clock;
  UploadRateLimiter limiter;
  Instant now = clock.monotonicNow();
  EXPECT_EQ(limiter.reserve(-5'000, 1'000, now), 0s);
  EXPECT_EQ(limiter.nextFree, now);
  EXPECT_EQ(limiter.reserve(1'000, 1'000, now), 0s);
  EXPECT_EQ(limiter.reserve(-5'000, 1'000, now), 1s);
  EXPECT_EQ(limiter.nextFree, now + 1s);
}

TEST(UploadRateLimiter, AHugeReservationSaturatesInsteadOfOverflowing) {
  testing::ManualClock clock;
  UploadRateLimiter limiter;
  Instant now = clock.monotonicNow();
  EXPECT_EQ(limiter.reserve(std::numeric_limits<std::int64_t>::max(), 1, now), 0s);
  EXPECT_EQ(limiter.nextFree, Instant::max());
  EXPECT_EQ(limiter.reserve(1, 1, now), Instant::max() - now);
  EXPECT_EQ(limiter.nextFree, Instant::max());
}

// Parts of varying sizes, each sent as soon as the limiter lets it and taking part of its
// reserved time on the wire: over a long run the bytes sent keep within 1% of the limit.
TEST(UploadRateLimiter, ALongRunKeepsWithinOnePercentOfTheLimit) {
  constexpr std::int64_t kLimit = 3'000'000;
  testing::ManualClock clock;
  UploadRateLimiter limiter;
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> partSize(1, 8 << 20);
  std::uniform_real_distribution<double> wireShare(0.0, 1.0);
  Instant start = clock.monotonicNow();
  std::int64_t sent = 0;
  for (int part = 0; part < 2'000; ++part) {
    std::int64_t bytes = partSize(random);
    std::chrono::nanoseconds wait = limiter.reserve(bytes, kLimit, clock.monotonicNow());
    ASSERT_GE(wait, 0ns);
    clock.advance(wait);
    sent += bytes;
    clock.advance(std::chrono::nanoseconds(
        static_cast<std::int64_t>(wireShare(random) * 1e9 * static_cast<double>(bytes) / kLimit)));
  }
  double seconds = std::chrono::duration<double>(clock.monotonicNow() - start).count();
  EXPECT_NEAR(static_cast<double>(sent) / seconds, kLimit, kLimit * 0.01);
}

}  // namespace
}  // namespace varnel
