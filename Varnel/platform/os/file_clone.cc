#include "Varnel/platform/os/file_clone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::size_t kRangeStep = std::size_t{1} << 30;

[[noreturn]] void fail(int errorNumber, const char* what) {
  throw std::system_error(errorNumber, std::generic_category(), what);
}

FileDescriptor openRetrying(const char* path, int flags, mode_t mode = 0) {
  while (true) {
    FileDescriptor file(::open(path, flags, mode));
    if (file.valid() || errno != EINTR) return file;
  }
}

// The source, opened without following a link and without waiting on a FIFO in its place.
FileDescriptor openSource(const std::filesystem::path& source) {
  FileDescriptor file =
      openRetrying(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!file.valid()) fail(errno, "open clone source");
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail(errno, "fstat clone source");
  if (!S_ISREG(status.st_mode)) fail(EINVAL, "clone source is not a regular file");
  return file;
}

// Back to an empty destination and both offsets at the start, for the next method.
bool rewind(int source, int destination) {
  return ::ftruncate(destination, 0) == 0 && ::lseek(destination, 0, SEEK_SET) == 0 &&
         ::lseek(source, 0, SEEK_SET) == 0;
}

// Whether copy_file_range's first failure means "not between these files", not a real fault.
bool rangeCopyRefused(int errorNumber) {
  return errorNumber == ENOSYS || errorNumber == EXDEV || errorNumber == EINVAL ||
         errorNumber == EOPNOTSUPP || errorNumber == EBADF || errorNumber == EPERM;
}

// Copies with copy_file_range; false when the kernel refuses it before any byte moved.
bool copyRanges(int source, int destination) {
  bool moved = false;
  while (true) {
    ssize_t copied = ::copy_file_range(source, nullptr, destination, nullptr, kRangeStep, 0);
    if (copied == 0) return true;
    if (copied > 0) {
      moved = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (!moved && rangeCopyRefused(errno)) return false;
    fail(errno, "copy_file_range");
  }
}

void writeAll(int destination, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(destination, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write clone");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void copyThroughBuffer(int source, int destination) {
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  while (true) {
    ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got == 0) return;
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno, "read clone source");
    }
    writeAll(destination, buffer.data(), static_cast<std::size_t>(got));
  }
}

FileCloneMethod copyInto(int source, int destination) {
  // Any refusal of the clone (another file system, no shared extents, unaligned sizes) leaves
  // the ordinary copy to do the work.
  if (::ioctl(destination, FICLONE, source) == 0) return FileCloneMethod::reflink;
  if (!rewind(source, destination)) fail(errno, "rewind clone");
  if (copyRanges(source, destination)) return FileCloneMethod::copyRange;
  if (!rewind(source, destination)) fail(errno, "rewind clone");
  copyThroughBuffer(source, destination);
  return FileCloneMethod::readWrite;
}

}  // namespace

FileCloneMethod cloneFile(const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  FileDescriptor from = openSource(source);
  // O_EXCL: never an existing entry, a link among them; the file is this call's alone.
  FileDescriptor to = openRetrying(
      destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (!to.valid()) fail(errno, "create clone");
  try {
    if (::fchmod(to.get(), S_IRUSR | S_IWUSR) != 0) fail(errno, "fchmod clone");
    return copyInto(from.get(), to.get());
  } catch (...) {
    ::unlink(destination.c_str());
    throw;
  }
}

}  // namespace varnel
