/*
 * Keeps DriveSettings as four entries in a UserDefaults store, which is picked once at
 * construction: the app group's defaults if the suite has them, else a file in the user's data
 * directory. Reading and updating both go through settingsFrom, which gives each missing entry its
 * default. File system errors are treated differently by direction: load logs them and answers
 * with defaults, while update passes them on to the caller.
 */
#include "Varnel/store/settings_store.h"

#include <filesystem>
#include <string>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/os/user_directories.h"
#include "Varnel/store/app_group.h"

namespace varnel {
namespace {

using Json = nlohmann::ordered_json;

// These keys name the stored entries. After renaming one, a value saved under the old key would no
// longer be found and the default would apply.
constexpr const char* kCacheLimitBytes = "cacheLimitBytes";
constexpr const char* kEvictAfterDays = "evictAfterDays";
constexpr const char* kUploadLimitBytesPerSecond = "uploadLimitBytesPerSecond";
constexpr const char* kLaunchAtLogin = "launchAtLogin";

UserDefaults standardDefaults() {
  std::optional<std::filesystem::path> data = userDataDirectory();
  if (!data) return UserDefaults(std::filesystem::path());  // nowhere to keep it
  const std::filesystem::path product = *data / DriveIdentifiers::productSlug;
  return UserDefaults(product / "Preferences" / "standard.json", product);
}

// The standard file is the fallback in two cases: the group throws AppGroup::Error, or it has no
// defaults to give. Other exceptions reach the caller.
UserDefaults defaultsForSuite(std::string_view suite_name) {
  try {
    if (auto defaults = AppGroup(std::string(suite_name)).userDefaults()) return *defaults;
  } catch (const AppGroup::Error&) {
    // Not a group of the product: the platform refuses the suite.
  }
  return standardDefaults();
}

// A missing key gives an absent value, not 0, so that settingsFrom can put in the field's own
// default, such as 14 for evictAfterDays.
std::optional<std::int64_t> storedInteger(const Json& entries, const char* key) {
  auto entry = entries.find(key);
  if (entry == entries.end()) return std::nullopt;
  return UserDefaults::integerValue(*entry);
}

std::optional<bool> storedBool(const Json& entries, const char* key) {
  auto entry = entries.find(key);
  if (entry == entries.end()) return std::nullopt;
  return UserDefaults::boolValue(*entry);
}

// Each field falls back on its own, so one missing entry does not reset the others. An empty
// object gives 10,000,000,000 bytes, 14 days, no upload limit and launch at login.
DriveSettings settingsFrom(const Json& entries) {
  DriveSettings settings;
  settings.cacheLimitBytes =
      storedInteger(entries, kCacheLimitBytes).value_or(DriveSettings::defaultCacheLimitBytes);
  settings.evictAfterDays = static_cast<std::intptr_t>(
      storedInteger(entries, kEvictAfterDays).value_or(DriveSettings::defaultEvictAfterDays));
  settings.uploadLimitBytesPerSecond =
      storedInteger(entries, kUploadLimitBytesPerSecond).value_or(0);
  settings.launchAtLogin = storedBool(entries, kLaunchAtLogin).value_or(true);
  return settings;
}

// Assigns by key and leaves other entries in the same store as they are.
void storeInto(Json& entries, const DriveSettings& settings) {
  entries[kCacheLimitBytes] = settings.cacheLimitBytes;
  entries[kEvictAfterDays] = settings.evictAfterDays;
  entries[kUploadLimitBytesPerSecond] = settings.uploadLimitBytesPerSecond;
  entries[kLaunchAtLogin] = settings.launchAtLogin;
}

}  // namespace

Logger SettingsStore::defaultLogger() {
  return Logger(std::string(DriveIdentifiers::appBundleID), "SettingsStore", makeSystemLogSink());
}

SettingsStore::SettingsStore(UserDefaults defaults, Logger logger)
    : defaults_(std::move(defaults)), logger_(std::move(logger)) {}

SettingsStore::SettingsStore(std::string_view suite_name, Logger logger)
    : defaults_(defaultsForSuite(suite_name)), logger_(std::move(logger)) {}

DriveSettings SettingsStore::load() const {
  try {
    return settingsFrom(defaults_.entries());
  } catch (const std::filesystem::filesystem_error& error) {
    logger_.error(std::string("cannot load settings, using the defaults: ") + error.what());
    // An empty object sends the failure through the same defaults as missing entries.
    return settingsFrom(Json::object());
  }
}

// Replaces all four values but still goes through update, so unrelated entries survive.
void SettingsStore::save(const DriveSettings& settings) const {
  update([&](DriveSettings& stored) { stored = settings; });
}

void SettingsStore::update(const std::function<void(DriveSettings&)>& change) const {
  bool in_change = false;  // a failure of `change` itself is the caller's, not the store's
  try {
    defaults_.modify([&](Json& entries) {
      DriveSettings settings = settingsFrom(entries);
      in_change = true;
      // The change works on a decoded copy; if it throws, storeInto is not reached and the entries
      // are not touched here.
      change(settings);
      // Reached only when the change returned. If it threw a filesystem_error, the flag is still
      // true and the handler rethrows without logging.
      in_change = false;
      storeInto(entries, settings);
    });
  } catch (const std::filesystem::filesystem_error& error) {
    if (!in_change) logger_.error(std::string("cannot save settings: ") + error.what());
    throw;
  }
}

}  // namespace varnel
