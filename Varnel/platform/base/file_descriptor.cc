#include "Varnel/platform/base/file_descriptor.h"

#include <unistd.h>

namespace varnel {

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace varnel
