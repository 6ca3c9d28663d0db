// The fake drive server's uploads, driven through the real API client and real part PUTs: the
// behaviour the uploader's tests rely on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Varnel/models/api_error.h"
#include "tests/support/thrown_error.h"
#include "tests/upload/upload_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriveState;
using testing::FakeUpload;
using testing::kMiB;

// One chunk of 1 MiB (1,048,576 bytes) plus the 16 bytes that encryption adds to it.
constexpr std::int64_t kCipherChunk = 1'048'592;

// Byte i is seed + i modulo 256, so filled(4, 1) is 1, 2, 3, 4, and contents with different seeds
// differ from their first byte on.
Bytes filled(std::int64_t size, std::uint8_t seed) {
  Bytes bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

CreateUploadPayload plainFile(std::string name, std::int64_t size,
                              std::optional<std::string> parentId = std::nullopt) {
  return CreateUploadPayload(std::move(parentId), std::move(name), size, "text/plain", std::nullopt,
                             std::nullopt, std::nullopt);
}

// An empty list of alternatives is sent as no list at all.
CreateUploadPayload encryptedFile(EncryptedName name, std::int64_t size,
                                  std::vector<EncryptedName> altNames = {}) {
  return CreateUploadPayload(
      std::nullopt, NodeName::encrypted(std::move(name)), size, std::nullopt, std::nullopt,
      std::nullopt, std::nullopt, FileEncryption{1, "wrapped-key", 1},
      altNames.empty() ? std::nullopt : std::optional(altNames), std::nullopt, std::nullopt);
}

// Carries no name: the node's id says which file gets the content, and the base version decides at
// completion whether it is an update or a conflict copy.
CreateUploadPayload newContent(const DriveNode& node, std::optional<std::string> baseVersionId,
                               std::int64_t size,
                               std::optional<EncryptedName> conflictName = std::nullopt) {
  return CreateUploadPayload(node.parentId, std::nullopt, size, std::nullopt, node.id,
                             std::move(baseVersionId), std::nullopt, std::nullopt, std::nullopt,
                             std::move(conflictName), std::nullopt);
}

class FakeUploadRoutesTest : public testing::UploadServerFixture {
 protected:
  // Sends every part of `session` with the bytes of `content` cut at the session's part size, and
  // returns the completion parts.
  std::vector<CompletedPart> sendAll(const UploadSession& session, const Bytes& content) {
    std::vector<std::int64_t> numbers;
    for (std::int64_t number = 1; number <= session.partCount; ++number) numbers.push_back(number);
    std::vector<CompletedPart> parts;
    // Asks for the addresses anew instead of using session.parts, which holds at most the first
    // ten.
    for (const UploadPartURL& part : api_->fetchUploadPartURLs(session.uploadId, numbers).parts) {
      // Part n covers the bytes from (n - 1) * partSize up to n * partSize, cut off at the end of
      // the content, so the last part may be shorter.
      auto offset = static_cast<std::size_t>((part.partNumber - 1) * session.partSize);
      auto end = std::min(content.size(), offset + static_cast<std::size_t>(session.partSize));
      HTTPResponse response =
          put(part.url, Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                              content.begin() + static_cast<std::ptrdiff_t>(end)));
      // An ASSERT cannot stand here, because gtest allows it only in functions that return void.
      EXPECT_EQ(response.status, 200);
      parts.push_back({part.partNumber, std::string(response.headers.value("ETag").value_or(""))});
    }
    return parts;
  }

  // The object stored for the node now, as a download gets it.
  Bytes download(const std::string& nodeId) {
    DownloadURL url = api_->fetchDownloadURL(nodeId, DownloadDisposition::attachment);
    return transport_->send(HTTPRequest(url.url)).body;
  }

  // Returns a copy, so what a test holds does not change with later calls. An unknown id throws.
  FakeUpload session(const std::string& uploadId) {
    return server_.withState(
        [&](FakeDriveState& state) { return state.uploads.sessions.at(uploadId); });
  }

  // Moves the server's time alone; the fixture's clock_ stays where it is.
  void moveServerClock(std::chrono::seconds by) {
    server_.withState([&](FakeDriveState& state) { state.now += by; });
  }

  // Turns the thrown error into a value, so that a test can compare its status and code in one
  // expression.
  std::optional<APIError> refusal(const std::function<void()>& call) {
    return testing::thrownBy<APIError>(call);
  }
};

TEST_F(FakeUploadRoutesTest, APlainFileGoesUpInOnePartAndBecomesANode) {
  Bytes content = filled(11, 7);
  UploadSession created = api_->createUpload(plainFile("a.txt", 11));
  EXPECT_EQ(created.mode, UploadMode::single);
  EXPECT_EQ(created.partCount, 1);
  EXPECT_EQ(created.partSize, 11);
  EXPECT_EQ(created.storedSize, 11);
  // Holds because the server's time and clock_ start out equal.
  EXPECT_EQ(created.expiresAt, clock_->now() + 24h);
  ASSERT_EQ(created.parts.size(), 1u);

  HTTPResponse sent = put(created.parts[0].url, content);
  EXPECT_EQ(sent.status, 200);
  EXPECT_TRUE(sent.headers.value("ETag"));
  // Read after the PUT and before the completion, so that the feed from here on holds just the
  // node the completion makes.
  std::int64_t cursor =
      server_.withState([](FakeDriveState& state) { return state.changeFeed.cursor(); });
  // A single-part session completes without a list of parts.
  CompleteUploadResponse done =
      api_->completeUpload(created.uploadId, {std::nullopt, std::nullopt});
  EXPECT_FALSE(done.conflict);
  EXPECT_EQ(done.node.name, "a.txt");
  EXPECT_EQ(done.node.size, 11);
  EXPECT_EQ(done.node.versionId, created.versionId);
  EXPECT_EQ(download(done.node.id), content);
  EXPECT_EQ(api_->fetchSyncChanges(cursor).items, std::vector<DriveNode>{done.node});

  EXPECT_EQ(session(created.uploadId).state, FakeUpload::State::completed);
  EXPECT_EQ(server_.count("POST", "uploads"), 1u);
  EXPECT_EQ(server_.count("POST", "uploads/" + created.uploadId + "/complete"), 1u);
  std::vector<testing::StoragePut> puts = server_.storage().puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].size, 11);
  // The part's address is enough by itself: the PUT carries no Authorization header.
  EXPECT_FALSE(puts[0].hasAuthorization);
  // A completed session takes nothing more.
  EXPECT_EQ(put(created.parts[0].url, content).status, 404);
  EXPECT_EQ(refusal([&] { api_->completeUpload(created.uploadId, {}); })->status, 404);
}

TEST_F(FakeUploadRoutesTest, EncryptedSessionsAreCutInWholeCipherChunks) {
  struct Case {
    std::int64_t size;
    UploadMode mode;
    std::int64_t partSize;
    std::int64_t partCount;
  } cases[] = {
      {0, UploadMode::single, 16, 1},
      {kMiB, UploadMode::single, kCipherChunk, 1},
      {32 * kMiB + 1, UploadMode::multipart, 16 * kCipherChunk, 3},
      {1'000 * kMiB, UploadMode::multipart, 16 * kCipherChunk, 63},
  };
  for (const Case& c : cases) {
    UploadSession created =
        api_->createUpload(encryptedFile({"sealed", "hmac-" + std::to_string(c.size)}, c.size));
    // Rounds up to whole chunks, with one as the least: 32 MiB + 1 gives 33 chunks and 528 bytes
    // on top of the size.
    std::int64_t chunks = std::max<std::int64_t>(1, (c.size + kMiB - 1) / kMiB);
    EXPECT_EQ(created.storedSize, c.size + 16 * chunks) << c.size;
    EXPECT_EQ(created.mode, c.mode) << c.size;
    EXPECT_EQ(created.partSize, c.partSize) << c.size;
    EXPECT_EQ(created.partCount, c.partCount) << c.size;
    // The new session brings the addresses of its first ten parts at most: 10 of the 63 in the
    // last case.
    EXPECT_EQ(created.parts.size(),
              static_cast<std::size_t>(std::min<std::int64_t>(10, c.partCount)));
  }
}

TEST_F(FakeUploadRoutesTest, CompletionChecksEveryPartsTagInOrderAndItsLength) {
  // Must come before the session is created. The lower limits cut a file of little more than 2 MiB
  // into three parts.
  server_.withState([](FakeDriveState& state) {
    state.uploads.rules.multipartThreshold = kMiB;
    state.uploads.rules.partSize = kMiB;
  });
  std::int64_t size = 2 * kMiB + 5;
  UploadSession created = api_->createUpload(encryptedFile({"sealed", "hmac-1"}, size));
  ASSERT_EQ(created.partCount, 3);
  // Three chunks add 48 bytes, so 2,097,157 bytes become 2,097,205 stored ones.
  Bytes stored = filled(*created.storedSize, 3);
  std::vector<CompletedPart> parts = sendAll(created, stored);

  // A refused completion has to leave the session open, because the same session is tried again
  // after each refusal and completed at the end.
  auto complete = [&](std::vector<CompletedPart> listed) {
    return refusal([&] { api_->completeUpload(created.uploadId, {listed, std::nullopt}); });
  };
  // Numbers and tags still belong together here; the order alone is wrong.
  std::vector<CompletedPart> reordered{parts[1], parts[0], parts[2]};
  EXPECT_EQ(complete(reordered)->status, 400);
  std::vector<CompletedPart> wrongTag = parts;
  wrongTag[2].etag = "\"0\"";
  EXPECT_EQ(complete(wrongTag)->status, 400);
  EXPECT_EQ(complete({parts[0], parts[1]})->status, 400);

  // A part of the wrong length is refused; a missing one is named.
  Url second = api_->fetchUploadPartURLs(created.uploadId, {2}).parts.at(0).url;
  HTTPResponse shortPart = put(second, filled(100, 0));
  std::vector<CompletedPart> withShort = parts;
  // Lists the tag the short part itself was given, so the tag matches and the length is what gets
  // refused.
  withShort[1].etag = std::string(shortPart.headers.value("ETag").value_or(""));
  EXPECT_EQ(complete(withShort)->status, 400);
  // Closing and reopening the storage side drops the stored parts while the session stays open.
  // The tags in `parts` then name parts that are gone, which is answered with 409 and not with the
  // 400 of a bad list.
  server_.storage().closeUpload(created.uploadId);
  server_.storage().openUpload(created.uploadId);
  std::optional<APIError> missing = complete(parts);
  EXPECT_EQ(missing->status, 409);
  EXPECT_EQ(missing->code, DriveErrorCode::uploadIncomplete());

  parts = sendAll(created, stored);
  CompleteUploadResponse done = api_->completeUpload(created.uploadId, {parts, std::nullopt});
  EXPECT_TRUE(done.node.encrypted);
  EXPECT_EQ(done.node.encryptedName, "sealed");
  EXPECT_EQ(done.node.name, std::nullopt);
  // The node reports the plain size, while the download below returns the stored bytes, 48 more.
  EXPECT_EQ(done.node.size, size);
  EXPECT_EQ(done.node.enc, (FileEncryption{1, "wrapped-key", 1}));
  EXPECT_EQ(download(done.node.id), stored);
}

TEST_F(FakeUploadRoutesTest, ATakenNameConflictsUnlessAnAlternativeIsFree) {
  server_.withState([](FakeDriveState& state) {
    state.addNode(DriveNodeType::file, std::nullopt, "a.txt");
    // An encrypted node has no plain name, so the empty one is removed and the HMAC is what a new
    // name is compared with.
    DriveNode& sealed = state.addNode(DriveNodeType::file, std::nullopt, "");
    sealed.name.reset();
    state.setNameHmac(sealed.id, "taken");
    DriveNode& alsoSealed = state.addNode(DriveNodeType::file, std::nullopt, "");
    alsoSealed.name.reset();
    state.setNameHmac(alsoSealed.id, "taken-2");
  });
  std::optional<APIError> plain = refusal([&] { api_->createUpload(plainFile("a.txt", 1)); });
  EXPECT_EQ(plain->status, 409);
  EXPECT_EQ(plain->code, DriveErrorCode::nameConflict());
  EXPECT_EQ(refusal([&] {
              api_->createUpload(encryptedFile({"s", "taken"}, 1, {{"s2", "taken-2"}}));
            })->code,
            DriveErrorCode::nameConflict());

  // The same two taken names as above, plus a free third one: the alternatives are tried beyond
  // the first.
  UploadSession created =
      api_->createUpload(encryptedFile({"s", "taken"}, 1, {{"s2", "taken-2"}, {"s3", "free"}}));
  // One byte of content is stored as 17, with the 16 of its chunk.
  sendAll(created, filled(17, 0));
  CompleteUploadResponse done = api_->completeUpload(created.uploadId, {});
  EXPECT_EQ(done.node.encryptedName, "s3");

  // A name taken between the session and its completion conflicts at the completion.
  UploadSession late = api_->createUpload(plainFile("late.txt", 1));
  sendAll(late, filled(1, 0));
  server_.withState(
      [](FakeDriveState& state) { state.addNode(DriveNodeType::file, std::nullopt, "late.txt"); });
  EXPECT_EQ(refusal([&] { api_->completeUpload(late.uploadId, {}); })->code,
            DriveErrorCode::nameConflict());
}

TEST_F(FakeUploadRoutesTest, NewContentOnAStaleVersionBecomesAConflictCopy) {
  // The lambda returns a copy, so `file` keeps the old version and sequence number to compare with
  // after the update.
  DriveNode file = server_.withState([](FakeDriveState& state) {
    DriveNode& node = state.addNode(DriveNodeType::file, std::nullopt, "Budget.xlsx", 3);
    node.versionId = "v-1";
    return node;
  });
  // The base "v-1" is still the node's version, so the completion updates the file in place.
  UploadSession current = api_->createUpload(newContent(file, "v-1", 4));
  sendAll(current, filled(4, 1));
  CompleteUploadResponse updated = api_->completeUpload(current.uploadId, {});
  EXPECT_FALSE(updated.conflict);
  EXPECT_EQ(updated.node.id, file.id);
  EXPECT_EQ(updated.node.versionId, current.versionId);
  EXPECT_EQ(updated.node.size, 4);
  EXPECT_GT(updated.node.seq, file.seq);

  // The update above moved the node past "v-1". The session is accepted all the same, and the
  // conflict shows in the completion's answer, as a new node.
  UploadSession stale = api_->createUpload(newContent(file, "v-1", 5));
  sendAll(stale, filled(5, 2));
  CompleteUploadResponse copy = api_->completeUpload(stale.uploadId, {});
  EXPECT_TRUE(copy.conflict);
  EXPECT_NE(copy.node.id, file.id);
  EXPECT_EQ(copy.node.name, "Budget.xlsx (conflict)");
  EXPECT_EQ(copy.node.versionId, stale.versionId);
  EXPECT_EQ(download(file.id), filled(4, 1));  // the file itself keeps its newer content

  // A conflict name sent along is used for the copy in place of the plain name with " (conflict)"
  // added.
  UploadSession sealedStale =
      api_->createUpload(newContent(file, "v-1", 1, EncryptedName{"sealed-copy", "copy-hmac"}));
  sendAll(sealedStale, filled(1, 0));
  CompleteUploadResponse sealedCopy = api_->completeUpload(sealedStale.uploadId, {});
  EXPECT_TRUE(sealedCopy.conflict);
  EXPECT_EQ(sealedCopy.node.encryptedName, "sealed-copy");
}

TEST_F(FakeUploadRoutesTest, AnExpiredSessionOrAddressIsRefused) {
  UploadSession created = openMultipart(3);
  Url first = api_->fetchUploadPartURLs(created.uploadId, {1}).parts.at(0).url;
  // One second past the hour the address is refused by the storage with 403, though the session,
  // good for 24 hours, is still open. The next move brings the total to 25 hours and 1 second, and
  // the API itself answers 410.
  moveServerClock(3601s);  // past the address's hour
  EXPECT_EQ(put(first, filled(1000, 0)).status, 403);
  moveServerClock(24h);  // past the session
  std::optional<APIError> parts =
      refusal([&] { api_->fetchUploadPartURLs(created.uploadId, {1}); });
  EXPECT_EQ(parts->status, 410);
  EXPECT_EQ(parts->code, DriveErrorCode::uploadExpired());
  EXPECT_EQ(refusal([&] { api_->completeUpload(created.uploadId, {}); })->code,
            DriveErrorCode::uploadExpired());
}

TEST_F(FakeUploadRoutesTest, ASessionReplacesAnEarlierOneAndTakesItsLinks) {
  std::optional<APIError> unknown = refusal([&] {
    CreateUploadPayload payload = plainFile("r.txt", 1);
    payload.replacesUploadId = "000000000000000000000bad";
    api_->createUpload(payload);
  });
  EXPECT_EQ(unknown->status, 400);

  UploadSession first = api_->createUpload(plainFile("r.txt", 1));
  // The link is made while there is no node yet, so it points at the session.
  Share link = api_->createUploadShare(first.uploadId, std::nullopt);
  CreateUploadPayload again = plainFile("r.txt", 1);
  again.replacesUploadId = first.uploadId;
  UploadSession second = api_->createUpload(again);
  EXPECT_EQ(session(first.uploadId).state, FakeUpload::State::replaced);
  // The replaced session is gone for the client on both sides: its part address and its abort
  // answer 404.
  EXPECT_EQ(put(first.parts[0].url, filled(1, 0)).status, 404);
  EXPECT_EQ(refusal([&] { api_->abortUpload(first.uploadId); })->status, 404);
  // Reads the share afresh at each call, because its target moves from the first session to the
  // second and then to the node.
  auto shareOf = [&] {
    return server_.withState([&](FakeDriveState& state) { return state.shares.at(link.id); });
  };
  EXPECT_EQ(shareOf().uploadId, second.uploadId);

  sendAll(second, filled(1, 0));
  CompleteUploadResponse done = api_->completeUpload(second.uploadId, {});
  // Completion hands the link over: the session id is cleared and the node id set.
  EXPECT_EQ(shareOf().uploadId, std::nullopt);
  EXPECT_EQ(shareOf().nodeId, done.node.id);
}

TEST_F(FakeUploadRoutesTest, AnAbortedSessionIsGoneWithItsParts) {
  UploadSession created = openMultipart(2);
  Url part = api_->fetchUploadPartURLs(created.uploadId, {1}).parts.at(0).url;
  EXPECT_EQ(put(part, filled(1000, 0)).status, 200);
  api_->abortUpload(created.uploadId);
  // The server keeps the session on record as aborted and drops its parts; to the client it looks
  // unknown, hence the 404s below.
  EXPECT_EQ(session(created.uploadId).state, FakeUpload::State::aborted);
  EXPECT_TRUE(server_.storage().parts(created.uploadId).empty());
  EXPECT_EQ(put(part, filled(1000, 0)).status, 404);
  EXPECT_EQ(refusal([&] { api_->abortUpload(created.uploadId); })->status, 404);
  EXPECT_EQ(refusal([&] { api_->fetchUploadPartURLs(created.uploadId, {1}); })->status, 404);
}

TEST_F(FakeUploadRoutesTest, PartTransfersCanBeRefusedUntaggedSlowOrHung) {
  UploadSession created = openMultipart(2);
  Url part = api_->fetchUploadPartURLs(created.uploadId, {1}).parts.at(0).url;
  for (int status : {403, 404, 500}) {
    // Set again for each status, as it fails just the next PUT. A refused PUT stores nothing but
    // still counts among the six at the end.
    server_.storage().failNextPuts(status);
    EXPECT_EQ(put(part, filled(1000, 0)).status, status);
  }
  EXPECT_TRUE(server_.storage().parts(created.uploadId).empty());

  server_.storage().setPartBehaviour({.omitsETag = true});
  HTTPResponse untagged = put(part, filled(1000, 0));
  EXPECT_EQ(untagged.status, 200);
  EXPECT_FALSE(untagged.headers.value("ETag"));

  server_.storage().setPartBehaviour({.delay = 300ms});
  // The delay passes in real time, so it is measured on the steady clock, and as a lower bound
  // only, since a busy machine may add to it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(put(part, filled(1000, 0)).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  server_.storage().setPartBehaviour({.hangs = true});
  std::atomic<int> hungStatus = 0;
  // Needs a thread of its own: the PUT does not return until the hang is released below.
  std::jthread hung([&] { hungStatus = put(part, filled(1000, 0)).status; });
  while (server_.storage().puts().size() < 6) std::this_thread::sleep_for(1ms);
  // The sixth PUT is the hanging one, after three refused, one untagged and one slow. The pause
  // gives an answer sent too early time to arrive and fail the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hungStatus, 0);
  server_.storage().setPartBehaviour({});
  server_.storage().releaseHangs();
  // Joined before the status is read, so that the released PUT has its answer, a normal 200.
  hung.join();
  EXPECT_EQ(hungStatus, 200);
  EXPECT_EQ(server_.storage().putCount(created.uploadId, 1), 6u);
}

}  // namespace
}  // namespace varnel
