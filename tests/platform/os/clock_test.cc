#include "Varnel/platform/os/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnel {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, SleepReachesItsDeadlineOnTheContinuousClock) {
  SystemClock clock;
  Instant start = clock.monotonicNow();
  EXPECT_TRUE(clock.sleepFor(20ms, {}));
  EXPECT_GE(clock.monotonicNow() - start, 20ms);
}

TEST(SystemClock, StopRequestEndsASleepEarly) {
  SystemClock clock;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  Instant start = clock.monotonicNow();
  EXPECT_FALSE(clock.sleepFor(1h, stop.get_token()));
  EXPECT_LT(clock.monotonicNow() - start, 1min);
}

TEST(SystemClock, WallClockIsCloseToTheSystemClock) {
  SystemClock clock;
  auto difference = clock.now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(difference), 1s);
}

}  // namespace
}  // namespace varnel
