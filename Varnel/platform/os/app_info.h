// Varnel/platform/os/app_info.h
//
// An application's information file: a JSON file holding one object of keys to values of any JSON
// type, read from a path the application chooses.

#ifndef VARNEL_PLATFORM_OS_APP_INFO_H_
#define VARNEL_PLATFORM_OS_APP_INFO_H_

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace varnel {

// An immutable key-value dictionary. Safe for concurrent reads.
class AppInfo final {
 public:
  // An empty dictionary, as for an application without an info file.
  AppInfo() = default;

  // The members of `object`; a value that is not a JSON object gives an empty dictionary.
  explicit AppInfo(nlohmann::json object);

  // Reads the info file at `path`. A file that is missing, unreadable, not JSON or not a JSON
  // object gives an empty dictionary, as a bundle without an Info.plist would. Never throws.
  static AppInfo load(const std::filesystem::path& path);

  // The value of `key`, or nullptr when there is none. The pointer is valid while this lives.
  const nlohmann::json* value(std::string_view key) const;

 private:
  nlohmann::json object_ = nlohmann::json::object();
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_APP_INFO_H_
