// Speed of making many small files through the file-system core against the simple loops that
// make the same files in a plain folder of the same file system, measured in one run with the
// repetitions of all sides interleaved.
//
// Each iteration makes 1,000 files of 4 KiB in a folder of its own, as `cp` of a folder of small
// files into the volume does; the core posts its notifications through DarwinNotifier as the
// drive's host does.
//
// - CoreCreateWriteClose: DriveFileSystemCore::createItem, open, one write of 4 KiB and close of
//   each file, as the volume's adapter forwards a create, a write and a release. A closed file
//   survives a killed process; nothing is synced.
// - CoreCreateWriteSyncClose: the same with DriveFileSystemCore::syncFile before the close, as the
//   adapter forwards an fsync: the file then survives a power loss.
// - PlainCreateWriteSyncClose: open (O_CREAT | O_EXCL), one write of 4 KiB, fsync and close of each
//   file: the best simple loop whose files survive a power loss.
// - PlainCreateWriteClose: the same without the fsync: a closed file survives a killed process.
//
// - CoreLookupCreate/<pending>: what the kernel asks of the core for each new file of a `cp`: the
//   lookup of the name, which finds nothing, then the create, open, write of 4 KiB and close, of
//   200 files in a folder of their own, on a drive where <pending> files made earlier in another
//   folder still wait for their upload (0 or 10,000; no uploader runs). Each drive has a database
//   and core of its own; the files of an iteration are removed again between iterations, untimed,
//   so that the number of waiting files stays what it says.
//
// Prints the time per file of each and the ratios plain time / core time: the core's closed files
// against the synced plain loop (target >= 0.5), and, without a target, its synced files against
// the synced loop (the core syncs the file, then the database's log) and
// its closed files against the unsynced loop (the cost of the rows that queue each file); and the
// ratio of a create with no file waiting to one with 10,000 waiting (target >= 0.5: the files
// waiting for upload may not make a create much slower).
//
//   cmake --preset release && cmake --build --preset release --target file_creation_bench
//   && build/release/bench/file_creation_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/store/darwin_notifier.h"
#include "Varnel/store/drive_database.h"
#include "bench/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

constexpr int kFilesPerFolder = 1000;
constexpr std::size_t kFileSize = 4096;

// One database file, a core on it with its staging folder, and the plain loops' folders, all in
// one temporary folder (built once for all benchmarks).
struct Setup {
  testing::TempDir folder;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<DriveDatabase> database = DriveDatabase::open(folder / "drive.sqlite", clock);
  std::unique_ptr<DriveFileSystemCore> core;
  Bytes content = Bytes(kFileSize, 0x5a);
  int folders = 0;

  Setup() {
    // The notifications go to a folder of the run, as to the user's runtime folder of a session.
    std::filesystem::create_directory(folder / "runtime");
    ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    core = std::make_unique<DriveFileSystemCore>(
        database, nullptr, nullptr, nullptr, folder / "staging", FileOwner{1000, 1000},
        DriveFileSystemCore::Configuration{},
        [](DarwinNotification notification) { DarwinNotifier::post(notification); }, clock,
        Logger("bench", "core", std::make_shared<StderrLogSink>()));
    core->activate();
    std::filesystem::create_directory(folder / "plain");
  }

  // A new folder of the drive, as the server would have it, under the root.
  std::uint64_t newDriveFolder() {
    const std::string id = "folder-" + std::to_string(++folders);
    DriveNode node{};
    node.id = id;
    node.type = DriveNodeType::folder;
    node.name = id;
    return static_cast<std::uint64_t>(*database->applyRemote(node)->inode);
  }

  // A new plain folder beside the staging folder.
  std::filesystem::path newPlainFolder() {
    std::filesystem::path path = folder / "plain" / std::to_string(++folders);
    std::filesystem::create_directory(path);
    return path;
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

std::string fileName(int index) { return "file-" + std::to_string(index) + ".txt"; }

constexpr int kLookupCreateFiles = 200;

// A drive of its own whose folder "pending" holds `pending` files written through the core and
// closed, none of them uploaded: rows that wait for the uploader, as while a slow server or an
// offline device holds the uploads back. Made at first use, one per number.
Setup& setupWithPending(int pending) {
  static std::map<int, std::unique_ptr<Setup>> instances;
  std::unique_ptr<Setup>& instance = instances[pending];
  if (!instance) {
    instance = std::make_unique<Setup>();
    Setup& s = *instance;
    const std::uint64_t folder = s.newDriveFolder();
    for (int i = 0; i < pending; ++i) {
      const std::uint64_t inode =
          s.core->createItem(fileName(i), ItemAttributes::Kind::file, folder).inode;
      s.core->open(inode, OpenModes::write);
      s.core->write(inode, 0, s.content);
      s.core->close(inode, {});
    }
  }
  return *instance;
}

void CoreLookupCreate(benchmark::State& state) {
  Setup& s = setupWithPending(static_cast<int>(state.range(0)));
  std::vector<std::uint64_t> made;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t folder = s.newDriveFolder();
    made.clear();
    state.ResumeTiming();
    for (int i = 0; i < kLookupCreateFiles; ++i) {
      const std::string name = fileName(i);
      try {
        s.core->lookup(name, folder);
        state.SkipWithError("the new name was found");
        return;
      } catch (const std::system_error& error) {
        if (error.code().value() != ENOENT) throw;  // the name is free: the kernel creates it
      }
      const std::uint64_t inode =
          s.core->createItem(name, ItemAttributes::Kind::file, folder).inode;
      s.core->open(inode, OpenModes::write);
      s.core->write(inode, 0, s.content);
      s.core->close(inode, {});
      made.push_back(inode);
    }
    state.PauseTiming();
    for (int i = 0; i < kLookupCreateFiles; ++i) s.core->remove(made[i], fileName(i), folder);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLookupCreateFiles);
}

void coreFiles(benchmark::State& state, bool sync) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t folder = s.newDriveFolder();
    state.ResumeTiming();
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::uint64_t inode =
          s.core->createItem(fileName(i), ItemAttributes::Kind::file, folder).inode;
      s.core->open(inode, OpenModes::write);
      s.core->write(inode, 0, s.content);
      if (sync) s.core->syncFile(inode);
      s.core->close(inode, {});
    }
  }
  state.SetItemsProcessed(state.iterations() * kFilesPerFolder);
}

void plainFiles(benchmark::State& state, bool sync) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path folder = s.newPlainFolder();
    state.ResumeTiming();
    for (int i = 0; i < kFilesPerFolder; ++i) {
      FileDescriptor file(::open((folder / fileName(i)).c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!file.valid() ||
          ::write(file.get(), s.content.data(), s.content.size()) !=
              static_cast<ssize_t>(s.content.size()) ||
          (sync && ::fsync(file.get()) != 0)) {
        state.SkipWithError("plain file not written");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kFilesPerFolder);
}

void CoreCreateWriteClose(benchmark::State& state) { coreFiles(state, false); }
void PlainCreateWriteClose(benchmark::State& state) { plainFiles(state, false); }
void CoreCreateWriteSyncClose(benchmark::State& state) { coreFiles(state, true); }
void PlainCreateWriteSyncClose(benchmark::State& state) { plainFiles(state, true); }

// Repeated, the repetitions interleaved at random (see main), so that the machine's load weighs on
// each benchmark and its baseline alike; the ratios use the medians. A few folders per
// repetition: each iteration is a thousand files.
void repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
}
BENCHMARK(CoreCreateWriteClose)->Unit(benchmark::kMillisecond)->Apply(repeated);
BENCHMARK(PlainCreateWriteClose)->Unit(benchmark::kMillisecond)->Apply(repeated);
BENCHMARK(CoreCreateWriteSyncClose)->Unit(benchmark::kMillisecond)->Apply(repeated);
BENCHMARK(PlainCreateWriteSyncClose)->Unit(benchmark::kMillisecond)->Apply(repeated);
BENCHMARK(CoreLookupCreate)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond)->Apply(repeated);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("CoreCreateWriteClose", "PlainCreateWriteSyncClose", 0.5);
  reporter.printRatio("CoreCreateWriteSyncClose", "PlainCreateWriteSyncClose", std::nullopt);
  reporter.printRatio("CoreCreateWriteClose", "PlainCreateWriteClose", std::nullopt);
  reporter.printRatio("CoreLookupCreate/10000", "CoreLookupCreate/0", 0.5);
  benchmark::Shutdown();
}
