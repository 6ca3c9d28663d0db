// Varnel/platform/os/cancellation_error.h
//
// Cancellation: the error a blocking call throws when the stop token it was given is requested, and
// sleeps on the injectable `Clock` that end with that error. Every wait of the concurrency kit
// (shared tasks, deadlines) reports a stop this way.

#ifndef VARNEL_PLATFORM_OS_CANCELLATION_ERROR_H_
#define VARNEL_PLATFORM_OS_CANCELLATION_ERROR_H_

#include <chrono>
#include <exception>
#include <stop_token>

#include "Varnel/platform/os/clock.h"

namespace varnel {

// The caller's stop token was requested while it waited, or before. All instances compare equal.
class CancellationError final : public std::exception {
 public:
  const char* what() const noexcept override { return "the operation was cancelled"; }
  friend bool operator==(const CancellationError&, const CancellationError&) { return true; }
};

// Throws CancellationError when `stop` has been requested.
void throwIfStopped(const std::stop_token& stop);

// Sleeps on `clock` until its continuous time reaches `deadline`. Throws CancellationError when
// `stop` is requested first (or was already). Thread-safe as `clock` is.
void cancellableSleepUntil(const Clock& clock, Instant deadline, std::stop_token stop);

// cancellableSleepUntil(clock, deadlineAfter(clock, interval), stop).
void cancellableSleepFor(const Clock& clock, std::chrono::nanoseconds interval,
                         std::stop_token stop);

// The continuous time `interval` from now on `clock`, saturated at the ends of `Instant` (a
// duration too long for the clock's range gives Instant::max(), one too negative Instant::min()),
// so callers may pass any duration without overflow.
Instant deadlineAfter(const Clock& clock, std::chrono::nanoseconds interval);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_CANCELLATION_ERROR_H_
