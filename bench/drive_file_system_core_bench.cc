// Speed of the file-system core's listing and reading against the simplest loops over the same
// files, measured in one run.
//
// - CoreEnumerate: every page of a folder of 100,000 children through
//   DriveFileSystemCore::enumerate with attributes, cookie after cookie.
// - PlainKeysetPages: the same keyset queries (children with inode above the cookie, by inode,
//   512 at a time) run directly on the SQLite file through one prepared statement, every column
//   of every row read. Prints plain time / core time (target >= 0.5).
// - CoreCachedReads: 128 KiB reads, front to back, of a 64 MiB remote file whose chunks are all
//   in the chunk cache, through DriveFileSystemCore::readInto on the file opened once, into one
//   reused buffer (as a FUSE server reads into its reply buffer).
// - FetcherCachedReads: the same reads through RangeFetcher::readInto alone, for the fetcher's
//   share.
// - PlainChunkPreads: the same 128 KiB ranges read with pread from the cache's chunk files, opened
//   once, into one reused buffer. Prints plain time / core time (target >= 0.7).
//
//   cmake --preset release && cmake --build --preset release --target drive_file_system_core_bench
//   && build/release/bench/drive_file_system_core_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/chunk_store.h"
#include "Varnel/cache/range_fetcher.h"
#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/store/drive_database.h"
#include "bench/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

constexpr int kChildren = 100'000;
constexpr std::int64_t kPageSize = 512;
constexpr std::int64_t kChunk = 4 * 1024 * 1024;
constexpr std::int64_t kFileSize = 16 * kChunk;
constexpr std::int64_t kReadLength = 128 * 1024;
constexpr const char* kVersion = "v-bench-1";

Logger quietLogger(const char* category) {
  return Logger("bench", category, std::make_shared<StderrLogSink>());
}

DriveNode benchNode(std::string id, std::optional<std::string> parent, DriveNodeType type,
                    std::string name, std::int64_t size) {
  DriveNode node{};
  node.id = std::move(id);
  node.parentId = std::move(parent);
  node.type = type;
  node.name = std::move(name);
  node.size = size;
  if (type == DriveNodeType::file) node.versionId = "v-" + node.id;
  return node;
}

// One database file with a folder of 100,000 files and one cached 64 MiB file, a chunk cache
// holding all of that file, and a core on them (built once for all benchmarks).
struct Setup {
  testing::TempDir folder;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<DriveDatabase> database = DriveDatabase::open(folder / "drive.sqlite", clock);
  std::shared_ptr<ChunkStore> chunks;
  std::shared_ptr<RangeFetcher> fetcher;
  std::unique_ptr<DriveFileSystemCore> core;
  std::uint64_t bigFolder = 0;
  std::string bigFolderId = "folder-100k";
  std::uint64_t cachedFile = 0;

  Setup() {
    database->writer().write([&](Transaction& tx) {
      database->applyRemote(tx,
                            benchNode(bigFolderId, std::nullopt, DriveNodeType::folder, "Many", 0));
      for (int i = 0; i < kChildren; ++i) {
        database->applyRemote(tx, benchNode("child-" + std::to_string(i), bigFolderId,
                                            DriveNodeType::file, "file " + std::to_string(i), i));
      }
      DriveNode cached =
          benchNode("cached", std::nullopt, DriveNodeType::file, "cached.bin", kFileSize);
      cached.versionId = kVersion;
      database->applyRemote(tx, cached);
    });
    bigFolder = static_cast<std::uint64_t>(*database->nodeById(bigFolderId)->inode);
    cachedFile = static_cast<std::uint64_t>(*database->nodeById("cached")->inode);
    std::filesystem::create_directories(folder / "chunks");
    chunks = std::make_shared<ChunkStore>(folder / "chunks", database, quietLogger("chunks"));
    Bytes chunk(kChunk);
    for (std::int64_t index = 0; index < kFileSize / kChunk; ++index) {
      for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<std::uint8_t>(i);
      chunks->write(chunk, kVersion, index);
    }
    // No call reaches the network: every chunk read is in the cache.
    auto transport = std::make_shared<CurlTransport>();
    auto api = std::make_shared<APIClient>(*Url::parse("http://127.0.0.1:9/api"),
                                           std::make_shared<InMemoryTokenStore>(), transport);
    fetcher =
        std::make_shared<RangeFetcher>(api, chunks, nullptr, transport, 0, std::chrono::seconds(30),
                                       std::chrono::nanoseconds(0), clock, quietLogger("fetcher"));
    core = std::make_unique<DriveFileSystemCore>(
        database, api, fetcher, nullptr, folder / "staging", FileOwner{1000, 1000},
        DriveFileSystemCore::Configuration{}, [](DarwinNotification) {}, clock,
        quietLogger("core"));
    core->activate();
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void CoreEnumerate(benchmark::State& state) {
  Setup& s = setup();
  std::int64_t entries = 0;
  for (auto _ : state) {
    std::uint64_t cookie = 0;
    while (true) {
      DirectoryPage page = s.core->enumerate(s.bigFolder, cookie, true);
      if (page.entries.empty()) break;
      entries += static_cast<std::int64_t>(page.entries.size());
      cookie = page.entries.back().cookie;
    }
  }
  if (entries != state.iterations() * kChildren) state.SkipWithError("wrong entry count");
  state.SetItemsProcessed(entries);
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

void PlainKeysetPages(benchmark::State& state) {
  Setup& s = setup();
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((s.folder / "drive.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("open");
  }
  std::unique_ptr<sqlite3, CloseDatabase> db(raw);
  sqlite3_stmt* prepared = nullptr;
  sqlite3_prepare_v2(raw,
                     "SELECT * FROM nodes WHERE parentId = ? AND inode > ? ORDER BY inode LIMIT ?",
                     -1, &prepared, nullptr);
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(prepared);
  std::int64_t rows = 0;
  std::int64_t checksum = 0;
  for (auto _ : state) {
    std::int64_t cookie = 2;
    while (true) {
      sqlite3_bind_text(prepared, 1, s.bigFolderId.data(), static_cast<int>(s.bigFolderId.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(prepared, 2, cookie);
      sqlite3_bind_int64(prepared, 3, kPageSize);
      std::int64_t onPage = 0;
      while (sqlite3_step(prepared) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(prepared); ++column) {
          if (sqlite3_column_type(prepared, column) == SQLITE_TEXT) {
            checksum += sqlite3_column_bytes(prepared, column);
          } else {
            checksum += sqlite3_column_int64(prepared, column);
          }
        }
        cookie = sqlite3_column_int64(prepared, 0);
        ++onPage;
      }
      sqlite3_reset(prepared);
      rows += onPage;
      if (onPage == 0) break;
    }
  }
  benchmark::DoNotOptimize(checksum);
  if (rows != state.iterations() * kChildren) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(rows);
}

void CoreCachedReads(benchmark::State& state) {
  Setup& s = setup();
  s.core->open(s.cachedFile, OpenModes::read);
  Bytes buffer(kReadLength);
  std::int64_t offset = 0;
  for (auto _ : state) {
    if (s.core->readInto(s.cachedFile, offset, buffer) != kReadLength) {
      state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(buffer.data());
    offset = (offset + kReadLength) % kFileSize;
  }
  s.core->close(s.cachedFile, {});
  state.SetBytesProcessed(state.iterations() * kReadLength);
}

void FetcherCachedReads(benchmark::State& state) {
  Setup& s = setup();
  RemoteFile file{"cached", kVersion, kFileSize, std::nullopt};
  Bytes buffer(kReadLength);
  std::int64_t offset = 0;
  for (auto _ : state) {
    if (s.fetcher->readInto(file, offset, buffer, std::chrono::seconds(30)) != kReadLength) {
      state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(buffer.data());
    offset = (offset + kReadLength) % kFileSize;
  }
  state.SetBytesProcessed(state.iterations() * kReadLength);
}

void PlainChunkPreads(benchmark::State& state) {
  Setup& s = setup();
  std::vector<FileDescriptor> files;
  for (std::int64_t index = 0; index < kFileSize / kChunk; ++index) {
    files.emplace_back(::open(s.chunks->chunkURL(kVersion, index)->c_str(), O_RDONLY | O_CLOEXEC));
  }
  Bytes buffer(kReadLength);
  std::int64_t offset = 0;
  for (auto _ : state) {
    ssize_t count = ::pread(files[static_cast<std::size_t>(offset / kChunk)].get(), buffer.data(),
                            buffer.size(), offset % kChunk);
    if (count != kReadLength) state.SkipWithError("short pread");
    benchmark::DoNotOptimize(buffer.data());
    offset = (offset + kReadLength) % kFileSize;
  }
  state.SetBytesProcessed(state.iterations() * kReadLength);
}

// Repeated, the repetitions interleaved at random (see main), so that the machine's load weighs on
// each benchmark and its baseline alike; the ratios use the medians.
void repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
}
BENCHMARK(CoreEnumerate)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(repeated);
BENCHMARK(PlainKeysetPages)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(repeated);
BENCHMARK(CoreCachedReads)->Unit(benchmark::kMicrosecond)->Apply(repeated);
BENCHMARK(FetcherCachedReads)->Unit(benchmark::kMicrosecond)->Apply(repeated);
BENCHMARK(PlainChunkPreads)->Unit(benchmark::kMicrosecond)->Apply(repeated);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("CoreEnumerate", "PlainKeysetPages", 0.5);
  reporter.printRatio("CoreCachedReads", "PlainChunkPreads", 0.7);
  benchmark::Shutdown();
}
