/*
 * Runs withDeadline on a one-thread pool against a hand-driven clock, so that timeouts come from
 * clock steps and not from real waiting. Where an operation must not end by itself, it blocks on a
 * shared gate. Where the test has to act during the call, the call runs on a second thread; the
 * test waits until it sleeps on the clock, then advances the clock or requests a stop, and the
 * outcome comes back through a promise.
 */
#include "Varnel/platform/os/with_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/gate.h"
#include "tests/support/manual_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

struct DeadlinePassed {};
DeadlinePassed deadlinePassed() { return {}; }

// What an operation that outlives its caller records, kept alive by the operation itself.
struct OperationState {
  std::atomic<bool> sawStop = false;
  std::atomic<bool> finished = false;
};

TEST(WithDeadline, ReturnsTheValueWhenTheOperationEndsFirst) {
  testing::ManualClock clock;
  ThreadPool pool(1);
  int value = withDeadline(
      pool, clock, 10s, {}, [](std::stop_token) { return 5; }, deadlinePassed);
  EXPECT_EQ(value, 5);
  EXPECT_NO_THROW(withDeadline(
      pool, clock, 10s, {}, [](std::stop_token) {}, deadlinePassed));
}

TEST(WithDeadline, PassesTheOperationsErrorOn) {
  testing::ManualClock clock;
  ThreadPool pool(1);
  try {
    withDeadline(
        pool, clock, 10s, {},
        [](std::stop_token) -> int { throw std::runtime_error("server said 500"); },
        deadlinePassed);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "server said 500");
  }
}

TEST(WithDeadline, TimesOutOnTheClockWhileTheOperationRunsOnIntoItsOwnState) {
  testing::ManualClock clock;
  auto gate = std::make_shared<testing::Gate>();
  // Shared ownership, because the operation still writes here after withDeadline has thrown to its
  // caller.
  auto state = std::make_shared<OperationState>();
  ThreadPool pool(1);
  testing::GateOpener opener{gate};

  std::promise<bool> timedOut;
  std::jthread caller([&] {
    try {
      withDeadline(
          pool, clock, 15s, {},
          [gate, state](std::stop_token stop) {
            gate->wait();
            state->sawStop = stop.stop_requested();
            state->finished = true;
            return std::string("late");
          },
          deadlinePassed);
      timedOut.set_value(false);
    } catch (const DeadlinePassed&) {
      timedOut.set_value(true);
    }
  });
  // The call must be asleep before the clock moves. After 14 s one second of the 15 is left and
  // the sleeper stays; the next step of 1 s reaches the deadline.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(14s);
  ASSERT_TRUE(clock.waitForSleepers(1));  // not yet
  clock.advance(1s);
  EXPECT_TRUE(timedOut.get_future().get());
  // The gate is still closed, so the timeout cannot have waited for the operation to end.
  EXPECT_FALSE(state->finished);

  gate->open();
  caller.join();
  while (!state->finished) std::this_thread::yield();
  // sawStop is stored before finished, so it is final once the loop above has ended.
  EXPECT_TRUE(state->sawStop);
}

TEST(WithDeadline, AStoppedCallerFailsWithCancellation) {
  testing::ManualClock clock;
  ThreadPool pool(1);
  std::stop_source already;
  already.request_stop();
  bool started = false;
  EXPECT_THROW(withDeadline(
                   pool, clock, 10s, already.get_token(),
                   [&started](std::stop_token) { started = true; }, deadlinePassed),
               CancellationError);
  EXPECT_FALSE(started);

  auto gate = std::make_shared<testing::Gate>();
  testing::GateOpener opener{gate};
  std::stop_source later;
  std::promise<bool> cancelled;
  std::jthread caller([&] {
    try {
      withDeadline(
          pool, clock, 10s, later.get_token(), [gate](std::stop_token) { gate->wait(); },
          deadlinePassed);
      cancelled.set_value(false);
    } catch (const CancellationError&) {
      cancelled.set_value(true);
    }
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  // The clock never moves in this test and the gate is closed, so only the stop can end the call.
  later.request_stop();
  EXPECT_TRUE(cancelled.get_future().get());
}

TEST(WithDeadline, ANegativeOrHugeDurationIsNoOverflow) {
  testing::ManualClock clock;
  ThreadPool pool(1);
  auto gate = std::make_shared<testing::Gate>();
  testing::GateOpener opener{gate};
  // The closed gate keeps the operation from ending first, so only the timeout can answer.
  EXPECT_THROW(withDeadline(
                   pool, clock, -1s, {}, [gate](std::stop_token) { gate->wait(); }, deadlinePassed),
               DeadlinePassed);
  // The pool's only thread may still be held by the operation above and has to be free for the
  // next one.
  gate->open();
  EXPECT_EQ(withDeadline(
                pool, clock, std::chrono::nanoseconds::max(), {}, [](std::stop_token) { return 1; },
                deadlinePassed),
            1);
}

}  // namespace
}  // namespace varnel
