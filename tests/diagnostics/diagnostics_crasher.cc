// Crashes with SIGSEGV, leaving a core dump for the system's crash reporter: the signal goes back
// to its default action first (a sanitizer's handler would turn it into an ordinary exit), and the
// core size limit is lifted as far as this process may.

#include <signal.h>
#include <sys/resource.h>

int main() {
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
    rlimit current{};
    getrlimit(RLIMIT_CORE, &current);
    current.rlim_cur = current.rlim_max;
    setrlimit(RLIMIT_CORE, &current);
  }
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  return 1;
}
