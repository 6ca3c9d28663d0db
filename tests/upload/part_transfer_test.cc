// One part on its way to the storage: the PUT itself (entity tag, no credentials, the idle
// time-out on the clock, no address in error texts), the tries of one part (retries, stale
// addresses, pacing, delays on the clock) and the window of parallel parts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/timer.h"
#include "Varnel/upload/part_sender.h"
#include "Varnel/upload/part_window.h"
#include "Varnel/upload/put_part.h"
#include "Varnel/upload/upload_error.h"
#include "tests/support/closed_port.h"
#include "tests/support/eventually.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"
#include "tests/upload/upload_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

Bytes bodyOf(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

class PutPartTest : public testing::UploadServerFixture {
 protected:
  // The address of part `partNumber` of a new session of three parts.
  Url partAddress(std::int64_t partNumber) {
    if (!session_) session_ = openMultipart(3);
    return api_->fetchUploadPartURLs(session_->uploadId, {partNumber}).parts.at(0).url;
  }

  std::optional<UploadSession> session_;
  Timer timer_{*clock_};  // the watchdogs' timer, on the test's clock
};

TEST_F(PutPartTest, StoresTheBodyWithoutCredentialsAndFindsTheTagWhateverItsCase) {
  for (std::string field : {"ETag", "etag", "ETAG"}) {
    SCOPED_TRACE(field);
    server_.storage().setPartBehaviour({.etagField = field});
    Bytes body = bodyOf(1000, static_cast<std::uint8_t>(field.size()));
    std::optional<std::string> etag = putPart(*transport_, *clock_, timer_, partAddress(2), body);
    testing::StoredPart stored = server_.storage().parts(session_->uploadId).at(2);
    EXPECT_EQ(stored.bytes, body);
    EXPECT_EQ(etag, stored.etag);
  }
  for (const testing::StoragePut& put : server_.storage().puts()) {
    EXPECT_FALSE(put.hasAuthorization);
  }
}

TEST_F(PutPartTest, ARefusalIsAStorageErrorAndAnAnswerWithoutTagIsNoTag) {
  server_.storage().failNextPuts(503);
  EXPECT_EQ(testing::thrownBy<UploadError>(
                [&] { putPart(*transport_, *clock_, timer_, partAddress(1), bodyOf(10, 1)); }),
            UploadError::storage(503));
  server_.storage().setPartBehaviour({.omitsETag = true});
  EXPECT_EQ(putPart(*transport_, *clock_, timer_, partAddress(1), bodyOf(1000, 1)), std::nullopt);
}

TEST_F(PutPartTest, AStorageThatHangsIsGivenUpAfterSixtySecondsOnTheClock) {
  Url address = partAddress(1);
  server_.storage().setPartBehaviour({.hangs = true});
  auto put = std::async(std::launch::async, [&] {
    return putPart(*transport_, *clock_, timer_, address, bodyOf(1000, 3));
  });
  ASSERT_TRUE(testing::eventually([&] { return !server_.storage().puts().empty(); }));
  ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + 60s));
  clock_->advance(59s);
  EXPECT_EQ(put.wait_for(200ms), std::future_status::timeout);
  clock_->advance(1s);
  std::optional<TransportError> error = testing::thrownBy<TransportError>([&] { put.get(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), TransportError::Kind::timedOut);
  EXPECT_EQ(std::string(error->what()).find(*address.query()), std::string::npos);
}

TEST_F(PutPartTest, AStopEndsTheTransferAtOnce) {
  Url address = partAddress(1);
  server_.storage().setPartBehaviour({.hangs = true});
  std::stop_source stop;
  auto put = std::async(std::launch::async, [&] {
    return putPart(*transport_, *clock_, timer_, address, bodyOf(1000, 3), stop.get_token());
  });
  ASSERT_TRUE(testing::eventually([&] { return !server_.storage().puts().empty(); }));
  stop.request_stop();
  std::optional<TransportError> error = testing::thrownBy<TransportError>([&] { put.get(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), TransportError::Kind::cancelled);
}

TEST_F(PutPartTest, AFailedConnectionDoesNotQuoteTheAddress) {
  Url address = *Url::parse(testing::closedLoopbackURL().absoluteString() +
                            "storage/uploads/u/1?expires=99&signature=secret-signature");
  std::optional<TransportError> error = testing::thrownBy<TransportError>(
      [&] { putPart(*transport_, *clock_, timer_, address, bodyOf(10, 1)); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(std::string(error->what()).find("secret-signature"), std::string::npos)
      << error->what();
}

// ---- The tries of one part --------------------------------------------------------------------

class PartSenderTest : public testing::UploadServerFixture {
 protected:
  void SetUp() override {
    session_ = openMultipart(3);
    provider_.emplace(api_, session_.uploadId, std::vector<std::int64_t>{1, 2, 3}, true,
                      std::vector<UploadPartURL>{}, session_.expiresAt, clock_);
  }

  PartSender sender(PartSender::Reserve reserve = [](std::int64_t) { return 0ns; }) {
    return PartSender(*transport_, *clock_, timer_, *provider_, std::move(reserve), 1s, true);
  }

  // Runs `send` of part 2 on a thread and advances the clock through each retry delay it sleeps,
  // recording the delays; returns the outcome.
  std::optional<std::string> sendAdvancing(const PartSender& partSender,
                                           std::vector<std::chrono::nanoseconds>& delays) {
    std::atomic<bool> done = false;
    auto sent = std::async(std::launch::async, [&] {
      struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
      } markDone{done};
      return partSender.send(2, body_, {});
    });
    while (!done) {
      if (!clock_->waitForSleepers(1, 50ms)) continue;
      std::vector<std::chrono::nanoseconds> pending = clock_->pendingSleeps();
      if (pending.empty() || pending.front() > 10s) continue;  // the PUT's own watchdog
      delays.push_back(pending.front());
      clock_->advance(pending.front());
    }
    return sent.get();
  }

  UploadSession session_;
  std::optional<PartURLProvider> provider_;
  Bytes body_ = bodyOf(1000, 9);
  Timer timer_{*clock_};  // the watchdogs' timer, on the test's clock
};

TEST_F(PartSenderTest, RetriesWhatIsWorthIt) {
  struct Case {
    const char* name;
    int status;  // the storage's answer to the first `failures` PUTs
    int failures;
    bool omitsETag;
    std::size_t puts;  // PUTs of the part in all
    std::optional<UploadError> error;
    std::vector<std::chrono::nanoseconds> delays;
  } cases[] = {
      {"500 three times, then stored", 500, 3, false, 4, std::nullopt, {1s, 2s, 4s}},
      {"500 four times", 500, 4, false, 4, UploadError::storage(500), {1s, 2s, 4s}},
      {"404 is not tried again", 404, 1, false, 1, UploadError::storage(404), {}},
      {"no entity tag four times", 0, 0, true, 4, UploadError::missingETag(2), {1s, 2s, 4s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.storage().clearLog();
    server_.storage().setPartBehaviour({.omitsETag = c.omitsETag});
    if (c.failures > 0) server_.storage().failNextPuts(c.status, c.failures);
    std::vector<std::chrono::nanoseconds> delays;
    PartSender partSender = sender();
    if (c.error) {
      EXPECT_EQ(testing::thrownBy<UploadError>([&] { sendAdvancing(partSender, delays); }),
                c.error);
    } else {
      std::optional<std::string> etag = sendAdvancing(partSender, delays);
      EXPECT_EQ(etag, server_.storage().parts(session_.uploadId).at(2).etag);
    }
    EXPECT_EQ(server_.storage().putCount(session_.uploadId, 2), c.puts);
    EXPECT_EQ(delays, c.delays);
  }
}

TEST_F(PartSenderTest, AForbiddenAddressIsDroppedAndAFreshOneAskedFor) {
  server_.storage().failNextPuts(403, 1);
  std::vector<std::chrono::nanoseconds> delays;
  EXPECT_TRUE(sendAdvancing(sender(), delays).has_value());
  EXPECT_EQ(server_.storage().putCount(session_.uploadId, 2), 2u);
  // The first request brought addresses for every part; the second is for a fresh one of part
  // 2 alone, the others being still valid.
  EXPECT_EQ(partRequests(session_.uploadId),
            (std::vector<std::vector<std::int64_t>>{{1, 2, 3}, {2}}));
}

TEST_F(PartSenderTest, EveryTryWaitsForItsShareOfTheBandwidth) {
  server_.storage().failNextPuts(500, 1);
  std::vector<std::int64_t> reserved;
  PartSender paced = sender([&](std::int64_t bytes) {
    reserved.push_back(bytes);
    return std::chrono::nanoseconds(3s);
  });
  std::vector<std::chrono::nanoseconds> delays;
  EXPECT_TRUE(sendAdvancing(paced, delays).has_value());
  EXPECT_EQ(reserved, (std::vector<std::int64_t>{1000, 1000}));
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{3s, 1s, 3s}));
}

TEST_F(PartSenderTest, AStopDuringTheRetryDelayEndsThePart) {
  server_.storage().failNextPuts(500, 1);
  std::stop_source stop;
  PartSender partSender = sender();
  auto sent =
      std::async(std::launch::async, [&] { return partSender.send(2, body_, stop.get_token()); });
  ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + 1s));
  stop.request_stop();
  EXPECT_THROW(sent.get(), CancellationError);
  EXPECT_EQ(server_.storage().putCount(session_.uploadId, 2), 1u);
}

// ---- The bytes of one part ----------------------------------------------------------------

TEST(PartBodyTest, ReadsAndSealsEachPartIntoOneReusedBufferOfItsStoredSize) {
  testing::TempDir temp;
  const std::filesystem::path snapshot = temp / "movie.bin.snap-1";
  const std::int64_t size = 3 * testing::kMiB + 100;
  const Bytes content = bodyOf(static_cast<std::size_t>(size), 5);
  {
    std::ofstream out(snapshot, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), std::ssize(content));
  }
  const ContentCipher cipher(size, SymmetricKey(Bytes(32, 0x42)));
  const std::vector<UploadPart> parts = UploadMath::parts(size, 2 * testing::kMiB);
  auto plaintextOf = [&](const UploadPart& part) {
    return Bytes(content.begin() + part.offset, content.begin() + part.offset + part.length);
  };
  ByteBuffer buffer;
  // The short last part first, then the larger one, then the short one again: the buffer grows
  // once and holds no more than the largest part's stored bytes.
  for (std::size_t index : {1, 0, 1}) {
    const UploadPart& part = parts[index];
    SCOPED_TRACE(part.partNumber);
    ByteView sealed = readPartBody(snapshot, part, &cipher, buffer);
    EXPECT_EQ(Bytes(sealed.begin(), sealed.end()), cipher.encryptPart(plaintextOf(part), part));
    ByteView plain = readPartBody(snapshot, part, nullptr, buffer);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), plaintextOf(part));
  }
  EXPECT_EQ(static_cast<std::int64_t>(buffer.size()),
            ContentCipher::cipherPartSize(2 * testing::kMiB));

  std::filesystem::resize_file(snapshot, 2 * testing::kMiB + 5);
  EXPECT_EQ(
      testing::thrownBy<UploadError>([&] { readPartBody(snapshot, parts[1], &cipher, buffer); }),
      UploadError::stagingFileChanged());
  EXPECT_EQ(testing::thrownBy<UploadError>(
                [&] { readPartBody(temp / "gone", parts[0], &cipher, buffer); }),
            UploadError::stagingFileMissing());
}

// ---- The window -------------------------------------------------------------------------------

std::vector<UploadPart> partsOf(int count) { return UploadMath::parts(count * 10, 10); }

// A body that names its part, written into the window's buffer.
ByteView bodyNaming(const UploadPart& part, ByteBuffer& buffer) {
  const std::string name = "part " + std::to_string(part.partNumber);
  buffer.assign(name.begin(), name.end());
  return ByteView(buffer.data(), buffer.size());
}

std::string textOf(ByteView body) { return std::string(body.begin(), body.end()); }

TEST(PartWindowTest, SendsPartsInOrderWithAtMostTheWidthInFlightFromTwiceAsManyBuffers) {
  std::mutex mutex;
  std::vector<int> started;
  std::set<const std::uint8_t*> buffers;
  int inFlight = 0;
  int mostInFlight = 0;
  int held = 0;  // bodies prepared and not yet sent
  int mostHeld = 0;
  std::vector<int> recorded;
  PartWindow::run(
      partsOf(40), 4,
      [&](const UploadPart& part, ByteBuffer& buffer) {
        buffer.reserve(64);  // the buffer keeps its storage from part to part
        {
          std::lock_guard lock(mutex);
          buffers.insert(buffer.data());
          mostHeld = std::max(mostHeld, ++held);
        }
        return bodyNaming(part, buffer);
      },
      [&](const UploadPart& part, ByteView body, std::stop_token) {
        // Each part goes with its own body, though buffers pass from part to part.
        EXPECT_EQ(textOf(body), "part " + std::to_string(part.partNumber));
        {
          std::lock_guard lock(mutex);
          started.push_back(part.partNumber);
          mostInFlight = std::max(mostInFlight, ++inFlight);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(part.partNumber % 3));
        std::lock_guard lock(mutex);
        --inFlight;
        --held;
        return std::optional<std::string>("e" + std::to_string(part.partNumber));
      },
      [&](const UploadPart& part, const std::optional<std::string>& etag) {
        EXPECT_EQ(etag, "e" + std::to_string(part.partNumber));
        recorded.push_back(part.partNumber);
      },
      {});
  std::vector<int> inOrder(40);
  std::iota(inOrder.begin(), inOrder.end(), 1);
  // Lanes take parts strictly in order; they log them a moment later, so a part may show up at
  // most a window's width before its place.
  for (std::size_t place = 0; place < started.size(); ++place) {
    EXPECT_LE(started[place], static_cast<int>(place) + 4) << place;
  }
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, inOrder);
  EXPECT_LE(mostInFlight, 4);
  EXPECT_LE(mostHeld, 8);
  EXPECT_LE(buffers.size(), 8u);
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, inOrder);
}

TEST(PartWindowTest, PreparesTheNextPartsWhileTheFirstAreStillBeingSent) {
  // Each of the first `width` sends waits until the part that follows it in its slot is
  // prepared: a window that read a part only once a slot had freed would never get there.
  for (int width : {1, 3}) {
    SCOPED_TRACE(width);
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> prepared;
    std::atomic<int> waitedInVain = 0;
    PartWindow::run(
        partsOf(3 * width), width,
        [&](const UploadPart& part, ByteBuffer& buffer) {
          std::lock_guard lock(mutex);
          prepared.insert(static_cast<int>(part.partNumber));
          changed.notify_all();
          return bodyNaming(part, buffer);
        },
        [&](const UploadPart& part, ByteView, std::stop_token) {
          if (part.partNumber <= width) {
            std::unique_lock lock(mutex);
            const int next = static_cast<int>(part.partNumber) + width;
            if (!changed.wait_for(lock, testing::kPatience,
                                  [&] { return prepared.contains(next); })) {
              ++waitedInVain;
            }
          }
          return std::optional<std::string>("e");
        },
        [](const UploadPart&, const std::optional<std::string>&) {}, {});
    EXPECT_EQ(waitedInVain.load(), 0);
  }
}

TEST(PartWindowTest, TheFirstFailureStopsTheSiblingsAndJoinsThemBeforeItIsThrown) {
  enum class Failing { preparation, send, record };
  for (Failing failing : {Failing::preparation, Failing::send, Failing::record}) {
    SCOPED_TRACE(static_cast<int>(failing));
    std::atomic<int> running = 0;
    std::atomic<int> started = 0;
    std::atomic<int> stoppedSiblings = 0;
    auto prepare = [&](const UploadPart& part, ByteBuffer& buffer) {
      if (part.partNumber == 3 && failing == Failing::preparation) {
        throw UploadError::stagingFileChanged();
      }
      return bodyNaming(part, buffer);
    };
    auto send = [&](const UploadPart& part, ByteView, std::stop_token stop) {
      ++running;
      ++started;
      struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
      } leave{running};
      if (part.partNumber == 3 && failing == Failing::send) throw UploadError::storage(404);
      if (part.partNumber == 3) return std::optional<std::string>("bad");
      // The siblings hang until the window stops them.
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait(lock, stop, [] { return false; });
      ++stoppedSiblings;
      throw CancellationError();
    };
    auto record = [&](const UploadPart&, const std::optional<std::string>&) {
      throw UploadError::uploadRemoved();
    };
    EXPECT_THROW(PartWindow::run(partsOf(20), 4, prepare, send, record, {}), UploadError);
    EXPECT_EQ(running.load(), 0);  // every lane had returned
    switch (failing) {
      case Failing::preparation:
        // Part 3 never went, nor anything after it; parts 1 and 2, when they were on their way
        // already, were stopped.
        EXPECT_LE(started.load(), 2);
        EXPECT_EQ(stoppedSiblings.load(), started.load());
        break;
      case Failing::send:
      case Failing::record:
        // Nothing starts after the failure; a lane whose part was recorded may have taken one
        // more.
        EXPECT_EQ(stoppedSiblings.load(), started.load() - 1);
        EXPECT_LE(started.load(), failing == Failing::record ? 5 : 4);
        break;
    }
  }
}

TEST(PartWindowTest, AStopFromOutsideEndsTheWindowAsCancelled) {
  std::stop_source stop;
  auto send = [&](const UploadPart& part, ByteView, std::stop_token laneStop) {
    if (part.partNumber == 2) stop.request_stop();
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, laneStop, [] { return false; });
    throw TransportError(TransportError::Kind::cancelled, "stopped");
    return std::optional<std::string>();
  };
  EXPECT_THROW(
      PartWindow::run(
          partsOf(5), 2, bodyNaming, send, [](const UploadPart&, const auto&) {}, stop.get_token()),
      CancellationError);
}

}  // namespace
}  // namespace varnel
