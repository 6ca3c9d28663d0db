/*
 * Turns environment variables into folder paths: the single-folder lookups share one helper that
 * yields a path or nothing, so a fallback is tried exactly when the preferred variable is
 * unusable.
 */
#include "Varnel/platform/os/user_directories.h"

#include <cstdlib>
#include <string_view>

namespace varnel {
namespace {

std::optional<std::filesystem::path> absoluteFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::filesystem::path path(value);
  // An empty value gives an empty path, which is not absolute, so it counts as unset.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> userDataDirectory() {
  if (auto data_home = absoluteFromEnvironment("XDG_DATA_HOME")) return data_home;
  if (auto home = absoluteFromEnvironment("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> userStateDirectory() {
  if (auto state_home = absoluteFromEnvironment("XDG_STATE_HOME")) return state_home;
  if (auto home = absoluteFromEnvironment("HOME")) return *home / ".local" / "state";
  return std::nullopt;
}

std::vector<std::filesystem::path> systemDataDirectories() {
  const char* value = std::getenv("XDG_DATA_DIRS");
  if (value == nullptr || *value == '\0') return {"/usr/local/share", "/usr/share"};
  std::vector<std::filesystem::path> folders;
  std::string_view rest(value);
  while (true) {
    std::size_t colon = rest.find(':');
    // Without a colon left, the count is npos and takes the whole rest; "/a::/b" yields "/a", ""
    // and "/b", and the check below drops "".
    std::filesystem::path folder(rest.substr(0, colon));
    if (folder.is_absolute()) folders.push_back(folder);
    // Must precede the step below: npos + 1 wraps to 0, so the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

std::optional<std::filesystem::path> userRuntimeDirectory() {
  return absoluteFromEnvironment("XDG_RUNTIME_DIR");
}

}  // namespace varnel
