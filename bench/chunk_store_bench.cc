// Speed of the chunk cache on real files, each beside the best simple loop for the same work.
//
// Reads: 16 chunks of 4 MiB are written through ChunkStore::write into a fresh cache folder (with
// its database); each iteration then reads one whole chunk, in turn:
// - StoreReadInto: ChunkStore::readInto, into one reused, page-aligned buffer.
// - Pread: its baseline, a pread of the same chunk file into one reused, page-aligned buffer,
//   every file opened once before the loop.
// Writes: each iteration stores 16 chunks of 4 MiB of a new version from one reused buffer (the
// versions are removed again between iterations, untimed):
// - StoreWrite: ChunkStore::write.
// - PlainWrite: its baseline, each chunk written to a new file in the version's folder (its blocks
//   reserved with fallocate, then written in 1 MiB pieces) and renamed onto its name, and its row
//   upserted into the same database with one reused prepared statement, one transaction per chunk
//   committed without waiting for the disk (synchronous NORMAL): the row is there when a write
//   returns, as the store's is, with the same durability.
// Random reads: 256 chunks of 4 MiB of one version (a file of 1 GiB, far more chunks than a reader
// touches in a row) are written into a second cache; each iteration then reads 4 KiB at a random
// page of a random chunk, the same sequence of places on both sides:
// - StoreRandomRead: ChunkStore::readInto, into one reused, page-aligned buffer.
// - PreadRandom: its baseline, a pread of the same place of the chunk file, every file opened once
//   before the loop and kept open.
// All run repeated, with the repetitions interleaved at random, and print the ratios of the medians
// baseline time / store time (target >= 0.9 for whole chunks and writes, >= 0.7 for random reads,
// where the store's own work weighs against a read of one page).
//
//   cmake --preset release && cmake --build --preset release --target chunk_store_bench &&
//   build/release/bench/chunk_store_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Varnel/cache/chunk_store.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/platform/sqlite/stored_form.h"
#include "Varnel/store/drive_database.h"
#include "bench/page_aligned_buffer.h"
#include "bench/recording_reporter.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

constexpr int kChunks = 16;
constexpr auto kChunkBytes = static_cast<std::size_t>(ChunkStore::chunkSize);
const std::string kVersion = "bench-version";

// A cache folder and database filled with `chunks` chunks of `version`, removed at the end.
struct FilledCache {
  FilledCache(const std::string& version, int chunks) {
    std::string pattern = (fs::temp_directory_path() / "quillbox-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    fs::create_directory(root / "chunks");
    store = std::make_unique<ChunkStore>(
        root / "chunks", DriveDatabase::open(root / "drive.sqlite"),
        Logger("bench", "ChunkStore", std::make_shared<StderrLogSink>()));
    Bytes bytes(kChunkBytes);
    for (int i = 0; i < chunks; ++i) {
      for (std::size_t b = 0; b < bytes.size(); b += 4096) bytes[b] = static_cast<std::uint8_t>(i);
      store->write(bytes, version, i);
    }
  }
  ~FilledCache() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path chunkFile(const std::string& version, std::int64_t index) const {
    return root / "chunks" / version / std::to_string(index);
  }

  fs::path root;
  std::unique_ptr<ChunkStore> store;
};

FilledCache* cache = nullptr;

std::int64_t offsetOf(std::int64_t iteration) {
  return (iteration % kChunks) * ChunkStore::chunkSize;
}

// ---- Reads ---------------------------------------------------------------------------------

// The chunk files of a filled cache, each opened once.
std::vector<FileDescriptor> openChunkFiles(const FilledCache& filled, const std::string& version,
                                           int chunks) {
  std::vector<FileDescriptor> files;
  for (int i = 0; i < chunks; ++i) {
    files.emplace_back(::open(filled.chunkFile(version, i).c_str(), O_RDONLY | O_CLOEXEC));
    if (!files.back().valid()) throw std::runtime_error("no chunk file");
  }
  return files;
}

bool preadWhole(int fd, std::uint8_t* buffer) {
  std::size_t done = 0;
  while (done < kChunkBytes) {
    ssize_t got = ::pread(fd, buffer + done, kChunkBytes - done, static_cast<off_t>(done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void StoreReadInto(benchmark::State& state) {
  PageAlignedBuffer buffer(kChunkBytes);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!cache->store->readInto(kVersion, offsetOf(i++), buffer.span()))
      state.SkipWithError("miss");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * ChunkStore::chunkSize);
}

void Pread(benchmark::State& state) {
  const std::vector<FileDescriptor> files = openChunkFiles(*cache, kVersion, kChunks);
  PageAlignedBuffer buffer(kChunkBytes);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!preadWhole(files[i++ % kChunks].get(), buffer.data())) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * ChunkStore::chunkSize);
}

// ---- Random reads --------------------------------------------------------------------------

constexpr int kRandomChunks = 256;
constexpr std::size_t kPageBytes = 4096;
const std::string kRandomVersion = "bench-random";

// The cache of kRandomChunks chunks, made at its first use.
FilledCache& randomCache() {
  static FilledCache filled(kRandomVersion, kRandomChunks);
  return filled;
}

// One place of a random read: a chunk and a page-aligned offset inside it.
struct Place {
  int chunk = 0;
  std::int64_t offset = 0;
};

// The random places both sides read, in order (the same fixed sequence every run).
const std::vector<Place>& randomPlaces() {
  static const std::vector<Place> places = [] {
    std::mt19937_64 random(58);
    std::uniform_int_distribution<int> chunk(0, kRandomChunks - 1);
    std::uniform_int_distribution<std::int64_t> page(
        0, ChunkStore::chunkSize / static_cast<std::int64_t>(kPageBytes) - 1);
    std::vector<Place> all(1 << 16);
    for (Place& place : all) place = {chunk(random), page(random) * std::int64_t{kPageBytes}};
    return all;
  }();
  return places;
}

void StoreRandomRead(benchmark::State& state) {
  FilledCache& filled = randomCache();
  const std::vector<Place>& places = randomPlaces();
  PageAlignedBuffer buffer(kPageBytes);
  std::size_t i = 0;
  for (auto _ : state) {
    const Place& place = places[i++ % places.size()];
    if (!filled.store->readInto(kRandomVersion, place.chunk * ChunkStore::chunkSize + place.offset,
                                buffer.span())) {
      state.SkipWithError("miss");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPageBytes));
}

void PreadRandom(benchmark::State& state) {
  const std::vector<FileDescriptor> files =
      openChunkFiles(randomCache(), kRandomVersion, kRandomChunks);
  const std::vector<Place>& places = randomPlaces();
  PageAlignedBuffer buffer(kPageBytes);
  std::size_t i = 0;
  for (auto _ : state) {
    const Place& place = places[i++ % places.size()];
    if (::pread(files[static_cast<std::size_t>(place.chunk)].get(), buffer.data(), kPageBytes,
                static_cast<off_t>(place.offset)) != static_cast<ssize_t>(kPageBytes)) {
      state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPageBytes));
}

// ---- Writes --------------------------------------------------------------------------------

// The bytes every write stores: one buffer, touched before any timing.
const Bytes& chunkBytes() {
  static const Bytes bytes(kChunkBytes, 0x5A);
  return bytes;
}

// A version not written before, so that every timed write makes a new chunk file and row.
std::string freshVersion() {
  static int count = 0;
  return "written-" + std::to_string(count++);
}

void StoreWrite(benchmark::State& state) {
  for (auto _ : state) {
    const std::string version = freshVersion();
    for (int i = 0; i < kChunks; ++i) cache->store->write(chunkBytes(), version, i);
    state.PauseTiming();
    cache->store->removeVersions({version});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kChunks * ChunkStore::chunkSize);
}

// Throws SQLite's message for a failed call of the raw C API.
void check(int code, sqlite3* db) {
  if (code != SQLITE_OK && code != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The pieces the baseline writes a chunk in: on ext4 one write() of a whole 4 MiB chunk into a new
// file costs the kernel several times the CPU of the same bytes in 1 MiB pieces.
constexpr std::size_t kWritePieceBytes = 1024 * 1024;

// One chunk file written the fastest plain way: a new file in the version's folder, its blocks
// reserved with one fallocate, written in 1 MiB pieces, renamed onto its name.
bool writeFile(const fs::path& folder, std::int64_t index) {
  const fs::path temporary = folder / ".new";
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  (void)::fallocate(fd.get(), 0, 0, static_cast<off_t>(kChunkBytes));
  for (std::size_t done = 0; done < kChunkBytes; done += kWritePieceBytes) {
    if (::write(fd.get(), chunkBytes().data() + done, kWritePieceBytes) !=
        static_cast<ssize_t>(kWritePieceBytes)) {
      return false;
    }
  }
  fd.reset();
  return ::rename(temporary.c_str(), (folder / std::to_string(index)).c_str()) == 0;
}

void PlainWrite(benchmark::State& state) {
  sqlite3* raw = nullptr;
  check(sqlite3_open((cache->root / "drive.sqlite").c_str(), &raw), raw);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  check(sqlite3_busy_timeout(raw, 5000), raw);
  check(sqlite3_exec(raw, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr), raw);
  sqlite3_stmt* prepared = nullptr;
  check(sqlite3_prepare_v2(raw,
                           "INSERT INTO chunks (versionId, \"index\", byteCount, lastAccessAt, "
                           "pinned) VALUES (?, ?, ?, ?, 0) ON CONFLICT (versionId, \"index\") DO "
                           "UPDATE SET byteCount = excluded.byteCount, lastAccessAt = "
                           "excluded.lastAccessAt, pinned = 0",
                           -1, &prepared, nullptr),
        raw);
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> upsert(prepared,
                                                                          &sqlite3_finalize);
  const std::string accessed = DateForm::format(SystemClock().now());
  for (auto _ : state) {
    const std::string version = freshVersion();
    const fs::path folder = cache->root / "chunks" / version;
    if (::mkdir(folder.c_str(), 0700) != 0) state.SkipWithError("mkdir");
    for (int i = 0; i < kChunks; ++i) {
      if (!writeFile(folder, i)) state.SkipWithError("write");
      sqlite3_stmt* statement = upsert.get();
      sqlite3_bind_text(statement, 1, version.data(), static_cast<int>(version.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(statement, 2, i);
      sqlite3_bind_int64(statement, 3, ChunkStore::chunkSize);
      sqlite3_bind_text(statement, 4, accessed.data(), static_cast<int>(accessed.size()),
                        SQLITE_STATIC);
      check(sqlite3_step(statement), raw);
      sqlite3_reset(statement);
    }
    state.PauseTiming();
    cache->store->removeVersions({version});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kChunks * ChunkStore::chunkSize);
}

void repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(Pread)->MinTime(0.2)->Apply(repeated);
BENCHMARK(StoreReadInto)->MinTime(0.2)->Apply(repeated);
BENCHMARK(PreadRandom)->MinTime(0.2)->Apply(repeated);
BENCHMARK(StoreRandomRead)->MinTime(0.2)->Apply(repeated);
BENCHMARK(PlainWrite)->Iterations(8)->UseRealTime()->Apply(repeated);
BENCHMARK(StoreWrite)->Iterations(8)->UseRealTime()->Apply(repeated);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::FilledCache filled(varnel::kVersion, varnel::kChunks);
  varnel::cache = &filled;
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("StoreReadInto", "Pread", 0.9);
  reporter.printRatio("StoreRandomRead", "PreadRandom", 0.7);
  reporter.printRatio("StoreWrite", "PlainWrite", 0.9);
  benchmark::Shutdown();
  return 0;
}
