// Tolvane/tolvane_service.h
//
// The helper's service: checks each request against the credentials of the process that sent it,
// runs all mount and unmount work one request at a time on one serial queue, answers every request
// exactly once, and ends the process when it has been idle for `idleTimeout`.

#ifndef TOLVANE_TOLVANE_SERVICE_H_
#define TOLVANE_TOLVANE_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Tolvane/peer_credentials.h"
#include "Tolvane/refusal_log.h"
#include "Tolvane/volume_mounter.h"
#include "Varnel/environment/tolvane_interface.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/platform/os/serial_queue.h"

namespace tolvane {

// One per process. Thread-safe: sessions may be used from any thread.
class TolvaneService final {
 public:
  using Reply = varnel::TolvaneProtocol::Reply;

  // How long the helper stays without a request before it ends.
  static constexpr std::chrono::seconds idleTimeout{30};
  // The reply to a caller that may not make the request.
  static constexpr std::string_view refusal =
      "Quillbox can only be mounted for the signed-in user.";

  // The requests of one connection, judged by the credentials of the process at its other end.
  // Everything in a request is untrusted input; the credentials come from the kernel. Each request
  // is answered exactly once through its reply, which may be called on any thread (also before the
  // method returns). Must not outlive its service.
  class Session final : public varnel::TolvaneProtocol {
   public:
    Session(TolvaneService& service, PeerCredentials caller);

    // Accepted only when uid is not 0 and uid:gid are the caller's own; otherwise refused at once
    // with `refusal`, logged as "refusing mount for uid <uid> requested by uid <caller's uid>".
    // An accepted request queues the mount (VolumeMounter::mount) and replies when it is done.
    void mount(std::uint32_t uid, std::uint32_t gid, Reply reply) override;

    // Queues the unmount. When its turn comes it is carried out only for root or for the owner of
    // the mount point (VolumeMounter::mountPointOwner); anyone else gets `refusal`, logged as
    // "refusing unmount requested by uid <caller's uid>".
    void unmount(Reply reply) override;

    // Destroying the session (its connection has gone) drops its queued requests: one that has
    // not started when its turn comes is not carried out (its reply still runs, with a message
    // nobody reads). A request already running goes on to its end.
    ~Session() override;

   private:
    TolvaneService& service_;
    const PeerCredentials caller_;
    std::stop_source gone_;
  };

  // `clock` must outlive the service; idle time is measured on it. `mounter` does the work of the
  // requests. `exitProcess` is called on the service's queue, after "idle, exiting" is logged, to
  // end the process with status 0; in the helper it does not return.
  TolvaneService(varnel::Logger logger, const varnel::Clock& clock, VolumeMounter mounter,
                 std::function<void()> exitProcess);

  // Waits for the work that is running; queued requests are dropped without an answer.
  ~TolvaneService();

  TolvaneService(const TolvaneService&) = delete;
  TolvaneService& operator=(const TolvaneService&) = delete;

  // The requests of a new connection from `caller`.
  std::unique_ptr<varnel::TolvaneProtocol> connect(const PeerCredentials& caller);

  // Schedules the first idle check. Call once, when the helper is listening.
  void startIdleTimer();

  // Logs a refused request or connection of `caller` at error level, within the caller's own
  // budget of lines (RefusalLog): one caller's refusals never hide another's. The count of lines
  // left out is logged before the helper exits. Thread-safe.
  void logRefusal(uid_t caller, std::string_view message);

  // The lock that holds off the idle exit while its holder reads requests from a connection and
  // hands them to sessions, so that a request read under it is counted before an idle check
  // decides. Do not hold it while waiting for a reply.
  varnel::Mutex& exitGate() RETURN_CAPABILITY(exitGate_) { return exitGate_; }

 private:
  void mount(const PeerCredentials& caller, std::uint32_t uid, std::uint32_t gid, Reply reply,
             std::stop_token gone);
  void unmount(const PeerCredentials& caller, Reply reply, std::stop_token gone);
  // Queues `work` for an accepted request; it is skipped, and `reply` told so, when `gone` is
  // requested before its turn. Either way the request ends with endRequest.
  void submit(const PeerCredentials& caller, Reply reply, std::stop_token gone,
              std::function<void(const Reply&)> work);
  // The queued work of the two requests.
  void performMount(std::uint32_t uid, std::uint32_t gid, const Reply& reply);
  void performUnmount(const PeerCredentials& caller, const Reply& reply);
  // Runs one flow; an unexpected exception becomes "<failurePrefix><what>." and an error line.
  std::optional<std::string> guarded(std::string_view logPrefix, std::string_view failurePrefix,
                                     const std::function<std::optional<std::string>()>& flow);

  // Counts a request that is accepted and not yet answered; the helper does not end meanwhile.
  void beginRequest();
  // Ends the count of a request, whichever way it ended, and marks activity (touch), so that an
  // idle check always follows the last request. On the queue only.
  void endRequest();
  // Marks activity and makes sure an idle check is pending. On the queue only.
  void touch();
  // Ends the process when no request is pending and nothing happened for `idleTimeout`, after
  // logging the refusals left out; else schedules the next check for when that time will have
  // passed, unless a pending request will (through endRequest). On the queue only.
  void exitIfIdle();
  void scheduleIdleCheck(std::chrono::nanoseconds delay);

  // Constant after construction.
  varnel::Logger logger_;
  const varnel::Clock& clock_;
  const VolumeMounter mounter_;
  const std::function<void()> exitProcess_;

  // Used on the queue only.
  varnel::Instant lastActivity_;
  bool idleCheckPending_ = false;  // whether an idle check is scheduled; never more than one

  // Held through the decision to end the process (see exitGate); taken before mutex_.
  varnel::Mutex exitGate_;

  RefusalLog refusals_;  // thread-safe

  varnel::Mutex mutex_;
  int unanswered_ GUARDED_BY(mutex_) = 0;

  varnel::SerialQueue queue_;  // last: its worker stops before the members above go away
};

}  // namespace tolvane

#endif  // TOLVANE_TOLVANE_SERVICE_H_
