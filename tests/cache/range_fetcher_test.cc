#include "Varnel/cache/range_fetcher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/crypto/content_cipher.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/store/drive_database.h"
#include "tests/api/api_test_support.h"
#include "tests/keys/keys_test_support.h"
#include "tests/store/store_test_support.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeStorage;
using testing::thrownBy;

constexpr std::int64_t kChunk = ChunkStore::chunkSize;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kLongDeadline = std::chrono::nanoseconds(60s);

// Waits, polling, until `condition` holds; false after `kPatience` of real time.
bool eventually(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + testing::kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(engine());
  return bytes;
}

class RangeFetcherTest : public ::testing::Test {
 protected:
  RangeFetcherTest() {
    createPrivateDirectories(dir_ / "chunks");
    keyStore_.saveAccountKeys(testing::storedKeysWith(SymmetricKey::random()));
  }
  ~RangeFetcherTest() override {
    server_.storage().setBehaviour({});
    server_.storage().releaseHangs();
  }

  // A fetcher on the fake server; replaces the one before.
  RangeFetcher& makeFetcher(int readAheadChunks = 0, std::size_t fetchThreads = 8,
                            std::chrono::nanoseconds batchWindow = 0ns,
                            std::shared_ptr<const Clock> clock = nullptr) {
    fetcher_.reset();
    fetcher_ = std::make_unique<RangeFetcher>(api_, chunks_, keyRing_, transport_, readAheadChunks,
                                              30s, batchWindow, clock ? std::move(clock) : clock_,
                                              Logger("test", "RangeFetcher", sink_), fetchThreads);
    return *fetcher_;
  }
  RangeFetcher& fetcher() { return fetcher_ ? *fetcher_ : makeFetcher(); }

  // A file node on the server whose version is stored as the generated pattern.
  RemoteFile patternFile(const std::string& id, std::int64_t size) {
    const std::string version = "v-" + id;
    server_.storage().putPattern(version, size);
    addNode(id, version, size, std::nullopt);
    return RemoteFile{id, version, size, std::nullopt};
  }

  // A file node on the server whose version holds `plaintext` encrypted.
  RemoteFile encryptedFile(const std::string& id, const Bytes& plaintext) {
    const std::string version = "v-" + id;
    const FileEncryption enc = server_.storage().putEncrypted(version, plaintext, *keyRing_);
    const auto size = static_cast<std::int64_t>(plaintext.size());
    addNode(id, version, size, enc);
    return RemoteFile{id, version, size, enc};
  }

  void addNode(const std::string& id, const std::string& version, std::int64_t size,
               std::optional<FileEncryption> enc) {
    DriveNode node = testing::serverNode(id, std::nullopt, id);
    node.versionId = version;
    node.size = size;
    node.encrypted = enc.has_value();
    node.enc = std::move(enc);
    server_.withState([&](testing::FakeDriveState& state) { state.nodes[id] = node; });
  }

  // The chunk indices of the ranged GETs of a plaintext version, in arrival order.
  std::vector<std::int64_t> fetchedChunks(const std::string& version) {
    std::vector<std::int64_t> indices;
    for (const testing::StorageGet& get : server_.storage().gets()) {
      if (get.versionId != version || !get.range) continue;
      indices.push_back(std::stoll(get.range->substr(std::string("bytes=").size())) / kChunk);
    }
    return indices;
  }

  std::size_t urlBatches() const { return server_.count("POST", "downloads/urls"); }

  // Fetches and caches the chunk of a file nobody else reads. With a fetcher of one fetch thread
  // (and so one cache writer), every fetch started before it has ended, its chunk written, once
  // it returns.
  void drainFetches() {
    static int barrier = 0;
    RemoteFile file = patternFile("barrier" + std::to_string(++barrier), 1000);
    fetcher().prefetch(file, 1);
  }

  testing::FakeDriveServer server_;
  testing::TempDir dir_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<testing::CapturingLogSink> sink_ = std::make_shared<testing::CapturingLogSink>();
  std::shared_ptr<DriveDatabase> database_ = DriveDatabase::open(dir_ / "drive.sqlite", clock_);
  std::shared_ptr<ChunkStore> chunks_ =
      std::make_shared<ChunkStore>(dir_ / "chunks", database_, Logger("test", "ChunkStore", sink_));
  std::shared_ptr<CurlTransport> transport_ = std::make_shared<CurlTransport>();
  std::shared_ptr<APIClient> api_ = std::make_shared<APIClient>(
      server_.baseURL(), std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
      transport_, std::nullopt, std::function<void()>{}, clock_);
  InMemoryKeyStore keyStore_;
  std::shared_ptr<KeyRing> keyRing_ = std::make_shared<KeyRing>(keyStore_, *clock_);
  std::unique_ptr<RangeFetcher> fetcher_;  // last: its threads end before the rest goes
};

// ---- Arguments ---------------------------------------------------------------------------------

TEST_F(RangeFetcherTest, ArgumentsAtTheEdgesAreClampedWithoutAnyRequest) {
  const RemoteFile file = patternFile("f", 3 * kChunk + 5);
  chunks_->importFile(
      [&] {
        const auto path = dir_ / "plain";
        std::ofstream out(path, std::ios::binary);
        const Bytes bytes = FakeStorage::patternBytes(0, file.size);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
      }(),
      file.versionId);
  struct Case {
    std::int64_t offset, length, expectedOffset, expectedCount;
  };
  const std::int64_t size = file.size;
  for (const Case& c : std::vector<Case>{
           {0, 10, 0, 10},
           {size - 1, 10, size - 1, 1},
           {size - 1, kMax, size - 1, 1},
           {0, kMax, 0, size},
           {kChunk - 3, 2 * kChunk + 6, kChunk - 3, 2 * kChunk + 6},
           {size, 1, 0, 0},
           {size + 1, kMax, 0, 0},
           {kMax, kMax, 0, 0},
           {kMax, 1, 0, 0},
           {-1, 10, 0, 0},
           {kMin, kMax, 0, 0},
           {0, 0, 0, 0},
           {0, -1, 0, 0},
           {5, kMin, 0, 0},
       }) {
    const Bytes bytes = fetcher().read(file, c.offset, c.length, kLongDeadline);
    EXPECT_EQ(bytes, FakeStorage::patternBytes(c.expectedOffset, c.expectedCount))
        << c.offset << " " << c.length;
  }
  // Into a caller's buffer larger than the rest of the file: only the first bytes are written.
  for (const Case& c : std::vector<Case>{{size - 5, 4096, size - 5, 5},
                                         {kChunk - 3, 4096, kChunk - 3, 4096},
                                         {size, 4096, 0, 0},
                                         {-1, 4096, 0, 0}}) {
    Bytes buffer(static_cast<std::size_t>(c.length), 0xEE);
    EXPECT_EQ(fetcher().readInto(file, c.offset, buffer, kLongDeadline), c.expectedCount);
    Bytes expected = FakeStorage::patternBytes(c.expectedOffset, c.expectedCount);
    expected.resize(buffer.size(), 0xEE);
    EXPECT_EQ(buffer, expected) << c.offset;
  }
  Bytes none;
  EXPECT_EQ(fetcher().readInto(file, 0, none, kLongDeadline), 0);
  const RemoteFile empty{"e", "v-e", 0, std::nullopt};
  const RemoteFile negative{"n", "v-n", -7, std::nullopt};
  for (const RemoteFile& nothing : {empty, negative}) {
    for (std::int64_t offset : {kMin, std::int64_t{-1}, std::int64_t{0}, kMax}) {
      EXPECT_TRUE(fetcher().read(nothing, offset, kMax, kLongDeadline).empty());
    }
  }
  EXPECT_EQ(urlBatches(), 0u);
  EXPECT_TRUE(server_.storage().gets().empty());
}

TEST_F(RangeFetcherTest, TheLastByteOfTheLargestFileIsAskedForWithoutOverflow) {
  // No object stands behind it: the only answer is that it is not found.
  const RemoteFile huge{"huge", "v-huge", kMax, std::nullopt};
  addNode(huge.id, huge.versionId, huge.size, std::nullopt);
  const auto error =
      thrownBy<RangeFetcherError>([&] { fetcher().read(huge, kMax - 1, kMax, kLongDeadline); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, RangeFetcherError::notFound());
  ASSERT_EQ(server_.storage().gets().size(), 1u);
  const std::int64_t base = (kMax - 1) / kChunk * kChunk;
  EXPECT_EQ(server_.storage().gets()[0].range,
            "bytes=" + std::to_string(base) + "-" + std::to_string(kMax - 1));
}

// ---- Shared fetches ----------------------------------------------------------------------------

TEST_F(RangeFetcherTest, EightReadersOfOneUncachedChunkCauseOneGet) {
  const RemoteFile file = patternFile("f", kChunk + 100);
  server_.storage().setBehaviour({.hangs = true});
  RangeFetcher& reader = fetcher();
  std::vector<std::future<Bytes>> reads;
  for (int i = 0; i < 8; ++i) {
    reads.push_back(std::async(
        std::launch::async, [&, i] { return reader.read(file, 1000 * i, 5000, kLongDeadline); }));
  }
  ASSERT_TRUE(clock_->waitForSleepers(8));  // every reader waits for the one fetch
  server_.storage().setBehaviour({});
  server_.storage().releaseHangs();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reads[i].get(), FakeStorage::patternBytes(1000 * i, 5000));
  EXPECT_EQ(server_.storage().getCount(file.versionId), 1u);
  // The readers had the bytes before the chunk reached the cache.
  EXPECT_TRUE(eventually([&] { return chunks_->hasChunk(file.versionId, 0); }));
}

TEST_F(RangeFetcherTest, OnlyTheMissingChunkOfARangeIsFetched) {
  const RemoteFile file = patternFile("f", 3 * kChunk);
  for (std::int64_t index : {0, 2}) {
    chunks_->write(FakeStorage::patternBytes(index * kChunk, kChunk), file.versionId, index);
  }
  const Bytes bytes = fetcher().read(file, kChunk - 10, kChunk + 20, kLongDeadline);
  EXPECT_EQ(bytes, FakeStorage::patternBytes(kChunk - 10, kChunk + 20));
  EXPECT_EQ(fetchedChunks(file.versionId), std::vector<std::int64_t>{1});
}

TEST_F(RangeFetcherTest, ReadsOfTwoFilesWithinOneBatchWindowShareOneURLRequest) {
  // Real time here: the window is what gathers the two requests.
  auto realClock = std::make_shared<SystemClock>();
  server_.withState([&](testing::FakeDriveState& state) { state.now = realClock->now(); });
  const RemoteFile a = patternFile("a", 100);
  const RemoteFile b = patternFile("b", 100);
  RangeFetcher& reader = makeFetcher(0, 8, 2s, realClock);
  auto readA = std::async(std::launch::async, [&] { return reader.read(a, 0, 100, 60s); });
  auto readB = std::async(std::launch::async, [&] { return reader.read(b, 0, 100, 60s); });
  EXPECT_EQ(readA.get(), FakeStorage::patternBytes(0, 100));
  EXPECT_EQ(readB.get(), FakeStorage::patternBytes(0, 100));
  EXPECT_EQ(urlBatches(), 1u);
}

// ---- Deadlines and cancellation ----------------------------------------------------------------

TEST_F(RangeFetcherTest, AHangingStoreTimesTheReaderOutAndTheFetchStillFillsTheCache) {
  const RemoteFile file = patternFile("f", 2 * kChunk);
  server_.storage().setBehaviour({.hangs = true});
  RangeFetcher& reader = fetcher();
  auto late = std::async(std::launch::async, [&] {
    return thrownBy<RangeFetcherError>([&] { reader.read(file, 10, 100, 5s); });
  });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  clock_->advance(5s);
  const auto error = late.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, RangeFetcherError::timedOut());

  server_.storage().setBehaviour({});
  server_.storage().releaseHangs();
  ASSERT_TRUE(eventually([&] { return chunks_->hasChunk(file.versionId, 0); }));
  EXPECT_EQ(reader.read(file, 10, 100, 0s), FakeStorage::patternBytes(10, 100));
  EXPECT_EQ(server_.storage().getCount(file.versionId), 1u);
}

TEST_F(RangeFetcherTest, AStoppedReaderEndsWithCancellationAndLeavesTheFetchRunning) {
  const RemoteFile file = patternFile("f", 100);
  server_.storage().setBehaviour({.hangs = true});
  RangeFetcher& reader = fetcher();
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    return thrownBy<CancellationError>([&] { reader.read(file, 0, 100, 5s, stop.get_token()); });
  });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  stop.request_stop();
  EXPECT_TRUE(stopped.get());
  // A reader stopped before it would wait ends at once as well.
  EXPECT_TRUE(
      thrownBy<CancellationError>([&] { reader.read(file, 0, 100, 5s, stop.get_token()); }));

  // The joined fetch is still the one running: a new reader gets its bytes.
  auto joined = std::async(std::launch::async, [&] { return reader.read(file, 0, 100, 5s); });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  server_.storage().setBehaviour({});
  server_.storage().releaseHangs();
  EXPECT_EQ(joined.get(), FakeStorage::patternBytes(0, 100));
  EXPECT_EQ(server_.storage().getCount(file.versionId), 1u);
}

// The fake manual clock's sleepers, with one more thing done when a sleeper is woken by a stop
// request: once the sleeper has been let go, the thread that requested the stop is kept until `go`
// is set, through a relaxed flag (a hand-over that ThreadSanitizer does not see as ordering, as
// it does not see the C++ runtime's count of an error's owners). A shared task wakes its clock
// waiters that way, on the thread that decided it, just after the critical section that
// published the outcome.
class WakerHoldingClock final : public Clock {
 public:
  WakerHoldingClock(const Clock& clock, const std::atomic<bool>& go) : clock_(clock), go_(go) {}
  ~WakerHoldingClock() override = default;

  Date now() const override { return clock_.now(); }
  Instant monotonicNow() const override { return clock_.monotonicNow(); }
  bool sleepUntil(Instant deadline, std::stop_token stop) const override {
    if (deadline > clock_.monotonicNow()) {
      // Kept beyond the sleep, and registered before the inner clock's own wake-up, which the
      // stop request therefore runs first.
      MutexLock lock(mutex_);
      holds_.emplace_back(stop, Hold{&go_});
    }
    return clock_.sleepUntil(deadline, std::move(stop));
  }

 private:
  struct Hold {
    void operator()() const {
      while (!go->load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    const std::atomic<bool>* go;
  };

  const Clock& clock_;
  const std::atomic<bool>& go_;
  mutable Mutex mutex_;
  mutable std::list<std::stop_callback<Hold>> holds_ GUARDED_BY(mutex_);
};

// The fetch thread wakes its waiting reader and is kept there until the reader has caught the
// error, read it and let go of it. Had that thread still held the fetch then, it would free the
// error after the reader's reads, unordered for ThreadSanitizer, which fails this test in the
// tsan build.
TEST_F(RangeFetcherTest, TheFetchThreadHasLetGoOfItsErrorBeforeAReaderCatchesIt) {
  const RemoteFile file = patternFile("f", 1000);
  std::atomic<bool> caught = false;
  struct Release {
    std::atomic<bool>& caught;
    ~Release() { caught.store(true, std::memory_order_relaxed); }
  } release{caught};  // also when the test fails before the reader sets it
  const auto clock = std::make_shared<WakerHoldingClock>(*clock_, caught);
  RangeFetcher& reader = makeFetcher(0, 1, 0ns, clock);
  server_.storage().failNext(500);
  server_.storage().setBehaviour({.hangs = true});
  std::jthread reading([&](std::stop_token stop) {
    const auto error = thrownBy<RangeFetcherError>([&] { reader.read(file, 0, 10, 5s, stop); });
    EXPECT_EQ(error, RangeFetcherError::http(500));
    caught.store(true, std::memory_order_relaxed);
  });
  ASSERT_TRUE(clock_->waitForSleepers(1));  // the reader waits for the fetch
  ASSERT_TRUE(eventually([&] { return server_.storage().getCount(file.versionId) == 1; }));
  server_.storage().releaseHangs();
  reading.join();
  fetcher_.reset();  // before the flag its clock reads goes
}

// ---- Encrypted content -------------------------------------------------------------------------

TEST_F(RangeFetcherTest, ATenMiBEncryptedFileReadsBackAsItsPlaintext) {
  const Bytes plaintext = randomBytes(10 * 1024 * 1024, 7);
  const RemoteFile file = encryptedFile("secret", plaintext);
  constexpr std::int64_t kPiece = ContentCipher::chunkSize;
  struct Case {
    std::int64_t offset, length;
  };
  // Unaligned reads across piece and chunk boundaries, some on cold chunks, some on warm ones.
  const std::vector<Case> cases{{kPiece - 1, 2},
                                {kChunk - 7, 13},
                                {3 * kPiece + 5, 2 * kPiece},
                                {2 * kChunk + 1, 2 * kChunk},
                                {0, 1},
                                {kChunk + kPiece - 1, kChunk + 2},
                                {file.size - 3, 100}};
  RangeFetcher& reader = fetcher();
  auto expected = [&](std::int64_t offset, std::int64_t length) {
    const std::int64_t end = std::min(file.size, offset + length);
    return Bytes(plaintext.begin() + offset, plaintext.begin() + end);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reader.read(file, c.offset, c.length, kLongDeadline), expected(c.offset, c.length))
        << c.offset << " " << c.length;
  }
  // End to end in odd-sized reads, now partly cached.
  Bytes whole;
  for (std::int64_t offset = 0; offset < file.size; offset += 777'777) {
    const Bytes part = reader.read(file, offset, 777'777, kLongDeadline);
    whole.insert(whole.end(), part.begin(), part.end());
  }
  EXPECT_EQ(whole, plaintext);
  EXPECT_EQ(server_.storage().getCount(file.versionId), 3u);  // each chunk once
}

TEST_F(RangeFetcherTest, AFlippedStoredByteIsAnIntegrityErrorAndNothingIsCached) {
  const Bytes plaintext = randomBytes(2 * kChunk, 9);
  NewFileKey key = keyRing_->newFileKey();
  Bytes stored =
      ContentCipher(static_cast<std::int64_t>(plaintext.size()), key.key).encrypt(plaintext, 0);
  stored[ContentCipher::cipherChunkSize * 5 + 100] ^= 0x01;  // in the second chunk's second piece
  const RemoteFile file{"f", "v-f", static_cast<std::int64_t>(plaintext.size()), key.encryption};
  server_.storage().put(file.versionId, stored);
  addNode(file.id, file.versionId, file.size, file.enc);

  RangeFetcher& reader = fetcher();
  EXPECT_EQ(reader.read(file, 0, 10, kLongDeadline),
            Bytes(plaintext.begin(), plaintext.begin() + 10));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto error =
        thrownBy<RangeFetcherError>([&] { reader.read(file, kChunk - 5, 10, kLongDeadline); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, RangeFetcherError::integrity());
  }
  EXPECT_FALSE(chunks_->hasChunk(file.versionId, 1));
  EXPECT_EQ(server_.storage().getCount(file.versionId), 3u);  // a failed fetch is not remembered
}

TEST_F(RangeFetcherTest, AnEncryptedFileWithoutKeyRingIsLocked) {
  const RemoteFile file = encryptedFile("secret", randomBytes(1000, 3));
  fetcher_ = std::make_unique<RangeFetcher>(api_, chunks_, nullptr, transport_, 0, 30s, 0ns, clock_,
                                            Logger("test", "RangeFetcher", sink_));
  EXPECT_TRUE(thrownBy<KeyRingError>([&] { fetcher_->read(file, 0, 10, kLongDeadline); }));
}

// ---- Cache writes ------------------------------------------------------------------------------

TEST_F(RangeFetcherTest, AChunkThatCannotBeCachedStillReachesItsReaders) {
  const RemoteFile file = patternFile("f", 1000);
  std::ofstream(dir_ / "chunks" / file.versionId) << "a file where the version folder belongs";
  RangeFetcher& reader = fetcher();
  EXPECT_EQ(reader.read(file, 1, 998, kLongDeadline), FakeStorage::patternBytes(1, 998));
  // The readers have the bytes before the fetch tries the cache; prefetch waits for that try (it
  // joins the fetch, or starts another one once the first is over).
  reader.prefetch(file, 1);
  const std::size_t gets = server_.storage().getCount(file.versionId);
  EXPECT_EQ(reader.read(file, 1, 998, kLongDeadline), FakeStorage::patternBytes(1, 998));
  EXPECT_EQ(server_.storage().getCount(file.versionId), gets + 1);  // nothing was cached
}

// Without a cache folder to write a chunk's file in, the fetch keeps the chunk in memory for its
// readers: one GET, the bytes, and a log line.
TEST_F(RangeFetcherTest, AChunkWithoutAFileToBeWrittenInReachesItsReadersFromMemory) {
  const Bytes plaintext = randomBytes(kChunk + 100, 4);
  const RemoteFile file = encryptedFile("f", plaintext);
  std::filesystem::remove_all(dir_ / "chunks");
  std::ofstream(dir_ / "chunks") << "a file where the cache folder belongs";
  RangeFetcher& reader = fetcher();
  EXPECT_EQ(reader.read(file, kChunk - 50, 150, kLongDeadline),
            Bytes(plaintext.begin() + kChunk - 50, plaintext.end()));
  EXPECT_EQ(server_.storage().getCount(file.versionId), 2u);
  const std::vector<std::string> messages = sink_->messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("could not cache chunk 1 of version v-f");
  }));
}

// A fetch thread goes on to its next GET while the chunk it fetched before is written: with the
// database's write lock held elsewhere the first chunk's row cannot be written, yet a read of
// another chunk, through the one fetch thread, is answered.
TEST_F(RangeFetcherTest, ACacheWriteThatWaitsHoldsNoFetchBack) {
  const RemoteFile file = patternFile("f", 2 * kChunk);
  RangeFetcher& reader = makeFetcher(0, 1);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "drive.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_EQ(reader.read(file, 0, 100, kLongDeadline), FakeStorage::patternBytes(0, 100));
  // Chunk 0's file is in place; its row waits for the lock.
  ASSERT_TRUE(eventually([&] { return chunks_->hasChunk(file.versionId, 0); }));
  auto second =
      std::async(std::launch::async, [&] { return reader.read(file, kChunk, 100, kLongDeadline); });
  const bool answered = second.wait_for(testing::kPatience) == std::future_status::ready;
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(answered);
  EXPECT_EQ(second.get(), FakeStorage::patternBytes(kChunk, 100));

  drainFetches();
  EXPECT_EQ(chunks_->stats().chunkCount, 3);  // both chunks and the barrier's, with their rows
  EXPECT_EQ(server_.storage().getCount(file.versionId), 2u);
}

// ---- Read-ahead --------------------------------------------------------------------------------

TEST_F(RangeFetcherTest, ReadsThatContinueEachOtherReadAheadWithinTheFile) {
  const RemoteFile file = patternFile("f", 5 * kChunk);  // chunks 0 to 4
  RangeFetcher& reader = makeFetcher(2, 1);
  using Chunks = std::vector<std::int64_t>;
  auto readAndDrain = [&](std::int64_t offset, std::int64_t length) {
    EXPECT_EQ(reader.read(file, offset, length, kLongDeadline),
              FakeStorage::patternBytes(offset, std::min(length, file.size - offset)));
    drainFetches();
  };

  readAndDrain(0, kChunk);  // a first read never reads ahead
  EXPECT_EQ(fetchedChunks(file.versionId), (Chunks{0}));
  readAndDrain(kChunk, 0);  // an empty read is not an access
  readAndDrain(kChunk, kChunk);
  EXPECT_EQ(fetchedChunks(file.versionId), (Chunks{0, 1, 2, 3}));
  readAndDrain(3 * kChunk + 5, 100);  // elsewhere: the streak starts again
  EXPECT_EQ(fetchedChunks(file.versionId), (Chunks{0, 1, 2, 3}));
  readAndDrain(3 * kChunk + 105, kChunk - 105);  // continues: chunk 4 is cut at the end
  EXPECT_EQ(fetchedChunks(file.versionId), (Chunks{0, 1, 2, 3, 4}));
  readAndDrain(4 * kChunk, kChunk);  // the last chunk: nothing lies ahead
  EXPECT_EQ(fetchedChunks(file.versionId), (Chunks{0, 1, 2, 3, 4}));
}

TEST_F(RangeFetcherTest, ReadAheadSkipsChunksCachedOrBeingFetched) {
  const RemoteFile file = patternFile("f", 6 * kChunk);
  chunks_->write(FakeStorage::patternBytes(2 * kChunk, kChunk), file.versionId, 2);
  RangeFetcher& reader = makeFetcher(3, 1);
  reader.read(file, 0, 10, kLongDeadline);
  reader.read(file, 10, 10, kLongDeadline);  // reads ahead chunks 1 to 3; 2 is cached
  reader.read(file, 20, 10, kLongDeadline);  // again: 1 and 3 are being fetched or cached
  drainFetches();
  std::vector<std::int64_t> fetched = fetchedChunks(file.versionId);
  EXPECT_EQ(fetched, (std::vector<std::int64_t>{0, 1, 3}));
}

TEST_F(RangeFetcherTest, ANewStreakLooksAheadAgainAtChunksThatAreGone) {
  const RemoteFile file = patternFile("f", 4 * kChunk);
  RangeFetcher& reader = makeFetcher(2, 1);
  auto streak = [&](std::int64_t offset) {
    reader.read(file, offset, 10, kLongDeadline);
    reader.read(file, offset + 10, 10, kLongDeadline);
    drainFetches();
  };
  streak(0);
  chunks_->removeVersions({file.versionId});
  streak(100);  // a break, then a new streak: chunk 0 is read again and 1 and 2 are read ahead
  EXPECT_EQ(fetchedChunks(file.versionId), (std::vector<std::int64_t>{0, 1, 2, 0, 1, 2}));
}

TEST_F(RangeFetcherTest, TwoSequentialReadersUnderASmallCacheLimitGetEveryByte) {
  // Read-ahead fetches more than the cache may keep, on several threads at once: the writes evict
  // chunks fetched for the readers before they come to them, and the readers fetch those again.
  chunks_->limitWrites(2 * kChunk);
  RangeFetcher& reader = makeFetcher(4, 8);
  const RemoteFile files[] = {patternFile("a", 4 * kChunk - 7), patternFile("b", 4 * kChunk)};
  std::atomic<int> wrong = 0;
  {
    std::vector<std::jthread> readers;
    for (const RemoteFile& file : files) {
      readers.emplace_back([&] {
        constexpr std::int64_t kRead = 1'048'576;
        for (std::int64_t offset = 0; offset < file.size; offset += kRead) {
          const Bytes bytes = reader.read(file, offset, kRead, kLongDeadline);
          if (bytes != FakeStorage::patternBytes(offset, std::min(kRead, file.size - offset))) {
            ++wrong;
          }
        }
      });
    }
  }
  fetcher_.reset();  // joins the fetches still under way: every write has ended
  EXPECT_EQ(wrong, 0);
  // More fetches at once than the limit holds pass it while they are written, and evict the
  // excess once they are in place.
  EXPECT_LE(chunks_->stats().usedBytes, 2 * kChunk);
}

TEST_F(RangeFetcherTest, TheAccessTableIsEmptiedPastItsBound) {
  RangeFetcher& reader = makeFetcher(1, 1);
  const RemoteFile first = patternFile("first", 3 * kChunk);
  chunks_->write(FakeStorage::patternBytes(0, kChunk), first.versionId, 0);
  chunks_->write(FakeStorage::patternBytes(kChunk, kChunk), first.versionId, 1);
  reader.read(first, 0, 100, kLongDeadline);
  // 256 more versions, each read once from its cached head: 257 entries.
  std::vector<RemoteFile> others;
  for (int i = 0; i < 256; ++i) {
    const std::string id = "o" + std::to_string(i);
    others.push_back(i == 0 ? patternFile(id, 3 * kChunk)
                            : RemoteFile{id, "v-" + id, 3 * kChunk, std::nullopt});
    chunks_->write(FakeStorage::patternBytes(0, 20), others.back().versionId, 0);
    reader.read(others.back(), 0, 10, kLongDeadline);
  }
  // This access empties the table but keeps its own streak: chunk 2 is read ahead.
  reader.read(first, 100, kChunk, kLongDeadline);
  drainFetches();
  EXPECT_EQ(fetchedChunks(first.versionId), std::vector<std::int64_t>{2});
  // The others were forgotten: continuing one of them does not read ahead.
  reader.read(others[0], 10, 10, kLongDeadline);
  drainFetches();
  EXPECT_TRUE(fetchedChunks(others[0].versionId).empty());
}

// ---- Prefetch ----------------------------------------------------------------------------------

TEST_F(RangeFetcherTest, PrefetchFetchesEveryMissingChunkOnce) {
  const RemoteFile file = patternFile("f", 5 * kChunk - 1);
  for (std::int64_t index : {1, 3}) {
    chunks_->write(FakeStorage::patternBytes(index * kChunk, kChunk), file.versionId, index);
  }
  fetcher().prefetch(file, 2);
  std::vector<std::int64_t> fetched = fetchedChunks(file.versionId);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::int64_t>{0, 2, 4}));
  for (std::int64_t index = 0; index < 5; ++index)
    EXPECT_TRUE(chunks_->hasChunk(file.versionId, index));
  EXPECT_EQ(fetcher().read(file, 0, file.size, 0s), FakeStorage::patternBytes(0, file.size));

  fetcher().prefetch(file, 4);  // nothing missing any more
  fetcher().prefetch(RemoteFile{"e", "v-e", 0, std::nullopt}, 4);
  fetcher().prefetch(patternFile("g", 100), 0);
  EXPECT_EQ(server_.storage().gets().size(), 3u);
  EXPECT_THROW(fetcher().prefetch(file, -1), std::invalid_argument);
}

TEST_F(RangeFetcherTest, PrefetchWaitsForAtMostItsWindowAtATime) {
  const RemoteFile file = patternFile("f", 5 * kChunk);
  server_.storage().setBehaviour({.hangs = true});
  RangeFetcher& reader = fetcher();
  auto prefetched = std::async(std::launch::async, [&] { reader.prefetch(file, 2); });
  ASSERT_TRUE(eventually([&] { return server_.storage().getCount(file.versionId) >= 2; }));
  EXPECT_EQ(server_.storage().getCount(file.versionId), 2u);
  server_.storage().setBehaviour({});
  server_.storage().releaseHangs();
  prefetched.get();
  EXPECT_EQ(server_.storage().getCount(file.versionId), 5u);
}

TEST_F(RangeFetcherTest, PrefetchStopsAtTheFirstFailure) {
  const RemoteFile file = patternFile("f", 5 * kChunk);
  server_.storage().failNext(500);
  const auto error = thrownBy<RangeFetcherError>([&] { fetcher().prefetch(file, 1); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, RangeFetcherError::http(500));
  EXPECT_EQ(server_.storage().getCount(file.versionId), 1u);
  EXPECT_FALSE(chunks_->hasChunk(file.versionId, 0));
}

// ---- Presigned URLs ----------------------------------------------------------------------------

TEST_F(RangeFetcherTest, AnExpiredURLIsRefreshedAndARefusedOneIsRetriedOnce) {
  const RemoteFile file = patternFile("f", 3 * kChunk);
  RangeFetcher& reader = fetcher();
  EXPECT_EQ(reader.read(file, 0, 10, kLongDeadline), FakeStorage::patternBytes(0, 10));
  EXPECT_EQ(urlBatches(), 1u);

  clock_->advance(15min);
  server_.withState([&](testing::FakeDriveState& state) { state.now = clock_->now(); });
  EXPECT_EQ(reader.read(file, kChunk, 10, kLongDeadline), FakeStorage::patternBytes(kChunk, 10));
  EXPECT_EQ(urlBatches(), 2u);

  server_.storage().failNext(403);
  EXPECT_EQ(reader.read(file, 2 * kChunk, 10, kLongDeadline),
            FakeStorage::patternBytes(2 * kChunk, 10));
  EXPECT_EQ(urlBatches(), 3u);
  EXPECT_EQ(server_.storage().getCount(file.versionId), 4u);
}

}  // namespace
}  // namespace varnel
