// The fake server's object storage, as the range downloader's tests rely on it: exact ranges with
// their "Content-Range", expiry of presigned addresses, and the misbehaviours it can be set to.

#include "tests/support/fake_drive_server/fake_storage.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/cache/downloader_fixture.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

// Nothing here goes through a range downloader: the tests send their own requests with the
// fixture's transport, so each answer is seen as the storage gave it.
class FakeStorageTest : public DownloaderFixture {
 protected:
  // Asks the API for a new address on every call, so an address from here has its whole lifetime
  // ahead. A test of expiry has to keep one address and send it itself.
  HTTPResponse get(const RemoteFile& file, std::optional<std::string> range) {
    HTTPRequest request(api_->fetchDownloadURLs({file.id}).at(0).url);
    if (range) request.headers.set("Range", *range);
    return transport_->send(request);
  }
};

TEST_F(FakeStorageTest, AnswersOneRangeExactlyAndTheWholeObjectWithoutRange) {
  RemoteFile file = addPatternFile(1'000'000, "v1");
  HTTPResponse ranged = get(file, "bytes=300000-599999");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.headers.value("Content-Range"), "bytes 300000-599999/1000000");
  EXPECT_EQ(ranged.body, FakeStorage::patternBytes(300'000, 300'000));

  HTTPResponse whole = get(file, std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, FakeStorage::patternBytes(0, 1'000'000));
  // 300,000 bytes of the range and 1,000,000 of the whole object add up, and the count without a
  // range takes in both GETs.
  EXPECT_EQ(server_.storage().bytesSent("v1"), 1'300'000);
  EXPECT_EQ(server_.storage().getCount("v1", "bytes=300000-599999"), 1u);
  EXPECT_EQ(server_.storage().getCount("v1"), 2u);
}

TEST_F(FakeStorageTest, MisbehavesAsSet) {
  RemoteFile file = addPatternFile(1000, "v1");
  server_.storage().setBehaviour({.ignoresRange = true});
  HTTPResponse ignored = get(file, "bytes=10-19");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body.size(), 1000u);

  // Bytes 10 to 19 are asked for. The header claims 11 to 20, while the body starts correctly at
  // 10 and stops after nine bytes.
  server_.storage().setBehaviour({.shortBy = 1, .wrongContentRange = true});
  HTTPResponse wrong = get(file, "bytes=10-19");
  EXPECT_EQ(wrong.status, 206);
  EXPECT_EQ(wrong.headers.value("Content-Range"), "bytes 11-20/1000");
  EXPECT_EQ(wrong.body, FakeStorage::patternBytes(10, 9));

  server_.storage().setBehaviour({.omitsContentRange = true});
  EXPECT_FALSE(get(file, "bytes=10-19").headers.contains("Content-Range"));

  // The failure is used up by one GET; the next is answered with 206 again.
  server_.storage().failNext(500);
  EXPECT_EQ(get(file, "bytes=10-19").status, 500);
  EXPECT_EQ(get(file, "bytes=10-19").status, 206);
}

TEST_F(FakeStorageTest, RefusesExpiredAddressesAndUnknownObjects) {
  RemoteFile file = addPatternFile(1000, "v1");
  RemoteFile missing = addPatternFile(1000, "v2", false);
  Url url = api_->fetchDownloadURLs({file.id}).at(0).url;
  // The API still gives an address for this node; only the storage finds no object behind it.
  EXPECT_EQ(get(missing, std::nullopt).status, 404);
  // An address is valid up to and including its fifteenth minute: at 900 s it is served, at 901 s
  // refused.
  advance(15min);
  EXPECT_EQ(transport_->send(HTTPRequest(url)).status, 200);
  advance(1s);
  EXPECT_EQ(transport_->send(HTTPRequest(url)).status, 403);
}

}  // namespace
}  // namespace varnel::testing
