// Varnel/platform/os/deadline_stop.h
//
// A stop token with a deadline: requested when the caller's own token is, or when a duration on a
// `Clock` has passed, whichever comes first. It bounds a blocking call that ends on a stop request
// (an HTTP exchange, a sleep) without a thread of its own: the deadline is one item of a shared
// `Timer`, and the call runs on the caller's thread and has ended when the caller goes on.
//
//   DeadlineStop bounded(timer, 30s, stop);
//   try {
//     api.abortUpload(id, bounded.token());
//   } catch (...) {
//     if (bounded.expired()) ...  // the deadline ended it, not the caller
//   }

#ifndef VARNEL_PLATFORM_OS_DEADLINE_STOP_H_
#define VARNEL_PLATFORM_OS_DEADLINE_STOP_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Varnel/platform/os/timer.h"

namespace varnel {

// Not copyable or movable; `token` may be used from any thread while it lives (and its stop
// state outlives it). The timer must outlive it.
class DeadlineStop final {
 public:
  // Requests the token when `outer` is requested (at once when it already was) or once `duration`
  // has passed on the timer's clock (a duration of zero or less has passed already).
  DeadlineStop(Timer& timer, std::chrono::nanoseconds duration, std::stop_token outer);
  // Takes the deadline off the timer.
  ~DeadlineStop();

  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const { return state_->source.get_token(); }

  // Whether the deadline requested the token (before the caller's token did).
  bool expired() const { return state_->expired.load(); }

 private:
  // Shared with the timer's item, which may run while this goes.
  struct State {
    std::stop_source source;
    std::atomic<bool> expired = false;
  };
  struct Forward {
    State* state;
    void operator()() const noexcept { state->source.request_stop(); }
  };

  Timer& timer_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  Timer::Id deadline_;
  std::optional<std::stop_callback<Forward>> outer_;  // last: removed before the state could go
};

// Runs `call(token)` on the calling thread with the token of a DeadlineStop of `duration` and
// `outer`, and returns what it returns. When the deadline ended it (the call threw after the
// deadline requested the token, and `outer` was not requested), throws `timedOut()` in place of
// the call's failure, which is then only the stop request's echo; every other failure passes
// unchanged. The call must end soon after its token is requested.
template <typename Call, typename OnTimeout>
auto withStopDeadline(Timer& timer, std::chrono::nanoseconds duration, std::stop_token outer,
                      Call&& call, const OnTimeout& timedOut)
    -> std::invoke_result_t<Call&, std::stop_token> {
  DeadlineStop bounded(timer, duration, outer);
  try {
    return call(bounded.token());
  } catch (...) {
    if (bounded.expired() && !outer.stop_requested()) throw timedOut();
    throw;
  }
}

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_DEADLINE_STOP_H_
