// tests/support/recorder.h
//
// Keeps the values that work items report, in the order they arrive, for tests of queues and
// timers.

#ifndef TESTS_SUPPORT_RECORDER_H_
#define TESTS_SUPPORT_RECORDER_H_

#include <mutex>
#include <vector>

#include "Varnel/platform/base/mutex.h"

namespace varnel::testing {

// Thread-safe.
class Recorder {
 public:
  void add(int value) {
    MutexLock lock(mutex_);
    values_.push_back(value);
  }
  std::vector<int> values() {
    MutexLock lock(mutex_);
    return values_;
  }

 private:
  Mutex mutex_;
  std::vector<int> values_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_RECORDER_H_
