#include "Varnel/store/settings_store.h"

#include <exception>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/os/user_directories.h"
#include "Varnel/store/app_group.h"

namespace varnel {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCacheLimitBytes = "cacheLimitBytes";
constexpr const char* kEvictAfterDays = "evictAfterDays";
constexpr const char* kUploadLimitBytesPerSecond = "uploadLimitBytesPerSecond";
constexpr const char* kLaunchAtLogin = "launchAtLogin";

UserDefaults standardDefaults() {
  std::optional<std::filesystem::path> data = userDataDirectory();
  if (!data) return UserDefaults(std::filesystem::path());  // nowhere to keep it
  return UserDefaults(*data / DriveIdentifiers::productSlug / "Preferences" / "standard.json");
}

UserDefaults defaultsForSuite(std::string_view suite_name) {
  try {
    if (auto defaults = AppGroup(std::string(suite_name)).userDefaults()) return *defaults;
  } catch (const AppGroup::Error&) {
    // Not a group of the product: the platform refuses the suite.
  }
  return standardDefaults();
}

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

void storeInto(Json& entries, const DriveSettings& settings) {
  entries[kCacheLimitBytes] = settings.cacheLimitBytes;
  entries[kEvictAfterDays] = settings.evictAfterDays;
  entries[kUploadLimitBytesPerSecond] = settings.uploadLimitBytesPerSecond;
  entries[kLaunchAtLogin] = settings.launchAtLogin;
}

}  // namespace

SettingsStore::SettingsStore(UserDefaults defaults) : defaults_(std::move(defaults)) {}

SettingsStore::SettingsStore(std::string_view suite_name)
    : defaults_(defaultsForSuite(suite_name)) {}

DriveSettings SettingsStore::load() const { return settingsFrom(defaults_.dictionary()); }

void SettingsStore::save(const DriveSettings& settings) const {
  update([&](DriveSettings& stored) { stored = settings; });
}

void SettingsStore::update(const std::function<void(DriveSettings&)>& change) const {
  std::exception_ptr change_failure;
  try {
    defaults_.modify([&](Json& entries) {
      DriveSettings settings = settingsFrom(entries);
      try {
        change(settings);
      } catch (...) {
        change_failure = std::current_exception();
        throw;
      }
      storeInto(entries, settings);
    });
  } catch (const std::exception&) {
    if (change_failure) std::rethrow_exception(change_failure);
    // The domain could not be written; the stored values stay as they were.
  }
}

}  // namespace varnel
