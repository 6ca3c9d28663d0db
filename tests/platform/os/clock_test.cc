/*
 * Checks a system clock with short real sleeps, and a manual clock whose time moves only when the
 * test advances it. On both, a sleep returns true when its deadline came and false when a stop
 * ended it. The tests of the manual clock first wait until the sleepers are registered, because an
 * advance made earlier would shift the time from which a sleeper counts its duration.
 */
#include "Varnel/platform/os/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <future>
#include <memory>
#include <thread>

#include "tests/support/manual_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, SleepReachesItsDeadlineOnTheContinuousClock) {
  SystemClock clock;
  Instant start = clock.monotonicNow();
  EXPECT_TRUE(clock.sleepFor(20ms, {}));
  EXPECT_GE(clock.monotonicNow() - start, 20ms);
}

// The continuous clock is the one that counts through suspend, and a sleep's deadline is read
// on it: a deadline set on it passes when that clock says so.
TEST(SystemClock, TheContinuousClockIsTheBootTimeClock) {
  timespec before{};
  clock_gettime(CLOCK_BOOTTIME, &before);
  // Taken between two direct readings of CLOCK_BOOTTIME, so it must lie between them, and no
  // tolerance is needed.
  Instant now = ContinuousClock::now();
  timespec after{};
  clock_gettime(CLOCK_BOOTTIME, &after);
  auto at = [](const timespec& ts) {
    return Instant(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  };
  EXPECT_GE(now, at(before));
  EXPECT_LE(now, at(after));

  SystemClock clock;
  Instant deadline = ContinuousClock::now() + 30ms;
  EXPECT_TRUE(clock.sleepUntil(deadline, {}));
  EXPECT_GE(ContinuousClock::now(), deadline);
  EXPECT_TRUE(clock.sleepUntil(deadline - 1h, {}));  // a deadline that has passed returns at once
}

TEST(SystemClock, StopRequestEndsASleepAtOnceHoweverFarItsDeadline) {
  SystemClock clock;
  // Instant::max() is a deadline that never comes in practice; such a sleep must be as easy to
  // interrupt as one of an hour.
  for (Instant deadline : {clock.monotonicNow() + 1h, Instant::max()}) {
    std::stop_source stop;
    std::promise<Instant> stopped;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      // The time is noted before the stop is requested, so the measured span covers the whole
      // wake-up.
      stopped.set_value(clock.monotonicNow());
      stop.request_stop();
    });
    EXPECT_FALSE(clock.sleepUntil(deadline, stop.get_token()));
    EXPECT_LT(clock.monotonicNow() - stopped.get_future().get(), 1s);
  }
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(clock.sleepFor(1h, already.get_token()));
}

TEST(SystemClock, WallClockIsCloseToTheSystemClock) {
  SystemClock clock;
  auto difference = clock.now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(difference), 1s);
}

TEST(ManualClock, SleepersWakeWhenTimeReachesThemAndShowWhatIsLeft) {
  testing::ManualClock clock;
  Instant start = clock.monotonicNow();
  auto hour = std::async(std::launch::async, [&] { return clock.sleepFor(1h, {}); });
  auto twoMinutes = std::async(std::launch::async, [&] { return clock.sleepFor(120s, {}); });
  ASSERT_TRUE(clock.waitForSleepers(2));
  // The time left is listed shortest first, whichever of the two threads registered first.
  EXPECT_THAT(clock.pendingSleeps(), ::testing::ElementsAre(120s, 1h));

  clock.advance(120s);
  EXPECT_TRUE(twoMinutes.get());
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_THAT(clock.pendingSleeps(), ::testing::ElementsAre(1h - 120s));
  // A short wait in real time, to show that the advance by 120 s did not wake the sleeper that
  // still has 3480 s to go.
  EXPECT_EQ(hour.wait_for(10ms), std::future_status::timeout);
  // This goes 120 s past the remaining sleeper's deadline; a sleeper wakes when time passes its
  // deadline, not only when it lands on it.
  clock.advance(1h);
  EXPECT_TRUE(hour.get());
  EXPECT_EQ(clock.monotonicNow() - start, 1h + 120s);
  EXPECT_THAT(clock.pendingSleeps(), ::testing::IsEmpty());
}

TEST(ManualClock, AStopEndsASleepWithoutMovingTime) {
  testing::ManualClock clock;
  std::stop_source stop;
  auto sleeping =
      std::async(std::launch::async, [&] { return clock.sleepFor(1h, stop.get_token()); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  Instant before = clock.monotonicNow();
  stop.request_stop();
  EXPECT_FALSE(sleeping.get());
  EXPECT_EQ(clock.monotonicNow(), before);
  EXPECT_TRUE(clock.sleepUntil(before, {}));  // a deadline that has come returns at once
}

}  // namespace
}  // namespace varnel
