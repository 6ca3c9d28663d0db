// Varnel/platform/os/clock.h
//
// Clocks: the wall clock and a continuous monotonic clock that keeps counting while the machine
// sleeps (Linux CLOCK_BOOTTIME), plus a sleep on the continuous clock that a stop request ends
// early. Services take a `Clock&` in their constructor so that tests can drive time-outs, idle
// rules and deadlines with a manual clock instead of waiting.

#ifndef VARNEL_PLATFORM_OS_CLOCK_H_
#define VARNEL_PLATFORM_OS_CLOCK_H_

#include <chrono>
#include <stop_token>

#include "Varnel/platform/base/date.h"

namespace varnel {

// The continuous clock: monotonic, counts through suspend (CLOCK_BOOTTIME).
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// A point on the continuous clock.
using Instant = ContinuousClock::time_point;

// The clocks a service reads and sleeps on. Implementations are safe for concurrent use.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual Date now() const = 0;

  // The current time on the continuous clock.
  virtual Instant monotonicNow() const = 0;

  // Blocks until monotonicNow() >= deadline or until `stop` is requested, whichever comes first.
  // Returns true when the deadline was reached, false when the sleep was stopped.
  [[nodiscard]] virtual bool sleepUntil(Instant deadline, std::stop_token stop) const = 0;

  // sleepUntil(monotonicNow() + interval, stop).
  [[nodiscard]] bool sleepFor(std::chrono::nanoseconds interval, std::stop_token stop) const {
    return sleepUntil(monotonicNow() + interval, std::move(stop));
  }
};

// The machine's real clocks. Sleeps use a CLOCK_BOOTTIME timer, so a sleep across a suspend ends
// on time rather than after the suspended span.
class SystemClock final : public Clock {
 public:
  Date now() const override;
  Instant monotonicNow() const override;
  bool sleepUntil(Instant deadline, std::stop_token stop) const override;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_CLOCK_H_
