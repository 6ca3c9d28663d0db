#include "Varnel/platform/os/private_file.h"

#include <fcntl.h>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

bool createPrivateFileIfMissing(const std::filesystem::path& file) noexcept {
  // O_EXCL also refuses a symbolic link in the way, so the mode is only ever set on a new file.
  FileDescriptor created(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  return created.valid();
}

}  // namespace varnel
