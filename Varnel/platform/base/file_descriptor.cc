/*
 * Closes owned descriptors and completes positioned reads that return short.
 */
#include "Varnel/platform/base/file_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace varnel {

// `fd` must not be the descriptor already held, which would be closed and then kept.
void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ssize_t preadFull(int fd, std::span<std::uint8_t> out, std::int64_t offset) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // With 100 of 300 bytes done, this asks for 200 at `offset` + 100.
    ssize_t got = ::pread(fd, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace varnel
