// The host's CPU for each upload completion, for a folder of 2,000 files against a folder of 100,
// through a real FUSE mount: the cost of an upload must not grow with the files the kernel knows.
//
// Each iteration mounts a fresh core over a database of its own, lists a folder through the mount
// (as a file manager showing it does, so that the core tracks it), makes N files of 4 KiB in it
// through the mount (as cp does) and holds each with an O_PATH descriptor, so that the kernel
// keeps knowing all of them. It then completes the upload of each file as the uploader does
// (the row takes its server node and version, the upload row goes) and has the volume apply the
// remote changes after each, as the drive's host does when the sync engine stores a page. The
// time reported is the process's CPU time (every thread: the core, the volume's serving threads,
// the kernel's work on their behalf) per completed file.
//
// - UploadCompletionCpu/100 and UploadCompletionCpu/2000: the CPU per file for folders of 100
//   and 2,000 files.
//
// Prints the ratio of the two per-file times (that of 100 over that of 2,000; target >= 0.5: the
// cost per file stays within twice as the folder grows twentyfold). Needs root and /dev/fuse.
//
//   cmake --preset release && cmake --build --preset release --target upload_completion_bench
//   && build/release/bench/upload_completion_bench

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/upload_status.h"
#include "bench/recording_reporter.h"
#include "tests/support/fuse_volume/fuse_volume.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 4096;
constexpr const char* kFolderId = "folder";

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The temporary folder of the run, the mount point, and one database with its staging folder for
// each iteration, so that the iterations do not weigh on one another.
struct Setup {
  testing::TempDir folder;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  fs::path mountPoint = folder / "mount";
  Bytes content = Bytes(kFileSize, 0x5a);
  int runs = 0;

  Setup() { fs::create_directory(mountPoint); }

  // A new database with the folder "folder" under the root, as the server would have it.
  std::shared_ptr<DriveDatabase> newDatabase() {
    const fs::path run = folder / ("run-" + std::to_string(++runs));
    fs::create_directory(run);
    std::shared_ptr<DriveDatabase> database = DriveDatabase::open(run / "drive.sqlite", clock);
    DriveNode node{};
    node.id = kFolderId;
    node.type = DriveNodeType::folder;
    node.name = kFolderId;
    database->applyRemote(node);
    return database;
  }

  std::unique_ptr<DriveFileSystemCore> newCore(std::shared_ptr<DriveDatabase> database) {
    auto core = std::make_unique<DriveFileSystemCore>(
        database, nullptr, nullptr, nullptr, database->writer().path().parent_path() / "staging",
        FileOwner{0, 0}, DriveFileSystemCore::Configuration{}, [](DarwinNotification) {}, clock,
        Logger("bench", "core", std::make_shared<StderrLogSink>()));
    core->activate();
    return core;
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Reads the whole listing of `folder`; false when it cannot be read.
bool list(const fs::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return false;
  while (::readdir(listing) != nullptr) {
  }
  ::closedir(listing);
  return true;
}

// The files of one iteration, made through the mount and held open by path.
struct MadeFile {
  std::uint64_t inode = 0;
  std::int64_t uploadId = 0;
  FileDescriptor held;
};

void UploadCompletionCpu(benchmark::State& state) {
  if (!testing::canMountFuseVolume()) {
    state.SkipWithError("needs root and /dev/fuse to mount");
    return;
  }
  Setup& s = setup();
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::shared_ptr<DriveDatabase> database = s.newDatabase();
    std::unique_ptr<DriveFileSystemCore> core = s.newCore(database);
    std::optional<testing::FuseVolume> volume;
    volume.emplace(*core, s.mountPoint);
    const std::string folderId = kFolderId;
    const fs::path folder = s.mountPoint / folderId;
    std::vector<MadeFile> files(static_cast<std::size_t>(count));
    bool made = list(folder);
    for (int i = 0; made && i < count; ++i) {
      const fs::path path = folder / ("file-" + std::to_string(i) + ".txt");
      FileDescriptor file(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      made = file.valid() && ::write(file.get(), s.content.data(), s.content.size()) ==
                                 static_cast<ssize_t>(s.content.size());
      file = FileDescriptor();
      MadeFile& madeFile = files[static_cast<std::size_t>(i)];
      madeFile.held = FileDescriptor(::open(path.c_str(), O_PATH | O_CLOEXEC));
      struct stat status {};
      made = made && madeFile.held.valid() && ::fstat(madeFile.held.get(), &status) == 0;
      madeFile.inode = status.st_ino;
    }
    // The closes reach the core as releases after close() returned: each file's upload row is
    // pending once its commit ran, and nothing of the writes is left to run while measuring.
    for (MadeFile& file : files) {
      for (int tries = 0; made && tries < 10000; ++tries) {
        auto row = database->uploadForNode(static_cast<std::int64_t>(file.inode));
        if (row && row->status == UploadStatus::pending) {
          file.uploadId = row->id.value_or(0);
          break;
        }
        ::usleep(1000);
      }
      made = made && file.uploadId != 0;
    }
    if (!made) {
      state.SkipWithError("files not made through the mount");
      return;
    }
    volume->applyRemoteChanges();  // the creates, which the kernel made itself

    const double started = processCpuSeconds();
    for (int i = 0; i < count; ++i) {
      const MadeFile& file = files[static_cast<std::size_t>(i)];
      DriveNode node{};
      node.id = folderId + "-file-" + std::to_string(i);
      node.parentId = folderId;
      node.type = DriveNodeType::file;
      node.name = "file-" + std::to_string(i) + ".txt";
      node.size = static_cast<std::int64_t>(kFileSize);
      node.versionId = node.id + "-v1";
      node.createdAt = s.clock->now();
      node.updatedAt = node.createdAt;
      database->writer().write([&](Transaction& tx) {
        database->bindServerNode(tx, static_cast<std::int64_t>(file.inode), node);
        database->deleteUpload(tx, file.uploadId);
      });
      volume->applyRemoteChanges();
    }
    state.SetIterationTime((processCpuSeconds() - started) / count);
    files.clear();
    volume.reset();
    core->deactivate();
  }
}

// Repeated, the repetitions interleaved at random (see main), so that the machine's load weighs on
// both sizes alike; the ratio uses the medians.
BENCHMARK(UploadCompletionCpu)
    ->Arg(100)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("UploadCompletionCpu/2000", "UploadCompletionCpu/100", 0.5);
  benchmark::Shutdown();
}
