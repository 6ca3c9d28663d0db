// tests/api/api_test_support.h
//
// A fake drive server with an API client signed in to it, and helpers to catch the client's
// errors.

#ifndef TESTS_API_API_TEST_SUPPORT_H_
#define TESTS_API_API_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Varnel/api/api_client.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/curl_transport.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/manual_clock.h"

namespace varnel::testing {

class APIClientFixture : public ::testing::Test {
 protected:
  APIClientFixture()
      : store_(std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"})),
        clock_(std::make_shared<ManualClock>()),
        client_(server_.baseURL(), store_, std::make_shared<CurlTransport>(), std::nullopt, {},
                clock_) {}
  ~APIClientFixture() override { server_.releaseHangs(); }

  // The last request the server received; fails the test when there is none.
  RecordedRequest lastRequest() const {
    std::vector<RecordedRequest> log = server_.requests();
    if (log.empty()) {
      ADD_FAILURE() << "no request reached the server";
      return {};
    }
    return log.back();
  }

  FakeDriveServer server_;
  std::shared_ptr<InMemoryTokenStore> store_;
  std::shared_ptr<ManualClock> clock_;
  APIClient client_;
};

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

#endif  // TESTS_API_API_TEST_SUPPORT_H_
