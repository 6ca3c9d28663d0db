/*
 * Checks owner and mode on the descriptor it has just opened and keeps that descriptor for
 * listing, reading and removal, so these act on the folder that was checked even if its path is
 * later renamed or replaced.
 */
#include "Varnel/platform/os/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Varnel/platform/os/folder_entries.h"
#include "Varnel/platform/os/regular_file.h"

namespace varnel {
namespace {

// openat with EINTR retried; -1 with errno on failure.
int openAt(int folder, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(folder, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::optional<PrivateFolder> PrivateFolder::open(const std::filesystem::path& folder) {
  FileDescriptor fd(
      openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) return std::nullopt;
  // One group or other bit is enough to refuse: 0700 passes, 0710 leaves 0010 and fails.
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::nullopt;
  }
  return PrivateFolder(std::move(fd));
}

std::vector<std::string> PrivateFolder::entryNames() const { return folderEntryNames(folder_); }

std::optional<std::string> PrivateFolder::readRegularFile(const std::string& name,
                                                          std::size_t maxBytes) const {
  // Without the qualifier the name would find this member, which hides the free function.
  return varnel::readRegularFile(folder_, name, maxBytes);
}

bool PrivateFolder::removeRegularFile(const std::string& name) const noexcept {
  struct stat status {};
  // A link reports its own type here, so it fails S_ISREG even when its target is a regular file.
  if (::fstatat(folder_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return false;
  }
  // Only the user's own processes can change the folder between the check and the removal.
  return ::unlinkat(folder_.get(), name.c_str(), 0) == 0;
}

}  // namespace varnel
