#include "Varnel/platform/os/shared_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Varnel/platform/os/thread_pool.h"
#include "tests/support/gate.h"
#include "tests/support/manual_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

struct TimedOut {};
TimedOut timedOut() { return {}; }

// How one waiter's wait ended.
enum class Ending { value, timedOut, cancelled, error };

struct Waiter {
  std::future<Ending> ending;
  std::jthread thread;
};

// Starts a thread that waits on `task` until `deadline` with `stop`, and reports how it ended.
Waiter startWaiter(const SharedTask<int>& task, const Clock& clock, Instant deadline,
                   std::stop_token stop, int expected) {
  std::promise<Ending> promise;
  Waiter waiter{promise.get_future(), {}};
  waiter.thread = std::jthread(
      [task, &clock, deadline, stop, expected, promise = std::move(promise)]() mutable {
        try {
          int value = task.wait(clock, deadline, stop, timedOut);
          promise.set_value(value == expected ? Ending::value : Ending::error);
        } catch (const TimedOut&) {
          promise.set_value(Ending::timedOut);
        } catch (const CancellationError&) {
          promise.set_value(Ending::cancelled);
        } catch (...) {
          promise.set_value(Ending::error);
        }
      });
  return waiter;
}

TEST(SharedTask, WaitersThatGiveUpLeaveTheWorkRunningForTheOthers) {
  testing::ManualClock clock;
  auto release = std::make_shared<testing::Gate>();
  auto workStopped = std::make_shared<std::atomic<bool>>(false);
  ThreadPool pool(1);
  testing::GateOpener opener{release};
  auto task = SharedTask<int>::start(pool, [release, workStopped](std::stop_token stop) {
    release->wait();
    *workStopped = stop.stop_requested();
    return 42;
  });

  Instant now = clock.monotonicNow();
  std::stop_source stopA, stopB;
  std::vector<Waiter> shortDeadline, stopped, patient;
  for (int i = 0; i < 3; ++i) {
    shortDeadline.push_back(startWaiter(task, clock, now + 1s, {}, 42));
    patient.push_back(startWaiter(task, clock, now + 100s, {}, 42));
  }
  stopped.push_back(startWaiter(task, clock, now + 100s, stopA.get_token(), 42));
  stopped.push_back(startWaiter(task, clock, now + 100s, stopB.get_token(), 42));
  ASSERT_TRUE(clock.waitForSleepers(8));

  clock.advance(2s);
  for (Waiter& waiter : shortDeadline) EXPECT_EQ(waiter.ending.get(), Ending::timedOut);
  stopA.request_stop();
  stopB.request_stop();
  for (Waiter& waiter : stopped) EXPECT_EQ(waiter.ending.get(), Ending::cancelled);
  EXPECT_FALSE(task.done());

  release->open();
  for (Waiter& waiter : patient) EXPECT_EQ(waiter.ending.get(), Ending::value);
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(*workStopped);
  // A late waiter gets the value even though its deadline has long passed.
  EXPECT_EQ(task.wait(clock, now, {}, timedOut), 42);
}

TEST(SharedTask, AnErrorReachesEveryWaiter) {
  testing::ManualClock clock;
  SharedTask<int> task;
  std::vector<Waiter> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(startWaiter(task, clock, clock.monotonicNow() + 10s, {}, 0));
  }
  std::promise<std::string> plainWaiter;
  std::jthread plain([&] {
    try {
      task.wait();
      plainWaiter.set_value("no error");
    } catch (const std::runtime_error& error) {
      plainWaiter.set_value(error.what());
    }
  });
  ASSERT_TRUE(clock.waitForSleepers(4));

  EXPECT_TRUE(task.fail(std::make_exception_ptr(std::runtime_error("storage said no"))));
  EXPECT_FALSE(task.finish(7));  // the first outcome stays
  for (Waiter& waiter : waiters) EXPECT_EQ(waiter.ending.get(), Ending::error);
  EXPECT_EQ(plainWaiter.get_future().get(), "storage said no");
  EXPECT_THROW(task.wait(), std::runtime_error);
}

// Keeps the thread that destroys it until `go` is set, through a relaxed flag: a hand-over that
// ThreadSanitizer does not see as ordering, just as it does not see the C++ runtime's count of an
// error's owners. (A shared_ptr to the flag would order: its count is seen.)
struct HeldUntil {
  explicit HeldUntil(std::atomic<bool>& go) : go(&go) {}
  HeldUntil(HeldUntil&& other) noexcept : go(std::exchange(other.go, nullptr)) {}
  ~HeldUntil() {
    while (go && !go->load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  std::atomic<bool>* go;
};

// The work's thread lets go of its job only once the caller has caught the error, read it and let
// go of it. Had the job still held the task then, that thread would free the error after the
// caller's reads, unordered for ThreadSanitizer, which fails this test in the tsan build.
TEST(SharedTask, TheWorksThreadHasLetGoOfTheErrorBeforeAWaiterCatchesIt) {
  std::atomic<bool> caught = false;
  ThreadPool pool(1);
  struct Release {
    std::atomic<bool>& caught;
    ~Release() { caught.store(true, std::memory_order_relaxed); }
  } release{caught};
  try {
    SharedTask<int>::start(pool, [held = HeldUntil(caught)](std::stop_token) -> int {
      throw std::runtime_error("server said 500");
    }).wait();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "server said 500");
  }
}

TEST(SharedTask, WaitEndsAtOnceForAStoppedCallerOrWhenStoppedLater) {
  testing::ManualClock clock;
  SharedTask<void> task;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(task.wait(clock, Instant::max(), stop.get_token(), timedOut), CancellationError);
  EXPECT_THROW(task.wait(stop.get_token()), CancellationError);

  std::stop_source later;
  std::promise<bool> cancelled;
  std::jthread waiter([&] {
    try {
      task.wait(later.get_token());
      cancelled.set_value(false);
    } catch (const CancellationError&) {
      cancelled.set_value(true);
    }
  });
  later.request_stop();
  EXPECT_TRUE(cancelled.get_future().get());

  task.finish();
  EXPECT_NO_THROW(task.wait(clock, Instant::min(), {}, timedOut));
}

TEST(SharedTask, WorkThePoolDropsUnstartedFailsWithCancellation) {
  std::latch started(1);
  std::optional<SharedTask<int>> queued;
  std::atomic<bool> queuedRan = false;
  {
    ThreadPool pool(1);
    auto running = SharedTask<int>::start(pool, [&](std::stop_token stop) {
      started.count_down();
      SystemClock().sleepUntil(Instant::max(), stop);  // ends when the pool is destroyed
      return 1;
    });
    started.wait();
    queued = SharedTask<int>::start(pool, [&](std::stop_token) {
      queuedRan = true;
      return 2;
    });
  }
  EXPECT_THROW(queued->wait(), CancellationError);
  EXPECT_FALSE(queuedRan);
}

}  // namespace
}  // namespace varnel
