/*
 * Keeps a movable deadline that one thread pushes forward while another sleeps towards it. Moving
 * it does not wake the sleeper, which wakes at the old time, reads the deadline again and sleeps
 * on if it moved.
 */
#include "Varnel/sync/idle_timer.h"

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"

namespace varnel {

IdleTimer::IdleTimer(const Clock& clock, std::chrono::nanoseconds timeout)
    : clock_(clock), timeout_(timeout), deadline_(deadlineAfter(clock, timeout)) {}

void IdleTimer::rearm() {
  const Instant deadline = deadlineAfter(clock_, timeout_);
  MutexLock lock(deadlineMutex_);
  deadline_ = deadline;
}

void IdleTimer::pause() {
  MutexLock lock(deadlineMutex_);
  deadline_.reset();
}

bool IdleTimer::didExpire() const {
  MutexLock lock(expiryMutex_);
  return didExpire_;
}

bool IdleTimer::waitForExpiry(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Instant now = clock_.monotonicNow();
    Instant wake;
    {
      MutexLock lock(deadlineMutex_);
      if (!deadline_) {
        wake = deadlineAfter(clock_, timeout_);
      } else if (*deadline_ > now) {
        wake = *deadline_;
      } else {
        // Taken with the deadline lock still held, so no rearm can slip in between finding the
        // deadline passed and marking expiry.
        MutexLock expiryLock(expiryMutex_);
        didExpire_ = true;
        return true;
      }
    }
    // A stopped sleep is no error: the loop looks at the stop request again.
    static_cast<void>(clock_.sleepUntil(wake, stop));
  }
  return false;
}

}  // namespace varnel
