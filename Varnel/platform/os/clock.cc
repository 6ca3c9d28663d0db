/*
 * Reads the wall clock and CLOCK_BOOTTIME, and sleeps on the latter until a deadline or a stop.
 * Each sleep waits in poll on two descriptors of its own: a timer armed with the absolute
 * deadline, and an eventfd that the stop callback writes to. Concurrent sleeps therefore share no
 * descriptors.
 */
#include "Varnel/platform/os/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {
namespace {

timespec toTimespec(std::chrono::nanoseconds since_epoch) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((since_epoch - seconds).count())};
}

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Date SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Instant SystemClock::monotonicNow() const { return ContinuousClock::now(); }

bool SystemClock::sleepUntil(Instant deadline, std::stop_token stop) const {
  if (stop.stop_requested()) return false;
  // Past this line the deadline is positive, so the timer is never armed with zero, which would
  // disarm it.
  if (monotonicNow() >= deadline) return true;

  FileDescriptor timer(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
  if (!timer.valid()) throwErrno("timerfd_create");
  itimerspec spec{};
  spec.it_value = toTimespec(deadline.time_since_epoch());
  if (timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    throwErrno("timerfd_settime");
  }

  FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) throwErrno("eventfd");
  // Declared after `wake`, so it is destroyed first, waiting for a callback running on another
  // thread before the descriptor closes. A stop requested already runs it right here, and poll
  // then returns at once.
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });

  pollfd fds[2] = {{timer.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  while (true) {
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throwErrno("poll");
    // Checked before the timer, so a stop wins when both are ready.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace varnel
