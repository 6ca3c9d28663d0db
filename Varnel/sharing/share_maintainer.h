// Varnel/sharing/share_maintainer.h
//
// Share maintenance on demand: one maintenance pass (ShareSealer::maintain) per trigger, triggers
// that arrive meanwhile folded into one, and a pause of the interval after every pass, so that the
// end of one pass and the start of the next are always at least that far apart. It has no timer
// of its own: the owning process decides when to trigger.
//
//   ShareMaintainer maintainer(sealer, clock);
//   std::jthread loop([&](std::stop_token stop) { maintainer.run(handleResult, stop); });
//   maintainer.trigger();  // from any thread, at any time

#ifndef VARNEL_SHARING_SHARE_MAINTAINER_H_
#define VARNEL_SHARING_SHARE_MAINTAINER_H_

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <variant>

#include "Varnel/platform/os/channel.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/sharing/share_maintenance_report.h"
#include "Varnel/sharing/share_sealer.h"

namespace varnel {

// A service with identity: neither copied nor moved. `trigger` may be called from any thread;
// `run` serves one run loop at a time.
class ShareMaintainer final {
 public:
  // The pause after every pass unless the owner gives another.
  static constexpr std::chrono::seconds defaultInterval{120};

  // What a pass gave: its report, or the error it failed with.
  using Result = std::variant<ShareMaintenanceReport, std::exception_ptr>;
  // Called on the run loop's thread after every pass that was not cancelled.
  using ResultHandler = std::function<void(const Result&)>;

  // Passes are `sealer.maintain()`, whose collaborators must outlive the maintainer; pauses are
  // slept on `clock`'s continuous time. No pass runs before the first trigger.
  ShareMaintainer(ShareSealer sealer, std::shared_ptr<const Clock> clock,
                  std::chrono::nanoseconds interval = defaultInterval);
  // Finishes the trigger stream. REQUIRES: its run loop has returned (stop it first).
  ~ShareMaintainer();

  ShareMaintainer(const ShareMaintainer&) = delete;
  ShareMaintainer& operator=(const ShareMaintainer&) = delete;

  // Asks for a pass and returns at once, never waiting. Any number of triggers before the run loop
  // next looks count as one; a trigger given before `run` starts starts its first pass.
  void trigger();

  // The run loop, on the calling thread: waits for a trigger, runs a pass, hands its report or
  // error to `handler`, then sleeps `interval` from the moment the handler returned; and again.
  // Returns when `stop` is requested while it waits or pauses, or when a pass ends by cancellation
  // (its handler is not called; a stop during a pass cancels its request). Never throws but what
  // `handler` throws. REQUIRES: no other call of `run` is in progress.
  void run(const ResultHandler& handler, std::stop_token stop);

 private:
  using Triggers = std::pair<ChannelSender<std::monostate>, ChannelReceiver<std::monostate>>;
  ShareMaintainer(ShareSealer sealer, std::shared_ptr<const Clock> clock,
                  std::chrono::nanoseconds interval, Triggers triggers);

  const ShareSealer sealer_;
  const std::shared_ptr<const Clock> clock_;
  const std::chrono::nanoseconds interval_;
  ChannelSender<std::monostate> triggers_;
  ChannelReceiver<std::monostate> pending_;  // read only by `run`
};

}  // namespace varnel

#endif  // VARNEL_SHARING_SHARE_MAINTAINER_H_
