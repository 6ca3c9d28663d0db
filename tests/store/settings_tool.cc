// Saves settings through a SettingsStore, for the settings tests that need another process: one
// that runs as another user, or one that is killed while it saves. Failures are logged to standard
// error.
// Usage: store_settings_tool <domain file> save <cacheLimitBytes> <evictAfterDays>
//                            <uploadLimitBytesPerSecond> <launchAtLogin 0|1>
//          exits 0 when the save succeeded, 1 when it failed.
//        store_settings_tool <domain file> save-forever
//          saves ever-changing settings until it is killed.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "Varnel/store/settings_store.h"

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 3 ? argv[2] : "";
  if (!((argc == 7 && mode == "save") || (argc == 3 && mode == "save-forever"))) {
    std::fprintf(stderr, "usage: %s <domain file> save <4 values> | save-forever\n", argv[0]);
    return 2;
  }
  varnel::SettingsStore store{
      varnel::UserDefaults(argv[1]),
      varnel::Logger("settings-tool", "SettingsStore", std::make_shared<varnel::StderrLogSink>())};
  try {
    if (mode == "save-forever") {
      for (std::int64_t round = 0;; ++round) store.save({round, 14, round, true});
    }
    store.save(
        {std::atoll(argv[3]), std::atoll(argv[4]), std::atoll(argv[5]), std::atoi(argv[6]) != 0});
  } catch (const std::exception&) {
    return 1;  // the store has logged why
  }
  return 0;
}
