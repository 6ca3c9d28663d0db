// Varnel/platform/os/private_directory.h
//
// Folders with owner-only access: the folders that hold the drive's shared state (decrypted names,
// cached plaintext, settings, notification files) are made with mode 0700, and a folder that others
// could have prepared is checked before it is trusted.

#ifndef VARNEL_PLATFORM_OS_PRIVATE_DIRECTORY_H_
#define VARNEL_PLATFORM_OS_PRIVATE_DIRECTORY_H_

#include <filesystem>

namespace varnel {

// Creates `folder` and every missing folder above it, each with mode 0700 (less the umask). A
// folder that exists already (also through a symbolic link) is no error and is left as it is: it
// is not checked (use ensurePrivateDirectories for folders others could have prepared). Throws
// std::filesystem::filesystem_error naming the folder that could not be made; an entry in the way
// that is not a folder fails with EEXIST (or ENOTDIR for one above the last). Folders made before a
// failure stay.
void createPrivateDirectories(const std::filesystem::path& folder);

// Makes sure that every folder from `top` down to `folder` is private to the effective user: each
// missing one is made with mode 0700 (less the umask), and each that exists already must pass
// isPrivateDirectory. `top` is `folder` itself or a folder above it (any other `top` counts as
// `folder`); the folder holding `top` must exist, and neither it nor anything above it is made or
// checked. Throws std::filesystem::filesystem_error naming the first folder that fails: EPERM with
// the reason ("owned by uid N", "open to group or others", "a symbolic link") for one that is not
// private, EEXIST for an entry that is not a folder, or the error of its creation. Folders made
// before a failure stay.
void ensurePrivateDirectories(const std::filesystem::path& folder,
                              const std::filesystem::path& top);

// Makes sure that `folder` is private to the effective user, tightening what the user's own folder
// merely shows instead of refusing it: a missing folder is made as createPrivateDirectories makes
// it; an existing folder of the effective user that group or others may read or enter, but not
// write to, loses that access (only the owner's permission bits stay). Refuses, with EPERM and the
// reason ("a symbolic link", "owned by uid N", "open to writing by group or others": such a
// folder may already hold what others put there), and leaves as it is, anything else. Throws
// std::filesystem::filesystem_error naming the folder: EPERM for a refusal, EEXIST for an entry
// that is not a folder, or the error of its creation or of the mode change.
void makeDirectoryPrivate(const std::filesystem::path& folder);

// True when `folder` is itself a folder (not a symbolic link to one), owned by the effective user,
// and gives no access to group or others. Never throws.
bool isPrivateDirectory(const std::filesystem::path& folder) noexcept;

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_PRIVATE_DIRECTORY_H_
