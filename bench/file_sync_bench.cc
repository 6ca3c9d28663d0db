// Speed of one small file's fsync through the file-system core while many other files written
// through it wait, unsynced, for their upload, against the simple loop that writes and fsyncs a
// plain file of the same size on the same file system under the same load, measured in one run
// with the repetitions of both sides interleaved.
//
// The load: 500 MiB of other drive files (50 of 10 MiB) created, written and closed through the
// core without a sync, as a copy of large files into the volume leaves them; they stay in the
// kernel's cache for the whole run (the program prints how much of the cache waits for the disk
// before and after).
//
// - CoreWriteSync: DriveFileSystemCore::write of 4 KiB at the start of a file of the drive that
//   is open for writing, then DriveFileSystemCore::syncFile, as the volume's adapter forwards a
//   write and an fsync.
// - PlainWriteSync: pwrite of 4 KiB at the start of an open plain file, then fsync: the best simple
//   loop that puts the same bytes on the disk.
//
// Prints the time of each and the ratio plain time / core time (target >= 0.1: a file's fsync
// costs that file and the database's log, not the other files that wait).
//
//   cmake --preset release && cmake --build --preset release --target file_sync_bench
//   && build/release/bench/file_sync_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/store/drive_database.h"
#include "bench/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

constexpr std::size_t kFileSize = 4096;
constexpr int kLoadFiles = 50;
constexpr std::size_t kLoadFileSize = std::size_t{10} << 20;

// The kernel's count of cached bytes that wait for the disk, in MiB.
long dirtyMiB() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit) {
    if (key == "Dirty:") return value / 1024;
  }
  return -1;
}

// A database, a core on it with its staging folder, the load, the small file of the drive open
// for writing, and the plain file beside the staging folder, all in one temporary folder (built
// once for both benchmarks).
struct Setup {
  testing::TempDir folder;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<DriveDatabase> database = DriveDatabase::open(folder / "drive.sqlite", clock);
  std::unique_ptr<DriveFileSystemCore> core;
  Bytes content = Bytes(kFileSize, 0x5a);
  std::uint64_t small = 0;
  FileDescriptor plain;

  Setup() {
    core = std::make_unique<DriveFileSystemCore>(
        database, nullptr, nullptr, nullptr, folder / "staging", FileOwner{1000, 1000},
        DriveFileSystemCore::Configuration{}, DriveFileSystemCore::Notify{}, clock,
        Logger("bench", "core", std::make_shared<StderrLogSink>()));
    core->activate();
    DriveNode node{};
    node.id = "folder";
    node.type = DriveNodeType::folder;
    node.name = "folder";
    const auto drive = static_cast<std::uint64_t>(*database->applyRemote(node)->inode);
    small = core->createItem("small.txt", ItemAttributes::Kind::file, drive).inode;
    core->open(small, OpenModes::write);
    plain.reset(::open((folder / "plain.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Everything so far on the disk: the load is the only thing that waits.
    ::sync();
    const Bytes piece(kLoadFileSize, 0x6b);
    for (int i = 0; i < kLoadFiles; ++i) {
      const std::uint64_t inode =
          core->createItem("large-" + std::to_string(i) + ".bin", ItemAttributes::Kind::file, drive)
              .inode;
      core->open(inode, OpenModes::write);
      core->write(inode, 0, piece);
      core->close(inode, {});
    }
    std::fprintf(stderr, "waiting for the disk at the start: %ld MiB\n", dirtyMiB());
  }

  ~Setup() { std::fprintf(stderr, "waiting for the disk at the end: %ld MiB\n", dirtyMiB()); }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void CoreWriteSync(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    s.core->write(s.small, 0, s.content);
    s.core->syncFile(s.small);
  }
}

void PlainWriteSync(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (::pwrite(s.plain.get(), s.content.data(), s.content.size(), 0) !=
            static_cast<ssize_t>(s.content.size()) ||
        ::fsync(s.plain.get()) != 0) {
      state.SkipWithError("plain file not written");
      return;
    }
  }
}

// Repeated, the repetitions interleaved at random (see main), so that the machine's load weighs on
// each benchmark and its baseline alike; the ratio uses the medians. Few enough that the whole run
// ends long before the kernel writes the load back on its own.
void repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
}
BENCHMARK(CoreWriteSync)->Unit(benchmark::kMillisecond)->Apply(repeated);
BENCHMARK(PlainWriteSync)->Unit(benchmark::kMillisecond)->Apply(repeated);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("CoreWriteSync", "PlainWriteSync", 0.1);
  benchmark::Shutdown();
}
