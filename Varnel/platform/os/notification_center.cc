#include "Varnel/platform/os/notification_center.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/portable_file_name.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/platform/os/user_directories.h"

namespace varnel {

NotificationCenter::NotificationCenter(std::filesystem::path folder) : folder_(std::move(folder)) {}

NotificationCenter NotificationCenter::forCurrentUser(std::string_view folder_name) {
  if (auto runtime = userRuntimeDirectory()) return NotificationCenter(*runtime / folder_name);
  return NotificationCenter(std::filesystem::path("/tmp") /
                            (std::string(folder_name) + "-" + std::to_string(::geteuid())));
}

bool NotificationCenter::prepareFolder() const noexcept {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return isPrivateDirectory(folder_);
}

void NotificationCenter::post(std::string_view name) const noexcept {
  if (!isPortableFileName(name) || !prepareFolder()) return;
  // Closing a file opened for writing is what observers watch for; nothing is written.
  FileDescriptor file(::open((folder_ / name).c_str(),
                             O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                             0600));
}

NotificationStream NotificationCenter::observe(std::string_view name) const {
  if (!isPortableFileName(name) || !prepareFolder()) return NotificationStream();
  return NotificationStream::watch(folder_, name);
}

}  // namespace varnel
