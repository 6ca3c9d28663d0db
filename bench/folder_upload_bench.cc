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
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Varnel/api/token_store.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/store/app_group.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/uploader.h"
#include "bench/recording_reporter.h"
#include "tests/support/temp_dir.h"

extern char** environ;

// ---- Syncs counted --------------------------------------------------------------------------

namespace {

std::atomic<std::int64_t> syncCalls{0};

template <typename Function>
Function* nextDefinition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// This program's own definitions take the place of the C library's for the whole process (SQLite
// included), so that every sync is counted where it is asked for.
extern "C" int fsync(int descriptor) {
  static auto* const next = nextDefinition<int(int)>("fsync");
  syncCalls.fetch_add(1, std::memory_order_relaxed);
  return next(descriptor);
}

extern "C" int fdatasync(int descriptor) {
  static auto* const next = nextDefinition<int(int)>("fdatasync");
  syncCalls.fetch_add(1, std::memory_order_relaxed);
  return next(descriptor);
}

extern "C" int syncfs(int descriptor) {
  static auto* const next = nextDefinition<int(int)>("syncfs");
  syncCalls.fetch_add(1, std::memory_order_relaxed);
  return next(descriptor);
}

namespace varnel {
namespace {

namespace fs = std::filesystem;

constexpr int kNewFiles = 200;
constexpr std::size_t kFileSize = 4096;

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The fake drive server in a child process, ended with the program.
class ServerProcess final {
 public:
  explicit ServerProcess(const fs::path& program) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + path);
    }
    std::string port;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    baseURL_ = Url::parse("http://127.0.0.1:" + port + "/api");
    if (port.empty() || !baseURL_) throw std::runtime_error("the fake drive server did not start");
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const Url& baseURL() const { return *baseURL_; }

 private:
  pid_t pid_ = 0;
  std::optional<Url> baseURL_;
};

fs::path serverProgram;

ServerProcess& server() {
  static ServerProcess instance(serverProgram);
  return instance;
}

SymmetricKey masterKey() { return SymmetricKey(Bytes(32, 0x5A)); }

// One fresh account on the server: its database and staging folder in a temporary folder, a key
// ring that encrypts writes, and its uploader.
struct Account {
  explicit Account(const Url& baseURL)
      : group("bench.group", temp / "group"),
        database(DriveDatabase::open(group, clock)),
        api(std::make_shared<APIClient>(
            baseURL, std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
            transport, std::nullopt, std::function<void()>{}, clock)),
        keyRing(std::make_shared<KeyRing>(keys, *clock)) {
    group.ensureDirectories();
    uploader = std::make_unique<Uploader>(
        api, database, keyRing, group.stagingDirectory(), transport, Uploader::Settings{}, 4,
        Uploader::CacheSeeder{}, [](DarwinNotification) {}, group.containerURL() / "uploader.lock",
        clock, Logger("bench", "uploader", std::make_shared<StderrLogSink>()));
  }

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

  testing::TempDir temp;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<HTTPTransport> transport = std::make_shared<CurlTransport>();
  AppGroup group;
  std::shared_ptr<DriveDatabase> database;
  std::shared_ptr<APIClient> api;
  InMemoryKeyStore keys{std::nullopt,
                        StoredAccountKeys{"5f0c1a2b3c4d5e6f70818293", "65a1b2c3d4e5f60718293a4b",
                                          toSecret(masterKey().bytes()), true}};
  std::shared_ptr<KeyRing> keyRing;
  std::unique_ptr<Uploader> uploader;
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
  varnel::serverProgram = std::filesystem::absolute(argv[0]).parent_path().parent_path() /
                          "tests/support/fake_drive_server/fake_drive_server";
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double small = reporter.time("FolderUploadCpu/100_median");
  const double large = reporter.time("FolderUploadCpu/20000_median");
  if (small > 0 && large > 0) {
    std::printf(
        "ratio FolderUploadCpu/20000: %.3f of FolderUploadCpu/100's speed (target >= 0.77, "
        "within 1.3x)\n",
        small / large);
  }
  std::printf("syncs per uploaded file: %.2f\n", varnel::syncsPerFile);
  benchmark::Shutdown();
  return 0;
}
