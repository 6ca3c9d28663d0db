// tests/api/api_test_support.h
//
// Shared pieces of the API client's tests: another process that holds a lock file.

#ifndef TESTS_API_API_TEST_SUPPORT_H_
#define TESTS_API_API_TEST_SUPPORT_H_

#include <filesystem>
#include <memory>

#include "tests/support/child_process.h"

namespace varnel::testing {

// Starts the lock_holder program on `lockFile` and returns once it holds the lock (the process
// ends, and the lock with it, when the returned value is destroyed). Throws std::runtime_error when
// the holder has not taken the lock within 30 seconds.
std::unique_ptr<ChildProcess> holdLockInAnotherProcess(const std::filesystem::path& lockFile);

}  // namespace varnel::testing

#endif  // TESTS_API_API_TEST_SUPPORT_H_
