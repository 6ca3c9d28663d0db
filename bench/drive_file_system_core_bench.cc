// Speed of the file-system core's reading against the simplest loops over the same files,
// measured in one run (its listings and lookups: directory_listing_bench).
//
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

// One database file with one cached 64 MiB file, a chunk cache holding all of that file, and a
// core on them (built once for all benchmarks).
struct Setup {
  testing::TempDir folder;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<DriveDatabase> database = DriveDatabase::open(folder / "drive.sqlite", clock);
  std::shared_ptr<ChunkStore> chunks;
  std::shared_ptr<RangeFetcher> fetcher;
  std::unique_ptr<DriveFileSystemCore> core;
  std::uint64_t cachedFile = 0;

  Setup() {
    DriveNode cached =
        benchNode("cached", std::nullopt, DriveNodeType::file, "cached.bin", kFileSize);
    cached.versionId = kVersion;
    database->applyRemote(cached);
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
BENCHMARK(CoreCachedReads)->Unit(benchmark::kMicrosecond)->Apply(repeated);
BENCHMARK(FetcherCachedReads)->Unit(benchmark::kMicrosecond)->Apply(repeated);
BENCHMARK(PlainChunkPreads)->Unit(benchmark::kMicrosecond)->Apply(repeated);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("CoreCachedReads", "PlainChunkPreads", 0.7);
  benchmark::Shutdown();
}
