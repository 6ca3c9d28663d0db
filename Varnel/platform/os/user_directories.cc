#include "Varnel/platform/os/user_directories.h"

#include <cstdlib>

namespace varnel {
namespace {

std::optional<std::filesystem::path> absoluteFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> userDataDirectory() {
  if (auto data_home = absoluteFromEnvironment("XDG_DATA_HOME")) return data_home;
  if (auto home = absoluteFromEnvironment("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> userRuntimeDirectory() {
  return absoluteFromEnvironment("XDG_RUNTIME_DIR");
}

}  // namespace varnel
