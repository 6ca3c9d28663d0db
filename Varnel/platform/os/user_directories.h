// Varnel/platform/os/user_directories.h
//
// The user's standard folders, found the way the freedesktop.org base directory rules say: the
// user's data, state and runtime folders, and the system's data folders. Each is read from the
// environment at every call; a value that is not an absolute path is ignored, as those rules ask.

#ifndef VARNEL_PLATFORM_OS_USER_DIRECTORIES_H_
#define VARNEL_PLATFORM_OS_USER_DIRECTORIES_H_

#include <filesystem>
#include <optional>
#include <vector>

namespace varnel {

// $XDG_DATA_HOME when it is absolute, else $HOME/.local/share when $HOME is absolute, else nothing.
// The folder need not exist. Thread-safe as long as nobody changes the environment meanwhile.
std::optional<std::filesystem::path> userDataDirectory();

// $XDG_STATE_HOME when it is absolute, else $HOME/.local/state when $HOME is absolute, else
// nothing. The folder need not exist. Thread-safe as long as nobody changes the environment
// meanwhile.
std::optional<std::filesystem::path> userStateDirectory();

// The absolute entries of the colon-separated $XDG_DATA_DIRS in their order (relative ones are
// skipped), or /usr/local/share and /usr/share when it is unset or empty. The folders need not
// exist. Thread-safe as long as nobody changes the environment meanwhile.
std::vector<std::filesystem::path> systemDataDirectories();

// $XDG_RUNTIME_DIR when it is absolute, else nothing. The folder need not exist. Thread-safe as
// long as nobody changes the environment meanwhile.
std::optional<std::filesystem::path> userRuntimeDirectory();

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_USER_DIRECTORIES_H_
