// Observes one of the product's notifications in a process of its own, for tests that a
// notification posted by the file-system core reaches other processes.
//
//   notification_observer <notification name> <fifo>
//
// Starts observing, then writes one byte into <fifo> (which the test reads, so it knows the
// observation is in place), then waits up to 30 seconds. Exits 0 when the notification came, 2
// when it did not, 1 on a usage or set-up error.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Varnel/platform/os/clock.h"
#include "Varnel/store/darwin_notifier.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: notification_observer <name> <fifo>\n");
    return 1;
  }
  varnel::NotificationStream stream = varnel::DarwinNotifier::observe(argv[1]);
  if (stream.ended()) return 1;
  int ready = ::open(argv[2], O_WRONLY | O_CLOEXEC);
  if (ready < 0 || ::write(ready, "r", 1) != 1) return 1;
  ::close(ready);
  varnel::SystemClock clock;
  auto event = stream.wait(clock, clock.monotonicNow() + std::chrono::seconds(30));
  return event == varnel::NotificationStream::Event::signal ? 0 : 2;
}
