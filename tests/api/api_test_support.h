// tests/api/api_test_support.h
//
// A fake drive server with an API client signed in to it, helpers to catch the client's errors,
// and another process that holds a lock file.

#ifndef TESTS_API_API_TEST_SUPPORT_H_
#define TESTS_API_API_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Varnel/api/api_client.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/curl_transport.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/thrown_error.h"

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

// Starts the lock_holder program on `lockFile` and returns once it holds the lock (the process
// ends, and the lock with it, when the returned value is destroyed). Throws std::runtime_error when
// the holder has not taken the lock within 30 seconds.
std::unique_ptr<ChildProcess> holdLockInAnotherProcess(const std::filesystem::path& lockFile);

}  // namespace varnel::testing

#endif  // TESTS_API_API_TEST_SUPPORT_H_
