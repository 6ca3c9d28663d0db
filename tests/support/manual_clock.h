// tests/support/manual_clock.h
//
// A clock that stands still until the test moves it. Sleepers wake when `advance` carries the
// monotonic time past their deadline, or when they are stopped.

#ifndef TESTS_SUPPORT_MANUAL_CLOCK_H_
#define TESTS_SUPPORT_MANUAL_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/clock.h"
#include "tests/support/patience.h"

namespace varnel::testing {

// Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at wall time 2024-01-01T00:00:00Z and monotonic time 1000 s.
  ManualClock();

  Date now() const override;
  Instant monotonicNow() const override;
  bool sleepUntil(Instant deadline, std::stop_token stop) const override;

  // Moves both clocks forward by `interval` and wakes the sleepers whose deadline has come.
  void advance(std::chrono::nanoseconds interval);

  // Blocks until at least `count` threads are sleeping on this clock, or `timeout` of real time has
  // passed; returns whether they were. A sleeper whose deadline `advance` reached, or whose sleep
  // was stopped, is not counted until it sleeps again: after `advance`, or after handing work to a
  // thread that sleeps here, this waits until that thread has done its work and gone back to sleep.
  bool waitForSleepers(int count, std::chrono::milliseconds timeout = kPatience) const;

  // How long each thread sleeping on this clock still has to sleep, shortest first, so that a
  // test can see the delay a service chose (a backoff, a pause) before it advances the clock.
  // Sleepers counted as `waitForSleepers` counts them.
  std::vector<std::chrono::nanoseconds> pendingSleeps() const;

  // Blocks until a thread sleeps on this clock with a deadline at or before `deadline` (one that
  // `advance` to `deadline` would wake), or `timeout` of real time has passed; returns whether one
  // did. Tells a test that a service has scheduled its next step, not merely that it sleeps.
  bool waitForSleeperDueBy(Instant deadline, std::chrono::milliseconds timeout = kPatience) const;

 private:
  mutable Mutex mutex_;
  mutable std::condition_variable_any changed_;
  Date wall_ GUARDED_BY(mutex_);
  Instant monotonic_ GUARDED_BY(mutex_);
  struct Sleeper {
    Instant deadline;
    std::stop_token stop;
  };
  mutable std::list<Sleeper> sleepers_ GUARDED_BY(mutex_);  // one per sleeping thread
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_MANUAL_CLOCK_H_
