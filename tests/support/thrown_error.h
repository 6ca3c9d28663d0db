// tests/support/thrown_error.h
//
// Catching the error a call throws, for tests that compare it with the expected one.

#ifndef TESTS_SUPPORT_THROWN_ERROR_H_
#define TESTS_SUPPORT_THROWN_ERROR_H_

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>

namespace varnel::testing {

// The error of type `E` that `call` throws; none (and a test failure) when it throws nothing or
// something else.
template <typename E>
std::optional<E> thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "threw another error: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "threw nothing";
  return std::nullopt;
}

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_THROWN_ERROR_H_
