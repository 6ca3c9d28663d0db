// tests/upload/upload_test_support.h
//
// A fake drive server with an API client signed in to it on a manual clock (which starts at the
// server's own date), and the plain HTTP calls of part transfers.

#ifndef TESTS_UPLOAD_UPLOAD_TEST_SUPPORT_H_
#define TESTS_UPLOAD_UPLOAD_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/platform/http/curl_transport.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/manual_clock.h"

namespace varnel::testing {

constexpr std::int64_t kMiB = 1'048'576;

class UploadServerFixture : public ::testing::Test {
 protected:
  UploadServerFixture()
      : clock_(std::make_shared<ManualClock>()),
        transport_(std::make_shared<CurlTransport>()),
        api_(std::make_shared<APIClient>(
            server_.baseURL(),
            std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}), transport_,
            std::nullopt, std::function<void()>{}, clock_)) {}
  ~UploadServerFixture() override {
    server_.releaseHangs();
    server_.storage().releaseHangs();
  }

  // Opens a plain multipart session of `partCount` parts of 1,000 bytes for a new file in the
  // root, with no part addresses in the answer.
  UploadSession openMultipart(std::int64_t partCount, const std::string& name = "big.bin") {
    server_.withState([](FakeDriveState& state) {
      state.uploads.rules.multipartThreshold = 0;
      state.uploads.rules.partSize = 1000;
      state.uploads.rules.firstPartURLs = 0;
    });
    return api_->createUpload(CreateUploadPayload(std::nullopt, name, partCount * 1000,
                                                  std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt));
  }

  // PUTs `body` to a presigned part address, as the uploader sends a part.
  HTTPResponse put(const Url& url, const Bytes& body) {
    HTTPRequest request(url);
    request.method = "PUT";
    request.body = body;
    return transport_->send(request);
  }

  // The part numbers of every request for part addresses of `uploadId`, in order.
  std::vector<std::vector<std::int64_t>> partRequests(const std::string& uploadId) const {
    std::vector<std::vector<std::int64_t>> requests;
    for (const RecordedRequest& request : server_.requests()) {
      if (request.method != "POST" || request.path != "uploads/" + uploadId + "/parts") continue;
      requests.push_back(request.json()["partNumbers"].get<std::vector<std::int64_t>>());
    }
    return requests;
  }

  FakeDriveServer server_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<CurlTransport> transport_;
  std::shared_ptr<APIClient> api_;
};

}  // namespace varnel::testing

#endif  // TESTS_UPLOAD_UPLOAD_TEST_SUPPORT_H_
