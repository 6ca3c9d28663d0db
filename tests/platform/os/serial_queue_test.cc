/*
 * Checks the order in which a SerialQueue runs its items, with a SystemClock where only submission
 * order matters and a ManualClock where due times do. Where a test compares recorded values, it
 * first calls drain(), which relies on the order under test: its own item runs after those queued
 * before it.
 */
#include "Varnel/platform/os/serial_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/recorder.h"

namespace varnel {
namespace {

using testing::Recorder;

using namespace std::chrono_literals;

// Waits until every item queued before this call has run.
void drain(SerialQueue& queue) {
  // The queued item refers to this local promise, so the call must not return before the item has
  // run. Called from an item of the same queue, it would wait forever.
  std::promise<void> done;
  queue.async([&] { done.set_value(); });
  done.get_future().wait();
}

TEST(SerialQueue, RunsItemsOneAtATimeInSubmissionOrder) {
  SystemClock clock;
  SerialQueue queue(clock);
  Recorder recorder;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means another item is
      // between its own add and subtraction.
      if (running.fetch_add(1) != 0) overlapped = true;
      recorder.add(i);
      running.fetch_sub(1);
    });
  }
  drain(queue);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(recorder.values(), expected);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, DelayedItemsRunWhenTheClockReachesThemAndInDueOrder) {
  testing::ManualClock clock;
  SerialQueue queue(clock);
  Recorder recorder;
  queue.asyncAfter(30s, [&] { recorder.add(30); });
  queue.asyncAfter(10s, [&] { recorder.add(10); });
  queue.async([&] { recorder.add(0); });
  drain(queue);
  EXPECT_EQ(recorder.values(), std::vector<int>({0}));

  ASSERT_TRUE(clock.waitForSleepers(1));
  // 15 seconds pass the item due at 10 but not the one due at 30; the next advance brings the
  // clock to exactly 30, which already counts as due.
  clock.advance(15s);
  // The worker may still be asleep: an item queued now must run after the one that came due.
  drain(queue);
  EXPECT_EQ(recorder.values(), std::vector<int>({0, 10}));

  clock.advance(15s);
  drain(queue);
  EXPECT_EQ(recorder.values(), std::vector<int>({0, 10, 30}));
}

TEST(SerialQueue, ItemsMaySubmitFurtherItems) {
  SystemClock clock;
  SerialQueue queue(clock);
  std::promise<bool> inner;
  queue.async([&] { queue.async([&] { inner.set_value(queue.isCurrent()); }); });
  EXPECT_TRUE(inner.get_future().get());
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, DestructionWithFarDelayedItemsReturnsAtOnce) {
  SystemClock clock;
  auto queue = std::make_unique<SerialQueue>(clock);
  bool ran = false;
  queue->asyncAfter(1h, [&] { ran = true; });
  // With a real clock, a destructor that waited for the delayed item would hold the test for an
  // hour.
  queue.reset();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace varnel
