// Varnel/platform/os/shared_task.h
//
// A task that several callers await: one piece of work whose outcome (a value or an error) reaches
// every waiter. Each waiter waits with its own deadline on the injectable `Clock` and its own stop
// token; a waiter that gives up (its deadline passes or it is stopped) only stops waiting, and the
// work goes on for everyone else. Nothing a waiter does cancels the work.
//
//   SharedTask<Bytes> fetch = SharedTask<Bytes>::start(pool, [file](std::stop_token) {
//     return download(file);
//   });
//   Bytes bytes = fetch.wait(clock, deadline, stop, [] { return RangeFetcherError::timedOut(); });
//
// A `SharedTask` is a handle: copies share one state, which lives as long as any handle or the
// running work holds it. Work started with `start` holds the state itself, so the state outlives
// every waiter that gives up and every service that dropped its handle.

#ifndef VARNEL_PLATFORM_OS_SHARED_TASK_H_
#define VARNEL_PLATFORM_OS_SHARED_TASK_H_

#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/thread_pool.h"

namespace varnel {

// Thread-safe: any number of threads may wait on, finish or copy handles of one task at once.
// REQUIRES: `T` is void or a copyable value type (each waiter receives its own copy; share large
// results as std::shared_ptr<const X>).
template <typename T>
class SharedTask final {
 public:
  // What the task holds once it has finished: `T`, or std::monostate for a task of nothing.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // A task that has not finished; it finishes by `finish`, `fail` or `run`.
  SharedTask() : state_(std::make_shared<State>()) {}

  // Starts `work(std::stop_token) -> T` on `pool` and returns the task. The work's value or
  // exception becomes the outcome. The stop token given to the work is the pool's (requested only
  // when the pool is destroyed); work that the pool drops unstarted fails the task with
  // CancellationError. `Work` need only be movable.
  template <typename Work>
  static SharedTask start(ThreadPool& pool, Work work) {
    SharedTask task;
    auto job = std::make_shared<Job<Work>>(task.state_, std::move(work));
    pool.submit([job](std::stop_token stop) { job->run(std::move(stop)); });
    return task;
  }

  // Runs `work(stop) -> T` on the calling thread and makes its value or exception the outcome
  // (unless the task had already finished). Never throws.
  template <typename Work>
  void run(Work&& work, std::stop_token stop = {}) const noexcept {
    try {
      if constexpr (std::is_void_v<T>) {
        work(std::move(stop));
        finish();
      } else {
        finish(work(std::move(stop)));
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Decides the outcome: the first of `finish` and `fail` wins and wakes every waiter; later calls
  // change nothing. Each returns whether it decided.
  bool finish(Value value = Value()) const { return decide(Outcome(std::move(value))); }
  bool fail(std::exception_ptr error) const { return decide(Outcome(std::move(error))); }

  // Whether the outcome is decided.
  bool done() const {
    MutexLock lock(state_->mutex);
    return state_->outcome.has_value();
  }

  // Waits, without a deadline, until the task finishes, and returns its value or throws its error.
  // Throws CancellationError when `stop` is requested first.
  T wait(std::stop_token stop = {}) const {
    MutexLock lock(state_->mutex);
    if (!state_->finished.wait(
            lock, stop, [&]() REQUIRES(state_->mutex) { return state_->outcome.has_value(); })) {
      throw CancellationError();
    }
    return take(*state_->outcome);
  }

  // Waits until the task finishes, `clock`'s continuous time reaches `deadline`, or `stop` is
  // requested, whichever comes first: returns the value or throws the task's error; throws
  // CancellationError when stopped (also when already stopped on entry); throws the exception
  // object that `timedOut()` returns when the deadline passes. An outcome already decided on entry
  // is returned even if the deadline has passed. The sleep is `clock.sleepUntil`, so a manual
  // clock's advance fires the deadline.
  template <typename OnTimeout>
  T wait(const Clock& clock, Instant deadline, std::stop_token stop,
         const OnTimeout& timedOut) const {
    std::stop_source wake;
    typename std::list<std::stop_source>::iterator registration;
    {
      MutexLock lock(state_->mutex);
      if (state_->outcome) return take(*state_->outcome);
      throwIfStopped(stop);
      registration = state_->sleepers.insert(state_->sleepers.end(), wake);
    }
    {
      std::stop_callback forward_stop(stop, [&wake] { wake.request_stop(); });
      clock.sleepUntil(deadline, wake.get_token());
    }
    MutexLock lock(state_->mutex);
    state_->sleepers.erase(registration);
    if (state_->outcome) return take(*state_->outcome);
    throwIfStopped(stop);
    throw timedOut();
  }

 private:
  using Outcome = std::variant<Value, std::exception_ptr>;

  struct State {
    Mutex mutex;
    std::condition_variable_any finished;                    // for waiters without a clock
    std::optional<Outcome> outcome GUARDED_BY(mutex);        // set once
    std::list<std::stop_source> sleepers GUARDED_BY(mutex);  // one per clock waiter
  };

  // The work of `start`, owned by the pool's queue entry. Dropped unrun, it fails the task.
  template <typename Work>
  struct Job {
    Job(std::shared_ptr<State> state, Work work) : task(std::move(state)), work(std::move(work)) {}
    ~Job() {
      if (!ran) task.fail(std::make_exception_ptr(CancellationError()));
    }
    void run(std::stop_token stop) {
      ran = true;
      task.run(work, std::move(stop));
    }
    SharedTask task;
    Work work;
    bool ran = false;  // touched only by the thread that runs or destroys the job
  };

  explicit SharedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static T take(const Outcome& outcome) {
    if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
      std::rethrow_exception(*error);
    }
    if constexpr (!std::is_void_v<T>) return std::get<Value>(outcome);
  }

  bool decide(Outcome outcome) const {
    std::list<std::stop_source> woken;
    {
      MutexLock lock(state_->mutex);
      if (state_->outcome) return false;
      state_->outcome = std::move(outcome);
      woken = state_->sleepers;  // copies share the waiters' stop states
      state_->finished.notify_all();
    }
    for (std::stop_source& sleeper : woken) sleeper.request_stop();
    return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_SHARED_TASK_H_
