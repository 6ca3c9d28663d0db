// Posts a notification name a number of times, for the two-process notification tests.
// Usage: store_notification_poster <name> <count>

#include <cstdio>
#include <cstdlib>

#include "Varnel/store/darwin_notifier.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <name> <count>\n", argv[0]);
    return 2;
  }
  int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) varnel::DarwinNotifier::post(argv[1]);
  return 0;
}
