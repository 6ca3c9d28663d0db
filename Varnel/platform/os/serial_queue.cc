#include "Varnel/platform/os/serial_queue.h"

#include <optional>
#include <utility>

#include "Varnel/platform/base/mutex.h"

namespace varnel {

SerialQueue::SerialQueue(const Clock& clock)
    : clock_(clock), worker_([this](std::stop_token stop) { runWorker(std::move(stop)); }) {}

SerialQueue::~SerialQueue() {
  worker_.request_stop();
  {
    MutexLock lock(mutex_);
    wake_.request_stop();
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  // A queue destroyed from its own work item leaves the worker to end by itself.
  if (worker_.joinable()) worker_.detach();
}

void SerialQueue::async(std::function<void()> work) {
  Instant now = clock_.monotonicNow();
  MutexLock lock(mutex_);
  // Delayed items whose time came before this submission go ahead of it, even when the worker
  // has not woken up to them yet.
  promoteDueItems(now);
  ready_.push_back(std::move(work));
  wake_.request_stop();
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  Instant due = clock_.monotonicNow() + delay;
  MutexLock lock(mutex_);
  delayed_.emplace(due, std::move(work));
  wake_.request_stop();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

void SerialQueue::promoteDueItems(Instant now) {
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    ready_.push_back(std::move(delayed_.begin()->second));
    delayed_.erase(delayed_.begin());
  }
}

void SerialQueue::runWorker(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::function<void()> next;
    std::optional<Instant> next_due;
    std::stop_token wait_token;
    {
      MutexLock lock(mutex_);
      promoteDueItems(clock_.monotonicNow());
      if (!ready_.empty()) {
        next = std::move(ready_.front());
        ready_.pop_front();
      } else {
        if (!delayed_.empty()) next_due = delayed_.begin()->first;
        wake_ = std::stop_source();
        wait_token = wake_.get_token();
      }
    }
    if (next) {
      next();
      continue;
    }
    // Sleep until the next delayed item is due, a new item arrives, or the queue stops.
    std::stop_callback forward_stop(stop, [this] {
      MutexLock lock(mutex_);
      wake_.request_stop();
    });
    // Woken early or not, the loop looks again at what is due and whether it stops.
    static_cast<void>(clock_.sleepUntil(next_due.value_or(Instant::max()), wait_token));
  }
}

}  // namespace varnel
