// Varnel/platform/os/notification_watcher.h
//
// The kernel side of the user's notifications in one process: a single inotify instance and a
// single reader thread serve every registration of the process (NotificationStream), however many
// there are and whichever notification folders they watch, so that observing never runs into the
// user's small limit of inotify instances. Each folder has one watch, shared by every registration
// in it.
//
// A watched folder that disappears (removed, moved away, its file system unmounted) is made
// again and watched anew, and every registration in it is then signalled once, since a post may
// have come while nothing watched; only when that fails do its registrations end, with the error.
//
// Used by the notification streams only.

#ifndef VARNEL_PLATFORM_OS_NOTIFICATION_WATCHER_H_
#define VARNEL_PLATFORM_OS_NOTIFICATION_WATCHER_H_

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/mutex.h"

namespace varnel {

// Thread-safe. Owns its instance and its thread, which it stops and joins when destroyed.
class NotificationWatcher final {
 public:
  // What the watcher tells one registration. Called by the watcher with its lock held, from its
  // thread or from a drain: must be quick and must not call back into the watcher.
  class Subscriber {
   public:
    // The name was posted (or may have been) since the last call.
    virtual void posted() noexcept = 0;
    // The registration has ended for good because of `error`; no call follows.
    virtual void ended(const std::filesystem::filesystem_error& error) noexcept = 0;

   protected:
    ~Subscriber() = default;
  };

  // A notification folder and how to make it again: every folder from `private_root` (the folder
  // itself or one above it) down to it must be private to the user (ensurePrivateDirectories).
  struct Folder {
    std::filesystem::path path;
    std::filesystem::path private_root;
  };

  // The process's watcher: the one that runs, or a new one when none does. It runs while anybody
  // holds it. Throws std::system_error when no inotify instance, descriptor or thread can be had.
  static std::shared_ptr<NotificationWatcher> shared();

  ~NotificationWatcher();
  NotificationWatcher(const NotificationWatcher&) = delete;
  NotificationWatcher& operator=(const NotificationWatcher&) = delete;

  // Registers `subscriber` for posts of `name` in `folder`, which has passed its checks. Throws
  // std::filesystem::filesystem_error naming the folder when it cannot be watched (no watch left
  // for the user, the folder gone); `subscriber` is then not registered. It must stay alive until
  // unsubscribed.
  void subscribe(const Folder& folder, const std::string& name, Subscriber& subscriber);

  // Ends the registration of `subscriber`: no call reaches it once this returns. Nothing happens
  // for one that is not registered (any more).
  void unsubscribe(Subscriber& subscriber) noexcept;

  // Hands out every event that the kernel has queued so far, for takes that must count the posts
  // made before them.
  void drain() noexcept EXCLUDES(mutex_);

 private:
  struct Watched {
    Folder folder;
    std::vector<std::pair<std::string, Subscriber*>> subscribers;  // name, registration
  };

  NotificationWatcher(FileDescriptor instance, FileDescriptor wake);

  void run(std::stop_token stop);
  void drainLocked() REQUIRES(mutex_);
  void recoverLocked(int watch) REQUIRES(mutex_);
  void endAllLocked(const std::filesystem::filesystem_error& error) REQUIRES(mutex_);
  // Adds `watched` under the watch `watch`, joining any registration already there.
  void addLocked(int watch, Watched watched) REQUIRES(mutex_);

  const FileDescriptor instance_;  // the inotify instance
  const FileDescriptor wake_;      // eventfd: readable when the reader must stop

  Mutex mutex_;
  std::map<int, Watched> watches_ GUARDED_BY(mutex_);  // by watch descriptor
  std::unordered_map<Subscriber*, int> watchOf_ GUARDED_BY(mutex_);

  std::jthread reader_;  // last: started after, and joined before, everything it uses
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_NOTIFICATION_WATCHER_H_
