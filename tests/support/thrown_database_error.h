// tests/support/thrown_database_error.h
//
// Runs an action that must fail with a DatabaseError and hands the error to the test.

#ifndef TESTS_SUPPORT_THROWN_DATABASE_ERROR_H_
#define TESTS_SUPPORT_THROWN_DATABASE_ERROR_H_

#include <gtest/gtest.h>

#include <functional>

#include "Varnel/platform/sqlite/database_error.h"

namespace varnel::testing {

// The DatabaseError that `action` throws. When it throws none, the test fails and the result is
// an error with code 0 and the message "no error".
inline DatabaseError thrownDatabaseError(const std::function<void()>& action) {
  try {
    action();
  } catch (const DatabaseError& error) {
    return error;
  }
  ADD_FAILURE() << "no DatabaseError was thrown";
  return DatabaseError(0, "no error");
}

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_THROWN_DATABASE_ERROR_H_
