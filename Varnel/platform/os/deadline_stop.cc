#include "Varnel/platform/os/deadline_stop.h"

#include <utility>

namespace varnel {

DeadlineStop::DeadlineStop(Timer& timer, std::chrono::nanoseconds duration, std::stop_token outer)
    : timer_(timer), deadline_(timer.scheduleAfter(duration, [state = state_] {
        // Only a token still running is ended by the deadline: one the caller stopped first
        // was not.
        if (state->source.stop_requested()) return;
        state->expired.store(true);
        state->source.request_stop();
      })) {
  outer_.emplace(std::move(outer), Forward{state_.get()});
}

DeadlineStop::~DeadlineStop() {
  outer_.reset();
  timer_.cancel(deadline_);
}

}  // namespace varnel
