// Observes one of the product's notifications in a process of its own and acknowledges each
// signal it takes, for tests that count what reaches other processes.
//
//   notification_counter <notification name> <fifo>
//
// Starts observing, then writes "r" into <fifo> (the test reads it, so it knows the observation is
// in place), then one "n" for every signal it takes. Exits 0 when <fifo>'s reader has gone, 2
// after 60 seconds without a signal, 1 on a usage or set-up error.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Varnel/platform/os/clock.h"
#include "Varnel/store/darwin_notifier.h"

namespace {

bool writeByte(int fd, char byte) { return ::write(fd, &byte, 1) == 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: notification_counter <name> <fifo>\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a reader that went away is the end, not a crash
  varnel::NotificationStream stream = varnel::DarwinNotifier::observe(argv[1]);
  if (stream.ended()) return 1;
  int fifo = ::open(argv[2], O_WRONLY | O_CLOEXEC);
  if (fifo < 0 || !writeByte(fifo, 'r')) return 1;
  varnel::SystemClock clock;
  for (;;) {
    auto event = stream.wait(clock, clock.monotonicNow() + std::chrono::seconds(60));
    if (event != varnel::NotificationStream::Event::signal) return 2;
    if (!writeByte(fifo, 'n')) return 0;
  }
}
