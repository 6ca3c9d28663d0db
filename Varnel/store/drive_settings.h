// Varnel/store/drive_settings.h
//
// The user's preferences of the drive: cache size, eviction age, upload rate limit and start at
// login.

#ifndef VARNEL_STORE_DRIVE_SETTINGS_H_
#define VARNEL_STORE_DRIVE_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

// Plain value; equality and hashing (model_hash.h) over the four fields in declaration order.
struct DriveSettings {
  static constexpr std::int64_t defaultCacheLimitBytes = 10'000'000'000;
  static constexpr std::intptr_t defaultEvictAfterDays = 14;

  // Size limit of the chunk cache, in bytes.
  std::int64_t cacheLimitBytes = defaultCacheLimitBytes;
  // Cached content unused for this many days may be evicted.
  std::intptr_t evictAfterDays = defaultEvictAfterDays;
  // Upload rate limit in bytes per second; a value below 1 means no limit.
  std::int64_t uploadLimitBytesPerSecond = 0;
  // Whether the main application starts at login.
  bool launchAtLogin = true;

  // Keyed coding (APICoding::encode / decode) with the field names as keys: writing gives all four
  // keys in field order; reading requires all four, fills in no default, and fails with a
  // DecodingError for a missing key or a value of the wrong JSON type or range.
  static constexpr auto codingFields() {
    return std::tuple{
        requiredField("cacheLimitBytes", &DriveSettings::cacheLimitBytes),
        requiredField("evictAfterDays", &DriveSettings::evictAfterDays),
        requiredField("uploadLimitBytesPerSecond", &DriveSettings::uploadLimitBytesPerSecond),
        requiredField("launchAtLogin", &DriveSettings::launchAtLogin)};
  }

  friend bool operator==(const DriveSettings&, const DriveSettings&) = default;
};

}  // namespace varnel

#endif  // VARNEL_STORE_DRIVE_SETTINGS_H_
