// Varnel/store/settings_store.h
//
// Reads and writes the user's preferences (DriveSettings) in a user-defaults domain, normally the
// product's app group's, so that every process of the product sees the same values.

#ifndef VARNEL_STORE_SETTINGS_STORE_H_
#define VARNEL_STORE_SETTINGS_STORE_H_

#include <functional>
#include <string_view>

#include "Varnel/platform/os/logger.h"
#include "Varnel/platform/os/user_defaults.h"
#include "Varnel/store/drive_settings.h"

namespace varnel {

// Stored form: the entries "cacheLimitBytes", "evictAfterDays", "uploadLimitBytesPerSecond"
// (integers) and "launchAtLogin" (a boolean) of the domain; other entries are kept as they are.
//
// Safe to use from any thread and any number of processes: reads see one complete version of the
// domain, and every write (save, update) is one read-change-write under the domain's exclusive
// lock, so updates of different fields made at once in several processes are all kept.
//
// A domain file that exists but cannot be read (no access, not a regular file, too large, a
// symbolic link) is never overwritten: load reads the defaults and logs why, save and update fail.
// Every failure is logged as an error to the store's logger.
class SettingsStore final {
 public:
  // The logger of stores made without one: the system log, category "SettingsStore".
  static Logger defaultLogger();

  // Reads and writes `defaults`.
  explicit SettingsStore(UserDefaults defaults, Logger logger = defaultLogger());

  // Reads and writes the domain of the suite `suite_name`: the group's defaults
  // (AppGroup::userDefaults) when it names one of the product's app groups whose container can
  // be found; otherwise, as the platform refuses any other suite, the user's standard defaults
  // ("<data folder>/quillbox/Preferences/standard.json"; without a data folder, a domain kept
  // nowhere, which reads as empty and takes no writes).
  explicit SettingsStore(std::string_view suite_name, Logger logger = defaultLogger());

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The user-defaults domain in which the settings live.
  const UserDefaults& defaults() const { return defaults_; }

  // The stored settings. Each field falls back on its own to its default when its entry is
  // missing or of the wrong kind: the integers need a number (floating-point numbers are cut
  // toward zero, booleans count as 1 and 0), launchAtLogin a boolean or a number that is exactly
  // 0 or 1. Wrong entries are ignored, not repaired. Never fails: a domain file that cannot be
  // read gives the defaults, and the reason is logged.
  DriveSettings load() const;

  // Writes all four entries. When the domain cannot be read, locked or written, nothing is
  // written, the reason is logged and std::filesystem::filesystem_error is thrown (see
  // UserDefaults::modify); the stored file is then left as it was.
  void save(const DriveSettings& settings) const;

  // The stored settings, as load().
  DriveSettings settings() const { return load(); }

  // Loads, lets `change` edit the value and saves the result (all four entries, each with the
  // value just loaded unless `change` changed it), holding the domain's lock throughout. When
  // `change` throws, nothing is written and the exception propagates; other failures are those of
  // save. `change` must not use this store's domain itself.
  void update(const std::function<void(DriveSettings&)>& change) const;

 private:
  UserDefaults defaults_;
  Logger logger_;
};

}  // namespace varnel

#endif  // VARNEL_STORE_SETTINGS_STORE_H_
