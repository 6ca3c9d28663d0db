/*
 * Converts DriveSettings to and from JSON and hashes it. The to_json and from_json overloads are
 * the hooks nlohmann::json finds by argument-dependent lookup; for the sorted and the ordered JSON
 * type alike they go through one encode and one decode template, so both types follow the same
 * rules. Reading is strict: a missing key or a wrong type throws, and no default is filled in.
 */
#include "Varnel/store/drive_settings.h"

#include <limits>
#include <string>

#include "Varnel/platform/hasher.h"

namespace varnel {
namespace {

template <typename Json>
void encode(Json& json, const DriveSettings& settings) {
  json = Json::object();
  json["cacheLimitBytes"] = settings.cacheLimitBytes;
  json["evictAfterDays"] = settings.evictAfterDays;
  json["uploadLimitBytesPerSecond"] = settings.uploadLimitBytesPerSecond;
  json["launchAtLogin"] = settings.launchAtLogin;
}

[[noreturn]] void throwTypeMismatch(const char* key, const char* expected) {
  throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be " + expected,
                                           nullptr);
}

template <typename Integer, typename Json>
Integer decodeInteger(const Json& json, const char* key) {
  const Json& value = json.at(key);
  // Parsed non-negative numbers are held as unsigned, so they are compared with the target's
  // maximum before get could wrap them: for std::int64_t, 9223372036854775807 is accepted and
  // 9223372036854775808 is refused. A floating-point 14.0 is refused too.
  bool fits =
      value.is_number_integer() &&
      !(value.is_number_unsigned() &&
        value.template get<std::uint64_t>() > std::uint64_t{std::numeric_limits<Integer>::max()});
  if (!fits) throwTypeMismatch(key, "an integer");
  return value.template get<Integer>();
}

template <typename Json>
void decode(const Json& json, DriveSettings& settings) {
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(302, "settings must be a JSON object", nullptr);
  }
  // Filled apart and assigned last, so a missing key or a wrong type throws with the caller's
  // settings unchanged.
  DriveSettings decoded;
  decoded.cacheLimitBytes = decodeInteger<std::int64_t>(json, "cacheLimitBytes");
  decoded.evictAfterDays = decodeInteger<std::intptr_t>(json, "evictAfterDays");
  decoded.uploadLimitBytesPerSecond =
      decodeInteger<std::int64_t>(json, "uploadLimitBytesPerSecond");
  const Json& launch = json.at("launchAtLogin");
  if (!launch.is_boolean()) throwTypeMismatch("launchAtLogin", "a boolean");
  decoded.launchAtLogin = launch.template get<bool>();
  settings = decoded;
}

}  // namespace

void to_json(nlohmann::json& json, const DriveSettings& settings) { encode(json, settings); }
void to_json(nlohmann::ordered_json& json, const DriveSettings& settings) {
  encode(json, settings);
}
void from_json(const nlohmann::json& json, DriveSettings& settings) { decode(json, settings); }
void from_json(const nlohmann::ordered_json& json, DriveSettings& settings) {
  decode(json, settings);
}

}  // namespace varnel

std::size_t std::hash<varnel::DriveSettings>::operator()(
    const varnel::DriveSettings& settings) const noexcept {
  // Mixes the same four fields that equality compares, so equal settings hash equally.
  return varnel::Hasher()
      .combine(settings.cacheLimitBytes)
      .combine(settings.evictAfterDays)
      .combine(settings.uploadLimitBytesPerSecond)
      .combine(settings.launchAtLogin)
      .finalize();
}
