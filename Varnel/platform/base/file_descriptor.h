// Varnel/platform/base/file_descriptor.h
//
// An owned POSIX file descriptor, closed by its destructor, and the exact positioned read that
// callers build on.

#ifndef VARNEL_PLATFORM_BASE_FILE_DESCRIPTOR_H_
#define VARNEL_PLATFORM_BASE_FILE_DESCRIPTOR_H_

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <utility>

namespace varnel {

// Owns one file descriptor (or none, -1). Move-only; closes the descriptor on destruction.
// Not thread-safe: one owner at a time.
class FileDescriptor final {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  bool valid() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }

  // Gives up ownership without closing; the caller owns the returned descriptor.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes ownership of `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Reads from `fd` at `offset` into `out` until `out` is full or the file ends: a read that an
// interrupting signal ended (EINTR) is made again, and a short read is carried on where it stopped.
// Returns the count of bytes read (less than out.size() only at the end of the file), or -1 with
// errno set by the read that failed. Does not move the descriptor's file offset.
[[nodiscard]] ssize_t preadFull(int fd, std::span<std::uint8_t> out, std::int64_t offset) noexcept;

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_FILE_DESCRIPTOR_H_
