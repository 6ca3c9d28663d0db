#include "Varnel/platform/os/timer.h"

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"

namespace varnel {

Timer::Timer(const Clock& clock)
    : clock_(clock), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

Timer::~Timer() {
  thread_.request_stop();
  {
    MutexLock lock(mutex_);
    wake_.request_stop();
  }
  thread_.join();
  std::map<Key, std::function<void()>> dropped;
  {
    MutexLock lock(mutex_);
    dropped.swap(scheduled_);
  }
}

Timer::Id Timer::schedule(Instant due, std::function<void()> work) {
  MutexLock lock(mutex_);
  Id id = nextId_++;
  scheduled_.emplace(Key{due, id}, std::move(work));
  dueOf_.emplace(id, due);
  wake_.request_stop();
  return id;
}

Timer::Id Timer::scheduleAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  return schedule(deadlineAfter(clock_, delay), std::move(work));
}

bool Timer::cancel(Id id) {
  std::function<void()> removed;  // destroyed after the lock is released
  MutexLock lock(mutex_);
  auto found = dueOf_.find(id);
  if (found == dueOf_.end()) return false;
  auto item = scheduled_.find(Key{found->second, id});
  // The thread sleeps towards the first item: once that goes, it sleeps towards the next one.
  if (item == scheduled_.begin()) wake_.request_stop();
  removed = std::move(item->second);
  scheduled_.erase(item);
  dueOf_.erase(found);
  return true;
}

void Timer::run(std::stop_token stop) {
  // Ends the current sleep when the timer is destroyed.
  std::stop_callback forward_stop(stop, [this] {
    MutexLock lock(mutex_);
    wake_.request_stop();
  });
  while (!stop.stop_requested()) {
    std::function<void()> next;
    Instant sleep_until = Instant::max();
    std::stop_token wait_token;
    {
      MutexLock lock(mutex_);
      if (!scheduled_.empty() && scheduled_.begin()->first.first <= clock_.monotonicNow()) {
        auto first = scheduled_.begin();
        next = std::move(first->second);
        dueOf_.erase(first->first.second);
        scheduled_.erase(first);
      } else {
        if (!scheduled_.empty()) sleep_until = scheduled_.begin()->first.first;
        if (stop.stop_requested()) return;
        wake_ = std::stop_source();
        wait_token = wake_.get_token();
      }
    }
    if (next) {
      next();
      continue;
    }
    // Woken early or not, the loop looks again at what is due and whether it stops.
    static_cast<void>(clock_.sleepUntil(sleep_until, wait_token));
  }
}

}  // namespace varnel
