#include "Tolvane/tolvane_service.h"

#include <exception>
#include <string>
#include <utility>

namespace tolvane {

TolvaneService::Session::Session(TolvaneService& service, PeerCredentials caller)
    : service_(service), caller_(caller) {}

void TolvaneService::Session::mount(std::uint32_t uid, std::uint32_t gid, Reply reply) {
  service_.mount(caller_, uid, gid, std::move(reply));
}

void TolvaneService::Session::unmount(Reply reply) { service_.unmount(caller_, std::move(reply)); }

TolvaneService::TolvaneService(varnel::Logger logger, const varnel::Clock& clock,
                               VolumeMounter mounter, std::function<void()> exitProcess)
    : logger_(std::move(logger)),
      clock_(clock),
      mounter_(std::move(mounter)),
      exit_process_(std::move(exitProcess)),
      last_activity_(clock.monotonicNow()),
      queue_(clock) {}

TolvaneService::~TolvaneService() = default;

std::unique_ptr<varnel::TolvaneProtocol> TolvaneService::connect(const PeerCredentials& caller) {
  return std::make_unique<Session>(*this, caller);
}

void TolvaneService::startIdleTimer() {
  queue_.async([this] { touch(); });
}

std::unique_lock<std::mutex> TolvaneService::holdOffExit() {
  return std::unique_lock<std::mutex>(exit_gate_);
}

void TolvaneService::mount(const PeerCredentials& caller, std::uint32_t uid, std::uint32_t gid,
                           Reply reply) {
  if (uid == 0 || uid != caller.uid || gid != caller.gid) {
    logger_.error("refusing mount for uid " + std::to_string(uid) + " requested by uid " +
                  std::to_string(caller.uid));
    reply(std::string(refusal));
    return;
  }
  beginRequest();
  queue_.async([this, uid, gid, reply = std::move(reply)] { performMount(uid, gid, reply); });
}

void TolvaneService::unmount(const PeerCredentials& caller, Reply reply) {
  beginRequest();
  queue_.async([this, caller, reply = std::move(reply)] { performUnmount(caller, reply); });
}

void TolvaneService::performMount(std::uint32_t uid, std::uint32_t gid, const Reply& reply) {
  last_activity_ = clock_.monotonicNow();
  reply(guarded(
      "mount failed: ", "Couldn't mount Quillbox: ", [&] { return mounter_.mount(uid, gid); }));
  endRequest();
  touch();
}

void TolvaneService::performUnmount(const PeerCredentials& caller, const Reply& reply) {
  // Judged when its turn comes, so that it sees the mount point that earlier requests left.
  if (caller.uid != 0 && mounter_.mountPointOwner() != caller.uid) {
    logger_.error("refusing unmount requested by uid " + std::to_string(caller.uid));
    reply(std::string(refusal));
    endRequest();
    return;
  }
  last_activity_ = clock_.monotonicNow();
  reply(guarded(
      "unmount failed: ", "Couldn't unmount Quillbox: ", [&] { return mounter_.unmount(); }));
  endRequest();
  touch();
}

std::optional<std::string> TolvaneService::guarded(
    std::string_view logPrefix, std::string_view failurePrefix,
    const std::function<std::optional<std::string>()>& flow) {
  try {
    return flow();
  } catch (const std::exception& error) {
    std::string message = std::string(failurePrefix) + error.what() + ".";
    logger_.error(std::string(logPrefix) + message);
    return message;
  }
}

void TolvaneService::beginRequest() {
  std::lock_guard lock(mutex_);
  ++unanswered_;
}

void TolvaneService::endRequest() {
  std::lock_guard lock(mutex_);
  --unanswered_;
}

void TolvaneService::touch() {
  last_activity_ = clock_.monotonicNow();
  queue_.asyncAfter(idleTimeout, [this] { exitIfIdle(); });
}

void TolvaneService::exitIfIdle() {
  // Held through the exit: a connection reader waits here before it reads any further request,
  // and every request read earlier has been counted.
  std::lock_guard gate(exit_gate_);
  std::lock_guard lock(mutex_);
  if (unanswered_ > 0) return;
  if (clock_.monotonicNow() < last_activity_ + idleTimeout) return;
  logger_.info("idle, exiting");
  exit_process_();
}

}  // namespace tolvane
