/*
 * Opens the folder only to get a descriptor on its file system for syncfs, and turns a failure of
 * either call into an exception that carries its errno.
 */
#include "Varnel/platform/os/file_system_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

void syncFileSystemHolding(const std::filesystem::path& folder) {
  FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
  }
  if (::syncfs(opened.get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot sync " + folder.string());
  }
}

}  // namespace varnel
