// tests/cache/downloader_fixture.h
//
// A fake drive server with stored objects, an API client signed in to it and a manual clock that
// starts at the server's time: what the tests of presigned addresses and ranged downloads share.

#ifndef TESTS_CACHE_DOWNLOADER_FIXTURE_H_
#define TESTS_CACHE_DOWNLOADER_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/remote_file.h"
#include "Varnel/platform/http/curl_transport.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/thrown_error.h"

namespace varnel::testing {

class DownloaderFixture : public ::testing::Test {
 protected:
  ~DownloaderFixture() override { server_.storage().releaseHangs(); }

  // A file node of `size` bytes at version `versionId` whose stored object is the generated
  // pattern; the object is left out when `stored` is false.
  RemoteFile addPatternFile(std::int64_t size, const std::string& versionId, bool stored = true) {
    RemoteFile file = addFileNode(size, versionId);
    if (stored) server_.storage().putPattern(versionId, size);
    return file;
  }

  // A file node of `size` bytes at version `versionId`, with nothing stored.
  RemoteFile addFileNode(std::int64_t size, const std::string& versionId) {
    return server_.withState([&](FakeDriveState& state) {
      DriveNode& node = state.addNode(DriveNodeType::file, std::nullopt, "file.bin", size);
      node.versionId = versionId;
      return RemoteFile{node.id, versionId, size, std::nullopt};
    });
  }

  // Moves the test's clock and the server's clock forward together.
  void advance(std::chrono::seconds interval) {
    clock_->advance(interval);
    server_.withState([&](FakeDriveState& state) { state.now += interval; });
  }

  FakeDriveServer server_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<CurlTransport> transport_ = std::make_shared<CurlTransport>();
  std::shared_ptr<APIClient> api_ = std::make_shared<APIClient>(
      server_.baseURL(), std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
      transport_, std::nullopt, std::function<void()>{}, clock_);
};

}  // namespace varnel::testing

#endif  // TESTS_CACHE_DOWNLOADER_FIXTURE_H_
