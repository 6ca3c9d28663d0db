// The host's CPU for each new small file uploaded into one folder, for a folder that already holds
// 100 files against one that holds 20,000: an upload's cost must not grow with its folder.
//
// The fake drive server runs in a process of its own, so that the CPU measured (the whole
// process's, every thread of it: the uploader, its part lanes, the database, the kernel's work on
// their behalf) is the host's alone. Each iteration opens a fresh account on a fresh database: a
// folder made on the server, stored locally with N files already synced into it, and 200 new
// files of 4 KiB in it, each with its staging file and its pending upload row, as the file-system
// core leaves them after a create. The time reported is the process CPU per file of uploading all
// of them, end-to-end encrypted, through `Uploader::upload`: the session, the part, the
// completion and its recording.
//
// - FolderUploadCpu/100 and FolderUploadCpu/20000: the CPU per file for folders of 100 and 20,000.
//
// Prints the ratio of the two per-file times (that of 20,000 over that of 100 as a speed; target
// >= 0.77: within 1.3x), and the syncs per uploaded file (fsync, fdatasync and syncfs calls of
// the process while the files uploaded, counted by wrappers of those functions in this program;
// SQLite's and the library's calls all go through them). Needs the fake drive server program
// built beside this one (target fake_drive_server).
//
//   cmake --preset release
//   cmake --build build/release --target folder_upload_bench fake_drive_server
//   build/release/bench/folder_upload_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Varnel/api/token_store.h"
#include "Varnel/store/upload_status.h"
#include "bench/counted_calls.h"
#include "bench/recording_reporter.h"
#include "bench/server_process.h"
#include "bench/upload_account.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using bench::processCpuSeconds;
using bench::syncCalls;

constexpr int kNewFiles = 200;
constexpr std::size_t kFileSize = 4096;

fs::path serverProgram;

bench::ServerProcess& server() {
  static bench::ServerProcess instance(serverProgram);
  return instance;
}

// One fresh account on the server, its uploader's tokens in memory.
struct Account : bench::UploadAccount {
  explicit Account(const Url& baseURL)
      : UploadAccount(baseURL,
                      std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"})) {}

  // A new folder on the server, stored here with `siblings` files already synced into it.
  std::string makeFolder(int siblings) {
    static int folders = 0;
    DriveNode folder = api->createPlainFolder(std::nullopt, "folder-" + std::to_string(++folders));
    database->writer().write([&](Transaction& tx) {
      database->applyRemote(tx, folder);
      for (int i = 0; i < siblings; ++i) {
        DriveNode file{};
        file.id = folder.id + "-synced-" + std::to_string(i);
        file.parentId = folder.id;
        file.type = DriveNodeType::file;
        file.name = "synced-" + std::to_string(i) + ".txt";
        file.size = static_cast<std::int64_t>(kFileSize);
        file.versionId = file.id + "-v1";
        file.createdAt = clock->now();
        file.updatedAt = file.createdAt;
        database->applyRemote(tx, file);
      }
    });
    return folder.id;
  }

  // `count` new files in the folder, each with its staging file and pending upload row.
  std::vector<UploadRecord> newFiles(const std::string& folderId, int count) {
    const std::int64_t folderInode = *database->nodeById(folderId)->inode;
    const std::vector<char> content(kFileSize, 'x');
    std::vector<UploadRecord> rows;
    for (int i = 0; i < count; ++i) {
      const std::string staging = "new-" + std::to_string(i);
      std::ofstream(group.stagingDirectory() / staging, std::ios::binary)
          .write(content.data(), std::ssize(content));
      NodeRecord node = database->createLocal(folderInode, staging + ".txt", std::nullopt);
      rows.push_back(database->insertUpload(
          UploadRecord(std::nullopt, *node.inode, staging, std::nullopt, folderId, node.name,
                       static_cast<std::int64_t>(kFileSize), std::nullopt, std::nullopt,
                       UploadStatus::pending, clock->now())));
    }
    return rows;
  }
};

double syncsPerFile = -1;  // of the last iteration

void FolderUploadCpu(benchmark::State& state) {
  const auto siblings = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Account account(server().baseURL());
    const std::string folderId = account.makeFolder(siblings);
    std::vector<UploadRecord> rows = account.newFiles(folderId, kNewFiles);
    const std::int64_t syncsBefore = syncCalls.load();
    const double started = processCpuSeconds();
    for (const UploadRecord& row : rows) {
      if (!account.uploader->upload(row, {}) || account.database->upload(*row.id)) {
        state.SkipWithError("an upload did not complete");
        return;
      }
    }
    const double cpu = processCpuSeconds() - started;
    syncsPerFile = static_cast<double>(syncCalls.load() - syncsBefore) / kNewFiles;
    state.SetIterationTime(cpu / kNewFiles);
    state.counters["syncs/file"] = syncsPerFile;
  }
}

// Repeated, the repetitions interleaved at random (see main), so that the machine's load weighs on
// both sizes alike; the ratio uses the medians.
BENCHMARK(FolderUploadCpu)
    ->Arg(100)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::serverProgram = varnel::bench::ServerProcess::programBeside(argv[0]);
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Within 1.3x.
  reporter.printRatio("FolderUploadCpu/20000", "FolderUploadCpu/100", 0.77);
  std::printf("syncs per uploaded file: %.2f\n", varnel::syncsPerFile);
  benchmark::Shutdown();
  return 0;
}
