/*
 * Checks that a sleep on a manual clock returns when its deadline comes and throws
 * CancellationError when its stop token fires, and that deadlines are computed without overflow.
 * Each sleeper runs on its own thread and reports through a promise; the test waits until the
 * clock knows the sleeper before it advances time or requests the stop.
 */
#include "Varnel/platform/os/cancellation_error.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/manual_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

TEST(CancellableSleep, EndsWhenTheClockGetsThereOrThrowsWhenStopped) {
  testing::ManualClock clock;
  std::promise<bool> slept;
  std::jthread sleeper([&] {
    try {
      cancellableSleepFor(clock, 5s, {});
      slept.set_value(true);
    } catch (const CancellationError&) {
      slept.set_value(false);
    }
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(5s);
  EXPECT_TRUE(slept.get_future().get());

  std::stop_source stop;
  std::promise<bool> cancelled;
  std::jthread stopped([&] {
    try {
      cancellableSleepUntil(clock, Instant::max(), stop.get_token());
      cancelled.set_value(false);
    } catch (const CancellationError&) {
      cancelled.set_value(true);
    }
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  EXPECT_TRUE(cancelled.get_future().get());
  // The stop was requested above, so even a sleep of zero length throws: the token counts although
  // the deadline has already come.
  EXPECT_THROW(cancellableSleepFor(clock, 0s, stop.get_token()), CancellationError);
}

TEST(CancellableSleep, DeadlinesSaturateInsteadOfOverflowing) {
  testing::ManualClock clock;
  EXPECT_EQ(deadlineAfter(clock, 2s), clock.monotonicNow() + 2s);
  EXPECT_EQ(deadlineAfter(clock, std::chrono::nanoseconds::max()), Instant::max());
  EXPECT_LT(deadlineAfter(clock, -1s), clock.monotonicNow());
}

}  // namespace
}  // namespace varnel
