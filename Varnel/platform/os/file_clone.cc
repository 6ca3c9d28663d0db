#include "Varnel/platform/os/file_clone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "Varnel/platform/base/cleanup.h"
#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {
namespace {

constexpr std::int64_t kCopyBuffer = 1 << 20;
constexpr std::int64_t kRangeStep = std::int64_t{1} << 30;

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

// Whether copy_file_range's first failure means "not between these files", not a real fault.
bool rangeCopyRefused(int errorNumber) {
  return errorNumber == ENOSYS || errorNumber == EXDEV || errorNumber == EINVAL ||
         errorNumber == EOPNOTSUPP || errorNumber == EBADF || errorNumber == EPERM;
}

void writeAll(int destination, const std::uint8_t* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    ssize_t written = ::pwrite(destination, data, size, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write clone");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += written;
  }
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

SteppedFileClone::SteppedFileClone(const std::filesystem::path& source,
                                   const std::filesystem::path& destination)
    : source_(openSource(source)) {
  if (::fstat(source_.get(), &opened_) != 0) fail(errno, "fstat clone source");
  size_ = static_cast<std::int64_t>(opened_.st_size);
  // O_EXCL: never an existing entry, a link among them; the file is this clone's alone.
  destination_ = openRetrying(
      destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (!destination_.valid()) fail(errno, "create clone");
  Cleanup removeOnFailure([&destination] { ::unlink(destination.c_str()); });
  if (::fchmod(destination_.get(), S_IRUSR | S_IWUSR) != 0) fail(errno, "fchmod clone");
  // Any refusal of the clone (another file system, no shared extents, unaligned sizes) leaves
  // the copies to do the work, into an empty file.
  if (::ioctl(destination_.get(), FICLONE, source_.get()) == 0) {
    struct stat cloned {};
    if (::fstat(destination_.get(), &cloned) != 0) fail(errno, "fstat clone");
    method_ = FileCloneMethod::reflink;
    size_ = copied_ = static_cast<std::int64_t>(cloned.st_size);
  } else {
    if (::ftruncate(destination_.get(), 0) != 0) fail(errno, "truncate clone");
    reserveRoom();
  }
  std::move(removeOnFailure).cancel();
}

void SteppedFileClone::reserveRoom() const {
  // Room for every byte of the copy at once, its size left as it is: a disk that cannot hold the
  // copy refuses it here, before anything is copied, rather than at some step while others need
  // the room. A file system that cannot reserve (EOPNOTSUPP...) just copies.
  if (size_ == 0 || ::fallocate(destination_.get(), FALLOC_FL_KEEP_SIZE, 0, size_) == 0) return;
  if (errno == ENOSPC || errno == EDQUOT) fail(errno, "reserve clone");
}

std::int64_t SteppedFileClone::copyStep(std::int64_t step) {
  if (done()) return copied_;
  const std::int64_t length = std::min(std::max<std::int64_t>(step, 1), size_ - copied_);
  while (method_ == FileCloneMethod::copyRange) {
    loff_t in = copied_;
    loff_t out = copied_;
    ssize_t moved = ::copy_file_range(source_.get(), &in, destination_.get(), &out,
                                      static_cast<std::size_t>(length), 0);
    if (moved > 0) return copied_ += moved;
    if (moved == 0) {
      endedEarly_ = true;
      return copied_;
    }
    if (errno == EINTR) continue;
    if (copied_ != 0 || !rangeCopyRefused(errno)) fail(errno, "copy_file_range");
    method_ = FileCloneMethod::readWrite;
  }
  copyThroughBuffer(length);
  return copied_;
}

void SteppedFileClone::copyThroughBuffer(std::int64_t length) {
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::int64_t>(length, kCopyBuffer)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer.size())));
    ssize_t got = ::pread(source_.get(), buffer.data(), want, copied_);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno, "read clone source");
    }
    if (got == 0) {
      endedEarly_ = true;
      return;
    }
    writeAll(destination_.get(), buffer.data(), static_cast<std::size_t>(got), copied_);
    copied_ += got;
    length -= got;
  }
}

bool SteppedFileClone::sourceChanged() const {
  if (endedEarly_) return true;
  struct stat now {};
  if (::fstat(source_.get(), &now) != 0) fail(errno, "fstat clone source");
  return now.st_size != opened_.st_size || !sameTime(now.st_mtim, opened_.st_mtim) ||
         !sameTime(now.st_ctim, opened_.st_ctim);
}

FileCloneMethod cloneFile(const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  SteppedFileClone clone(source, destination);
  Cleanup removeOnFailure([&destination] { ::unlink(destination.c_str()); });
  while (!clone.done()) clone.copyStep(kRangeStep);
  std::move(removeOnFailure).cancel();
  return clone.method();
}

}  // namespace varnel
