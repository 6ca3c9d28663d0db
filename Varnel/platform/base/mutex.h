// Varnel/platform/base/mutex.h
//
// The library's lock: a std::mutex that clang's thread-safety analysis knows as a lock, and the
// scoped holder that takes it. Members a Mutex guards are marked GUARDED_BY (see
// thread_annotations.h), so touching one without its lock fails the clang build.
//
// Waiting on a condition: MutexLock is lockable, so std::condition_variable_any waits on it:
//
//   MutexLock lock(mutex_);
//   changed_.wait(lock, stop, [&]() REQUIRES(mutex_) { return ready_; });
//
// The predicate runs with the lock held; REQUIRES on it lets it read guarded members.
//
// Letting go in the middle (network I/O, a wait, a call into another service): `unlock` and
// `lock` of the MutexLock in the function that made it, or a MutexUnlock scope in a function
// handed the caller's MutexLock:
//
//   void Core::renameLocked(MutexLock& lock) REQUIRES(mutex_) {
//     {
//       MutexUnlock unlocked(lock, mutex_);
//       api_->move(...);
//     }
//     ...  // mutex_ is held again
//   }

#ifndef VARNEL_PLATFORM_BASE_MUTEX_H_
#define VARNEL_PLATFORM_BASE_MUTEX_H_

#include <cassert>
#include <mutex>

#include "Varnel/platform/base/thread_annotations.h"

namespace varnel {

// A non-recursive exclusive lock. Thread-safe; not copyable or movable.
class CAPABILITY("mutex") Mutex final {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds this lock, where it cannot see so itself (a
  // callback the lock holder runs). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction. `unlock` and `lock` let go of it and take it
// again within the scope (a condition variable's wait does both); the destructor lets go only
// if it is held. Not thread-safe: one thread owns a MutexLock.
class SCOPED_CAPABILITY MutexLock final {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  friend class MutexUnlock;

  Mutex& mutex_;
  bool held_ = true;
};

// Lets go of the Mutex that a MutexLock holds for its own lifetime and takes it again at its end,
// also when an exception leaves the scope. For a function handed the caller's MutexLock, whose
// `unlock` the analysis cannot follow through a reference: naming the Mutex here lets it check
// that nothing it guards is touched in the scope. REQUIRES: `lock` holds `mutex`. Not
// thread-safe: used by the thread that owns `lock`.
class SCOPED_CAPABILITY MutexUnlock final {
 public:
  MutexUnlock(MutexLock& lock, Mutex& mutex) RELEASE(mutex) : lock_(lock) {
    assert(&lock.mutex_ == &mutex && lock.held_);
    (void)mutex;
    lock_.unlock();
  }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;
  ~MutexUnlock() RELEASE() { lock_.lock(); }

 private:
  MutexLock& lock_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_MUTEX_H_
