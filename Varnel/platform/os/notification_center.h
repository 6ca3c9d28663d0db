// Varnel/platform/os/notification_center.h
//
// Notifications between the user's processes: named signals without payload that any process may
// post and any process may observe, coalesced when they come faster than an observer takes them. On
// Linux the names are files in one notification folder of the user: posting a name opens its file
// for writing and closes it again; an observer watches the folder with inotify for the close of its
// name's file (NotificationStream).
//
// The folder is checked before every use: it must be a real folder (not a symbolic link), owned
// by the effective user, with no access for group or others, and so must every folder between it
// and its private root (the folder itself unless given); a missing one is made with mode 0700
// (the folder holding the private root must exist). A name becomes a file name only when it is a
// portable file name (isPortableFileName); any other name, and any folder that fails the check,
// makes posting do nothing and observing give a stream that has ended (with the error that says
// why, for a folder).

#ifndef VARNEL_PLATFORM_OS_NOTIFICATION_CENTER_H_
#define VARNEL_PLATFORM_OS_NOTIFICATION_CENTER_H_

#include <filesystem>
#include <string_view>

#include "Varnel/platform/os/notification_stream.h"

namespace varnel {

// Immutable value; safe to use from any thread.
class NotificationCenter final {
 public:
  // Notifications kept in `folder`, which is its own private root.
  explicit NotificationCenter(std::filesystem::path folder);

  // Notifications kept in `folder`, below `private_root`: every folder from `private_root` down to
  // `folder` is made or checked (ensurePrivateDirectories). An empty `folder` stands for no folder
  // at all: posts reach nothing and every stream has ended.
  NotificationCenter(std::filesystem::path folder, std::filesystem::path private_root);

  // The current user's notifications: "$XDG_RUNTIME_DIR/<folder_name>" when XDG_RUNTIME_DIR is
  // absolute; else "<private_fallback>/<folder_name>" with `private_fallback` as its private root:
  // a folder of the user's own (such as the product's folder in the user's data folder), never a
  // shared one such as /tmp where another user could prepare the name. No folder at all when
  // `private_fallback` is empty too. Processes agree on the folder only when they agree on
  // XDG_RUNTIME_DIR and the fallback.
  static NotificationCenter forCurrentUser(std::string_view folder_name,
                                           const std::filesystem::path& private_fallback);

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& privateRoot() const { return privateRoot_; }

  // Posts `name` to every current observer of it, in any process. Returns at once and reports
  // nothing: an unusable folder or name, or a failed post, is ignored.
  void post(std::string_view name) const noexcept;

  // Registers for `name`. The stream receives every post made after this returns; it has ended at
  // once when the registration fails (unusable name or folder, no inotify instance or watch to be
  // had, no thread). Every call makes a new, independent registration: two streams of one name
  // each get every signal. Throws only std::bad_alloc.
  NotificationStream observe(std::string_view name) const;

 private:
  // Makes the folder when missing and checks it. Throws std::filesystem::filesystem_error when it
  // may not be used.
  void prepareFolder() const;

  std::filesystem::path folder_;
  std::filesystem::path privateRoot_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_NOTIFICATION_CENTER_H_
