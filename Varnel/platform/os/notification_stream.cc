#include "Varnel/platform/os/notification_stream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/notification_watcher.h"

namespace varnel {
namespace {

// Makes an eventfd readable (adds one to its counter). Failure leaves it as it was.
void raise(const FileDescriptor& event) {
  const std::uint64_t one = 1;
  (void)!::write(event.get(), &one, sizeof one);
}

// Makes a non-blocking eventfd unreadable again (reads its counter back to zero).
void lower(const FileDescriptor& event) {
  std::uint64_t count = 0;
  (void)!::read(event.get(), &count, sizeof count);
}

FileDescriptor makeEvent() { return FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

}  // namespace

// The state of one registration. The process's watcher tells it about posts; it keeps the one
// waiting signal and wakes the waits.
class NotificationStream::Observation final : public NotificationWatcher::Subscriber {
 public:
  // An observation that has ended, for `error` when known.
  explicit Observation(std::optional<std::filesystem::filesystem_error> error)
      : ready_(makeEvent()), ended_(true), error_(std::move(error)) {
    raise(ready_);
  }

  // An observation that `watcher` is about to serve. Throws std::system_error when no descriptor
  // can be had.
  explicit Observation(std::shared_ptr<NotificationWatcher> watcher)
      : watcher_(std::move(watcher)), ready_(makeEvent()) {
    if (!ready_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  }

  ~Observation() {
    if (watcher_) watcher_->unsubscribe(*this);
  }

  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  void posted() noexcept override {
    std::vector<std::stop_source> waiters;
    {
      MutexLock lock(mutex_);
      if (ended_ || pending_) return;
      pending_ = true;
      raise(ready_);
      waiters.assign(waiters_.begin(), waiters_.end());
    }
    for (std::stop_source& waiter : waiters) waiter.request_stop();
  }

  void ended(const std::filesystem::filesystem_error& error) noexcept override {
    std::vector<std::stop_source> waiters;
    {
      MutexLock lock(mutex_);
      if (ended_) return;
      if (!pending_) raise(ready_);
      ended_ = true;
      error_ = error;
      waiters.assign(waiters_.begin(), waiters_.end());
    }
    for (std::stop_source& waiter : waiters) waiter.request_stop();
  }

  Event tryTake() {
    drain();
    MutexLock lock(mutex_);
    return takeLocked();
  }

  Event wait(const Clock& clock, Instant deadline, std::stop_token stop);

  int descriptor() const { return ready_.get(); }

  bool ended() const {
    MutexLock lock(mutex_);
    return ended_;
  }

  std::optional<std::filesystem::filesystem_error> error() const {
    MutexLock lock(mutex_);
    return error_;
  }

 private:
  // Lets the watcher hand out the posts made so far; the watcher calls back into this
  // observation.
  void drain() EXCLUDES(mutex_) {
    if (watcher_) watcher_->drain();
  }
  // Takes the waiting signal: signal, ended or timedOut.
  Event takeLocked() REQUIRES(mutex_);

  // Constant after construction.
  const std::shared_ptr<NotificationWatcher> watcher_;  // null for an observation that ended
  const FileDescriptor ready_;                          // readable while pending_ || ended_

  mutable Mutex mutex_;
  bool pending_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::optional<std::filesystem::filesystem_error> error_ GUARDED_BY(mutex_);
  std::list<std::stop_source> waiters_
      GUARDED_BY(mutex_);  // one per blocked wait; requested when a signal waits
};

NotificationStream::Event NotificationStream::Observation::takeLocked() {
  if (ended_) return Event::ended;
  if (!pending_) return Event::timedOut;
  pending_ = false;
  lower(ready_);
  return Event::signal;
}

NotificationStream::Event NotificationStream::Observation::wait(const Clock& clock,
                                                                Instant deadline,
                                                                std::stop_token stop) {
  while (true) {
    std::stop_source wake;
    std::list<std::stop_source>::iterator entry;
    drain();
    {
      MutexLock lock(mutex_);
      Event found = takeLocked();
      if (found != Event::timedOut) return found;
      if (stop.stop_requested()) return Event::stopped;
      entry = waiters_.insert(waiters_.end(), wake);
    }
    bool reached;
    try {
      std::stop_callback relay(stop, [&wake] { wake.request_stop(); });
      reached = clock.sleepUntil(deadline, wake.get_token());
    } catch (...) {
      MutexLock lock(mutex_);
      waiters_.erase(entry);
      throw;
    }
    if (reached) drain();
    MutexLock lock(mutex_);
    waiters_.erase(entry);
    if (reached) return takeLocked();
    // Woken by a signal (taken above on the next turn) or by the stop (returned there).
  }
}

NotificationStream::NotificationStream() : NotificationStream(std::nullopt) {}

NotificationStream::NotificationStream(std::optional<std::filesystem::filesystem_error> error)
    : observation_(std::make_unique<Observation>(std::move(error))) {}

NotificationStream::NotificationStream(std::unique_ptr<Observation> observation)
    : observation_(std::move(observation)) {}

NotificationStream::~NotificationStream() = default;
NotificationStream::NotificationStream(NotificationStream&& other) noexcept = default;
NotificationStream& NotificationStream::operator=(NotificationStream&& other) noexcept = default;

NotificationStream NotificationStream::watch(const std::filesystem::path& folder,
                                             const std::filesystem::path& private_root,
                                             std::string_view name) {
  std::shared_ptr<NotificationWatcher> watcher;
  std::unique_ptr<Observation> observation;
  try {
    watcher = NotificationWatcher::shared();
    observation = std::make_unique<Observation>(watcher);
  } catch (const std::system_error& error) {
    return NotificationStream(
        std::filesystem::filesystem_error("cannot observe notifications", folder, error.code()));
  }
  try {
    watcher->subscribe({folder, private_root}, std::string(name), *observation);
  } catch (const std::filesystem::filesystem_error& error) {
    return NotificationStream(error);
  }
  return NotificationStream(std::move(observation));
}

NotificationStream::Event NotificationStream::tryTake() {
  return observation_ ? observation_->tryTake() : Event::ended;
}

NotificationStream::Event NotificationStream::wait(const Clock& clock, Instant deadline,
                                                   std::stop_token stop) {
  return observation_ ? observation_->wait(clock, deadline, std::move(stop)) : Event::ended;
}

int NotificationStream::descriptor() const {
  return observation_ ? observation_->descriptor() : -1;
}

bool NotificationStream::ended() const { return !observation_ || observation_->ended(); }

std::optional<std::filesystem::filesystem_error> NotificationStream::error() const {
  return observation_ ? observation_->error() : std::nullopt;
}

}  // namespace varnel
