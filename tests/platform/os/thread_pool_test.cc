/*
 * Checks that a ThreadPool runs items side by side, and that its destruction asks running items to
 * stop and frees pending ones without running them. Promises tell the test thread when the items
 * have got far enough, so nothing depends on timing.
 */
#include "Varnel/platform/os/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <memory>
#include <stdexcept>

#include "tests/support/gate.h"

namespace varnel {
namespace {

TEST(ThreadPool, RunsItemsOnAllItsThreadsAtOnce) {
  constexpr int kThreads = 4;
  ThreadPool pool(kThreads);
  EXPECT_EQ(pool.threadCount(), 4u);
  // Every item waits for all the others: this only completes when the items run side by side.
  auto meeting = std::make_shared<std::barrier<>>(kThreads);
  auto arrived = std::make_shared<std::atomic<int>>(0);
  std::promise<void> allMet;
  for (int i = 0; i < kThreads; ++i) {
    pool.submit([meeting, arrived, &allMet](std::stop_token) {
      meeting->arrive_and_wait();
      // The increment yields the new count, so just the last of the four items sets the promise;
      // setting it twice would throw.
      if (++*arrived == kThreads) allMet.set_value();
    });
  }
  allMet.get_future().wait();
}

TEST(ThreadPool, DestructionStopsRunningItemsAndDropsPendingOnes) {
  auto gate = std::make_shared<testing::Gate>();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto stoppedRunning = std::make_shared<std::atomic<int>>(0);
  auto ranPending = std::make_shared<std::atomic<int>>(0);
  // Each pending item owns a resource that must be freed (checked by the leak sanitizer).
  auto resource = std::make_shared<int>(7);
  std::promise<void> bothRunning;
  {
    ThreadPool pool(2);
    for (int i = 0; i < 2; ++i) {
      pool.submit([running, stoppedRunning, &bothRunning](std::stop_token stop) {
        if (++*running == 2) bothRunning.set_value();
        std::stop_callback onStop(stop, [] {});
        while (!stop.stop_requested()) std::this_thread::yield();
        ++*stoppedRunning;
      });
    }
    // Both threads are now held by items that end only on a stop request, so the ten items
    // submitted next must stay pending.
    bothRunning.get_future().wait();
    for (int i = 0; i < 10; ++i) {
      pool.submit([ranPending, resource](std::stop_token) { ++*ranPending; });
    }
    // One owner is the test's own pointer and ten are the copies captured by the pending items.
    EXPECT_EQ(resource.use_count(), 11);
  }
  EXPECT_EQ(*stoppedRunning, 2);
  EXPECT_EQ(*ranPending, 0);
  // Back to a single owner: the pool destroyed the dropped items together with what they captured.
  EXPECT_EQ(resource.use_count(), 1);
}

TEST(ThreadPool, RefusesZeroThreads) { EXPECT_THROW(ThreadPool(0), std::invalid_argument); }

}  // namespace
}  // namespace varnel
