// Varnel/platform/os/with_deadline.h
//
// Deadlines, as a race between an operation and a sleep on the continuous clock: `withDeadline`
// runs the operation on a thread pool and waits for it on the caller's thread for at most a given
// duration. When the sleep wins, the caller gets the deadline error at once; the operation is asked
// to stop (its stop token is requested) but is not waited for: it runs on into its own shared
// state, which it keeps alive, and its outcome is dropped. When the caller is stopped, the same
// happens with CancellationError.
//
//   DriveNode node = withDeadline(pool, clock, 15s, stop,
//       [&api, request](std::stop_token) { return api.createFolder(request); },
//       [] { return RangeFetcherError::timedOut(); });
//
// The time-out error is the caller's choice: `timedOut()` returns the exception object to throw.

#ifndef VARNEL_PLATFORM_OS_WITH_DEADLINE_H_
#define VARNEL_PLATFORM_OS_WITH_DEADLINE_H_

#include <chrono>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/shared_task.h"
#include "Varnel/platform/os/thread_pool.h"

namespace varnel {

// Runs `operation(std::stop_token) -> R` on `pool` under a deadline of `duration` from now on
// `clock`'s continuous time (any duration; a negative one has already passed). Returns the
// operation's value or throws its exception when it ends first; throws `timedOut()` when the
// deadline passes first; throws CancellationError when `stop` is requested first, and at once,
// without starting the operation, when it already was. The operation's token is requested once
// the race is lost (deadline or stop) and when the pool is destroyed; an operation that ignores it
// simply finishes later, unobserved.
//
// Thread-safe; the caller's thread blocks on `clock.sleepUntil` (a manual clock's advance ends
// it). Everything the operation captures by reference must outlive the operation, not just this
// call: capture shared ownership of what it needs. The operation waits for a free worker of
// `pool`, and that wait counts against the deadline.
template <typename Operation, typename OnTimeout>
auto withDeadline(ThreadPool& pool, const Clock& clock, std::chrono::nanoseconds duration,
                  std::stop_token stop, Operation operation, const OnTimeout& timedOut)
    -> std::invoke_result_t<Operation&, std::stop_token> {
  using Result = std::invoke_result_t<Operation&, std::stop_token>;
  throwIfStopped(stop);
  const Instant deadline = deadlineAfter(clock, duration);
  auto lost = std::make_shared<std::stop_source>();
  SharedTask<Result> task = SharedTask<Result>::start(
      pool, [lost, operation = std::move(operation)](std::stop_token poolStop) mutable {
        std::stop_callback forward(poolStop, [&lost] { lost->request_stop(); });
        return operation(lost->get_token());
      });
  try {
    return task.wait(clock, deadline, std::move(stop), timedOut);
  } catch (...) {
    // Asks a losing operation to stop; harmless when the operation's own error is passing here.
    lost->request_stop();
    throw;
  }
}

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_WITH_DEADLINE_H_
