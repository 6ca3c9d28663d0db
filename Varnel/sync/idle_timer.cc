#include "Varnel/sync/idle_timer.h"

#include "Varnel/platform/os/cancellation_error.h"

namespace varnel {

IdleTimer::IdleTimer(const Clock& clock, std::chrono::nanoseconds timeout)
    : clock_(clock), timeout_(timeout), deadline_(deadlineAfter(clock, timeout)) {}

void IdleTimer::rearm() {
  const Instant deadline = deadlineAfter(clock_, timeout_);
  std::lock_guard lock(deadlineMutex_);
  deadline_ = deadline;
}

void IdleTimer::pause() {
  std::lock_guard lock(deadlineMutex_);
  deadline_.reset();
}

bool IdleTimer::didExpire() const {
  std::lock_guard lock(expiryMutex_);
  return didExpire_;
}

bool IdleTimer::waitForExpiry(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Instant now = clock_.monotonicNow();
    Instant wake;
    {
      std::lock_guard lock(deadlineMutex_);
      if (!deadline_) {
        wake = deadlineAfter(clock_, timeout_);
      } else if (*deadline_ > now) {
        wake = *deadline_;
      } else {
        std::lock_guard expiryLock(expiryMutex_);
        didExpire_ = true;
        return true;
      }
    }
    // A stopped sleep is no error: the loop looks at the stop request again.
    clock_.sleepUntil(wake, stop);
  }
  return false;
}

}  // namespace varnel
