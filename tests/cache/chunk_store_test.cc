#include "Varnel/cache/chunk_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/platform/os/private_directory.h"
#include "Varnel/platform/sqlite/database.h"
#include "Varnel/platform/sqlite/stored_form.h"
#include "tests/cache/chunk_pattern.h"
#include "tests/store/store_test_support.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/file_mode.h"
#include "tests/support/gate.h"
#include "tests/support/gated_processes.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::chunkPattern;
using ::testing::IsEmpty;

constexpr std::int64_t kChunkSize = ChunkStore::chunkSize;
// The chunk files a store keeps open: those of the 256 most recently read chunks.
constexpr std::int64_t kOpenChunkFiles = 256;

// ---- Geometry ----------------------------------------------------------------------------------

TEST(ChunkGeometry, CountLengthAndRangeAtTheEdges) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct CountCase {
    std::int64_t size, count;
  };
  for (auto [size, count] : std::vector<CountCase>{{-5, 0},
                                                   {0, 0},
                                                   {1, 1},
                                                   {kChunkSize, 1},
                                                   {kChunkSize + 1, 2},
                                                   {kMax, kMax / kChunkSize + 1}}) {
    EXPECT_EQ(ChunkStore::chunkCount(size), count) << size;
  }
  struct LengthCase {
    std::int64_t index, fileSize, length;
  };
  for (auto [index, fileSize, length] :
       std::vector<LengthCase>{{1, 5'000'000, 805'696},
                               {0, 5'000'000, kChunkSize},
                               {2, 5'000'000, 0},
                               {kMax, kMax, 0},
                               {-kMax, 10, kChunkSize},
                               {kMax / kChunkSize, kMax, kMax % kChunkSize}}) {
    EXPECT_EQ(ChunkStore::chunkLength(index, fileSize), length) << index << " " << fileSize;
  }
  using Range = ChunkStore::ChunkRange;
  EXPECT_EQ(ChunkStore::chunkRange(kChunkSize - 1, 2), (Range{0, 1}));
  EXPECT_EQ(ChunkStore::chunkRange(0, 1), (Range{0, 0}));
  EXPECT_EQ(ChunkStore::chunkRange(0, 0), std::nullopt);
  EXPECT_EQ(ChunkStore::chunkRange(-1, 10), std::nullopt);
  EXPECT_EQ(ChunkStore::chunkRange(kMax, 2), std::nullopt);  // the end would overflow
  EXPECT_EQ(ChunkStore::chunkRange(kMax - 1, 1),
            (Range{(kMax - 1) / kChunkSize, (kMax - 1) / kChunkSize}));
}

// ---- The store ---------------------------------------------------------------------------------

class ChunkStoreTest : public ::testing::Test {
 protected:
  ChunkStoreTest() {
    createPrivateDirectories(directory());
    store_ = makeStore();
  }

  // Two levels down, so that "../../x" from it names a path inside the test's folder.
  fs::path directory() const { return dir_ / "container" / "chunks"; }

  std::unique_ptr<ChunkStore> makeStore(ChunkStore::FreeSpace freeSpace = {}) const {
    return std::make_unique<ChunkStore>(directory(), database_, Logger("test", "ChunkStore", sink_),
                                        std::move(freeSpace));
  }

  ChunkStore& store() { return *store_; }

  // Bytes `offset` ..< `offset` + `length` of `version` through readInto; absent on a miss.
  std::optional<Bytes> read(const std::string& version, std::int64_t offset, std::int64_t length) {
    Bytes bytes(static_cast<std::size_t>(length));
    if (!store().readInto(version, offset, bytes)) return std::nullopt;
    return bytes;
  }

  // Writes chunk `index` of `version` with `size` pattern bytes.
  void put(const std::string& version, std::int64_t index, std::size_t size = 1000) {
    store().write(chunkPattern(version, index, size), version, index);
  }

  std::optional<ChunkRecord> row(const std::string& version, std::int64_t index) const {
    return database_->writer().read([&](Transaction& tx) {
      return tx.fetchOne("SELECT * FROM chunks WHERE versionId = ? AND \"index\" = ?",
                         {version, index},
                         [](const Row& r) { return chunkRecordTable().decode(r); });
    });
  }

  std::vector<ChunkKey> keys() const {
    return database_->writer().read([](Transaction& tx) {
      return tx.fetchAll(
          "SELECT versionId, \"index\" FROM chunks ORDER BY versionId, \"index\"", {},
          [](const Row& r) {
            return ChunkKey{r.get<std::string>("versionId"), r.get<std::int64_t>("index")};
          });
    });
  }

  // The chunk files that this process holds open, as /proc shows them (a removed file with
  // " (deleted)" after its path).
  std::vector<fs::path> openChunkFiles() const {
    std::vector<fs::path> files;
    const std::string prefix = directory().string() + "/";
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target.string().starts_with(prefix) &&
          !target.filename().string().starts_with(".tmp-")) {
        files.push_back(target);
      }
    }
    return files;
  }

  void setLastAccess(const std::string& version, std::int64_t index, Date when) const {
    database_->writer().write([&](Transaction& tx) {
      tx.execute("UPDATE chunks SET lastAccessAt = ? WHERE versionId = ? AND \"index\" = ?",
                 {storedValue(when), version, index});
    });
  }

  // A file node in the root whose current version is `version`.
  void fileNode(const std::string& id, const std::string& version,
                std::optional<std::string> parent = std::nullopt) const {
    DriveNode node = testing::serverNode(id, std::move(parent), id);
    node.versionId = version;
    database_->applyRemote(node);
  }

  // A pinned file node in the root whose current version is `version`.
  void pinnedFile(const std::string& id, const std::string& version) const {
    fileNode(id, version);
    database_->pin(id);
  }

  // The bytes of the files in the cache folder: the version folders first, then the temporary
  // files at the top, so that a chunk renamed from one to the other meanwhile is missed rather
  // than counted twice. Entries that vanish while it looks count nothing.
  std::int64_t bytesOnDisk() const {
    std::vector<fs::path> folders;
    forEachEntry(directory(), [&](const fs::directory_entry& entry, bool isFolder, std::int64_t) {
      if (isFolder) folders.push_back(entry.path());
    });
    std::int64_t total = 0;
    for (const fs::path& folder : folders) {
      forEachEntry(folder,
                   [&](const fs::directory_entry&, bool, std::int64_t size) { total += size; });
    }
    forEachEntry(directory(),
                 [&](const fs::directory_entry&, bool, std::int64_t size) { total += size; });
    return total;
  }

  // Calls `each` with every entry directly in `folder`, whether it is a folder, and its size (0 for
  // folders and for entries gone meanwhile).
  static void forEachEntry(
      const fs::path& folder,
      const std::function<void(const fs::directory_entry&, bool, std::int64_t)>& each) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      std::error_code ignored;
      const bool isFolder = entry->is_directory(ignored);
      const std::uintmax_t size = isFolder ? 0 : entry->file_size(ignored);
      each(*entry, isFolder, ignored ? 0 : static_cast<std::int64_t>(size));
    }
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<DriveDatabase> database_ = DriveDatabase::open(dir_ / "drive.sqlite", clock_);
  std::shared_ptr<testing::CapturingLogSink> sink_ = std::make_shared<testing::CapturingLogSink>();
  std::unique_ptr<ChunkStore> store_;
};

TEST_F(ChunkStoreTest, ReadsARangeAcrossChunksFromTheirSlices) {
  put("v1", 0, kChunkSize);
  put("v1", 1, 1000);
  Bytes first = chunkPattern("v1", 0, kChunkSize);
  Bytes second = chunkPattern("v1", 1, 1000);

  std::optional<Bytes> bytes = read("v1", kChunkSize - 10, 20);
  ASSERT_TRUE(bytes);
  Bytes expected(first.end() - 10, first.end());
  expected.insert(expected.end(), second.begin(), second.begin() + 10);
  EXPECT_EQ(*bytes, expected);

  EXPECT_EQ(read("v1", 5, 0), Bytes());
  EXPECT_EQ(read("v1", -1, 5), std::nullopt);
  EXPECT_EQ(read("v1", kChunkSize + 990, 20), std::nullopt);  // past the short last chunk
  EXPECT_EQ(read("v1", std::numeric_limits<std::int64_t>::max(), 2), std::nullopt);
  EXPECT_EQ(store().readChunk("v1", 1), second);
  EXPECT_TRUE(store().hasChunk("v1", 1));
  EXPECT_FALSE(store().hasChunk("v1", 2));
}

// A staged chunk's temporary file becomes the chunk when placed, and is gone when the staged value
// is dropped or its version cannot be cached.
TEST_F(ChunkStoreTest, AStagedChunkLeavesNoFileBehindUnlessPlaced) {
  { ChunkStore::StagedChunk dropped = store().stage(toBytes("dropped")); }
  store().place(store().stage(toBytes("refused")), "../outside", 0);
  ChunkStore::StagedChunk kept = store().stage(toBytes("kept"));
  EXPECT_EQ(kept.byteCount(), 4);
  store().place(std::move(kept), "v1", 0);

  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory().parent_path())) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), directory()).string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"v1/0"});
  EXPECT_EQ(read("v1", 0, 4), toBytes("kept"));
  EXPECT_EQ(row("v1", 0)->byteCount, 4);
}

// A chunk written piece by piece can be read through its file as it grows; an answer that starts
// over leaves nothing of the earlier bytes in the chunk, even when it is shorter.
TEST_F(ChunkStoreTest, AChunkWrittenPieceByPieceHoldsOnlyTheBytesSinceItsLastStart) {
  ChunkStore::ChunkWriter writer = store().beginStage(12);
  writer.append(toBytes("first "));
  writer.append(toBytes("try"));
  Bytes seen(9);
  ASSERT_EQ(preadFull(writer.file()->get(), seen, 0), 9);
  EXPECT_EQ(seen, toBytes("first try"));

  writer.restart();
  writer.append(toBytes("again"));
  const std::shared_ptr<const FileDescriptor> file = writer.file();
  ChunkStore::StagedChunk staged = std::move(writer).finish();
  EXPECT_EQ(staged.byteCount(), 5);
  store().place(std::move(staged), "v1", 0);
  EXPECT_EQ(store().readChunk("v1", 0), toBytes("again"));
  EXPECT_EQ(row("v1", 0)->byteCount, 5);
  // The descriptor outlives the writer and the rename.
  Bytes kept(5);
  EXPECT_EQ(preadFull(file->get(), kept, 0), 5);
  EXPECT_EQ(kept, toBytes("again"));

  { ChunkStore::ChunkWriter dropped = store().beginStage(4); }
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory())) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), directory()).string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"v1/0"});
}

TEST_F(ChunkStoreTest, AMissingSecondChunkMissesButTheFirstStaysTouched) {
  put("v1", 0, kChunkSize);
  put("v1", 2, 10);
  clock_->advance(60s);
  const Date readAt = clock_->now();
  EXPECT_EQ(read("v1", kChunkSize - 10, 20), std::nullopt);
  store().flushTouches();
  EXPECT_EQ(DateForm::format(row("v1", 0)->lastAccessAt), DateForm::format(readAt));
}

TEST_F(ChunkStoreTest, TheLastBytesBeforeTwoToTheSixtyThreeAreReadWithoutOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t last = (kMax - 1) / kChunkSize;
  put("v1", last, static_cast<std::size_t>(kMax % kChunkSize));
  std::vector<std::uint8_t> buffer(3);
  ASSERT_TRUE(store().readInto("v1", kMax - 3, buffer));
  const Bytes expected = chunkPattern("v1", last, static_cast<std::size_t>(kMax % kChunkSize));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), Bytes(expected.end() - 3, expected.end()));
  EXPECT_FALSE(store().readInto("v1", kMax - 1, std::span(buffer).first(2)));  // ends past 2^63 - 1
}

TEST_F(ChunkStoreTest, ReadChunkRangeOfAShortFileAndOfAnEmptyRange) {
  put("v1", 0, 100);
  EXPECT_EQ(store().readChunkRange("v1", 0, 0, 200), std::nullopt);
  EXPECT_EQ(store().readChunkRange("v1", 0, 50, 40), std::nullopt);
  clock_->advance(60s);
  EXPECT_EQ(store().readChunkRange("v1", 0, 100, 100), Bytes());
  store().flushTouches();
  EXPECT_EQ(DateForm::format(row("v1", 0)->lastAccessAt), DateForm::format(clock_->now()));
}

TEST_F(ChunkStoreTest, UnsafeVersionIdentifiersAreNeverCached) {
  const std::vector<std::string> unsafe = {"../../x",
                                           "..",
                                           ".",
                                           "",
                                           "a/b",
                                           "/abs",
                                           "a b",
                                           "caf\xc3\xa9",
                                           std::string("a\0b", 3),
                                           std::string(129, 'a'),
                                           "v1\n"};
  for (const std::string& version : unsafe) {
    SCOPED_TRACE(::testing::PrintToString(version));
    EXPECT_FALSE(ChunkStore::isCacheableVersion(version));
    EXPECT_NO_THROW(store().write(toBytes("secret"), version, 0));
    EXPECT_EQ(read(version, 0, 6), std::nullopt);
    EXPECT_FALSE(store().hasChunk(version, 0));
    EXPECT_EQ(store().chunkURL(version, 0), std::nullopt);
  }
  EXPECT_TRUE(keys().empty());
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_TRUE(fs::is_empty(directory()));
  EXPECT_EQ(sink_->lines().size(), unsafe.size());

  const std::string longest(128, 'Z');
  for (const std::string& version : {longest, std::string("A-z_09")}) {
    EXPECT_TRUE(ChunkStore::isCacheableVersion(version));
    store().write(toBytes("ok"), version, 0);
    EXPECT_EQ(read(version, 0, 2), toBytes("ok"));
  }
}

TEST_F(ChunkStoreTest, ChunkFilesAreOwnerOnlyAndNoTemporaryFileStays) {
  ::mode_t previous = ::umask(022);
  fs::remove(directory());  // the store makes missing folders itself, owner-only
  put("v1", 0);
  put("v1", 0);
  ::umask(previous);
  EXPECT_EQ(testing::fileMode(directory()), 0700u);
  EXPECT_EQ(testing::fileMode(directory() / "v1"), 0700u);
  EXPECT_EQ(testing::fileMode(directory() / "v1" / "0"), 0600u);
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(directory())) entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{directory() / "v1"});
}

TEST_F(ChunkStoreTest, AFailedRenameLeavesNoTemporaryFileAndNoRow) {
  fs::create_directories(directory() / "v1" / "0" / "in-the-way");
  EXPECT_THROW(put("v1", 0), fs::filesystem_error);
  EXPECT_FALSE(row("v1", 0));
  for (const auto& entry : fs::directory_iterator(directory())) {
    EXPECT_EQ(entry.path().filename(), "v1");
  }
  std::ofstream(directory() / "file-in-the-way") << "x";
  EXPECT_THROW(put("file-in-the-way", 0), fs::filesystem_error);
}

TEST_F(ChunkStoreTest, AChunkFileCutShortBehindTheStoresBackIsAMissAndIsRemoved) {
  put("v1", 0, 1000);
  put("v1", 1, 1000);
  fs::resize_file(directory() / "v1" / "0", 500);
  EXPECT_EQ(read("v1", 0, 10), std::nullopt);  // the bytes asked for are there, still
  EXPECT_FALSE(fs::exists(directory() / "v1" / "0"));
  EXPECT_FALSE(row("v1", 0));

  // A fresh store learns the size from the row.
  fs::resize_file(directory() / "v1" / "1", 2000);
  auto other = makeStore();
  EXPECT_EQ(other->readChunk("v1", 1), std::nullopt);
  EXPECT_FALSE(fs::exists(directory() / "v1" / "1"));
  EXPECT_FALSE(row("v1", 1));

  // A file without a row is served while it holds the bytes asked for.
  fs::create_directories(directory() / "v2");
  Bytes loose = chunkPattern("v2", 0, 300);
  std::ofstream(directory() / "v2" / "0", std::ios::binary)
      .write(reinterpret_cast<const char*>(loose.data()), 300);
  EXPECT_EQ(read("v2", 0, 300), loose);
}

TEST_F(ChunkStoreTest, ChunksItRewritesOrRemovesAreNotServedFromFilesItHoldsOpen) {
  put("v1", 0);
  ASSERT_TRUE(read("v1", 0, 10));  // its file is now held open
  const Bytes rewritten(1000, 0x5A);
  store().write(rewritten, "v1", 0);
  EXPECT_EQ(store().readChunk("v1", 0), rewritten);

  store().removeVersions({"v1"});
  EXPECT_EQ(read("v1", 0, 10), std::nullopt);

  put("v2", 0);
  ASSERT_TRUE(read("v2", 0, 10));
  store().evictAll(true);
  EXPECT_EQ(read("v2", 0, 10), std::nullopt);

  // Cut short behind the store's back after a read: the missing bytes are a miss, and the next
  // read checks the file against its row again.
  put("v3", 0);
  ASSERT_TRUE(read("v3", 0, 10));
  fs::resize_file(directory() / "v3" / "0", 500);
  EXPECT_EQ(read("v3", 600, 10), std::nullopt);
  EXPECT_EQ(read("v3", 0, 10), std::nullopt);
  EXPECT_FALSE(fs::exists(directory() / "v3" / "0"));
}

TEST_F(ChunkStoreTest, TheFilesOfTheMostRecentlyReadChunksStayOpen) {
  for (std::int64_t index = 0; index < kOpenChunkFiles + 44; ++index) put("v1", index, 16);
  auto readChunk = [&](std::int64_t index) { ASSERT_TRUE(read("v1", index * kChunkSize, 16)); };
  auto openIndexes = [&] {
    std::set<std::int64_t> indexes;
    for (const fs::path& file : openChunkFiles()) indexes.insert(std::stoll(file.filename()));
    return indexes;
  };
  auto range = [](std::int64_t first, std::int64_t end) {
    std::set<std::int64_t> indexes;
    for (std::int64_t index = first; index < end; ++index) indexes.insert(index);
    return indexes;
  };

  // Random reads over more chunks than a few dozen open and check each file only once.
  for (std::int64_t index = 0; index < 40; ++index) readChunk(index);
  EXPECT_EQ(openIndexes(), range(0, 40));
  // Beyond the bound, the least recently read go first.
  for (std::int64_t index = 0; index < kOpenChunkFiles + 44; ++index) readChunk(index);
  EXPECT_EQ(openIndexes(), range(44, kOpenChunkFiles + 44));
  readChunk(44);  // now the most recently read: 45 is the least
  readChunk(0);
  std::set<std::int64_t> expected = range(46, kOpenChunkFiles + 44);
  expected.insert({0, 44});
  EXPECT_EQ(openIndexes(), expected);

  // The files of chunks the store rewrites or removes are let go of at once, not when pushed out.
  store().write(Bytes(16, 0x5A), "v1", 44);
  put("v2", 0, 16);
  ASSERT_TRUE(read("v2", 0, 16));
  store().removeVersions({"v2"});
  expected.erase(44);
  EXPECT_EQ(openIndexes(), expected);
  store().evictAll(true);
  EXPECT_THAT(openChunkFiles(), IsEmpty());
}

TEST_F(ChunkStoreTest, ReadersRacingRewritesAndRemovalsGetTheRightBytesOrAMiss) {
  // More chunks than the store keeps open, so that its open files are also let go of while
  // readers use them. A read from a descriptor closed under it (or a number reused by another
  // file) would give another chunk's bytes.
  constexpr std::int64_t kChunks = kOpenChunkFiles + 8;
  constexpr std::size_t kSize = 8192;
  for (std::int64_t index = 0; index < kChunks; ++index) put("v1", index, kSize);
  std::atomic<bool> done = false;
  std::atomic<int> wrong = 0;
  std::vector<std::jthread> readers;
  for (int reader = 0; reader < 6; ++reader) {
    readers.emplace_back([&, reader] {
      for (std::int64_t round = 0; !done; ++round) {
        const std::int64_t index = (round * 7 + reader) % kChunks;
        const std::int64_t offset = (round * 13) % (kSize - 100);
        std::optional<Bytes> bytes = read("v1", index * kChunkSize + offset, 100);
        const Bytes whole = chunkPattern("v1", index, kSize);
        if (bytes && *bytes != Bytes(whole.begin() + offset, whole.begin() + offset + 100)) {
          ++wrong;
        }
      }
    });
  }
  for (int round = 0; round < 4; ++round) {
    store().removeVersions({"v1"});
    for (std::int64_t index = 0; index < kChunks; ++index) put("v1", index, kSize);
  }
  done = true;
  readers.clear();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ChunkStoreTest, TouchesAreFlushedAtTheTwoHundredFiftySixthOrAfterTenSeconds) {
  for (int i = 0; i < 256; ++i) put("v1", i, 1);
  const Date written = row("v1", 0)->lastAccessAt;
  clock_->advance(5s);
  const Date touched = clock_->now();
  // A flush started before the 256th touch would leave that one pending, and its row unchanged.
  for (int i = 0; i < 256; ++i) store().touch("v1", i);
  EXPECT_TRUE(testing::eventually([&] {
    return row("v1", 0)->lastAccessAt == touched && row("v1", 255)->lastAccessAt == touched;
  }));
  EXPECT_GT(touched, written);

  // A flush started by the touch exactly 10 s after the last one would take only that touch, and
  // the touch after it, a second later, would start none.
  clock_->advance(10s);
  store().touch("v1", 7);
  clock_->advance(1s);
  store().touch("v1", 8);
  EXPECT_TRUE(testing::eventually([&] {
    return DateForm::format(row("v1", 7)->lastAccessAt) == DateForm::format(clock_->now() - 1s) &&
           DateForm::format(row("v1", 8)->lastAccessAt) == DateForm::format(clock_->now());
  }));
}

// Holds the write lock of a database file from a connection of its own, as a write of another
// process does, until released.
class WriteLockHolder final {
 public:
  explicit WriteLockHolder(const fs::path& file)
      : database_(file), thread_([this] {
          database_.write([this](Transaction&) {
            held_.open();
            release_.wait();
          });
        }) {
    held_.wait();
  }
  ~WriteLockHolder() { release_.open(); }  // the thread, the last member, then ends and is joined
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

 private:
  Database database_;
  testing::Gate held_;
  testing::Gate release_;
  std::jthread thread_;
};

TEST_F(ChunkStoreTest, ReadsNeverWaitForTheDatabaseToWriteTheirTouches) {
  for (int i = 0; i < 256; ++i) put("v1", i, 10);
  clock_->advance(5s);  // within 10 s of the store's start: only the count starts a flush
  const Date readAt = clock_->now();
  {
    WriteLockHolder lock(dir_ / "drive.sqlite");
    // The 256th read hands a flush to the store's thread, which waits for the lock: had the
    // reader waited in its place, its flush would have met the busy time-out first and its
    // touches would be lost.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(read("v1", i * kChunkSize, 10)) << i;
  }
  EXPECT_TRUE(testing::eventually([&] {
    return DateForm::format(row("v1", 0)->lastAccessAt) == DateForm::format(readAt) &&
           DateForm::format(row("v1", 255)->lastAccessAt) == DateForm::format(readAt);
  }));
}

TEST_F(ChunkStoreTest, AnExplicitFlushAndTheStoreEndIncludeTheBackgroundFlushUnderWay) {
  for (int i = 0; i < 300; ++i) put("v1", i, 1);
  struct Case {
    std::string name;
    int touches;  // the first 256 start a background flush, the others stay pending
    std::function<void()> end;
  };
  // With nothing else pending the explicit flush writes nothing itself: only its wait for the
  // flush under way tells it when the touches are in.
  for (const Case& each : std::vector<Case>{
           {"flushTouches with nothing else pending", 256, [&] { store().flushTouches(); }},
           {"flushTouches with more pending", 300, [&] { store().flushTouches(); }},
           {"the store's end with more pending", 300, [&] { store_.reset(); }}}) {
    SCOPED_TRACE(each.name);
    clock_->advance(5s);
    const std::string touched = DateForm::format(clock_->now());
    {
      std::optional<WriteLockHolder> lock(std::in_place, dir_ / "drive.sqlite");
      for (int i = 0; i < 256; ++i) store().touch("v1", i);
      // The store's thread has taken them and waits for the lock.
      ASSERT_TRUE(testing::eventually([&] { return store().pendingTouchCount() == 0; }));
      for (int i = 256; i < each.touches; ++i) store().touch("v1", i);
      std::jthread ending(each.end);
      lock.reset();
    }
    for (int i = 0; i < each.touches; ++i) {
      EXPECT_EQ(DateForm::format(row("v1", i)->lastAccessAt), touched) << i;
    }
    if (!store_) store_ = makeStore();
  }
}

TEST_F(ChunkStoreTest, AFlushNeverMovesBackAndAWriteDropsThePendingTouch) {
  put("v1", 0);
  put("v1", 1);
  store().touch("v1", 0);
  store().touch("v1", 1);
  clock_->advance(60s);
  setLastAccess("v1", 0, clock_->now());
  put("v1", 1);  // rewritten: keeps the write time
  const Date rewritten = row("v1", 1)->lastAccessAt;
  store().flushTouches();
  EXPECT_EQ(DateForm::format(row("v1", 0)->lastAccessAt), DateForm::format(clock_->now()));
  EXPECT_EQ(row("v1", 1)->lastAccessAt, rewritten);
}

TEST_F(ChunkStoreTest, PinsCoverCurrentVersionsAtAnyDepthBelowAPinnedFolder) {
  database_->applyRemote(testing::serverFolder("folder", std::nullopt, "folder"));
  database_->applyRemote(testing::serverFolder("inner", "folder", "inner"));
  fileNode("deep", "deep-v2", "inner");
  fileNode("outside", "outside-v1");
  put("deep-v2", 0, 10);
  put("deep-v1", 0, 20);  // an older version of the pinned file
  put("outside-v1", 0, 40);
  database_->pin("folder");
  store().refreshPinned();
  EXPECT_TRUE(row("deep-v2", 0)->pinned);
  EXPECT_FALSE(row("deep-v1", 0)->pinned);
  EXPECT_FALSE(row("outside-v1", 0)->pinned);
  EXPECT_EQ(store().stats(), (CacheStats{70, 10, 3}));
  EXPECT_EQ(store().usedBytes(), 70);

  put("deep-v2", 0, 10);  // a rewrite unpins until the next refresh
  EXPECT_FALSE(row("deep-v2", 0)->pinned);
  store().refreshPinned();
  EXPECT_TRUE(row("deep-v2", 0)->pinned);
}

TEST_F(ChunkStoreTest, EvictionTakesOrphansFirstThenTheLeastRecentlyReadAndSparesPins) {
  pinnedFile("pinned", "pinned-v");
  fileNode("a", "a-v");
  fileNode("b", "b-v");
  put("pinned-v", 0, 100);
  put("a-v", 0, 100);
  put("b-v", 0, 100);
  put("orphan", 0, 100);
  setLastAccess("pinned-v", 0, testing::utc(2020, 1, 1));
  setLastAccess("b-v", 0, testing::utc(2023, 1, 1));
  setLastAccess("a-v", 0, testing::utc(2023, 6, 1));
  setLastAccess("orphan", 0, testing::utc(2023, 12, 1));  // read last, but no node has it
  store().refreshPinned();

  EXPECT_EQ(store().evict(1), (EvictionReport{1, 100}));
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"a-v", 0}, {"b-v", 0}, {"pinned-v", 0}}));
  EXPECT_FALSE(fs::exists(directory() / "orphan"));  // its emptied folder went too

  EXPECT_EQ(store().evict(101), (EvictionReport{2, 200}));
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"pinned-v", 0}}));
  EXPECT_EQ(store().evict(1000), EvictionReport{});
  EXPECT_TRUE(store().hasChunk("pinned-v", 0));
}

TEST_F(ChunkStoreTest, EvictionWorksThroughSeveralBatches) {
  for (int i = 0; i < 300; ++i) put("orphan", i, 10);
  EXPECT_EQ(store().evict(2995), (EvictionReport{300, 3000}));
  EXPECT_TRUE(keys().empty());
  EXPECT_FALSE(fs::exists(directory() / "orphan"));
}

TEST_F(ChunkStoreTest, EnforceAppliesAgeThenByteLimitThenFreeSpace) {
  std::optional<std::int64_t> free;
  store_ = makeStore([&free] { return free; });
  for (int i = 0; i < 6; ++i) put("v", i, 100);
  for (int i = 0; i < 6; ++i) setLastAccess("v", i, clock_->now() - std::chrono::days(20 - i));

  CachePolicy keepAll(1'000'000, 0);
  EXPECT_EQ(store().enforce(keepAll, clock_->now()), EvictionReport{});  // no age rule at 0

  // Chunks 0 and 1 were read 20 and 19 days ago, 2 exactly 18 days ago (kept by a strict rule).
  EXPECT_EQ(store().enforce(CachePolicy(1'000'000, 18), clock_->now()), (EvictionReport{2, 200}));
  EXPECT_EQ(store().enforce(CachePolicy(250, 0), clock_->now()), (EvictionReport{2, 200}));
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"v", 4}, {"v", 5}}));

  CachePolicy spaceRule(1'000'000, 0);
  spaceRule.minimumFreeSpaceBytes = 1000;
  free = 950;
  EXPECT_EQ(store().enforce(spaceRule, clock_->now()), (EvictionReport{1, 100}));
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"v", 5}}));
  free = std::nullopt;
  EXPECT_EQ(store().enforce(spaceRule, clock_->now()), EvictionReport{});

  // Limits at the ends of the range do not overflow.
  CachePolicy extreme(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<int>::max());
  extreme.minimumFreeSpaceBytes = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(store().enforce(extreme, clock_->now()), (EvictionReport{1, 100}));
}

TEST_F(ChunkStoreTest, WritesMakeRoomForThemselvesSparingPinsAndWhatWasReadLast) {
  store().limitWrites(3000);
  pinnedFile("p", "pv");
  fileNode("a", "av");
  put("pv", 0);  // its row is unpinned until pins are refreshed
  clock_->advance(1s);
  put("av", 0);
  clock_->advance(1s);
  put("av", 1);
  clock_->advance(1s);
  ASSERT_TRUE(read("av", 0, 10));  // a touch held in memory
  clock_->advance(1s);

  // At the limit by the rows, within it once the pinned chunk is seen as pinned.
  put("av", 2);
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"av", 0}, {"av", 1}, {"av", 2}, {"pv", 0}}));
  clock_->advance(1s);
  // Over it: the chunk read longest ago goes, not the one read since it was written.
  put("av", 3);
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"av", 0}, {"av", 2}, {"av", 3}, {"pv", 0}}));
  EXPECT_EQ(store().stats(), (CacheStats{4000, 1000, 4}));
  EXPECT_EQ(bytesOnDisk(), 4000);

  // A chunk larger than the limit evicts all else that is not pinned, and itself once written.
  store().limitWrites(500);
  put("av", 4);
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"pv", 0}}));
  // Without a limit writes evict nothing.
  store().limitWrites(std::nullopt);
  put("av", 5);
  put("av", 6);
  EXPECT_EQ(store().stats().chunkCount, 3);

  // A pin removed since the last refresh: its chunk, still flagged, counts again and goes first.
  database_->unpin("p");
  store().limitWrites(3000);
  put("av", 7);
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"av", 5}, {"av", 6}, {"av", 7}}));
}

TEST_F(ChunkStoreTest, WritesOfSeveralThreadsAtOnceKeepTheLimit) {
  constexpr std::size_t kSize = 65'536;
  constexpr std::int64_t kLimit = 8 * kSize;
  constexpr int kWriters = 4;
  store().limitWrites(kLimit);
  std::atomic<int> wrong = 0;
  std::atomic<int> over = 0;
  {
    std::vector<std::jthread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
      writers.emplace_back([&, writer] {
        for (int round = 0; round < 16; ++round) {
          const std::string version = "w" + std::to_string(writer) + "r" + std::to_string(round);
          for (std::int64_t index = 0; index < 2; ++index) {
            put(version, index, kSize);
            // The rows of chunks in place, and the files of those being written (whose room is
            // reserved), never pass the limit together.
            if (store().usedBytes() > kLimit) ++over;
            std::optional<Bytes> bytes = store().readChunk(version, index);
            if (bytes && *bytes != chunkPattern(version, index, kSize)) ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(over, 0);
  // Afterwards the files agree with the rows; writes that made room at the same time did not
  // each evict for all of them.
  const CacheStats stats = store().stats();
  EXPECT_LE(stats.usedBytes, kLimit);
  EXPECT_GE(stats.usedBytes, kLimit - kWriters * std::int64_t{kSize});
  EXPECT_EQ(bytesOnDisk(), stats.usedBytes);
}

TEST_F(ChunkStoreTest, EnforceRestoresFreeSpaceOfARealVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path volume = dir_ / "volume";
  fs::create_directory(volume);
  if (::mount("quillbox-test", volume.c_str(), "tmpfs", 0, "size=20m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{volume};
  auto onVolume =
      std::make_unique<ChunkStore>(volume, database_, Logger("test", "ChunkStore", sink_));
  for (int i = 0; i < 4; ++i) {
    onVolume->write(chunkPattern("v", i, kChunkSize), "v", i);
    setLastAccess("v", i, clock_->now() - std::chrono::hours(10 - i));
  }
  const std::int64_t before = *ChunkStore::volumeFreeSpace(volume);
  ASSERT_LT(before, 5 * 1024 * 1024);  // 16 MiB of 20 MiB used

  CachePolicy policy(std::numeric_limits<std::int64_t>::max(), 0);
  policy.minimumFreeSpaceBytes = before + kChunkSize + 1;  // needs two chunks to go
  EXPECT_EQ(onVolume->enforce(policy, clock_->now()), (EvictionReport{2, 2 * kChunkSize}));
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"v", 2}, {"v", 3}}));
  EXPECT_GE(*ChunkStore::volumeFreeSpace(volume), before + 2 * kChunkSize);
}

TEST_F(ChunkStoreTest, EvictAllWithAndWithoutPinnedChunks) {
  pinnedFile("pinned", "pinned-v");
  put("pinned-v", 0, 10);
  put("other", 0, 10);
  put("other", 1, 10);
  std::ofstream(directory() / ".tmp-LEFT-OVER") << "x";

  EXPECT_EQ(store().evictAll(false), (EvictionReport{2, 20}));
  EXPECT_EQ(keys(), (std::vector<ChunkKey>{{"pinned-v", 0}}));
  EXPECT_TRUE(store().hasChunk("pinned-v", 0));

  EXPECT_EQ(store().evictAll(true), (EvictionReport{1, 10}));
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(fs::is_empty(directory()));
}

TEST_F(ChunkStoreTest, RemoveVersionsTakesPinnedChunksAndLeavesFoldersThatStillHoldFiles) {
  pinnedFile("pinned", "pinned-v");
  put("pinned-v", 0, 10);
  put("pinned-v", 1, 10);
  put("other", 0, 10);
  store().refreshPinned();
  std::ofstream(directory() / "other" / "stray") << "x";

  EXPECT_EQ(store().removeVersions({}), EvictionReport{});
  EXPECT_EQ(store().removeVersions({"pinned-v", "other", "unknown"}), (EvictionReport{3, 30}));
  EXPECT_TRUE(keys().empty());
  EXPECT_FALSE(fs::exists(directory() / "pinned-v"));
  EXPECT_TRUE(fs::exists(directory() / "other" / "stray"));
}

TEST_F(ChunkStoreTest, RemovingARowOfAnUnsafeVersionNeverTouchesAFileOutsideTheCache) {
  std::ofstream(dir_ / "container" / "victim") << "keep me";
  database_->writer().write([&](Transaction& tx) {
    chunkRecordTable().upsert(tx, ChunkRecord{"../victim", 0, 7, clock_->now(), false});
  });
  EXPECT_EQ(store().removeVersions({"../victim"}), (EvictionReport{1, 7}));
  EXPECT_TRUE(fs::exists(dir_ / "container" / "victim"));
  EXPECT_TRUE(keys().empty());
}

TEST_F(ChunkStoreTest, ImportFileWritesWholeChunksAndAShortLastOne) {
  const fs::path file = dir_ / "local";
  Bytes content = chunkPattern("local", 0, 2 * kChunkSize + 5);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()),
             static_cast<std::streamsize>(content.size()));
  store().importFile(file, "imported");
  EXPECT_EQ(row("imported", 0)->byteCount, kChunkSize);
  EXPECT_EQ(row("imported", 2)->byteCount, 5);
  EXPECT_EQ(read("imported", 0, static_cast<std::int64_t>(content.size())), content);

  std::ofstream(dir_ / "empty").flush();
  store().importFile(dir_ / "empty", "nothing");
  EXPECT_FALSE(row("nothing", 0));
  EXPECT_THROW(store().importFile(dir_ / "missing", "x"), fs::filesystem_error);
}

TEST_F(ChunkStoreTest, TwoProcessesWritingAndEvictingOneCacheLoseOrTearNothing) {
  testing::GatedProcesses first(
      testing::testBinary("chunk_store_worker"), 1,
      {directory().string(), database_->writer().path().string(), "0", "15"});
  testing::GatedProcesses second(
      testing::testBinary("chunk_store_worker"), 1,
      {directory().string(), database_->writer().path().string(), "1", "15"});
  first.release();
  second.release();
  EXPECT_EQ(first.waitAll(), std::vector<int>{0});
  EXPECT_EQ(second.waitAll(), std::vector<int>{0});

  // Every file is whole, no temporary file stays, and every row with a file agrees with it.
  for (const auto& entry : fs::recursive_directory_iterator(directory())) {
    EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << entry.path();
    if (!entry.is_regular_file()) continue;
    const std::string version = entry.path().parent_path().filename();
    const std::int64_t index = std::stoll(entry.path().filename());
    std::optional<Bytes> bytes = store().readChunk(version, index);
    ASSERT_TRUE(bytes) << entry.path();
    EXPECT_EQ(*bytes, chunkPattern(version, index, bytes->size())) << entry.path();
    if (auto stored = row(version, index)) {
      EXPECT_EQ(stored->byteCount, std::ssize(*bytes));
    }
  }
}

TEST_F(ChunkStoreTest, TwoProcessesWritingUnderALimitPassItByNoMoreThanTwoChunks) {
  // Each store sees the other's chunks once their rows exist, so the other's write under way is
  // one chunk beyond the limit; and a chunk both evict at once counts as freed by each, which can
  // leave one more. Each worker checks the rows after every write of its own.
  constexpr std::int64_t kSize = 65'536;
  constexpr std::int64_t kLimit = 8 * kSize;
  auto worker = [&](const char* number) {
    return std::make_unique<testing::GatedProcesses>(
        testing::testBinary("chunk_store_worker"), 1,
        std::vector<std::string>{directory().string(), database_->writer().path().string(), number,
                                 "16", std::to_string(kLimit)});
  };
  auto first = worker("0");
  auto second = worker("1");
  first->release();
  second->release();
  EXPECT_EQ(first->waitAll(), std::vector<int>{0});
  EXPECT_EQ(second->waitAll(), std::vector<int>{0});
  const CacheStats stats = store().stats();
  EXPECT_LE(stats.usedBytes, kLimit + 2 * kSize);
  EXPECT_EQ(bytesOnDisk(), stats.usedBytes);
}

}  // namespace
}  // namespace varnel
