// Varnel/platform/base/thread_annotations.h
//
// Lock rules written into declarations, so that clang's -Wthread-safety checks them at compile
// time: a member marked GUARDED_BY(mutex_) may be touched only with mutex_ held, a function marked
// REQUIRES(mutex_) only be called with it held, one marked EXCLUDES(mutex_) only without it.
// Other compilers see nothing; the rules are then comments that the clang build still checks.
//
//   class Counter {
//    public:
//     void add() EXCLUDES(mutex_) {
//       MutexLock lock(mutex_);
//       addLocked();
//     }
//    private:
//     void addLocked() REQUIRES(mutex_) { ++count_; }
//     Mutex mutex_;
//     int count_ GUARDED_BY(mutex_) = 0;
//   };

#ifndef VARNEL_PLATFORM_BASE_THREAD_ANNOTATIONS_H_
#define VARNEL_PLATFORM_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VARNEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARNEL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (Mutex).
#define CAPABILITY(name) VARNEL_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime (MutexLock).
#define SCOPED_CAPABILITY VARNEL_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(lock) VARNEL_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target is read or written only with the lock held.
#define PT_GUARDED_BY(lock) VARNEL_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called only with the locks held.
#define REQUIRES(...) VARNEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the locks held (it takes them itself).
#define EXCLUDES(...) VARNEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes, or lets go of, the locks (or, with no argument, the object itself).
#define ACQUIRE(...) VARNEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARNEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VARNEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns only when the lock is held by the caller.
#define ASSERT_CAPABILITY(lock) VARNEL_THREAD_ANNOTATION(assert_capability(lock))
// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(lock) VARNEL_THREAD_ANNOTATION(lock_returned(lock))
// A function the analysis leaves out, for locking it cannot follow; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS VARNEL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VARNEL_PLATFORM_BASE_THREAD_ANNOTATIONS_H_
