#include "Varnel/platform/os/cancellation_error.h"

#include <utility>

namespace varnel {

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

void cancellableSleepUntil(const Clock& clock, Instant deadline, std::stop_token stop) {
  throwIfStopped(stop);
  if (!clock.sleepUntil(deadline, std::move(stop))) throw CancellationError();
}

void cancellableSleepFor(const Clock& clock, std::chrono::nanoseconds interval,
                         std::stop_token stop) {
  cancellableSleepUntil(clock, deadlineAfter(clock, interval), std::move(stop));
}

Instant deadlineAfter(const Clock& clock, std::chrono::nanoseconds interval) {
  const auto now = clock.monotonicNow().time_since_epoch().count();
  const auto step = interval.count();
  std::chrono::nanoseconds::rep sum = 0;
  if (__builtin_add_overflow(now, step, &sum)) return step > 0 ? Instant::max() : Instant::min();
  return Instant(std::chrono::nanoseconds(sum));
}

}  // namespace varnel
