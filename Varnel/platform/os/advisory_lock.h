// Varnel/platform/os/advisory_lock.h
//
// An exclusive advisory file lock (flock): cooperating processes, and threads of one process, take
// it on an agreed lock file to exclude one another. The lock belongs to the open file that took it,
// so it is released when its holder is destroyed or its process ends, however it ends. Nothing
// stops a program that does not ask for the lock.

#ifndef VARNEL_PLATFORM_OS_ADVISORY_LOCK_H_
#define VARNEL_PLATFORM_OS_ADVISORY_LOCK_H_

#include <filesystem>
#include <optional>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// A held lock. Move-only; releases the lock on destruction. Two holders on one file exclude each
// other even within one process, since each opens the file anew.
class AdvisoryLock final {
 public:
  // Opens `lock_file` (created with mode 0600 when missing, never through a symbolic link) and
  // blocks until the exclusive lock is held. Throws std::filesystem::filesystem_error when the
  // file cannot be opened or locked.
  static AdvisoryLock acquire(const std::filesystem::path& lock_file);

  // As acquire, but returns nothing at once when another holder has the lock.
  static std::optional<AdvisoryLock> tryAcquire(const std::filesystem::path& lock_file);

  // As acquire, on the open folder `folder` itself instead of a lock file: for callers that have
  // checked the folder once, must not look it up by path again, and guard what is inside it. The
  // lock is taken through a descriptor of its own, so that two holders exclude each other as
  // above. Throws std::filesystem::filesystem_error naming `shown`.
  static AdvisoryLock acquireFolder(const FileDescriptor& folder,
                                    const std::filesystem::path& shown);

 private:
  explicit AdvisoryLock(FileDescriptor file) : file_(std::move(file)) {}

  FileDescriptor file_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_ADVISORY_LOCK_H_
