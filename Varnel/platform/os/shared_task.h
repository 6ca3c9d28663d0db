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
    // The queue entry is the job's only owner: the work, and what it holds, then always goes on the
    // pool's side, never on this thread once a quick worker has already run it.
    pool.submit([job = std::make_shared<Job<Work>>(task.state_, std::move(work))](
                    std::stop_token stop) { job->run(std::move(stop)); });
    return task;
  }

  // Runs `work(stop) -> T` on the calling thread and makes its value or exception the outcome
  // (unless the task had already finished). Never throws.
  template <typename Work>
  void run(Work&& work, std::stop_token stop = {}) const noexcept {
    decide(state_, attempt(work, std::move(stop)));
  }

  // Decides the outcome: the first of `finish` and `fail` wins and wakes every waiter; later calls
  // change nothing. Each returns whether it decided.
  bool finish(Value value = Value()) const& {
    return decide(state_, Outcome(std::in_place_index<0>, std::move(value)));
  }
  bool fail(std::exception_ptr error) const& { return decide(state_, Outcome(std::move(error))); }

  // As above, for the side that does the work: this handle lets go of the task inside the critical
  // section that publishes the outcome, and is empty afterwards (only destroying or assigning it is
  // allowed then). So when it is the last handle, an error the waiters read is freed before any of
  // them can see it, never after one of them caught it: pass an error taken out of its catch block
  // (`std::current_exception()` kept in a variable, the block left), and keep no other copy of it.
  bool finish(Value value = Value()) && {
    return decide(std::move(state_), Outcome(std::in_place_index<0>, std::move(value)));
  }
  bool fail(std::exception_ptr error) && {
    return decide(std::move(state_), Outcome(std::move(error)));
  }

  // Whether the outcome is decided.
  bool done() const {
    MutexLock lock(state_->signal->mutex);
    return state_->outcome.has_value();
  }

  // Waits, without a deadline, until the task finishes, and returns its value or throws its error.
  // Throws CancellationError when `stop` is requested first.
  T wait(std::stop_token stop = {}) const {
    Signal& signal = *state_->signal;
    MutexLock lock(signal.mutex);
    if (!signal.finished.wait(lock, stop, [&] { return state_->outcome.has_value(); })) {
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
    Signal& signal = *state_->signal;
    std::stop_source wake;
    typename std::list<std::stop_source>::iterator registration;
    {
      MutexLock lock(signal.mutex);
      if (state_->outcome) return take(*state_->outcome);
      throwIfStopped(stop);
      registration = signal.sleepers.insert(signal.sleepers.end(), wake);
    }
    {
      std::stop_callback forward_stop(stop, [&wake] { wake.request_stop(); });
      // What woke it (the outcome, the stop, the deadline) is looked up below.
      static_cast<void>(clock.sleepUntil(deadline, wake.get_token()));
    }
    MutexLock lock(signal.mutex);
    signal.sleepers.erase(registration);
    if (state_->outcome) return take(*state_->outcome);
    throwIfStopped(stop);
    throw timedOut();
  }

 private:
  using Outcome = std::variant<Value, std::exception_ptr>;

  // How waiters are woken. Apart from the outcome, so that a deciding side can let go of its hold
  // on the outcome while it still holds the lock (see `decide`).
  struct Signal {
    Mutex mutex;
    std::condition_variable_any finished;                    // for waiters without a clock
    std::list<std::stop_source> sleepers GUARDED_BY(mutex);  // one per clock waiter
  };

  struct State {
    const std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    // Set once, under signal->mutex (which the analysis cannot name from here).
    std::optional<Outcome> outcome;
  };

  // The work of `start`, owned by the pool's queue entry. Dropped unrun, it fails the task.
  template <typename Work>
  struct Job {
    Job(std::shared_ptr<State> state, Work work) : state(std::move(state)), work(std::move(work)) {}
    ~Job() {
      if (state) decide(std::move(state), Outcome(std::make_exception_ptr(CancellationError())));
    }
    void run(std::stop_token stop) { decide(std::move(state), attempt(work, std::move(stop))); }

    // The work's hold on the task, given up when it decides. Touched only by the thread that runs
    // or destroys the job.
    std::shared_ptr<State> state;
    Work work;
  };

  explicit SharedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static T take(const Outcome& outcome) {
    if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
      std::rethrow_exception(*error);
    }
    if constexpr (!std::is_void_v<T>) return std::get<Value>(outcome);
  }

  // Runs `work` and returns its value or its exception. The exception is taken out of the catch
  // block, so that the handler's own reference to it has ended before any waiter can see it.
  template <typename Work>
  static Outcome attempt(Work& work, std::stop_token stop) noexcept {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        work(std::move(stop));
        return Outcome(std::in_place_index<0>);
      } else {
        return Outcome(std::in_place_index<0>, work(std::move(stop)));
      }
    } catch (...) {
      error = std::current_exception();
    }
    return Outcome(std::move(error));
  }

  // Makes `outcome` the task's unless it is decided, wakes every waiter, and returns whether it
  // decided. `hold` is the caller's reference to the state; it is let go inside the critical
  // section that publishes the outcome. So a deciding thread whose hold is the last one frees the
  // outcome before any waiter can have seen it, never after a waiter caught its error and let go
  // of it: a release that the C++ runtime orders with the catch only through a reference count
  // that ThreadSanitizer cannot see.
  static bool decide(std::shared_ptr<State> hold, Outcome outcome) {
    const std::shared_ptr<Signal> signal = hold->signal;  // the lock outlives the hold
    std::list<std::stop_source> woken;
    bool decided = false;
    {
      MutexLock lock(signal->mutex);
      if (!hold->outcome) {
        hold->outcome = std::move(outcome);
        woken = signal->sleepers;  // copies share the waiters' stop states
        signal->finished.notify_all();
        decided = true;
      }
      hold.reset();
    }
    for (std::stop_source& sleeper : woken) sleeper.request_stop();
    return decided;
  }

  std::shared_ptr<State> state_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_SHARED_TASK_H_
