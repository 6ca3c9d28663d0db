// Varnel/platform/os/private_directory.h
//
// Stands for the platform's folder creation with owner-only access: the folders that hold the
// drive's shared state (decrypted names, cached plaintext, settings, notification files) are made
// with mode 0700, and a folder that others could have prepared is checked before it is trusted.

#ifndef VARNEL_PLATFORM_OS_PRIVATE_DIRECTORY_H_
#define VARNEL_PLATFORM_OS_PRIVATE_DIRECTORY_H_

#include <filesystem>

namespace varnel {

// Creates `folder` and every missing folder above it, each with mode 0700 (less the umask). A
// folder that exists already (also through a symbolic link) is no error and is left as it is.
// Throws std::filesystem::filesystem_error naming the folder that could not be made; an entry in
// the way that is not a folder fails with EEXIST (or ENOTDIR for one above the last). Folders made
// before a failure stay.
void createPrivateDirectories(const std::filesystem::path& folder);

// True when `folder` is itself a folder (not a symbolic link to one), owned by the effective user,
// and gives no access to group or others. Never throws.
bool isPrivateDirectory(const std::filesystem::path& folder) noexcept;

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_PRIVATE_DIRECTORY_H_
