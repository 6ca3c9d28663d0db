// Varnel/platform/os/private_file.h
//
// Files with owner-only access: files that hold the drive's shared state (the database with its
// decrypted names) are made with mode 0600 before anything else opens them, so no reader ever finds
// them wider.

#ifndef VARNEL_PLATFORM_OS_PRIVATE_FILE_H_
#define VARNEL_PLATFORM_OS_PRIVATE_FILE_H_

#include <filesystem>

namespace varnel {

// Creates `file` as an empty file with mode 0600 (less the umask) when no entry of that name
// exists; an existing entry (a file of any mode, a symbolic link, anything else) is left as it is.
// Returns whether this call made the file. Never throws: a failure (missing folder, no access)
// makes nothing and is left for whoever opens the file next to report in its own terms.
bool createPrivateFileIfMissing(const std::filesystem::path& file) noexcept;

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_PRIVATE_FILE_H_
