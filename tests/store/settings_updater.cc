// Adds one to a settings field, a number of times, each as its own update of the store, for the
// two-process settings tests.
// Usage: store_settings_updater <domain file> <cacheLimitBytes|uploadLimitBytesPerSecond> <count>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "Varnel/store/settings_store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <domain file> <field> <count>\n", argv[0]);
    return 2;
  }
  varnel::SettingsStore store{varnel::UserDefaults(argv[1])};
  std::string_view field = argv[2];
  int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    store.update([&](varnel::DriveSettings& settings) {
      if (field == "cacheLimitBytes") {
        ++settings.cacheLimitBytes;
      } else {
        ++settings.uploadLimitBytesPerSecond;
      }
    });
  }
  return 0;
}
