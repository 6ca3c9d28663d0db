// The reconnect backoff: clamping of what the host gives, the exponential delay with its ceiling,
// the unbiased jitter draw, and the status values and error messages of the engine.

#include "Varnel/sync/sync_reconnect_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_set>

#include "Varnel/api/api_client_error.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/models/api_error.h"
#include "Varnel/sync/sync_status.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kTwoTo53 = std::uint64_t{1} << 53;

// A random source that hands out `values` in order.
SyncReconnectPolicy::RandomSource sequence(std::deque<std::uint64_t> values) {
  return [values]() mutable {
    std::uint64_t next = values.front();
    values.pop_front();
    return next;
  };
}

TEST(SyncReconnectPolicy, ClampsJitterAndDelaysIntoTheirRanges) {
  struct Case {
    double base;  // seconds
    double max;
    double jitter;
    nanoseconds expectedBase;
    nanoseconds expectedMax;
    double expectedJitter;
  };
  const Case cases[] = {
      {1, 30, 0.25, 1s, 30s, 0.25},
      {1, 30, 1.5, 1s, 30s, 1},
      {1, 30, 0, 1s, 30s, 0},
      {1, 30, -0.5, 1s, 30s, 0},
      {1, 30, kNaN, 1s, 30s, 0},
      {1, 30, kInfinity, 1s, 30s, 1},
      {1, 30, -kInfinity, 1s, 30s, 0},
      {0.3, 0.0000000015, 1, 300ms, 2ns, 1},
      {-2, kNaN, 0, 0s, 0s, 0},
      {kInfinity, 1e300, 0, nanoseconds::max(), nanoseconds::max(), 0},
      {-kInfinity, 9.3e9, 0, 0s, nanoseconds::max(), 0},
  };
  for (const Case& c : cases) {
    SyncReconnectPolicy policy(std::chrono::duration<double>(c.base),
                               std::chrono::duration<double>(c.max), c.jitter);
    EXPECT_EQ(policy.baseDelay(), c.expectedBase) << c.base;
    EXPECT_EQ(policy.maxDelay(), c.expectedMax) << c.max;
    EXPECT_EQ(policy.jitter(), c.expectedJitter) << c.jitter;
    // Whatever was given, a delay is a defined duration within 0 ... the ceiling.
    nanoseconds delay = policy.delay(40);
    EXPECT_GE(delay, 0ns);
    EXPECT_LE(delay, c.expectedMax);
  }
}

TEST(SyncReconnectPolicy, DelaysDoubleFromTheBaseUpToTheCeilingExactly) {
  SyncReconnectPolicy policy(1s, 30s, 0);
  const std::pair<std::int64_t, nanoseconds> cases[] = {
      {-3, 1s}, {0, 1s}, {1, 2s}, {4, 16s}, {5, 30s}, {40, 30s},
  };
  for (const auto& [attempt, expected] : cases)
    EXPECT_EQ(policy.delay(attempt), expected) << attempt;

  // The factor stops at 2^32, and a product beyond the range saturates before the ceiling.
  SyncReconnectPolicy unbounded(3ns, nanoseconds::max(), 0);
  EXPECT_EQ(unbounded.delay(32), nanoseconds(3ll << 32));
  EXPECT_EQ(unbounded.delay(std::numeric_limits<std::int64_t>::max()), nanoseconds(3ll << 32));
  SyncReconnectPolicy huge(std::chrono::hours(1'000'000), nanoseconds::max(), 0);
  EXPECT_EQ(huge.delay(32), nanoseconds::max());
  SyncReconnectPolicy zero(0s, 30s, 1);
  EXPECT_EQ(zero.delay(7), 0s);
}

TEST(SyncReconnectPolicy, JitterShortensByAFractionDrawnWithoutBias) {
  // The draw is the high word of x × (2^53 + 1); x is drawn again while the low word is below
  // 2^64 mod (2^53 + 1) = 2^53 − 2047.
  // 2048 × (2^53 + 1) = 2^64 + 2048: its low word 2048 is below that, so it is drawn again.
  const std::uint64_t allOnes = ~std::uint64_t{0};
  EXPECT_EQ(SyncReconnectPolicy::boundedDraw(sequence({2048, 1})), 0u);
  EXPECT_EQ(SyncReconnectPolicy::boundedDraw(sequence({0, allOnes})), kTwoTo53);
  EXPECT_EQ(SyncReconnectPolicy::boundedDraw(sequence({std::uint64_t{1} << 63})), kTwoTo53 / 2);

  SyncReconnectPolicy policy(10s, 60s, 0.5);
  EXPECT_EQ(policy.delay(0, sequence({1})), 10s);                       // k = 0: nothing off
  EXPECT_EQ(policy.delay(0, sequence({allOnes})), 5s);                  // k = 2^53: all of jitter
  EXPECT_EQ(policy.delay(2, sequence({std::uint64_t{1} << 63})), 30s);  // k = 2^52: a quarter off
  // Exact to the nanosecond at the far end of the range.
  SyncReconnectPolicy wide(nanoseconds::max(), nanoseconds::max(), 1);
  EXPECT_EQ(wide.delay(0, sequence({allOnes})), 0ns);
  EXPECT_EQ(wide.delay(0, sequence({1})), nanoseconds::max());
  EXPECT_EQ(SyncReconnectPolicy(1000000007ns, 2s, 1).delay(0, sequence({std::uint64_t{1} << 63})),
            500000004ns);  // half of an odd count, rounded to the nearest nanosecond

  // From the secure source: always within d × (1 − jitter) ... d, and not always the same.
  std::unordered_set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    nanoseconds delay = policy.delay(1);
    EXPECT_GE(delay, 10s);
    EXPECT_LE(delay, 20s);
    seen.insert(delay.count());
  }
  EXPECT_GT(seen.size(), 100u);
}

TEST(SyncReconnectPolicy, IsAValueOfItsThreeFields) {
  SyncReconnectPolicy policy(1s, 30s, 0.2);
  EXPECT_EQ(policy, SyncReconnectPolicy(1000ms, 30s, 0.2));
  EXPECT_EQ(std::hash<SyncReconnectPolicy>{}(policy),
            std::hash<SyncReconnectPolicy>{}(SyncReconnectPolicy(1000ms, 30s, 0.2)));
  EXPECT_NE(policy, SyncReconnectPolicy(2s, 30s, 0.2));
  EXPECT_NE(policy, SyncReconnectPolicy(1s, 31s, 0.2));
  EXPECT_NE(policy, SyncReconnectPolicy(1s, 30s, 0.3));
  EXPECT_EQ(SyncReconnectPolicy(1s, 30s, 7), SyncReconnectPolicy(1s, 30s, kInfinity));
}

TEST(SyncStatus, StatusesAreEqualByCaseAndPayload) {
  const SyncStatus statuses[] = {
      SyncStatus::idle(),      SyncStatus::connecting(), SyncStatus::syncing(),
      SyncStatus::upToDate(0), SyncStatus::upToDate(7),  SyncStatus::offline(1s),
      SyncStatus::offline(2s), SyncStatus::signedOut(),  SyncStatus::error("a"),
      SyncStatus::error("b"),
  };
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    for (std::size_t j = 0; j < std::size(statuses); ++j) {
      EXPECT_EQ(statuses[i] == statuses[j], i == j) << statuses[i] << " " << statuses[j];
    }
  }
  EXPECT_EQ(std::hash<SyncStatus>{}(SyncStatus::upToDate(7)),
            std::hash<SyncStatus>{}(SyncStatus::upToDate(7)));
  EXPECT_EQ(SyncStatus::offline(1500ms).description(), "offline(1500ms)");
  EXPECT_EQ(SyncStatus::upToDate(42).cursor(), 42);
  EXPECT_EQ(SyncStatus::idle().message(), "");
}

TEST(SyncStatus, AnErrorMessageIsTheUserFacingDescriptionOrElseThePlainText) {
  struct Case {
    std::exception_ptr error;
    std::string expected;
  };
  const Case cases[] = {
      {std::make_exception_ptr(APIError(503, "Down for maintenance", std::nullopt, std::nullopt)),
       "Down for maintenance"},
      {std::make_exception_ptr(APIError(503, "", std::nullopt, std::nullopt)), "HTTP 503"},
      {std::make_exception_ptr(KeyRingError::locked()),
       "This Mac doesn't have the keys for your encrypted files yet."},
      {std::make_exception_ptr(APIClientError::invalidResponse("sync/changes: broken")),
       "invalid response: sync/changes: broken"},
      {std::make_exception_ptr(42), "unknown error"},
      {nullptr, "unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(syncErrorMessage(c.error), c.expected);
}

}  // namespace
}  // namespace varnel
