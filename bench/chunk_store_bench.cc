// Speed of cache hits of the chunk cache on real files.
//
// 16 chunks of 4 MiB are written through ChunkStore::write into a fresh cache folder (with its
// database); each iteration then reads one whole chunk, in turn:
// - StoreRead: ChunkStore::read, which returns a new buffer per call.
// - StoreReadInto: ChunkStore::readInto, into one reused buffer.
// - Pread: open, pread into one reused buffer and close the same chunk file (the baseline).
// Prints the ratios pread time / store time (target >= 0.9: the store at least 90% as fast).
//
//   cmake --preset release && cmake --build --preset release --target chunk_store_bench &&
//   build/release/bench/chunk_store_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Varnel/cache/chunk_store.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/store/drive_database.h"
#include "bench/recording_reporter.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

constexpr int kChunks = 16;
constexpr auto kChunkBytes = static_cast<std::size_t>(ChunkStore::chunkSize);
const std::string kVersion = "bench-version";

// A cache folder and database filled with kChunks chunks, removed at the end.
struct FilledCache {
  FilledCache() {
    std::string pattern = (fs::temp_directory_path() / "quillbox-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    fs::create_directory(root / "chunks");
    store = std::make_unique<ChunkStore>(
        root / "chunks", DriveDatabase::open(root / "drive.sqlite"),
        Logger("bench", "ChunkStore", std::make_shared<StderrLogSink>()));
    Bytes bytes(kChunkBytes);
    for (int i = 0; i < kChunks; ++i) {
      for (std::size_t b = 0; b < bytes.size(); b += 4096) bytes[b] = static_cast<std::uint8_t>(i);
      store->write(bytes, kVersion, i);
    }
  }
  ~FilledCache() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root;
  std::unique_ptr<ChunkStore> store;
};

FilledCache* cache = nullptr;

std::int64_t offsetOf(std::int64_t iteration) {
  return (iteration % kChunks) * ChunkStore::chunkSize;
}

void StoreRead(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    std::optional<Bytes> bytes = cache->store->read(kVersion, offsetOf(i++), ChunkStore::chunkSize);
    if (!bytes) state.SkipWithError("miss");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * ChunkStore::chunkSize);
}

void StoreReadInto(benchmark::State& state) {
  Bytes buffer(kChunkBytes);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!cache->store->readInto(kVersion, offsetOf(i++), buffer)) state.SkipWithError("miss");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * ChunkStore::chunkSize);
}

void Pread(benchmark::State& state) {
  Bytes buffer(kChunkBytes);
  std::int64_t i = 0;
  for (auto _ : state) {
    fs::path file = cache->root / "chunks" / kVersion / std::to_string(i++ % kChunks);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (fd >= 0 && done < buffer.size()) {
      ssize_t got =
          ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    if (fd >= 0) ::close(fd);
    if (done != buffer.size()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * ChunkStore::chunkSize);
}

BENCHMARK(Pread)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(StoreRead)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(StoreReadInto)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varnel::FilledCache filled;
  varnel::cache = &filled;
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double baseline = reporter.time("Pread");
  for (const char* name : {"StoreRead", "StoreReadInto"}) {
    double time = reporter.time(name);
    if (baseline > 0 && time > 0) {
      std::printf("ratio %s: %.3f of pread's speed (target >= 0.9)\n", name, baseline / time);
    }
  }
  benchmark::Shutdown();
  return 0;
}
