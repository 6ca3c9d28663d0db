#include "Varnel/platform/os/thread_pool.h"

#include <stdexcept>
#include <utility>

#include "Varnel/platform/base/mutex.h"

namespace varnel {

ThreadPool::ThreadPool(std::size_t threadCount) {
  if (threadCount == 0) throw std::invalid_argument("a thread pool needs at least one thread");
  workers_.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { runWorker(std::move(stop)); });
  }
}

ThreadPool::~ThreadPool() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  for (std::jthread& worker : workers_) worker.request_stop();
  for (std::jthread& worker : workers_) worker.join();
  // Destroyed outside the lock: an item's destructor may wake waiters or submit (and be dropped).
  std::deque<Work> never_started;
  {
    MutexLock lock(mutex_);
    never_started.swap(pending_);
  }
}

void ThreadPool::submit(Work work) {
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      pending_.push_back(std::move(work));
      available_.notify_one();
      return;
    }
  }
  // `work` is destroyed here, outside the lock.
}

void ThreadPool::runWorker(std::stop_token stop) {
  while (true) {
    Work next;
    {
      MutexLock lock(mutex_);
      // The wait gives true for pending work even once stop is requested: check stop itself.
      available_.wait(lock, stop, [this]() REQUIRES(mutex_) { return !pending_.empty(); });
      if (stop.stop_requested()) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    next(stop);
  }
}

}  // namespace varnel
