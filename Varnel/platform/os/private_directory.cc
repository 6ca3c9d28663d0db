#include "Varnel/platform/os/private_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace varnel {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;

[[noreturn]] void throwFolderError(const std::filesystem::path& folder, int error) {
  throw std::filesystem::filesystem_error("cannot create folder", folder,
                                          std::error_code(error, std::generic_category()));
}

bool isFolder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir that treats an existing folder as success; returns the errno of any other failure, 0 on
// success.
int makeFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return 0;
  int error = errno;
  if (error == EEXIST && isFolder(folder)) return 0;
  return error;
}

}  // namespace

void createPrivateDirectories(const std::filesystem::path& folder) {
  int error = makeFolder(folder);
  if (error == ENOENT) {
    std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
      createPrivateDirectories(parent);
      error = makeFolder(folder);
    }
  }
  if (error != 0) throwFolderError(folder, error);
}

bool isPrivateDirectory(const std::filesystem::path& folder) noexcept {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace varnel
