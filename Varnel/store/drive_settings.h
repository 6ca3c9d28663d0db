// Varnel/store/drive_settings.h
//
// The user's preferences of the drive: cache size, eviction age, upload rate limit and start at
// login.

#ifndef VARNEL_STORE_DRIVE_SETTINGS_H_
#define VARNEL_STORE_DRIVE_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>

namespace varnel {

// Plain value; equality and hashing over the four fields in declaration order.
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

  friend bool operator==(const DriveSettings&, const DriveSettings&) = default;
};

// JSON coding with the field names as keys. Encoding writes all four keys in field order (with a
// JSON type that keeps insertion order, such as nlohmann::ordered_json). Decoding requires all
// four, integers as JSON integers within range and the boolean as true or false; it fills in no
// default and throws nlohmann::json::out_of_range for a missing key and
// nlohmann::json::type_error for a value of the wrong type.
void to_json(nlohmann::json& json, const DriveSettings& settings);
void to_json(nlohmann::ordered_json& json, const DriveSettings& settings);
void from_json(const nlohmann::json& json, DriveSettings& settings);
void from_json(const nlohmann::ordered_json& json, DriveSettings& settings);

}  // namespace varnel

template <>
struct std::hash<varnel::DriveSettings> {
  std::size_t operator()(const varnel::DriveSettings& settings) const noexcept;
};

#endif  // VARNEL_STORE_DRIVE_SETTINGS_H_
