// Takes the exclusive lock on a file and keeps it until it is killed, as another process of the
// product refreshing tokens would. Usage: lock_holder <lock file>.

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "Varnel/platform/os/advisory_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lock_holder <lock file>\n");
    return 2;
  }
  try {
    varnel::AdvisoryLock held = varnel::AdvisoryLock::acquire(argv[1]);
    while (true) ::pause();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lock_holder: %s\n", error.what());
    return 1;
  }
}
