/*
 * Keeps the wall time, the monotonic time and the list of sleepers under one mutex, with one
 * condition variable for changes to them. Sleeping threads wait on it for time to move, while test
 * threads wait on it for the list to change. Sleeping is a const operation that still edits the
 * list, hence the mutable members.
 */
#include "tests/support/manual_clock.h"

#include <algorithm>

#include "Varnel/platform/base/mutex.h"

namespace varnel::testing {

ManualClock::ManualClock()
    : wall_(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)),
      monotonic_(Instant(std::chrono::seconds(1000))) {}

Date ManualClock::now() const {
  MutexLock lock(mutex_);
  return wall_;
}

Instant ManualClock::monotonicNow() const {
  MutexLock lock(mutex_);
  return monotonic_;
}

bool ManualClock::sleepUntil(Instant deadline, std::stop_token stop) const {
  MutexLock lock(mutex_);
  // A list keeps this iterator valid while other threads add or erase their own entries.
  auto registered = sleepers_.insert(sleepers_.end(), Sleeper{deadline, stop});
  changed_.notify_all();
  // The wait returns the predicate's value: true once the deadline is reached, even if a stop was
  // also requested, and false when the stop came first.
  bool reached =
      changed_.wait(lock, stop, [&]() REQUIRES(mutex_) { return monotonic_ >= deadline; });
  sleepers_.erase(registered);
  changed_.notify_all();
  return reached;
}

void ManualClock::advance(std::chrono::nanoseconds interval) {
  MutexLock lock(mutex_);
  wall_ += interval;
  monotonic_ += interval;
  changed_.notify_all();
}

bool ManualClock::waitForSleepers(int count, std::chrono::milliseconds timeout) const {
  MutexLock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) {
    // A woken sleeper stays listed until it gets the mutex back. With a deadline of 1005 s,
    // advancing from 1000 s by 5 s ends its count at once, as 1005 > 1005 is false.
    auto still_sleeping =
        std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) REQUIRES(mutex_) {
          return s.deadline > monotonic_ && !s.stop.stop_requested();
        });
    return still_sleeping >= count;
  });
}

std::vector<std::chrono::nanoseconds> ManualClock::pendingSleeps() const {
  MutexLock lock(mutex_);
  std::vector<std::chrono::nanoseconds> left;
  for (const Sleeper& sleeper : sleepers_) {
    if (sleeper.deadline > monotonic_ && !sleeper.stop.stop_requested()) {
      left.push_back(sleeper.deadline - monotonic_);
    }
  }
  std::sort(left.begin(), left.end());
  return left;
}

bool ManualClock::waitForSleeperDueBy(Instant deadline, std::chrono::milliseconds timeout) const {
  MutexLock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) {
    return std::any_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) REQUIRES(mutex_) {
      return s.deadline <= deadline && s.deadline > monotonic_ && !s.stop.stop_requested();
    });
  });
}

}  // namespace varnel::testing
