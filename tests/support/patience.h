// tests/support/patience.h
//
// How long a test waits for something another thread or process brings about.

#ifndef TESTS_SUPPORT_PATIENCE_H_
#define TESTS_SUPPORT_PATIENCE_H_

#include <chrono>

namespace varnel::testing {

// The real time after which a test's wait for an event gives up and fails. Only a hang takes this
// long: a sanitizer build on a loaded machine, with suites run side by side on two cores, has been
// seen to take more than ten seconds for one connection and pull. Well below CTest's time-out of a
// test (300 s), so that a hang fails naming the wait that did not end instead of being killed.
inline constexpr std::chrono::seconds kPatience{120};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_PATIENCE_H_
