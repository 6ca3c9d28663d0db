// Varnel/platform/os/serial_queue.h
//
// A serial queue: one worker thread that runs submitted work items one at a time, in submission
// order, and work items scheduled for a later time on a `Clock` once that time has come (in the
// order in which they come due).

#ifndef VARNEL_PLATFORM_OS_SERIAL_QUEUE_H_
#define VARNEL_PLATFORM_OS_SERIAL_QUEUE_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// Thread-safe: `async` and `asyncAfter` may be called from any thread, also from a work item.
// A work item must not throw; an escaping exception terminates the process.
class SerialQueue final {
 public:
  // `clock` must outlive the queue. The worker starts at once.
  explicit SerialQueue(const Clock& clock);

  // Stops the worker after the work item that is running (if any); pending items are dropped.
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Runs `work` after every item submitted before it and after every delayed item that had come
  // due by the time of this call.
  void async(std::function<void()> work);

  // Runs `work` once the clock's monotonic time reaches now + `delay`; it then queues behind the
  // items already waiting to run.
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work);

  // True when called from this queue's worker thread.
  bool isCurrent() const;

 private:
  void runWorker(std::stop_token stop);
  // Moves delayed items whose time has come to `ready_`.
  void promoteDueItems(Instant now) REQUIRES(mutex_);

  // Constant after construction.
  const Clock& clock_;

  Mutex mutex_;
  std::deque<std::function<void()>> ready_ GUARDED_BY(mutex_);
  std::multimap<Instant, std::function<void()>> delayed_ GUARDED_BY(mutex_);
  std::stop_source wake_ GUARDED_BY(mutex_);  // requested to end the worker's current wait early

  std::jthread worker_;  // last member: started after, and joined before, the state above
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_SERIAL_QUEUE_H_
