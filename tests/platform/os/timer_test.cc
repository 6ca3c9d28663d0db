/*
 * Drives a Timer by a ManualClock, so time passes only when a test advances it. The tests take a
 * sleeper on the clock as the sign that the timer's thread has run what was due, and read the
 * recorder only after that.
 */
#include "Varnel/platform/os/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/recorder.h"

namespace varnel {
namespace {

using testing::Recorder;

using namespace std::chrono_literals;

TEST(Timer, RunsItemsWhenTheyComeDueInDueOrderAndSkipsCancelledOnes) {
  testing::ManualClock clock;
  Recorder recorder;
  Timer timer(clock);
  timer.scheduleAfter(3s, [&] { recorder.add(3); });
  Timer::Id cancelled = timer.scheduleAfter(2s, [&] { recorder.add(20); });
  timer.scheduleAfter(1s, [&] { recorder.add(1); });
  timer.scheduleAfter(2s, [&] { recorder.add(2); });
  // The cancelled item is due at the same 2 seconds as the one that records 2, so cancelling must
  // go by id and not by time. A second cancel finds nothing and returns false.
  EXPECT_TRUE(timer.cancel(cancelled));
  EXPECT_FALSE(timer.cancel(cancelled));

  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(recorder.values(), (std::vector<int>{1}));

  // The clock goes from 1 to 6 seconds in one step, so two items are due together; they must still
  // run by due time, although the 3-second item was scheduled first.
  clock.advance(5s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2, 3}));
}

TEST(Timer, AnItemThatRanCannotBeCancelledAndItemsMayScheduleMore) {
  testing::ManualClock clock;
  Recorder recorder;
  Timer timer(clock);
  // A zero delay is due without any advance of the clock. The item schedules the next one from
  // within the timer's own run, so the timer must accept new items while it runs one.
  Timer::Id first = timer.scheduleAfter(0s, [&] {
    recorder.add(1);
    timer.scheduleAfter(1s, [&] { recorder.add(2); });
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_FALSE(timer.cancel(first));
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2}));
}

TEST(Timer, DestructionDropsScheduledItemsWithoutRunningThem) {
  testing::ManualClock clock;
  auto resource = std::make_shared<int>(1);
  bool ran = false;
  {
    Timer timer(clock);
    timer.scheduleAfter(1s, [resource, &ran] { ran = true; });
    timer.schedule(Instant::max(), [resource, &ran] { ran = true; });
    // If adding this delay to the current time wrapped around, the due time would look long past
    // and the item would run.
    timer.scheduleAfter(std::chrono::nanoseconds::max(), [resource, &ran] { ran = true; });
    ASSERT_TRUE(clock.waitForSleepers(1));
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(resource.use_count(), 1);
}

}  // namespace
}  // namespace varnel
