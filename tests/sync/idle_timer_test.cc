// The idle timer of an event-stream connection with its watchdog on a thread of its own, on the
// manual clock: expiry at the deadline, re-arming, pausing, and a watchdog that is stopped.

#include "Varnel/sync/idle_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class IdleTimerTest : public ::testing::Test {
 protected:
  // Starts the watchdog: it records when it returns and what.
  void watch() {
    watchdog_ = std::jthread([this](std::stop_token stop) {
      expired_ = timer_.waitForExpiry(std::move(stop));
      returned_ = true;
    });
    ASSERT_TRUE(clock_.waitForSleepers(1));
  }

  testing::ManualClock clock_;
  IdleTimer timer_{clock_, 10s};
  std::atomic<bool> expired_ = false;
  std::atomic<bool> returned_ = false;
  std::jthread watchdog_;
};

TEST_F(IdleTimerTest, ExpiresOnceTheTimeOutPassesWithoutARearm) {
  watch();
  clock_.advance(9s);
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_FALSE(returned_);
  EXPECT_FALSE(timer_.didExpire());
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
  EXPECT_TRUE(expired_);
  EXPECT_TRUE(timer_.didExpire());
  timer_.rearm();  // expiry is final
  EXPECT_TRUE(timer_.didExpire());
}

TEST_F(IdleTimerTest, ARearmMovesTheDeadlineAndAPauseHoldsItOff) {
  watch();
  const Instant start = clock_.monotonicNow();
  clock_.advance(8s);
  timer_.rearm();  // due at 18 s
  clock_.advance(2s);
  // Woken at the old deadline, the watchdog follows the new one.
  ASSERT_TRUE(clock_.waitForSleeperDueBy(start + 18s));
  EXPECT_EQ(clock_.pendingSleeps(), (std::vector<std::chrono::nanoseconds>{8s}));

  timer_.pause();
  clock_.advance(8s);  // past the deadline while paused: looked at again a whole time-out later
  ASSERT_TRUE(clock_.waitForSleeperDueBy(start + 28s));
  EXPECT_FALSE(returned_);
  clock_.advance(10s);
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_FALSE(returned_);  // still paused

  timer_.rearm();  // due at 38 s, while the watchdog sleeps until 38 s
  clock_.advance(10s);
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
  EXPECT_TRUE(expired_);
}

TEST_F(IdleTimerTest, AStoppedWatchdogReturnsFalseWithoutExpiry) {
  watch();
  watchdog_.request_stop();
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
  EXPECT_FALSE(expired_);
  EXPECT_FALSE(timer_.didExpire());
}

}  // namespace
}  // namespace varnel
