// Varnel/filesystem/staging_file.h
//
// One open staging file: the local plaintext copy of a file's content that the file-system core
// reads and writes instead of the server. It opens the file with safe flags (never following a
// symbolic link in its last component, closed on exec, created owner-only), reads and writes at
// positions (no shared file offset), survives interrupted system calls and short transfers, and
// knows nothing of the database or of uploads.
//
//   auto file = StagingFile::open(stagingFolder / ("w-" + uuid), /*create=*/true);
//   file->write(bytes, 0);
//   Bytes head = file->read(0, 4096);
//
// Ownership: holders share the object through std::shared_ptr. The descriptor is never handed
// out as a number; it closes exactly once, when `close` was called or the last holder let go, and
// only after every call that was using it has returned, so no call ever reaches a descriptor
// number that has been closed and handed to another file meanwhile.
//
// Thread-safe: any number of threads may call any member at once. Calls that fail throw the POSIX
// error (posix_error.h) of the failing system call; an errno this system does not know becomes
// EIO, and EINTR is never reported (the call is repeated).

#ifndef VARNEL_FILESYSTEM_STAGING_FILE_H_
#define VARNEL_FILESYSTEM_STAGING_FILE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/mutex.h"

namespace varnel {

class StagingFile final {
 public:
  // Opens `path` for reading and writing with O_NOFOLLOW and O_CLOEXEC. With `create`, a missing
  // file is made with mode 0600 whatever the process's umask; a file that exists is opened as it
  // is (never truncated, never required to be new, its mode unchanged), with or without `create`.
  // Throws the POSIX error of the open: ENOENT for a missing file without `create`, ELOOP when
  // the last component is a symbolic link, EACCES, ... Nothing stays open on failure.
  static std::shared_ptr<StagingFile> open(const std::filesystem::path& path, bool create);

  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() = default;

  const std::filesystem::path& path() const noexcept { return path_; }

  // Up to `length` bytes from `offset` on; fewer at the end of the file, none at or beyond it or
  // for a `length` of 0 or less. Throws EINVAL when `offset` is negative or `offset` + `length`
  // does not fit a signed 64-bit number, EBADF once closed, or the error of pread (nothing read is
  // answered then). A length beyond what the file holds costs no allocation beyond the file.
  Bytes read(std::int64_t offset, std::int64_t length) const;

  // As `read` with length = out.size(), into the caller's buffer: fills the first n bytes of `out`
  // and answers n (0 for an empty `out`). Throws as `read` does, leaving the buffer's contents
  // unspecified. The form for callers that reuse one buffer across reads.
  std::size_t readInto(std::int64_t offset, std::span<std::uint8_t> out) const;

  // Writes all of `data` at `offset`; a write beyond the end extends the file (the gap reads as
  // zero bytes). Throws EINVAL when `offset` is negative or the end of the write does not fit a
  // signed 64-bit number, EBADF once closed, or the error of pwrite (a prefix of `data` may then
  // be written).
  void write(ByteView data, std::int64_t offset) const;

  // The size of the file in bytes (fstat). Throws EBADF once closed, or the error of fstat.
  std::uint64_t size() const;

  // Truncates or extends the file to `size` bytes (ftruncate). Throws EFBIG when `size` is 2^63 or
  // more, EBADF once closed, or the error of ftruncate.
  void truncate(std::uint64_t size) const;

  // Sets the file's access and modification times to `time` (futimens). Throws EBADF once closed,
  // or the error of futimens.
  void setTimes(Date time) const;

  // Flushes the file's content to the disk (fsync). Throws EBADF once closed, or the error of
  // fsync.
  void sync() const;

  // Closes the descriptor early: later calls fail with EBADF; calls already running finish on the
  // descriptor, which closes when the last of them returns. Closing again does nothing.
  void close() noexcept;

  // Whether `close` has not been called.
  bool isOpen() const;

 private:
  using SharedDescriptor = std::shared_ptr<const FileDescriptor>;

  StagingFile(std::filesystem::path path, FileDescriptor descriptor);

  // The open descriptor, held for the duration of one call. Throws EBADF once closed.
  SharedDescriptor descriptor() const;

  const std::filesystem::path path_;
  mutable Mutex mutex_;
  SharedDescriptor descriptor_ GUARDED_BY(mutex_);  // null once closed
};

}  // namespace varnel

#endif  // VARNEL_FILESYSTEM_STAGING_FILE_H_
