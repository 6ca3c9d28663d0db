// tests/models/coding_test_support.h
//
// Small helpers for the wire-model tests: decode-and-write-again, and catching a DecodingError.

#ifndef TESTS_MODELS_CODING_TEST_SUPPORT_H_
#define TESTS_MODELS_CODING_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/decoding_error.h"

namespace varnel::testing {

// Reads `text` as a `T` and writes it again; throws what decoding throws.
using RoundTrip = std::function<std::string(std::string_view)>;

template <typename T>
std::string roundTrip(std::string_view text) {
  return APICoding::encode(APICoding::decode<T>(text));
}

// The DecodingError that `run(text)` throws; fails the test when it throws none.
inline DecodingError decodingFailure(const RoundTrip& run, std::string_view text) {
  try {
    std::string written = run(text);
    ADD_FAILURE() << "decoded " << text << " as " << written;
  } catch (const DecodingError& error) {
    return error;
  }
  return DecodingError(DecodingError::Kind::dataCorrupted, {}, "no error");
}

}  // namespace varnel::testing

#endif  // TESTS_MODELS_CODING_TEST_SUPPORT_H_
