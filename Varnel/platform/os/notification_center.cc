/*
 * Uses files in a private folder as signals: `post` opens and closes the file called by the
 * notification's name, and `observe` has a NotificationStream watch for that. Both check the name
 * and then prepare the folder, so either may come first.
 */
#include "Varnel/platform/os/notification_center.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/portable_file_name.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/platform/os/user_directories.h"

namespace varnel {

// Copies folder_ because the parameter has already been moved from; this needs folder_ to be
// declared before privateRoot_.
NotificationCenter::NotificationCenter(std::filesystem::path folder)
    : folder_(std::move(folder)), privateRoot_(folder_) {}

NotificationCenter::NotificationCenter(std::filesystem::path folder,
                                       std::filesystem::path private_root)
    : folder_(std::move(folder)), privateRoot_(std::move(private_root)) {}

NotificationCenter NotificationCenter::forCurrentUser(
    std::string_view folder_name, const std::filesystem::path& private_fallback) {
  if (auto runtime = userRuntimeDirectory()) return NotificationCenter(*runtime / folder_name);
  // Empty paths stand for having no folder: `prepareFolder` then throws, so `post` does nothing
  // and `observe` returns a stream holding the error.
  if (private_fallback.empty()) return NotificationCenter({}, {});
  return NotificationCenter(private_fallback / folder_name, private_fallback);
}

void NotificationCenter::prepareFolder() const {
  if (folder_.empty()) {
    throw std::filesystem::filesystem_error(
        "no private folder for notifications (neither a runtime folder nor a data folder)",
        std::make_error_code(std::errc::no_such_file_or_directory));
  }
  ensurePrivateDirectories(folder_, privateRoot_);
}

// O_NONBLOCK keeps the open from waiting on a FIFO of that name, and O_NOFOLLOW makes it fail on a
// symbolic link. A failed open is ignored.
void NotificationCenter::post(std::string_view name) const noexcept {
  if (!isPortableFileName(name)) return;
  try {
    prepareFolder();
  } catch (const std::exception&) {
    return;  // posting never fails towards the caller
  }
  // Closing a file opened for writing is what observers watch for; nothing is written.
  FileDescriptor file(::open((folder_ / name).c_str(),
                             O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                             0600));
}

NotificationStream NotificationCenter::observe(std::string_view name) const {
  // Checked before the name is used, as it becomes a file name inside folder_.
  if (!isPortableFileName(name)) return NotificationStream();
  try {
    prepareFolder();
  } catch (const std::filesystem::filesystem_error& error) {
    return NotificationStream(error);
  }
  return NotificationStream::watch(folder_, privateRoot_, name);
}

}  // namespace varnel
