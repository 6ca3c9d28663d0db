// Varnel/platform/os/thread_pool.h
//
// A thread pool: a fixed number of worker threads that run submitted work items, several at a time,
// in no fixed order. The pool owns its threads: destroying it stops them and joins them, so no work
// item outlives the pool.
//
//   ThreadPool pool(4);
//   pool.submit([state = shared](std::stop_token stop) { state->fill(stop); });
//
// A work item keeps what it needs alive by capturing shared ownership of it (a shared_ptr to a
// state object), never a reference to a service that may go away first.

#ifndef VARNEL_PLATFORM_OS_THREAD_POOL_H_
#define VARNEL_PLATFORM_OS_THREAD_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "Varnel/platform/base/mutex.h"

namespace varnel {

// Thread-safe: `submit` may be called from any thread, also from a work item.
class ThreadPool final {
 public:
  // A work item. Its stop token is requested when the pool is being destroyed, so long work can
  // end early. A work item must not throw; an escaping exception terminates the process.
  using Work = std::function<void(std::stop_token)>;

  // Starts `threadCount` workers. Throws std::invalid_argument when it is 0.
  explicit ThreadPool(std::size_t threadCount);

  // Requests stop of the running items, waits for them to return, then destroys the items that
  // never started, on the calling thread (an item that owns the last reference to a shared task
  // fails that task with CancellationError, so its waiters wake). REQUIRES: not called from a
  // work item of this pool (that worker would join itself); work must therefore not hold the last
  // reference to the pool's owner.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `work` to run on the next free worker. Work submitted once destruction has begun is
  // destroyed without running.
  void submit(Work work);

  std::size_t threadCount() const noexcept { return workers_.size(); }

 private:
  void runWorker(std::stop_token stop);

  Mutex mutex_;
  std::condition_variable_any available_;
  std::deque<Work> pending_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;

  std::vector<std::jthread> workers_;  // last member: started after the state above
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_THREAD_POOL_H_
