/*
 * Reports stop requests as CancellationError: an interval becomes a saturated deadline, and a
 * sleep that the clock says was stopped becomes the throw.
 */
#include "Varnel/platform/os/cancellation_error.h"

#include <utility>

namespace varnel {

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

void cancellableSleepUntil(const Clock& clock, Instant deadline, std::stop_token stop) {
  // A stop already requested wins even over a deadline that has passed, whichever clock is used.
  throwIfStopped(stop);
  if (!clock.sleepUntil(deadline, std::move(stop))) throw CancellationError();
}

void cancellableSleepFor(const Clock& clock, std::chrono::nanoseconds interval,
                         std::stop_token stop) {
  cancellableSleepUntil(clock, deadlineAfter(clock, interval), std::move(stop));
}

Instant deadlineAfter(const Clock& clock, std::chrono::nanoseconds interval) {
  return addSaturating(clock.monotonicNow(), interval);
}

}  // namespace varnel
