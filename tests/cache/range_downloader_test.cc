/*
 * Runs a range downloader against the fake drive server and checks both what it returns and what
 * it sent. A fetch first needs a presigned address, which callers within one window obtain
 * together, and then does a ranged GET whose status, range and length must fit; encrypted chunks
 * are also opened piece by piece. The server's request log and the storage's GET log show how much
 * traffic a call caused. Windows and address lifetimes follow a manual clock, so tests that depend
 * on them must wait for the threads involved before they advance it.
 */
#include "Varnel/cache/range_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/api/token_store.h"
#include "Varnel/cache/range_fetcher_error.h"
#include "Varnel/crypto/content_cipher.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/openssl/symmetric_key.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "tests/cache/downloader_fixture.h"
#include "tests/keys/keys_test_support.h"
#include "tests/support/capturing_log_sink.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMiB = 1'048'576;
// Chunk indexes count in this size, so chunk 1 starts at byte 4,194,304.
constexpr std::int64_t kChunk = 4 * kMiB;

// The ids of every POST "downloads/urls" the server received, request by request.
std::vector<std::vector<std::string>> batches(const FakeDriveServer& server) {
  // Requests keep their order of arrival and ids their order within the request, so a test can
  // also check which ids were put first.
  std::vector<std::vector<std::string>> result;
  for (const RecordedRequest& request : server.requests()) {
    if (request.method == "POST" && request.path == "downloads/urls") {
      result.push_back(request.json()["ids"].get<std::vector<std::string>>());
    }
  }
  return result;
}

// Callers on different threads join a batch in no fixed order, so their ids are compared as a set.
std::set<std::string> asSet(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// Whether `url` points at the stored object of `versionId`.
bool servesVersion(const Url& url, const std::string& versionId) {
  // The delimiters on both sides matter: a search for "v1" alone would also accept the address of
  // "v10" or "v100".
  return url.absoluteString().find("/" + versionId + "?") != std::string::npos;
}

// Downloaders made here share the fixture's API client, transport and manual clock, so a test can
// run several side by side against one server and one set of logs.
class RangeDownloaderTest : public DownloaderFixture {
 protected:
  // `window` is how long a batch collects callers, measured on the manual clock. `timeout` limits
  // a silent transfer and runs in real time, so tests keep it short when they expect it to strike.
  // Without a key ring the downloader can fetch only plain files.
  std::unique_ptr<RangeDownloader> makeDownloader(std::chrono::nanoseconds window,
                                                  std::shared_ptr<KeyRing> keyRing = nullptr,
                                                  std::chrono::nanoseconds timeout = 30s) {
    return std::make_unique<RangeDownloader>(api_, std::move(keyRing), transport_, timeout, window,
                                             clock_, Logger("Varnel", "fetcher", log_));
  }

  // Tests call this before they ask for their first address, so every address they handle has the
  // same lifetime.
  void setURLLifetime(std::chrono::seconds lifetime) {
    server_.withState([&](FakeDriveState& state) { state.downloadURLLifetime = lifetime; });
  }

  // Waits until `count` callers wait for a URL and the flush thread sleeps out its window.
  void waitForWaiters(const RangeDownloader& downloader, std::size_t count) {
    // The deadline uses real time, because the manual clock stands still while this loop waits.
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (downloader.waitingCount() < count && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
    // Both conditions are needed before the clock is advanced. With a caller missing, the batch
    // would be too small; with the flush thread not yet asleep, the advance could pass before its
    // window began, and the callers would wait on.
    ASSERT_EQ(downloader.waitingCount(), count);
    ASSERT_TRUE(clock_->waitForSleepers(1));
  }

  // Must stay above `downloader_`: members are initialised in the order of declaration, and
  // makeDownloader() already passes this sink to the logger.
  std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
  // Flushes as soon as a caller waits, for the tests that are not about the window.
  std::unique_ptr<RangeDownloader> downloader_ = makeDownloader(0ns);
};

// ---- Presigned URLs
// ------------------------------------------------------------------------------

TEST_F(RangeDownloaderTest, CallersOfOneWindowShareOneRequest) {
  auto batched = makeDownloader(1s);
  RemoteFile a = addPatternFile(10, "va");
  RemoteFile b = addPatternFile(10, "vb");
  auto first = std::async(std::launch::async, [&] { return batched->presignedURL(a); });
  auto second = std::async(std::launch::async, [&] { return batched->presignedURL(b); });
  waitForWaiters(*batched, 2);
  // Both callers are waiting, yet nothing may be sent while the window is open.
  EXPECT_TRUE(batches(server_).empty());

  // Ends the one-second window; only then can the two futures become ready.
  clock_->advance(1s);
  EXPECT_TRUE(servesVersion(first.get(), "va"));
  EXPECT_TRUE(servesVersion(second.get(), "vb"));
  auto sent = batches(server_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(asSet(sent[0]), (std::set<std::string>{a.id, b.id}));
}

TEST_F(RangeDownloaderTest, ManyWaitersAreAskedForInGroupsOfAHundred) {
  auto batched = makeDownloader(1s);
  std::vector<RemoteFile> files;
  for (int index = 0; index < 250; ++index) {
    // Only addresses are asked for here, so no objects are stored.
    files.push_back(addPatternFile(10, "v" + std::to_string(index), false));
  }
  std::vector<std::future<Url>> calls;
  for (const RemoteFile& file : files) {
    // `file` refers to an element of `files`, which no longer grows, so the reference stays valid
    // after the loop has moved on.
    calls.push_back(std::async(std::launch::async, [&] { return batched->presignedURL(file); }));
  }
  waitForWaiters(*batched, files.size());
  clock_->advance(1s);
  for (std::size_t index = 0; index < files.size(); ++index) {
    EXPECT_TRUE(servesVersion(calls[index].get(), files[index].versionId));
  }

  // 250 waiters make groups of 100, 100 and 50. As the sizes add up to 250 and the union below
  // also has 250 ids, no id was asked for twice.
  auto sent = batches(server_);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 100u);
  EXPECT_EQ(sent[1].size(), 100u);
  EXPECT_EQ(sent[2].size(), 50u);
  std::set<std::string> asked;
  for (const auto& group : sent) asked.insert(group.begin(), group.end());
  EXPECT_EQ(asked.size(), files.size());
}

TEST_F(RangeDownloaderTest, AURLWithAMinuteOrLessLeftIsNotUsed) {
  // With a lifetime of exactly 60 s, even a new address is at the limit. It still serves the
  // caller that asked for it, but the next call has to ask again.
  setURLLifetime(60s);
  RemoteFile file = addPatternFile(10, "v1");
  downloader_->presignedURL(file);
  downloader_->presignedURL(file);
  auto sent = batches(server_);
  ASSERT_EQ(sent.size(), 2u);
  // The id appears once, although the node has a caller waiting and an old address held at the
  // same time.
  EXPECT_EQ(sent[1], std::vector<std::string>{file.id});
}

TEST_F(RangeDownloaderTest, AURLCloseToExpiryIsUsedAndRefreshedWithTheNextBatch) {
  setURLLifetime(200s);
  RemoteFile near = addPatternFile(10, "v1");
  RemoteFile other = addPatternFile(10, "v2");
  Url first = downloader_->presignedURL(near);
  // With 200 s left the address is simply reused, without a request.
  EXPECT_EQ(downloader_->presignedURL(near), first);
  EXPECT_EQ(batches(server_).size(), 1u);

  // 100 s remain: more than the minute needed for use, but few enough for a refresh when a batch
  // goes out anyway.
  advance(100s);
  downloader_->presignedURL(other);
  auto sent = batches(server_);
  ASSERT_EQ(sent.size(), 2u);
  // The waiting caller's id comes first and the refresh is added behind it.
  EXPECT_EQ(sent[1], (std::vector<std::string>{other.id, near.id}));
  // The refreshed URL is valid for 200 s from now, so it is still used 130 s later.
  Url refreshed = downloader_->presignedURL(near);
  // This call sends nothing: it gets the address that the batch for `other` brought along.
  EXPECT_NE(refreshed, first);
  // 130 of 200 s are used up, which leaves 70 s, just above the minute.
  advance(130s);
  EXPECT_EQ(downloader_->presignedURL(near), refreshed);
  EXPECT_EQ(batches(server_).size(), 2u);
}

TEST_F(RangeDownloaderTest, ExpiredURLsThatNobodyWaitsForAreDroppedNotAskedForAgain) {
  setURLLifetime(100s);
  RemoteFile gone = addPatternFile(10, "v1");
  RemoteFile other = addPatternFile(10, "v2");
  downloader_->presignedURL(gone);
  // One second past the lifetime, the address is expired rather than close to expiry, so the next
  // batch must leave it out.
  advance(101s);
  downloader_->presignedURL(other);
  downloader_->presignedURL(gone);
  // The third batch has two ids for different reasons: `gone` has a caller waiting again, and
  // `other`, with 100 s left, is refreshed along with it.
  EXPECT_EQ(batches(server_),
            (std::vector<std::vector<std::string>>{{gone.id}, {other.id}, {gone.id, other.id}}));
}

TEST_F(RangeDownloaderTest, AnotherVersionFailsTheCallerAndIsCachedUnderItsOwnVersion) {
  RemoteFile current = addPatternFile(10, "v2");
  RemoteFile old = current;
  // The caller still believes in "v1" while the server has moved on to "v2", so the answer holds
  // an address for other content than was asked for.
  old.versionId = "v1";
  auto error = thrownBy<RangeFetcherError>([&] { downloader_->presignedURL(old); });
  EXPECT_EQ(error, RangeFetcherError::versionChanged("v2"));
  EXPECT_TRUE(servesVersion(downloader_->presignedURL(current), "v2"));
  // The address that failed the first caller is kept for "v2", so the second call needs no request
  // of its own.
  EXPECT_EQ(batches(server_).size(), 1u);
}

TEST_F(RangeDownloaderTest, ANodeWithoutURLIsNotFoundAndAFailedGroupFailsEveryCallerWithoutOne) {
  // The server has no node with this id, so its answer to the batch succeeds but brings no
  // address.
  RemoteFile missing{"0000000000000000000000ff", "v1", 10, std::nullopt};
  EXPECT_EQ(thrownBy<RangeFetcherError>([&] { downloader_->presignedURL(missing); }),
            RangeFetcherError::notFound());

  // A failed request reaches the caller as the API's own error. It is not remembered: the call
  // after it asks again and gets the plain "not found".
  server_.script("POST", "downloads/urls", {FakeResponse::error(503, "Busy")});
  auto refused = thrownBy<APIError>([&] { downloader_->presignedURL(missing); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(thrownBy<RangeFetcherError>([&] { downloader_->presignedURL(missing); }),
            RangeFetcherError::notFound());

  // Valid JSON of the wrong shape, with a number where the list belongs. The error must name the
  // endpoint, so that a log shows which answer could not be read.
  server_.script("POST", "downloads/urls", {FakeResponse{200, "{\"items\": 3}", {}}});
  auto garbled = thrownBy<APIClientError>([&] { downloader_->presignedURL(missing); });
  ASSERT_TRUE(garbled);
  EXPECT_TRUE(std::string(garbled->what()).find("downloads/urls: ") != std::string::npos)
      << garbled->what();
}

TEST_F(RangeDownloaderTest, AStoppedCallerLeavesAndTheFlushSkipsIt) {
  auto batched = makeDownloader(1s);
  RemoteFile file = addPatternFile(10, "v1");
  std::stop_source stop;
  auto call =
      std::async(std::launch::async, [&] { batched->presignedURL(file, stop.get_token()); });
  // The stop must reach a caller that is already waiting; an earlier one would test a different
  // path.
  waitForWaiters(*batched, 1);
  stop.request_stop();
  EXPECT_THROW(call.get(), CancellationError);
  EXPECT_EQ(batched->waitingCount(), 0u);
  // Flushes by hand and then lets the window run out, so both ways to a flush find the list of
  // waiters empty.
  batched->flushURLBatch();
  clock_->advance(1s);
  // The downloader is destroyed before the log is read, so the check covers its whole life.
  batched.reset();
  EXPECT_TRUE(batches(server_).empty());
}

// ---- Ranged GETs
// ---------------------------------------------------------------------------------

TEST_F(RangeDownloaderTest, FetchesExactlyTheRangeWithOneRangedGETAndNoToken) {
  RemoteFile file = addPatternFile(12 * kMiB, "v1");
  EXPECT_EQ(downloader_->fetchRange(file, kChunk, kChunk, file.size),
            FakeStorage::patternBytes(kChunk, kChunk));
  std::vector<StorageGet> gets = server_.storage().gets();
  ASSERT_EQ(gets.size(), 1u);
  // The end of an HTTP range is inclusive: 4,194,304 + 4,194,304 − 1 = 8,388,607.
  EXPECT_EQ(gets[0].range, "bytes=4194304-8388607");
  // A presigned address carries its own authorization, so the account's access token must not
  // reach the storage.
  EXPECT_FALSE(gets[0].hasAuthorization);
  EXPECT_EQ(server_.storage().bytesSent("v1"), kChunk);
}

TEST_F(RangeDownloaderTest, AWholeObjectAnswerIsSlicedAndCheckedAgainstTheTotal) {
  RemoteFile file = addPatternFile(3 * kMiB + 5, "v1");
  server_.storage().setBehaviour({.ignoresRange = true});
  EXPECT_EQ(downloader_->fetchRange(file, kMiB + 3, kMiB, file.size),
            FakeStorage::patternBytes(kMiB + 3, kMiB));
  // The very last byte, where a slice that is off by one would run past the end of the body.
  EXPECT_EQ(downloader_->fetchRange(file, file.size - 1, 1, file.size),
            FakeStorage::patternBytes(file.size - 1, 1));

  // A total the object does not have fails on the announced length, before the body.
  EXPECT_EQ(thrownBy<RangeFetcherError>([&] { downloader_->fetchRange(file, 0, 10, kMiB); }),
            RangeFetcherError::shortRead(kMiB, file.size));
  // The ten bytes wanted have arrived, but the object as a whole is one byte short, and that alone
  // must fail the call.
  server_.storage().setBehaviour({.ignoresRange = true, .shortBy = 1});
  EXPECT_EQ(thrownBy<RangeFetcherError>([&] { downloader_->fetchRange(file, 0, 10, file.size); }),
            RangeFetcherError::shortRead(file.size, file.size - 1));
}

TEST_F(RangeDownloaderTest, AWholeObjectOfTheWrongLengthIsRefusedLongBeforeItsEnd) {
  RemoteFile file = addPatternFile(256 * kMiB, "v1");
  // An announced length gives the mismatch away at once. A hidden one leaves only counting, which
  // can refuse the body once more than 1 MiB has come.
  for (bool hidesLength : {false, true}) {
    server_.storage().clearLog();
    server_.storage().setBehaviour({.ignoresRange = true, .hidesLength = hidesLength});
    auto error = thrownBy<RangeFetcherError>([&] { downloader_->fetchRange(file, 0, 10, kMiB); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RangeFetcherError::Kind::shortRead);
    // Only the expected length is compared; how many bytes had come by then is not fixed when the
    // length is hidden.
    EXPECT_EQ(error->expected(), kMiB);
    // The bound is loose because the server may have sent more than the client read before it
    // notices the closed connection.
    EXPECT_LT(server_.storage().bytesSent("v1"), 64 * kMiB) << hidesLength;
  }
}

TEST_F(RangeDownloaderTest, APartialAnswerMayLeaveTheCompleteLengthUnknown) {
  RemoteFile file = addPatternFile(kMiB, "v1");
  // HTTP allows `*` in place of the complete length in "Content-Range". The range itself is still
  // there to be checked.
  server_.storage().setBehaviour({.hidesTotal = true});
  EXPECT_EQ(downloader_->fetchRange(file, 500, 1000, kMiB), FakeStorage::patternBytes(500, 1000));
}

TEST_F(RangeDownloaderTest, WrongPartialAnswersAreRefused) {
  RemoteFile file = addPatternFile(kMiB, "v1");
  struct Case {
    StorageBehaviour behaviour;
    RangeFetcherError error;
  };
  // A short body is reported with its two lengths. A range that is shifted or absent is reported
  // as the status 206 itself, since the bytes cannot be tied to the place asked for.
  const Case cases[] = {
      {{.shortBy = 1}, RangeFetcherError::shortRead(1000, 999)},
      {{.wrongContentRange = true}, RangeFetcherError::http(206)},
      {{.omitsContentRange = true}, RangeFetcherError::http(206)},
  };
  for (const Case& entry : cases) {
    server_.storage().setBehaviour(entry.behaviour);
    EXPECT_EQ(thrownBy<RangeFetcherError>([&] { downloader_->fetchRange(file, 500, 1000, kMiB); }),
              entry.error);
  }
}

TEST_F(RangeDownloaderTest, AStaleURLIsReplacedOnceAndASecondRefusalFails) {
  RemoteFile file = addPatternFile(kMiB, "v1");
  for (int status : {400, 401, 403}) {
    // Both logs are emptied for each status, so the counts below belong to one fetch: the refused
    // GET and the one with the new address.
    server_.storage().clearLog();
    server_.clearLog();
    server_.storage().failNext(status);
    EXPECT_EQ(downloader_->fetchRange(file, 0, 100, kMiB), FakeStorage::patternBytes(0, 100));
    EXPECT_EQ(server_.storage().getCount("v1"), 2u);
    EXPECT_EQ(batches(server_).size(), status == 400 ? 2u : 1u);  // first call: no URL yet
  }
  server_.storage().clearLog();
  // Now the replacement is refused as well. The count of two shows that the downloader gives up
  // there instead of asking for address after address.
  server_.storage().failNext(403, 0);
  EXPECT_EQ(thrownBy<RangeFetcherError>([&] { downloader_->fetchRange(file, 0, 100, kMiB); }),
            RangeFetcherError::http(403));
  EXPECT_EQ(server_.storage().getCount("v1"), 2u);
}

TEST_F(RangeDownloaderTest, AnAddressThatExpiredOnTheServerIsRefreshed) {
  RemoteFile file = addPatternFile(kMiB, "v1");
  downloader_->fetchRange(file, 0, 10, kMiB);
  // The server's clock runs ahead of ours: it refuses the URL we still hold for valid.
  server_.withState([](FakeDriveState& state) { state.now += 16min; });
  EXPECT_EQ(downloader_->fetchRange(file, 10, 10, kMiB), FakeStorage::patternBytes(10, 10));
  // One batch for the first fetch and one for the replacement of the refused address.
  EXPECT_EQ(batches(server_).size(), 2u);
}

TEST_F(RangeDownloaderTest, OtherStatusesFailWithoutRetry) {
  RemoteFile file = addPatternFile(kMiB, "v1");
  server_.storage().failNext(404);
  EXPECT_EQ(thrownBy<RangeFetcherError>([&] { downloader_->fetchRange(file, 0, 10, kMiB); }),
            RangeFetcherError::notFound());
  server_.storage().failNext(500);
  EXPECT_EQ(thrownBy<RangeFetcherError>([&] { downloader_->fetchRange(file, 0, 10, kMiB); }),
            RangeFetcherError::http(500));
  // Two calls, two GETs: neither status led to a second attempt.
  EXPECT_EQ(server_.storage().getCount("v1"), 2u);
}

TEST_F(RangeDownloaderTest, ARangeOutsideTheObjectIsRefusedWithoutTraffic) {
  RemoteFile file = addPatternFile(100, "v1");
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t start, length, total;
  };
  // The range {90, 11, 100} ends one byte past the object. The cases with `max` would overflow if
  // start and length were simply added, so they must be refused without forming that sum.
  for (Case bad : {Case{-1, 1, 100}, Case{0, -1, 100}, Case{0, 1, -1}, Case{90, 11, 100},
                   Case{max, 1, max}, Case{1, max, max}, Case{max, max, 100}}) {
    EXPECT_THROW(downloader_->fetchRange(file, bad.start, bad.length, bad.total),
                 std::invalid_argument)
        << bad.start << " " << bad.length << " " << bad.total;
  }
  // An empty range at the very end is valid and gives no bytes, again without a request.
  EXPECT_TRUE(downloader_->fetchRange(file, 100, 0, 100).empty());
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(server_.storage().gets().empty());
}

TEST_F(RangeDownloaderTest, AnAddressOutsideThisMachineOverPlainHTTPIsNeverRequested) {
  // The storage address comes with the API's answer, so it has to be changed before the fetch asks
  // for one.
  server_.withState([](FakeDriveState& state) { state.storageBaseURL = "http://example.com/s/"; });
  RemoteFile file = addPatternFile(100, "v1");
  auto error = thrownBy<TransportError>([&] { downloader_->fetchRange(file, 0, 10, 100); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), TransportError::Kind::other);
}

TEST_F(RangeDownloaderTest, ASilentStorageTimesOutAndAStoppedCallEndsAtOnce) {
  // Has a downloader of its own for the time-out; the shared one keeps its 30 s, so the second
  // half can only end early through the stop.
  auto impatient = makeDownloader(0ns, nullptr, 200ms);
  RemoteFile file = addPatternFile(kMiB, "v1");
  server_.storage().setBehaviour({.hangs = true});
  auto error = thrownBy<TransportError>([&] { impatient->fetchRange(file, 0, 10, kMiB); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), TransportError::Kind::timedOut);

  std::stop_source stop;
  auto call = std::async(std::launch::async,
                         [&] { downloader_->fetchRange(file, 0, 10, kMiB, stop.get_token()); });
  auto giveUp = std::chrono::steady_clock::now() + 20s;
  // The first GET was the one that timed out, so a count of two means the second has reached the
  // storage. A stop before that could hit the wait for an address, which ends with a
  // CancellationError instead.
  while (server_.storage().getCount("v1") < 2 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  stop.request_stop();
  auto stopped = thrownBy<TransportError>([&] { call.get(); });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind(), TransportError::Kind::cancelled);
}

TEST_F(RangeDownloaderTest, ASlowButSteadyBodyIsNoTimeOut) {
  auto patient = makeDownloader(0ns, nullptr, 1s);
  RemoteFile file = addPatternFile(2 * kMiB, "v1");
  // Eight pieces, 250 ms apart: longer than the time-out in all, never idle for as long.
  server_.storage().setBehaviour({.pieceDelay = 250ms});
  EXPECT_EQ(patient->fetchRange(file, 0, 2 * kMiB, file.size),
            FakeStorage::patternBytes(0, 2 * kMiB));
}

// ---- Encrypted chunks
// ----------------------------------------------------------------------------

class EncryptedChunkTest : public RangeDownloaderTest {
 protected:
  // A constructor's body runs after the members are initialised, so the key ring already exists
  // when the account keys are saved.
  EncryptedChunkTest() { store_.saveAccountKeys(storedKeysWith(SymmetricKey::random())); }

  // An encrypted file of `plaintext`, stored.
  RemoteFile addEncryptedFile(const Bytes& plaintext, const std::string& versionId) {
    // The node has the size of the plaintext. The stored object is larger, by 16 bytes for each
    // piece of up to 1 MiB.
    RemoteFile file = addFileNode(static_cast<std::int64_t>(plaintext.size()), versionId);
    file.enc = server_.storage().putEncrypted(versionId, plaintext, *keyRing_);
    return file;
  }

  // The order of these three members matters: the key ring is built from the store, and the
  // downloader from the key ring.
  InMemoryKeyStore store_;
  std::shared_ptr<KeyRing> keyRing_ = std::make_shared<KeyRing>(store_, *clock_);
  std::unique_ptr<RangeDownloader> decrypting_ = makeDownloader(0ns, keyRing_);
};

TEST_F(EncryptedChunkTest, AChunkIsFetchedAsItsCoveringStoredRangeAndDecrypted) {
  // Five pieces, so chunk 0 is full with four and chunk 1 has a single one.
  Bytes plaintext = FakeStorage::patternBytes(7, 5 * kMiB);
  RemoteFile file = addEncryptedFile(plaintext, "v1");
  EXPECT_EQ(decrypting_->fetchDecryptedChunk(file, *file.enc, 1),
            Bytes(plaintext.begin() + kChunk, plaintext.end()));
  EXPECT_EQ(decrypting_->fetchDecryptedChunk(file, *file.enc, 0),
            Bytes(plaintext.begin(), plaintext.begin() + kChunk));
  std::vector<StorageGet> gets = server_.storage().gets();
  ASSERT_EQ(gets.size(), 2u);
  // Stored pieces 4 and 5 of 1 MiB + 16 bytes each, out of 5 MiB + 80 bytes.
  EXPECT_EQ(gets[0].range, "bytes=4194368-5242959");
  // A stored piece takes 1,048,592 bytes. Chunk 0 is the first four, up to 4 × 1,048,592 − 1 =
  // 4,194,367; chunk 1 is the fifth alone, from 4,194,368 to 5 × 1,048,592 − 1 = 5,242,959.
  EXPECT_EQ(gets[1].range, "bytes=0-4194367");
}

TEST_F(EncryptedChunkTest, StoredBytesThatDoNotDecryptAreAnIntegrityFailure) {
  Bytes plaintext = FakeStorage::patternBytes(0, 2 * kMiB);
  RemoteFile file = addEncryptedFile(plaintext, "v1");
  HTTPResponse stored = transport_->send(HTTPRequest(api_->fetchDownloadURLs({file.id})[0].url));
  // One flipped bit, 84 bytes into the second stored piece (1,048,676 − 1,048,592). The length
  // stays the same, so only opening the piece can reveal it.
  stored.body[kMiB + 100] ^= 1;
  server_.storage().put("v1", stored.body);
  EXPECT_EQ(
      thrownBy<RangeFetcherError>([&] { decrypting_->fetchDecryptedChunk(file, *file.enc, 0); }),
      RangeFetcherError::integrity());
}

TEST_F(EncryptedChunkTest, StoredBytesThatDoNotDecryptFailAsSoonAsTheirPieceHasCome) {
  Bytes plaintext = FakeStorage::patternBytes(0, 2 * kMiB);
  RemoteFile file = addEncryptedFile(plaintext, "v1");
  HTTPResponse stored = transport_->send(HTTPRequest(api_->fetchDownloadURLs({file.id})[0].url));
  // This time the first piece is damaged, so the failure can show while the second is still to
  // come.
  stored.body[100] ^= 1;
  server_.storage().put("v1", stored.body);
  // The body also ends a byte short, unannounced: the first chunk's tag fails long before that.
  server_.storage().setBehaviour({.shortBy = 1, .hidesLength = true});
  EXPECT_EQ(
      thrownBy<RangeFetcherError>([&] { decrypting_->fetchDecryptedChunk(file, *file.enc, 0); }),
      RangeFetcherError::integrity());
  // Untampered but short, the same answer is a short read.
  file.enc = server_.storage().putEncrypted("v1", plaintext, *keyRing_);
  // `file.enc` now belongs to the bytes just stored, and the storage still cuts off the last one:
  // 2,097,184 bytes are expected and 2,097,183 come.
  EXPECT_EQ(
      thrownBy<RangeFetcherError>([&] { decrypting_->fetchDecryptedChunk(file, *file.enc, 0); }),
      RangeFetcherError::shortRead(2 * (kMiB + 16), 2 * (kMiB + 16) - 1));
}

// Collects what a chunk's fetch hands over, piece by piece.
struct RecordingSink final : RangeSink {
  // Drops what an earlier attempt or fetch delivered, so that `pieces` never mixes two runs.
  void restart() override { pieces.clear(); }
  // Copies the bytes, because a view does not own them and the sink is read after the fetch has
  // ended.
  void take(ByteView piece) override { pieces.emplace_back(piece.begin(), piece.end()); }
  Bytes joined() const {
    Bytes all;
    for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
  }
  // One entry per call of take(), which lets a test count the pieces as well as join them.
  std::vector<Bytes> pieces;
};

// Handed over piece by piece, an encrypted chunk comes one opened stored piece at a time, and a
// piece that does not open is never handed over: the pieces before it are all the sink has.
TEST_F(EncryptedChunkTest, AChunkHandedOverPieceByPieceGivesOnlyPiecesThatOpened) {
  // Chunk 1 begins at 4 MiB, which leaves it 2 MiB and 10 bytes.
  const Bytes plaintext = FakeStorage::patternBytes(3, 6 * kMiB + 10);
  RemoteFile file = addEncryptedFile(plaintext, "v1");
  RecordingSink sink;
  ByteBuffer scratch;
  decrypting_->fetchChunkTo(file, 1, sink, scratch);
  EXPECT_EQ(sink.pieces.size(), 3u);  // 1 MiB, 1 MiB and the last 10 bytes
  EXPECT_EQ(sink.joined(), Bytes(plaintext.begin() + kChunk, plaintext.end()));

  HTTPResponse stored = transport_->send(HTTPRequest(api_->fetchDownloadURLs({file.id})[0].url));
  stored.body[(kMiB + 16) * 5 + 7] ^= 1;  // in the chunk's second piece
  server_.storage().put("v1", stored.body);
  EXPECT_EQ(thrownBy<RangeFetcherError>([&] { decrypting_->fetchChunkTo(file, 1, sink, scratch); }),
            RangeFetcherError::integrity());
  // Just the chunk's first MiB is left. The pieces of the successful fetch are gone too, so the
  // second fetch restarted the sink before it handed anything over.
  EXPECT_EQ(sink.joined(), Bytes(plaintext.begin() + kChunk, plaintext.begin() + kChunk + kMiB));
}

// A file stored as it is comes as its stored bytes.
TEST_F(RangeDownloaderTest, APlainChunkIsHandedOverAsItsStoredBytes) {
  // The second chunk is only the 10 bytes beyond 4 MiB. The file has no `enc`, so a downloader
  // without a key ring can fetch it.
  RemoteFile file = addPatternFile(kChunk + 10, "v1");
  RecordingSink sink;
  ByteBuffer scratch;
  downloader_->fetchChunkTo(file, 1, sink, scratch);
  // The bytes are compared joined, since the test sets no rule for how a plain chunk is divided.
  EXPECT_EQ(sink.joined(), FakeStorage::patternBytes(kChunk, 10));
}

TEST_F(EncryptedChunkTest, AChunkOutsideTheFileIsAnInvalidRangeWithoutTraffic) {
  RemoteFile file = addEncryptedFile(FakeStorage::patternBytes(0, 100), "v1");
  // A file of 100 bytes has chunk 0 only. The largest index would also overflow when multiplied by
  // the chunk size.
  for (std::int64_t index :
       {std::int64_t{1}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
    auto error =
        thrownBy<E2ECryptoError>([&] { decrypting_->fetchDecryptedChunk(file, *file.enc, index); });
    EXPECT_EQ(error, E2ECryptoError::invalidInput("invalid plaintext range")) << index;
  }
  // The index is refused before an address is asked for.
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(EncryptedChunkTest, WithoutAKeyRingNothingIsSent) {
  RemoteFile file = addEncryptedFile(FakeStorage::patternBytes(0, 100), "v1");
  // `downloader_` was made without a key ring, which counts as a locked one. The check comes
  // first, so neither the API nor the storage hears of the call.
  EXPECT_EQ(thrownBy<KeyRingError>([&] { downloader_->fetchDecryptedChunk(file, *file.enc, 0); }),
            KeyRingError::locked());
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(server_.storage().gets().empty());
}

}  // namespace
}  // namespace varnel::testing
