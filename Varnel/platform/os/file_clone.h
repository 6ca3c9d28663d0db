// Varnel/platform/os/file_clone.h
//
// A snapshot of a file: a new private file that holds the bytes the file held at the moment it was
// cloned. Where the file system shares extents (btrfs, XFS with reflinks) the clone costs no data
// copy at all and later writes to either file leave the other as it was; elsewhere the bytes are
// copied inside the kernel (copy_file_range), and where even that is refused, through a buffer.

#ifndef VARNEL_PLATFORM_OS_FILE_CLONE_H_
#define VARNEL_PLATFORM_OS_FILE_CLONE_H_

#include <filesystem>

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

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_FILE_CLONE_H_
