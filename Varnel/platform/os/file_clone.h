// Varnel/platform/os/file_clone.h
//
// A snapshot of a file: a new private file that holds the bytes the file held at the moment it was
// cloned. Where the file system shares extents (btrfs, XFS with reflinks) the clone costs no data
// copy at all and later writes to either file leave the other as it was; elsewhere the bytes are
// copied inside the kernel (copy_file_range), and where even that is refused, through a buffer.

#ifndef VARNEL_PLATFORM_OS_FILE_CLONE_H_
#define VARNEL_PLATFORM_OS_FILE_CLONE_H_

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// How a clone was made.
enum class FileCloneMethod {
  reflink,    // ioctl(FICLONE): shared extents, no bytes copied
  copyRange,  // copy_file_range: copied inside the kernel
  readWrite,  // read and write through a buffer
};

// Makes `destination` a new file with mode 0600 holding the bytes of the regular file `source`,
// by the first of the methods above that the file systems accept, and returns the one used.
// Neither path's last component is followed when it is a symbolic link, and `destination` must not
// exist: an existing entry there is never opened, written or replaced (EEXIST), so a file made
// here is written once, by this call, and never again through it. When the copy fails part way,
// the partial `destination` is removed. Throws std::system_error (generic category, with the
// errno: ENOENT for a missing source, ELOOP for a link, EINVAL for a source that is not a regular
// file, EEXIST, ENOSPC, ...). Thread-safe.
FileCloneMethod cloneFile(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

// A clone made step by step, so that its first bytes can serve while the rest is still copied.
// It holds the source's first `size()` bytes, the size the source had when it was opened; where
// the file system shares extents the clone is whole at once. Opens and creates as cloneFile does
// (and throws as it does; ENOSPC at once when the destination's file system cannot hold the whole
// copy), but leaves the destination in place on every failure of a step: its owner decides.
// Move-only; one thread at a time.
class SteppedFileClone final {
 public:
  SteppedFileClone(const std::filesystem::path& source, const std::filesystem::path& destination);

  std::int64_t size() const { return size_; }
  // The bytes at the front of the destination that are the source's.
  std::int64_t copied() const { return copied_; }
  // Whether nothing is left to copy: every byte is there, or the source ended early (which
  // `sourceChanged` then tells).
  bool done() const { return copied_ == size_ || endedEarly_; }
  FileCloneMethod method() const { return method_; }

  // Copies the next `step` bytes at most (inside the kernel where it allows, else through a
  // buffer) and returns `copied()`. Throws std::system_error (generic category, with the errno:
  // ENOSPC...) when a copy fails; nothing when done.
  std::int64_t copyStep(std::int64_t step);

  // Whether the source was changed since it was opened, as far as its attributes tell: another
  // size, modification or status-change time, or an end before `size()`. Throws std::system_error
  // when its attributes cannot be read.
  bool sourceChanged() const;

 private:
  void reserveRoom() const;
  void copyThroughBuffer(std::int64_t length);

  FileDescriptor source_;
  FileDescriptor destination_;
  struct stat opened_ {};  // the source's attributes when it was opened
  std::int64_t size_ = 0;
  std::int64_t copied_ = 0;
  bool endedEarly_ = false;
  FileCloneMethod method_ = FileCloneMethod::copyRange;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_FILE_CLONE_H_
