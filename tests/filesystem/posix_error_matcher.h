// tests/filesystem/posix_error_matcher.h
//
// The POSIX error number an action fails with, for tables of expected errors.

#ifndef TESTS_FILESYSTEM_POSIX_ERROR_MATCHER_H_
#define TESTS_FILESYSTEM_POSIX_ERROR_MATCHER_H_

#include <functional>
#include <string>
#include <system_error>

namespace varnel::testing {

// The code of the std::system_error in the generic category that `action` throws; 0 when it
// returns normally. Any other exception passes to the test (which then fails).
inline int thrownErrno(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& error) {
    if (error.code().category() != std::generic_category()) throw;
    return error.code().value();
  }
  return 0;
}

}  // namespace varnel::testing

#endif  // TESTS_FILESYSTEM_POSIX_ERROR_MATCHER_H_
