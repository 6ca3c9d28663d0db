// Varnel/sync/idle_timer.h
//
// The silence watch of one event-stream connection. The reader re-arms the timer whenever bytes
// arrive and pauses it while it is busy with work of its own (a pull); a watchdog thread waits in
// `waitForExpiry` and, once the deadline passes, ends the connection. Expiry is final: the reader
// then reports the connection as timed out, whatever error its read ended with.
//
//   IdleTimer idle(clock, 90s);
//   std::jthread watchdog([&](std::stop_token stop) {
//     if (idle.waitForExpiry(stop)) transfer.request_stop();
//   });
//   while (stream.read(piece)) { idle.rearm(); ... }

#ifndef VARNEL_SYNC_IDLE_TIMER_H_
#define VARNEL_SYNC_IDLE_TIMER_H_

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// Thread-safe: the reader and the watchdog use one timer at once. The deadline and the expiry mark
// each sit behind a lock of their own; neither is held across a sleep.
class IdleTimer final {
 public:
  // Armed: the deadline is `timeout` from now on `clock`'s continuous time. `clock` must outlive
  // the timer.
  IdleTimer(const Clock& clock, std::chrono::nanoseconds timeout);

  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Moves the deadline to `timeout` from now (also out of a pause).
  void rearm();

  // Removes the deadline until the next `rearm`: a paused timer does not expire. The watchdog
  // looks again one whole `timeout` later.
  void pause();

  // Whether the deadline passed while the watchdog looked; once set it stays set.
  bool didExpire() const;

  // Sleeps on the clock until the deadline passes, then marks the timer expired and returns true;
  // returns false once `stop` is requested. A deadline moved meanwhile is followed.
  bool waitForExpiry(std::stop_token stop);

 private:
  const Clock& clock_;
  const std::chrono::nanoseconds timeout_;

  mutable Mutex deadlineMutex_;
  std::optional<Instant> deadline_ GUARDED_BY(deadlineMutex_);  // none while paused

  mutable Mutex expiryMutex_;
  bool didExpire_ GUARDED_BY(expiryMutex_) = false;
};

}  // namespace varnel

#endif  // VARNEL_SYNC_IDLE_TIMER_H_
