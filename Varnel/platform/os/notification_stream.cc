#include "Varnel/platform/os/notification_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {
namespace {

// An inotify instance with one watch on a folder. Removes the watch and closes the instance when
// destroyed.
class FolderWatch final {
 public:
  // Nothing when the system gives no instance or no watch (EMFILE, ENOSPC, ...).
  static std::optional<FolderWatch> open(const std::filesystem::path& folder) {
    FileDescriptor instance(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!instance.valid()) return std::nullopt;
    int watch = ::inotify_add_watch(instance.get(), folder.c_str(),
                                    IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watch < 0) return std::nullopt;
    return FolderWatch(std::move(instance), watch);
  }

  FolderWatch(FolderWatch&& other) noexcept
      : instance_(std::move(other.instance_)), watch_(std::exchange(other.watch_, -1)) {}
  FolderWatch& operator=(FolderWatch&&) = delete;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() {
    if (watch_ >= 0) ::inotify_rm_watch(instance_.get(), watch_);
  }

  int descriptor() const { return instance_.get(); }

 private:
  FolderWatch(FileDescriptor instance, int watch) : instance_(std::move(instance)), watch_(watch) {}

  FileDescriptor instance_;
  int watch_;
};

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

// The state of one registration. Its reader thread is the last member: started after, and joined
// before, everything it uses.
class NotificationStream::Observation final {
 public:
  // An observation that has ended.
  Observation() : ready_(makeEvent()), ended_(true) { raise(ready_); }

  // Starts the reader thread on `watch`. Throws std::system_error when no thread or descriptor can
  // be had.
  Observation(FolderWatch watch, std::string name)
      : name_(std::move(name)), watch_(std::move(watch)), ready_(makeEvent()), wake_(makeEvent()) {
    if (!ready_.valid() || !wake_.valid()) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    reader_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  Event tryTake() {
    std::lock_guard lock(mutex_);
    return takeLocked();
  }

  Event wait(const Clock& clock, Instant deadline, std::stop_token stop);

  int descriptor() const { return ready_.get(); }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  void run(std::stop_token stop);
  // Reads every queued inotify event; a close of the name's file, or a lost event queue, makes a
  // signal wait. REQUIRES: mutex_ held.
  void drainEvents();
  // Takes the waiting signal: signal, ended or timedOut. REQUIRES: mutex_ held.
  Event takeLocked();
  // Ends the stream. REQUIRES: mutex_ held.
  void endLocked() {
    if (!ended_ && !pending_) raise(ready_);
    ended_ = true;
  }
  // The waits to wake when a signal is waiting or the stream has ended. REQUIRES: mutex_ held.
  std::vector<std::stop_source> waitersToWake() const;

  // Constant after construction.
  const std::string name_;
  const std::optional<FolderWatch> watch_;
  const FileDescriptor ready_;  // readable while pending_ || ended_
  const FileDescriptor wake_;   // readable when the reader must stop

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  bool pending_ = false;
  bool ended_ = false;
  std::list<std::stop_source> waiters_;  // one per blocked wait; requested when a signal waits

  std::jthread reader_;
};

void NotificationStream::Observation::run(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { raise(wake_); });
  pollfd descriptors[2] = {{watch_->descriptor(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    int ready = ::poll(descriptors, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && descriptors[1].revents != 0) return;
    std::vector<std::stop_source> waiters;
    {
      std::lock_guard lock(mutex_);
      if (ready < 0) endLocked();  // the watch can no longer be read: say so, not stay silent
      drainEvents();
      waiters = waitersToWake();
    }
    if (ready < 0) {
      for (std::stop_source& waiter : waiters) waiter.request_stop();
      return;
    }
    for (std::stop_source& waiter : waiters) waiter.request_stop();
  }
}

void NotificationStream::Observation::drainEvents() {
  alignas(inotify_event) char buffer[16 * 1024];
  bool posted = false;
  while (true) {
    ssize_t length = ::read(watch_->descriptor(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;  // EAGAIN: the queue is empty
    for (const char* next = buffer; next < buffer + length;) {
      inotify_event event;
      std::memcpy(&event, next, sizeof event);
      std::string_view name(next + sizeof event, event.len);
      name = name.substr(0, name.find('\0'));                // the kernel pads the name with NULs
      if ((event.mask & IN_Q_OVERFLOW) != 0) posted = true;  // events lost: assume a post
      if ((event.mask & IN_CLOSE_WRITE) != 0 && name == name_) posted = true;
      next += sizeof event + event.len;
    }
  }
  if (posted && !pending_) {
    pending_ = true;
    raise(ready_);
  }
}

NotificationStream::Event NotificationStream::Observation::takeLocked() {
  if (ended_) return Event::ended;
  drainEvents();
  if (!pending_) return Event::timedOut;
  pending_ = false;
  lower(ready_);
  return Event::signal;
}

std::vector<std::stop_source> NotificationStream::Observation::waitersToWake() const {
  if (!pending_ && !ended_) return {};
  return {waiters_.begin(), waiters_.end()};
}

NotificationStream::Event NotificationStream::Observation::wait(const Clock& clock,
                                                                Instant deadline,
                                                                std::stop_token stop) {
  while (true) {
    std::stop_source wake;
    std::list<std::stop_source>::iterator entry;
    {
      std::lock_guard lock(mutex_);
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
      std::lock_guard lock(mutex_);
      waiters_.erase(entry);
      throw;
    }
    std::lock_guard lock(mutex_);
    waiters_.erase(entry);
    if (reached) return takeLocked();
    // Woken by a signal (taken above on the next turn) or by the stop (returned there).
  }
}

NotificationStream::NotificationStream() : observation_(std::make_unique<Observation>()) {}

NotificationStream::NotificationStream(std::unique_ptr<Observation> observation)
    : observation_(std::move(observation)) {}

NotificationStream::~NotificationStream() = default;
NotificationStream::NotificationStream(NotificationStream&& other) noexcept = default;
NotificationStream& NotificationStream::operator=(NotificationStream&& other) noexcept = default;

NotificationStream NotificationStream::watch(const std::filesystem::path& folder,
                                             std::string_view name) {
  std::optional<FolderWatch> watch = FolderWatch::open(folder);
  if (!watch) return NotificationStream();
  try {
    return NotificationStream(std::make_unique<Observation>(std::move(*watch), std::string(name)));
  } catch (const std::system_error&) {
    return NotificationStream();
  }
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

}  // namespace varnel
