// Varnel/environment/drive_environment.h
//
// The API and web base addresses of the drive, read from an application's info file with local
// development endpoints as defaults.

#ifndef VARNEL_ENVIRONMENT_DRIVE_ENVIRONMENT_H_
#define VARNEL_ENVIRONMENT_DRIVE_ENVIRONMENT_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "Varnel/platform/base/url.h"
#include "Varnel/platform/os/app_info.h"

namespace varnel {

// Plain value; equality and hashing over both fields, `apiBaseURL` first.
struct DriveEnvironment {
  Url apiBaseURL;  // base address of the REST API
  Url webURL;      // base address of the drive's web site

  DriveEnvironment(Url api_base_url, Url web_url);

  // Reads "DriveAPIBaseURL" and "DriveWebURL" from `bundle`; each key that gives no URL falls back
  // to its default on its own.
  explicit DriveEnvironment(const AppInfo& bundle);

  // Plain-HTTP loopback endpoints for local development.
  static const Url& defaultAPIBaseURL();
  static const Url& defaultWebURL();

  // The URL under `key`: present only when the value is a non-empty string that parses as a URL.
  static std::optional<Url> infoURL(std::string_view key, const AppInfo& bundle);

  friend bool operator==(const DriveEnvironment&, const DriveEnvironment&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::DriveEnvironment> {
  std::size_t operator()(const varnel::DriveEnvironment& environment) const noexcept;
};

#endif  // VARNEL_ENVIRONMENT_DRIVE_ENVIRONMENT_H_
