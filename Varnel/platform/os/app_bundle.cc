#include "Varnel/platform/os/app_bundle.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/regular_file.h"

namespace varnel {
namespace {

// The folder `name` of the open folder `parent`, or an invalid descriptor; a symbolic link in its
// place is not followed.
FileDescriptor openSubfolder(const FileDescriptor& parent, const char* name) {
  int fd;
  do {
    fd = openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

// The information file's text: read below the bundle's own folder only, with no link followed
// on the way, so that a bundle cannot make its reader open a file elsewhere.
std::optional<std::string> readInfoFile(const std::filesystem::path& bundle) {
  const std::filesystem::path info(AppBundle::infoFile);
  FileDescriptor folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  for (const std::filesystem::path& part : info.parent_path()) {
    folder = openSubfolder(folder, part.c_str());
    if (!folder.valid()) return std::nullopt;
  }
  return readRegularFile(folder, info.filename().string(), AppBundle::maxInfoBytes);
}

}  // namespace

std::optional<AppBundle> AppBundle::open(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return std::nullopt;
  std::optional<std::string> text = readInfoFile(path);
  if (!text) return AppBundle(path, AppInfo());
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return AppBundle(path, AppInfo(parsed.is_discarded() ? nlohmann::json() : std::move(parsed)));
}

std::optional<std::string> AppBundle::identifier() const {
  const nlohmann::json* value = info_.value("CFBundleIdentifier");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace varnel
