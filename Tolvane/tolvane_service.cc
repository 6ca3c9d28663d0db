/*
 * Sessions add their caller's credentials and a stop token to each call and forward it to the
 * service. A mount is judged on the calling thread before it is queued, an unmount only when its
 * turn comes on the queue. Both go through submit, which counts the request and queues its work;
 * endRequest takes it off the count afterwards and keeps an idle check pending. That check either
 * rearms itself, leaves the rearming to a request still counted, or ends the process.
 */
#include "Tolvane/tolvane_service.h"

#include <exception>
#include <string>
#include <utility>

#include "Varnel/platform/base/mutex.h"

namespace tolvane {

TolvaneService::Session::Session(TolvaneService& service, PeerCredentials caller)
    : service_(service), caller_(caller) {}

// Queued work holds its own token, which shares the stop state, so it can still see this stop
// after the session is gone.
TolvaneService::Session::~Session() { gone_.request_stop(); }

void TolvaneService::Session::mount(std::uint32_t uid, std::uint32_t gid, Reply reply) {
  service_.mount(caller_, uid, gid, std::move(reply), gone_.get_token());
}

void TolvaneService::Session::unmount(Reply reply) {
  service_.unmount(caller_, std::move(reply), gone_.get_token());
}

TolvaneService::TolvaneService(varnel::Logger logger, const varnel::Clock& clock,
                               VolumeMounter mounter, std::function<void()> exitProcess)
    : logger_(std::move(logger)),
      clock_(clock),
      mounter_(std::move(mounter)),
      exitProcess_(std::move(exitProcess)),
      lastActivity_(clock.monotonicNow()),
      refusals_(logger_, clock),
      queue_(clock) {}

TolvaneService::~TolvaneService() = default;

std::unique_ptr<varnel::TolvaneProtocol> TolvaneService::connect(const PeerCredentials& caller) {
  return std::make_unique<Session>(*this, caller);
}

void TolvaneService::startIdleTimer() {
  // Goes through the queue because touch changes lastActivity_ and idleCheckPending_, which no
  // lock guards.
  queue_.async([this] { touch(); });
}

void TolvaneService::logRefusal(uid_t caller, std::string_view message) {
  refusals_.log(caller, message);
}

void TolvaneService::mount(const PeerCredentials& caller, std::uint32_t uid, std::uint32_t gid,
                           Reply reply, std::stop_token gone) {
  // Root is refused even for itself. Caller 501:20 asking for 501:0 fails on the gid alone, and
  // the logged line then shows uid 501 twice.
  if (uid == 0 || uid != caller.uid || gid != caller.gid) {
    logRefusal(caller.uid, "refusing mount for uid " + std::to_string(uid) + " requested by uid " +
                               std::to_string(caller.uid));
    reply(std::string(refusal));
    return;
  }
  submit(caller, std::move(reply), std::move(gone),
         [this, uid, gid](const Reply& answer) { performMount(uid, gid, answer); });
}

void TolvaneService::unmount(const PeerCredentials& caller, Reply reply, std::stop_token gone) {
  // Copies `caller`: the reference may point into a session that is destroyed before the work
  // runs.
  submit(caller, std::move(reply), std::move(gone),
         [this, caller](const Reply& answer) { performUnmount(caller, answer); });
}

void TolvaneService::submit(const PeerCredentials& caller, Reply reply, std::stop_token gone,
                            std::function<void(const Reply&)> work) {
  // Counted on the calling thread before queueing, so an idle check already ahead in the queue
  // sees this request and does not exit.
  beginRequest();
  logger_.debug("queued a request of uid " + std::to_string(caller.uid));
  queue_.async([this, reply = std::move(reply), gone = std::move(gone), work = std::move(work)] {
    if (gone.stop_requested()) {
      logger_.debug("dropping a request whose connection has closed");
      reply(std::string("The request was dropped because its connection closed."));
    } else {
      lastActivity_ = clock_.monotonicNow();
      work(reply);
    }
    endRequest();
  });
}

void TolvaneService::performMount(std::uint32_t uid, std::uint32_t gid, const Reply& reply) {
  reply(guarded(
      "mount failed: ", "Couldn't mount Quillbox: ", [&] { return mounter_.mount(uid, gid); }));
}

void TolvaneService::performUnmount(const PeerCredentials& caller, const Reply& reply) {
  // Judged when its turn comes, so that it sees the mount point that earlier requests left.
  if (caller.uid != 0 && mounter_.mountPointOwner() != caller.uid) {
    logRefusal(caller.uid, "refusing unmount requested by uid " + std::to_string(caller.uid));
    reply(std::string(refusal));
    return;
  }
  reply(guarded(
      "unmount failed: ", "Couldn't unmount Quillbox: ", [&] { return mounter_.unmount(); }));
}

std::optional<std::string> TolvaneService::guarded(
    std::string_view logPrefix, std::string_view failurePrefix,
    const std::function<std::optional<std::string>()>& flow) {
  try {
    // An empty result or a message returned by the flow passes through unchanged; only exceptions
    // are logged here.
    return flow();
  } catch (const std::exception& error) {
    std::string message = std::string(failurePrefix) + error.what() + ".";
    logger_.error(std::string(logPrefix) + message);
    return message;
  }
}

void TolvaneService::beginRequest() {
  varnel::MutexLock lock(mutex_);
  ++unanswered_;
}

void TolvaneService::endRequest() {
  {
    varnel::MutexLock lock(mutex_);
    --unanswered_;
  }
  touch();
}

void TolvaneService::touch() {
  lastActivity_ = clock_.monotonicNow();
  // A pending check is left at its old time, since exitIfIdle works out what remains when it
  // fires.
  if (!idleCheckPending_) scheduleIdleCheck(idleTimeout);
}

void TolvaneService::scheduleIdleCheck(std::chrono::nanoseconds delay) {
  idleCheckPending_ = true;
  queue_.asyncAfter(delay, [this] { exitIfIdle(); });
}

void TolvaneService::exitIfIdle() {
  // Cleared first, so that after an early return below the next touch can schedule a check again.
  idleCheckPending_ = false;
  // Held through the exit: a connection reader waits here before it hands over any further
  // request, and every request handed over earlier has been counted.
  varnel::MutexLock gate(exitGate_);
  varnel::MutexLock lock(mutex_);
  if (unanswered_ > 0) return;  // its endRequest schedules the next check
  varnel::Instant deadline = lastActivity_ + idleTimeout;
  varnel::Instant now = clock_.monotonicNow();
  // With activity at 20 s and a check firing at 30 s, the deadline is 50 s and the next check
  // comes 20 s later. Reaching the deadline exactly counts as idle.
  if (now < deadline) {
    scheduleIdleCheck(deadline - now);
    return;
  }
  refusals_.flush();
  logger_.info("idle, exiting");
  exitProcess_();
}

}  // namespace tolvane
