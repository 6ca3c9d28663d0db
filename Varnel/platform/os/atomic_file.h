// Varnel/platform/os/atomic_file.h
//
// Atomic file writing: the new contents go to a temporary file beside the target, reach the disk,
// and are renamed over the target in one step, after which the folder itself is synced, so a reader
// (in any process) sees the old file or the new one, never a mix, and a crash leaves no
// half-written file and does not lose the rename.

#ifndef VARNEL_PLATFORM_OS_ATOMIC_FILE_H_
#define VARNEL_PLATFORM_OS_ATOMIC_FILE_H_

#include <filesystem>
#include <string_view>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// Replaces (or creates) `file` with `contents`; the new file has mode 0600. The folder of `file`
// must exist. On failure the old file is untouched, no temporary file is left behind, and
// std::filesystem::filesystem_error is thrown. Concurrent writers of one file do not corrupt it,
// but the last rename wins: callers that read, change and write serialise themselves.
void replaceFileAtomically(const std::filesystem::path& file, std::string_view contents);

// Removes the temporary files that replaceFileAtomically leaves beside `file` when its process is
// killed during a replace (".<file name>.XXXXXX", regular files only). Call it only while no
// replace of `file` can be running, as under the lock with which the caller serialises its
// writers: a running replace would lose its temporary file. Never throws; what cannot be removed
// stays.
void removeStaleTemporaryFiles(const std::filesystem::path& file) noexcept;

// As above for the entry `name` (one path component) of the open folder `folder`, for callers that
// have checked the folder once and must not look it up by path again. The temporary file is made
// in that folder with O_EXCL and O_NOFOLLOW; whatever entry `name` is (a symbolic link included)
// is replaced, never followed. Errors name `name`.
void replaceFileAtomically(const FileDescriptor& folder, std::string_view name,
                           std::string_view contents);

// As removeStaleTemporaryFiles above for the entry `name` (one path component) of the open folder
// `folder`, which is never looked up by path again.
void removeStaleTemporaryFiles(const FileDescriptor& folder, std::string_view name) noexcept;

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_ATOMIC_FILE_H_
