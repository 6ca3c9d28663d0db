// Varnel/filesystem/with_retry.h
//
// The retry loop of the server calls that change the drive's namespace (create a folder, trash,
// rename or move, restore): at most five calls, pauses of 0.25 s doubling or the server's
// "Retry-After", and only for failures that `isTransient` lets the call repeat. The loop never
// begins a pause that would end at or after the caller's deadline, and never waits longer than
// 5 s for one: a failure that asks for more is the caller's to report.
//
//   DriveNode node = withRetry(true, deadline, clock, stop, [&] { return api.send<DriveNode>(...);
//   });

#ifndef VARNEL_FILESYSTEM_WITH_RETRY_H_
#define VARNEL_FILESYSTEM_WITH_RETRY_H_

#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

struct NamespaceRetry {
  static constexpr int maximumCalls = 5;
  static constexpr std::chrono::milliseconds firstPause{250};  // then doubling
  static constexpr std::chrono::seconds longestPause{5};       // a longer one ends the loop
};

// When the next call may go after `attempt` (0 for the first call) failed with `failure` at
// `now`; none when the loop ends with that failure: after the fifth call; when `isTransient`
// refuses the failure for a call of this idempotence; when the pause (the failure's
// `APIError::retryAfter` when it carries one, zero included, else 0.25 s x 2^attempt) is longer
// than 5 s; or when the pause would not end strictly before `deadline`. Never throws.
std::optional<Instant> nextRetryAt(const std::exception_ptr& failure, int attempt, bool idempotent,
                                   std::optional<Instant> deadline, Instant now) noexcept;

// Calls `operation()` until it succeeds or `nextRetryAt` ends the loop, sleeping between calls on
// `clock` (the continuous clock, no tolerance). Returns the successful call's value; throws the
// last failure unchanged, or CancellationError when `stop` is requested during a pause. Thread
// safety is the operation's; the loop itself keeps no state.
template <typename Operation>
auto withRetry(bool idempotent, std::optional<Instant> deadline, const Clock& clock,
               const std::stop_token& stop, Operation&& operation)
    -> std::invoke_result_t<Operation&> {
  for (int attempt = 0;; ++attempt) {
    std::optional<Instant> retryAt;
    try {
      return operation();
    } catch (...) {
      retryAt = nextRetryAt(std::current_exception(), attempt, idempotent, deadline,
                            clock.monotonicNow());
      if (!retryAt) throw;
    }
    cancellableSleepUntil(clock, *retryAt, stop);
  }
}

}  // namespace varnel

#endif  // VARNEL_FILESYSTEM_WITH_RETRY_H_
