// The host's CPU for each file of a queue uploaded through the uploader's own loop, for a queue of
// 1,000 files against one of 20,000: a file must cost the same however many wait behind it.
//
// Each iteration opens a fresh account on a fresh database, as the host has it: its tokens in the
// secret store's files, read by every authenticated call, and N new files of 4 KiB in one folder,
// each with its node, its staging file and its pending upload row, queued at once as a copy of a
// folder leaves them. The time reported is the process CPU per file (every thread of it: the
// loop, its lanes, the parts, the database, the kernel's work on their behalf; the fake drive
// server runs in a process of its own) from the start of `Uploader::run` until every file's
// upload has completed, end-to-end encrypted: the session, the part, the completion and its
// recording.
//
// - UploadQueueCpu/1000 and UploadQueueCpu/20000: the CPU per file for queues of 1,000 and 20,000.
//
// Prints the ratio of the two per-file times (that of 20,000 over that of 1,000 as a speed;
// target >= 0.77: within 1.3x), and per uploaded file the syncs (fsync, fdatasync, syncfs) and
// the thread starts (pthread_create) of the process while the queue drained, counted by wrappers
// of those functions in this program (see bench/counted_calls.h). The opens are counted outside,
// by `strace -f -c -e trace=openat,open` of a run of one size (QUILLBOX_BENCH_QUEUE=1000 runs that
// size alone). Needs the fake drive server program built beside this one (target
// fake_drive_server).
//
//   cmake --preset release
//   cmake --build build/release --target upload_queue_bench fake_drive_server
//   build/release/bench/upload_queue_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/api/keychain_token_store.h"
#include "Varnel/platform/os/secret_store.h"
#include "Varnel/store/upload_status.h"
#include "bench/counted_calls.h"
#include "bench/recording_reporter.h"
#include "bench/server_process.h"
#include "bench/upload_account.h"

namespace varnel {
namespace {

constexpr std::size_t kFileSize = 4096;

std::filesystem::path serverProgram;

bench::ServerProcess& server() {
  static bench::ServerProcess instance(serverProgram);
  return instance;
}

// The account's tokens in the secret store's files under `folder`, as the host keeps them.
std::shared_ptr<TokenStore> storedTokens(const std::filesystem::path& folder) {
  auto tokens = std::make_shared<KeychainTokenStore>(std::make_shared<FileSecretStore>(folder),
                                                     "app.quillbox", "auth-tokens");
  tokens->save(AuthTokens{"access-1", "refresh-1"});
  return tokens;
}

// The folder of the account's secrets, made before the account that reads them.
struct SecretsFolder {
  testing::TempDir secrets;
};

struct Account : SecretsFolder, bench::UploadAccount {
  explicit Account(const Url& baseURL)
      : UploadAccount(baseURL, storedTokens(secrets / "secrets")) {}

  // `count` new files in the root folder, each with its node, its staging file and its pending
  // upload row, in one transaction. The server outlives the accounts and keeps one root for all of
  // them: each queue's names are its own (`queue` numbers it), so that no file of a later queue
  // takes an alternative name there and waits to be renamed back, which is not the work measured.
  void queueFiles(int count, int queue) {
    const std::vector<char> content(kFileSize, 'x');
    for (int i = 0; i < count; ++i) {
      std::ofstream(group.stagingDirectory() / ("new-" + std::to_string(i)), std::ios::binary)
          .write(content.data(), std::ssize(content));
    }
    database->writer().write([&](Transaction& tx) {
      for (int i = 0; i < count; ++i) {
        const std::string staging = "new-" + std::to_string(i);
        NodeRecord node = database->createLocal(
            tx, NodeRecord::rootInode,
            "queue-" + std::to_string(queue) + "-" + std::to_string(i) + ".txt", std::nullopt);
        database->insertUpload(
            tx, UploadRecord(std::nullopt, *node.inode, staging, std::nullopt, "root", node.name,
                             static_cast<std::int64_t>(kFileSize), std::nullopt, std::nullopt,
                             UploadStatus::pending, clock->now()));
      }
    });
  }
};

struct PerFile {
  double syncs = -1;
  double threadStarts = -1;
};
std::map<std::int64_t, PerFile> counted;  // of the last iteration of each size
int queuesRun = 0;                        // the queues of this process so far

void UploadQueueCpu(benchmark::State& state) {
  const auto files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Account account(server().baseURL());
    account.queueFiles(files, queuesRun++);
    ChannelReceiver<UploadProgress> progress = account.uploader->progressUpdates();
    const std::int64_t syncsBefore = bench::syncCalls.load();
    const std::int64_t threadsBefore = bench::threadStarts.load();
    const double started = bench::processCpuSeconds();
    std::jthread loop([&](std::stop_token stop) { account.uploader->run(stop); });
    int completed = 0;
    while (completed < files) {
      std::optional<UploadProgress> event = progress.next();
      if (!event) break;
      if (event->state.kind() == UploadProgress::State::Kind::completed) ++completed;
      if (event->state.kind() == UploadProgress::State::Kind::failed) break;
    }
    const double cpu = bench::processCpuSeconds() - started;
    counted[files] = {
        static_cast<double>(bench::syncCalls.load() - syncsBefore) / files,
        static_cast<double>(bench::threadStarts.load() - threadsBefore) / files,
    };
    loop.request_stop();
    loop.join();
    if (completed < files || !account.database->allUploads().empty()) {
      state.SkipWithError("an upload did not complete");
      return;
    }
    state.SetIterationTime(cpu / files);
    state.counters["syncs/file"] = counted[files].syncs;
    state.counters["thread starts/file"] = counted[files].threadStarts;
  }
}

// The sizes to run: both, or the one QUILLBOX_BENCH_QUEUE names.
void sizes(benchmark::internal::Benchmark* benchmark) {
  if (const char* only = std::getenv("QUILLBOX_BENCH_QUEUE")) {
    benchmark->Arg(std::atoi(only));
    return;
  }
  benchmark->Arg(1000)->Arg(20000);
}

// Repeated, the repetitions interleaved at random (see main), so that the machine's load weighs on
// both sizes alike; the ratio uses the medians.
BENCHMARK(UploadQueueCpu)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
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
  reporter.printRatio("UploadQueueCpu/20000", "UploadQueueCpu/1000", 0.77);
  for (const auto& [files, perFile] : varnel::counted) {
    std::printf("queue of %lld: %.2f syncs and %.3f thread starts per uploaded file\n",
                static_cast<long long>(files), perFile.syncs, perFile.threadStarts);
  }
  benchmark::Shutdown();
  return 0;
}
