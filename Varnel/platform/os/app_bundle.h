// Varnel/platform/os/app_bundle.h
//
// An application bundle: a folder that holds one application, whose information dictionary is the
// JSON file "Contents/Info.json" inside it (read as an `AppInfo`), in the place where such a folder
// keeps its Info.plist elsewhere. Opening never runs anything from the bundle.

#ifndef VARNEL_PLATFORM_OS_APP_BUNDLE_H_
#define VARNEL_PLATFORM_OS_APP_BUNDLE_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/platform/os/app_info.h"

namespace varnel {

// An opened bundle. Immutable value; safe for concurrent reads.
class AppBundle final {
 public:
  // Where the information dictionary lies inside the bundle folder.
  static constexpr std::string_view infoFile = "Contents/Info.json";
  // The largest information file that is read; a larger one counts as missing.
  static constexpr std::size_t maxInfoBytes = 1 << 20;

  // Opens the folder `path` (symbolic links followed): nothing when it is not a folder. A bundle
  // whose information file is missing, not a regular file, too large or not a JSON object opens
  // with an empty dictionary. The bundle's content may come from anywhere (a mounted image), so
  // no symbolic link inside it is followed: an information file, or a "Contents" folder, that is
  // a link counts as missing. Never throws (but std::bad_alloc).
  static std::optional<AppBundle> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const AppInfo& info() const { return info_; }

  // The text under "CFBundleIdentifier", or nothing when that key holds no text.
  std::optional<std::string> identifier() const;

 private:
  AppBundle(std::filesystem::path path, AppInfo info)
      : path_(std::move(path)), info_(std::move(info)) {}

  std::filesystem::path path_;
  AppInfo info_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_APP_BUNDLE_H_
