/*
 * Turns closes of files in watched folders into calls on the subscribers registered for that file
 * name. Events are read from one inotify queue under mutex_, either by the reader thread, which
 * sleeps in poll between batches, or by a consumer's drain, and are matched by watch descriptor
 * and then by name. watches_ leads from a descriptor to its subscribers and watchOf_ back again,
 * so both must change together under that lock. Callbacks run with the lock held, so a caller must
 * not enter here holding a lock that its callback takes.
 */
#include "Varnel/platform/os/notification_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/private_directory.h"

namespace varnel {
namespace {

// Closes after writing are the posts; the rest tell that the folder itself is gone. IN_IGNORED,
// IN_UNMOUNT and IN_Q_OVERFLOW come without asking.
constexpr std::uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kFolderGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

[[noreturn]] void throwWatchError(const std::filesystem::path& folder, int error) {
  throw std::filesystem::filesystem_error("cannot watch notification folder", folder,
                                          std::error_code(error, std::generic_category()));
}

// The kernel returns the descriptor it already has when the folder is watched by this instance, so
// the result may be one that watches_ contains; addLocked handles that.
int addWatch(const FileDescriptor& instance, const std::filesystem::path& folder) {
  int watch = ::inotify_add_watch(instance.get(), folder.c_str(), kWatchMask);
  if (watch < 0) throwWatchError(folder, errno);
  return watch;
}

}  // namespace

// Holding the lock from lookup to store keeps two first callers from each starting a watcher. Only
// a weak reference stays here, so the watcher stops with its last holder and a later call starts a
// new one.
std::shared_ptr<NotificationWatcher> NotificationWatcher::shared() {
  // The one place of process-wide state: one watcher per process is the point of this class.
  static Mutex mutex;
  static std::weak_ptr<NotificationWatcher> running;
  MutexLock lock(mutex);
  if (std::shared_ptr<NotificationWatcher> watcher = running.lock()) return watcher;
  FileDescriptor instance(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!instance.valid()) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  std::shared_ptr<NotificationWatcher> watcher(
      new NotificationWatcher(std::move(instance), std::move(wake)));
  running = watcher;
  return watcher;
}

NotificationWatcher::NotificationWatcher(FileDescriptor instance, FileDescriptor wake)
    : instance_(std::move(instance)), wake_(std::move(wake)) {
  reader_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

NotificationWatcher::~NotificationWatcher() {
  // The request runs the callback set up in run, whose write wakes the poll; that poll has no
  // timeout, so the join depends on it.
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

void NotificationWatcher::subscribe(const Folder& folder, const std::string& name,
                                    Subscriber& subscriber) {
  MutexLock lock(mutex_);
  // The lock is already held here, so no event of the new watch can be read before addLocked has
  // stored its descriptor; drainLocked drops events of unknown descriptors.
  int watch = addWatch(instance_, folder.path);
  addLocked(watch, Watched{folder, {{name, &subscriber}}});
}

void NotificationWatcher::unsubscribe(Subscriber& subscriber) noexcept {
  MutexLock lock(mutex_);
  auto found = watchOf_.find(&subscriber);
  if (found == watchOf_.end()) return;
  auto watched = watches_.find(found->second);
  watchOf_.erase(found);
  if (watched == watches_.end()) return;
  std::erase_if(watched->second.subscribers,
                [&](const auto& entry) { return entry.second == &subscriber; });
  // Removing the last subscriber's watch makes the kernel queue an IN_IGNORED for it. With the
  // entry erased, recoverLocked finds nothing and does not remake the folder.
  if (!watched->second.subscribers.empty()) return;
  ::inotify_rm_watch(instance_.get(), watched->first);
  watches_.erase(watched);
}

void NotificationWatcher::drain() noexcept {
  // Reading and handing out happen under one lock, so a post that the reader thread has just taken
  // from the queue has reached its subscriber before this call gets its turn.
  MutexLock lock(mutex_);
  drainLocked();
}

void NotificationWatcher::run(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  });
  pollfd descriptors[2] = {{instance_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    int ready = ::poll(descriptors, 2, -1);
    int error = errno;
    if (ready < 0 && error == EINTR) continue;
    if (ready > 0 && descriptors[1].revents != 0) return;
    MutexLock lock(mutex_);
    if (ready < 0) {
      // The instance can no longer be read: say so to everybody rather than stay silent.
      endAllLocked(std::filesystem::filesystem_error(
          "cannot read notification events", std::error_code(error, std::generic_category())));
      return;
    }
    drainLocked();
  }
}

void NotificationWatcher::drainLocked() {
  alignas(inotify_event) char buffer[16 * 1024];
  // A deleted folder reports both IN_DELETE_SELF and IN_IGNORED; the set makes that one recovery.
  // Recovery waits until the queue is empty, so posts queued under the old descriptor still find
  // their subscribers.
  std::set<int> gone;
  bool overflowed = false;
  while (true) {
    ssize_t length = ::read(instance_.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;  // EAGAIN: the queue is empty
    // Records vary in length: a 4-letter name padded to 16 bytes follows a 16-byte header, so the
    // next record starts 32 bytes on. Events about the folder itself have length 0 and an empty
    // name.
    for (const char* next = buffer; next < buffer + length;) {
      inotify_event event;
      std::memcpy(&event, next, sizeof event);
      std::string_view name(next + sizeof event, event.len);
      name = name.substr(0, name.find('\0'));  // the kernel pads the name with NULs
      next += sizeof event + event.len;
      if ((event.mask & IN_Q_OVERFLOW) != 0) overflowed = true;  // events lost: assume a post
      if ((event.mask & kFolderGone) != 0) gone.insert(event.wd);
      if ((event.mask & IN_CLOSE_WRITE) == 0) continue;
      auto watched = watches_.find(event.wd);
      if (watched == watches_.end()) continue;
      for (const auto& [wanted, subscriber] : watched->second.subscribers) {
        if (wanted == name) subscriber->posted();
      }
    }
  }
  if (overflowed) {
    for (auto& [watch, watched] : watches_) {
      for (const auto& entry : watched.subscribers) entry.second->posted();
    }
  }
  for (int watch : gone) recoverLocked(watch);
}

void NotificationWatcher::recoverLocked(int watch) {
  auto found = watches_.find(watch);
  if (found == watches_.end()) return;  // a watch removed on purpose, or recovered already
  Watched watched = std::move(found->second);
  watches_.erase(found);
  ::inotify_rm_watch(instance_.get(), watch);  // a moved folder is still watched where it went
  int renewed = -1;
  try {
    ensurePrivateDirectories(watched.folder.path, watched.folder.private_root);
    // Watching starts before the subscribers are signalled below: a post before the watch is
    // covered by that signal, a later one by its own event. The other order would leave a gap.
    renewed = addWatch(instance_, watched.folder.path);
  } catch (const std::filesystem::filesystem_error& error) {
    for (const auto& entry : watched.subscribers) {
      // Forgetting the subscriber makes its later unsubscribe a no-op.
      watchOf_.erase(entry.second);
      entry.second->ended(error);
    }
    return;
  }
  // Posts made while nothing watched are lost: tell everybody to look again.
  for (const auto& entry : watched.subscribers) entry.second->posted();
  addLocked(renewed, std::move(watched));
}

void NotificationWatcher::endAllLocked(const std::filesystem::filesystem_error& error) {
  for (auto& [watch, watched] : watches_) {
    ::inotify_rm_watch(instance_.get(), watch);
    for (const auto& entry : watched.subscribers) entry.second->ended(error);
  }
  watches_.clear();
  watchOf_.clear();
}

void NotificationWatcher::addLocked(int watch, Watched watched) {
  for (const auto& entry : watched.subscribers) watchOf_[entry.second] = watch;
  // try_emplace leaves its argument unmoved when the key exists, so the subscribers can still be
  // appended below. If a first stream got descriptor 1 and a second in the same folder gets 1
  // again, the second joins that entry, which keeps its own Folder for recovery.
  auto [existing, added] = watches_.try_emplace(watch, std::move(watched));
  if (added) return;
  // The same folder reached again (another path to it, or made again meanwhile): one watch.
  auto& subscribers = existing->second.subscribers;
  subscribers.insert(subscribers.end(), watched.subscribers.begin(), watched.subscribers.end());
}

}  // namespace varnel
