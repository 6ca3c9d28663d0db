// tests/support/gate.h
//
// A one-way gate for tests of concurrent code: work waits at it until the test opens it. Held by
// shared_ptr and paired with a `GateOpener` declared after the thread pool or thread that waits at
// it, so a test that ends early (a failed assertion) opens the gate before it joins the waiters.

#ifndef TESTS_SUPPORT_GATE_H_
#define TESTS_SUPPORT_GATE_H_

#include <condition_variable>
#include <memory>
#include <mutex>

#include "Varnel/platform/base/mutex.h"

namespace varnel::testing {

// Thread-safe.
class Gate final {
 public:
  // Lets every waiter through, now and later. Opening an open gate does nothing.
  void open() {
    MutexLock lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

  // Blocks until the gate is open.
  void wait() {
    MutexLock lock(mutex_);
    opened_.wait(lock, [this]() REQUIRES(mutex_) { return open_; });
  }

 private:
  Mutex mutex_;
  std::condition_variable_any opened_;
  bool open_ GUARDED_BY(mutex_) = false;
};

// Opens its gate when it goes out of scope.
struct GateOpener {
  std::shared_ptr<Gate> gate;
  ~GateOpener() { gate->open(); }
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_GATE_H_
