// Varnel/platform/os/timer.h
//
// A timer: one thread that runs work items once their time on a `Clock` has come, in the order in
// which they come due, and lets a scheduled item be cancelled before it runs. For delayed work of
// services (a flush after a quiet spell, a batch window, a retry).

#ifndef VARNEL_PLATFORM_OS_TIMER_H_
#define VARNEL_PLATFORM_OS_TIMER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// Thread-safe: every member may be called from any thread, also from a work item. Items run one
// at a time on the timer's thread; a slow item delays the items after it. A work item must not
// throw; an escaping exception terminates the process.
class Timer final {
 public:
  // Identifies one scheduled item; never reused by one timer.
  using Id = std::uint64_t;

  // `clock` must outlive the timer. The thread starts at once.
  explicit Timer(const Clock& clock);

  // Lets the running item (if any) finish, drops every item still scheduled (destroying it on the
  // calling thread) and joins the thread. REQUIRES: not called from a work item of this timer.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `work` once the clock's continuous time reaches `due` (at once when it has passed).
  Id schedule(Instant due, std::function<void()> work);

  // schedule(now + `delay`), saturated at the end of the clock's range.
  Id scheduleAfter(std::chrono::nanoseconds delay, std::function<void()> work);

  // Removes the item `id` before it runs. Returns true when this call removed it; false when it
  // has already started or run, was cancelled before, or is unknown.
  bool cancel(Id id);

 private:
  using Key = std::pair<Instant, Id>;  // ordered by time, then by scheduling order

  void run(std::stop_token stop);

  // Constant after construction.
  const Clock& clock_;

  Mutex mutex_;
  std::map<Key, std::function<void()>> scheduled_ GUARDED_BY(mutex_);
  std::map<Id, Instant> dueOf_ GUARDED_BY(mutex_);
  Id nextId_ GUARDED_BY(mutex_) = 1;
  std::stop_source wake_ GUARDED_BY(mutex_);  // requested to end the thread's current sleep early

  std::jthread thread_;  // last member: started after, and joined before, the state above
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_TIMER_H_
