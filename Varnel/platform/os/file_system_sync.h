// Varnel/platform/os/file_system_sync.h
//
// Puts all of a file system's pending writes on its disk in one call, for a caller that is about
// to let go of many files it wrote, some of them closed already, and cannot name each of them.

#ifndef VARNEL_PLATFORM_OS_FILE_SYSTEM_SYNC_H_
#define VARNEL_PLATFORM_OS_FILE_SYSTEM_SYNC_H_

#include <filesystem>

namespace varnel {

// Writes everything written so far to the file system that holds the folder `folder` to its disk
// and waits for the disk (syncfs): the content of every file, open or closed, and every name made
// or removed, as an fsync of each of them and of their folders would. Other processes' writes to
// that file system are synced too. Throws std::system_error (generic category) with the errno of
// the folder's open (ENOENT, ENOTDIR, EACCES, ...) or of syncfs (EIO, ENOSPC, ...). Thread-safe.
void syncFileSystemHolding(const std::filesystem::path& folder);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_FILE_SYSTEM_SYNC_H_
