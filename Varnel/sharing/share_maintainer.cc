/*
 * Turns triggers into spaced maintenance passes through a channel that holds a single token.
 * trigger() only sends, while run() takes the token, does the pass on its own thread, reports the
 * outcome and sleeps before it looks at the channel again.
 */
#include "Varnel/sharing/share_maintainer.h"

#include <utility>

#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/sharing/share_failure.h"

namespace varnel {

ShareMaintainer::ShareMaintainer(ShareSealer sealer, std::shared_ptr<const Clock> clock,
                                 std::chrono::nanoseconds interval)
    : ShareMaintainer(std::move(sealer), std::move(clock), interval,
                      Channel<std::monostate>::make(ChannelBuffer::keepingNewest(1))) {}

ShareMaintainer::ShareMaintainer(ShareSealer sealer, std::shared_ptr<const Clock> clock,
                                 std::chrono::nanoseconds interval, Triggers triggers)
    : sealer_(std::move(sealer)),
      clock_(std::move(clock)),
      interval_(interval),
      triggers_(std::move(triggers.first)),
      pending_(std::move(triggers.second)) {}

ShareMaintainer::~ShareMaintainer() { triggers_.finish(); }

void ShareMaintainer::trigger() { triggers_.send(std::monostate{}); }

void ShareMaintainer::run(const ResultHandler& handler, std::stop_token stop) {
  for (;;) {
    try {
      if (!pending_.next(stop)) return;
    } catch (const CancellationError&) {
      return;
    }
    Result result;
    try {
      result = sealer_.maintain(stop);
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      // Sorted out before the error becomes a result; otherwise the handler would be told of a
      // stop as a failed pass.
      if (isCancellation(error, stop)) return;
      result = error;
    }
    handler(result);
    // A trigger sent during the pass or this sleep stays in the channel, so the next pass starts
    // as soon as the sleep ends.
    if (!clock_->sleepUntil(deadlineAfter(*clock_, interval_), stop)) return;
  }
}

}  // namespace varnel
