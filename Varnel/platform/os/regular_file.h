// Varnel/platform/os/regular_file.h
//
// Reads a whole file, for files whose content comes from outside (reports, information files on
// mounted images): only a regular file is read, its open never waits (a FIFO or a device in its
// place is refused, not read), and a size limit bounds what one read can cost.

#ifndef VARNEL_PLATFORM_OS_REGULAR_FILE_H_
#define VARNEL_PLATFORM_OS_REGULAR_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// The content of `file` (symbolic links followed), or nothing when it cannot be opened or read,
// is not a regular file, or holds more than `maxBytes` bytes. Never throws (but std::bad_alloc).
// Thread-safe.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes);

// The same for the entry `name` of the open folder `folder`, looked up relative to it; a symbolic
// link in its place is not followed (nothing is read).
std::optional<std::string> readRegularFile(const FileDescriptor& folder, const std::string& name,
                                           std::size_t maxBytes);

// The same, and nothing unless the file opened belongs to one of `owners`: for folders that other
// users may write to, where a file of theirs may stand in the place of one of the reader's.
std::optional<std::string> readRegularFile(const FileDescriptor& folder, const std::string& name,
                                           std::size_t maxBytes, std::span<const uid_t> owners);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_REGULAR_FILE_H_
