// The uploader sending a 1 GiB file end-to-end encrypted over loopback to the fake drive server's
// storage, with 1, 4 and 8 parts in flight, beside the best simple loop for the same transfer:
// libcurl's multi interface PUTting the same parts, already encrypted and held in memory, to the
// same storage with the same number in flight, connections and handles reused. The uploader's
// time covers reading each part from the snapshot, sealing it, sending it, recording it in the
// database, and the completion; the session and its snapshot are made before the clock starts.
// Prints the ratios (target >= 0.7 at 4 and 8 parts in flight).
//
//   uploader_bench [benchmark flags]       the ratios; QUILLBOX_BENCH_UPLOAD_MIB sets the size
//   uploader_bench --memory                peak resident growth of one upload, 8 parts in flight,
//                                          the server in a process of its own
//   uploader_bench --rate                  the rate achieved under a limit of 50 MB/s over 30 s

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "Varnel/api/token_store.h"
#include "Varnel/crypto/content_cipher.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/store/app_group.h"
#include "Varnel/upload/uploader.h"
#include "bench/recording_reporter.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace varnel {
namespace {

using testing::FakeDriveServer;
using testing::FakeDriveState;

std::int64_t fileSize() {
  const char* mib = std::getenv("QUILLBOX_BENCH_UPLOAD_MIB");
  return (mib ? std::max(1, std::atoi(mib)) : 1024) * std::int64_t{1'048'576};
}

SymmetricKey masterKey() { return SymmetricKey(Bytes(32, 0x5A)); }

// One account on a server at `baseURL`: its database and staging folder in a temporary folder,
// the file to upload, and a key ring that encrypts writes.
struct Account {
  explicit Account(const Url& baseURL)
      : group("bench.group", temp / "group"),
        database(DriveDatabase::open(group, clock)),
        api(std::make_shared<APIClient>(
            baseURL, std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
            transport, std::nullopt, std::function<void()>{}, clock)),
        keyRing(std::make_shared<KeyRing>(keys, *clock)) {
    group.ensureDirectories();
    std::ofstream out(temp / "file.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::int64_t offset = 0; offset < fileSize(); offset += std::ssize(block)) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((offset + static_cast<std::int64_t>(i)) * 2654435761 >> 11);
      }
      out.write(block.data(), std::ssize(block));
    }
  }

  std::unique_ptr<Uploader> uploader(int partsInFlight, std::int64_t limit = 0) {
    return std::make_unique<Uploader>(
        api, database, keyRing, group.stagingDirectory(), transport,
        [limit] {
          DriveSettings settings;
          settings.uploadLimitBytesPerSecond = limit;
          return settings;
        },
        partsInFlight, Uploader::CacheSeeder{}, [](DarwinNotification) {},
        group.containerURL() / "uploader.lock", clock,
        Logger("bench", "uploader", std::make_shared<StderrLogSink>()));
  }

  // A new file row with a pending upload of the file (a hard link as its staging file), and its
  // session prepared: the snapshot made, the server's session opened.
  UploadRecord preparedRow(Uploader& uploader) {
    const std::string name = "w-" + std::to_string(++rows);
    std::filesystem::create_hard_link(temp / "file.bin", group.stagingDirectory() / name);
    NodeRecord node = database->createLocal(2, name + ".bin", std::nullopt);
    UploadRecord row = database->insertUpload(
        UploadRecord(std::nullopt, *node.inode, name, std::nullopt, "root", node.name, fileSize(),
                     std::nullopt, std::nullopt, UploadStatus::pending, clock->now()));
    return uploader.prepareSession(row, node).row;
  }

  testing::TempDir temp;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>();
  AppGroup group;
  std::shared_ptr<DriveDatabase> database;
  std::shared_ptr<APIClient> api;
  InMemoryKeyStore keys{std::nullopt,
                        StoredAccountKeys{"5f0c1a2b3c4d5e6f70818293", "65a1b2c3d4e5f60718293a4b",
                                          toSecret(masterKey().bytes()), true}};
  std::shared_ptr<KeyRing> keyRing;
  int rows = 0;
};

// The server in this process, keeping part sizes and tags but not their bytes.
struct LocalSetup {
  LocalSetup() {
    server.withState([](FakeDriveState& state) { state.now = SystemClock().now(); });
    server.storage().setPartBehaviour({.discardsBodies = true});
  }
  FakeDriveServer server;
  Account account{server.baseURL()};
};

LocalSetup& setup() {
  static LocalSetup instance;
  return instance;
}

void UploaderSendsTheFile(benchmark::State& state) {
  Account& account = setup().account;
  std::unique_ptr<Uploader> uploader = account.uploader(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    UploadRecord row = account.preparedRow(*uploader);
    state.ResumeTiming();
    uploader->upload(row, {});
    if (account.database->upload(*row.id)) throw std::runtime_error("the upload did not complete");
  }
  state.SetBytesProcessed(state.iterations() * fileSize());
}

// The parts of the file as the uploader seals them, in memory, and the PUTs of one session.
struct SealedParts {
  SealedParts() {
    std::ifstream in(setup().account.temp / "file.bin", std::ios::binary);
    Bytes plain(static_cast<std::size_t>(fileSize()));
    in.read(reinterpret_cast<char*>(plain.data()), std::ssize(plain));
    ContentCipher cipher(fileSize(), SymmetricKey(Bytes(32, 0x11)));
    sealed = cipher.encrypt(plain, 0);
  }
  Bytes sealed;
};

struct PartBody {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t sent = 0;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<PartBody*>(user);
  std::size_t length = std::min(size * count, body->size - body->sent);
  std::memcpy(buffer, body->data + body->sent, length);
  body->sent += length;
  return length;
}

std::size_t dropAnswer(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void CurlMultiPutsTheSealedParts(benchmark::State& state) {
  static SealedParts parts;
  Account& account = setup().account;
  const auto inFlight = static_cast<std::size_t>(state.range(0));
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles(inFlight);
  std::vector<PartBody> bodies(inFlight);
  for (CURL*& handle : handles) handle = curl_easy_init();
  for (auto _ : state) {
    state.PauseTiming();
    CreateUploadPayload payload(std::nullopt, std::string("baseline.bin"), fileSize(), std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt);
    payload.enc = FileEncryption{1, "baseline", 1};
    UploadSession session = account.api->createUpload(payload);
    std::vector<std::int64_t> numbers;
    for (std::int64_t n = 1; n <= session.partCount; ++n) numbers.push_back(n);
    std::vector<UploadPartURL> urls =
        account.api->fetchUploadPartURLs(session.uploadId, numbers).parts;
    state.ResumeTiming();
    std::size_t next = 0;
    std::size_t running = 0;
    auto start = [&](std::size_t lane) {
      const UploadPartURL& part = urls[next++];
      const auto offset = static_cast<std::size_t>((part.partNumber - 1) * session.partSize);
      bodies[lane] = {parts.sealed.data() + offset,
                      std::min<std::size_t>(static_cast<std::size_t>(session.partSize),
                                            parts.sealed.size() - offset),
                      0};
      CURL* easy = handles[lane];
      curl_easy_setopt(easy, CURLOPT_URL, part.url.absoluteString().c_str());
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, readBody);
      curl_easy_setopt(easy, CURLOPT_READDATA, &bodies[lane]);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodies[lane].size));
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, dropAnswer);
      curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(lane));
      curl_multi_add_handle(multi, easy);
      ++running;
    };
    for (std::size_t lane = 0; lane < inFlight && next < urls.size(); ++lane) start(lane);
    while (running > 0) {
      int active = 0;
      curl_multi_perform(multi, &active);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        long status = 0;
        curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        if (message->data.result != CURLE_OK || status != 200)
          throw std::runtime_error("PUT failed");
        void* lane = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &lane);
        curl_multi_remove_handle(multi, message->easy_handle);
        --running;
        if (next < urls.size()) start(reinterpret_cast<std::size_t>(lane));
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }
  for (CURL* handle : handles) curl_easy_cleanup(handle);
  curl_multi_cleanup(multi);
  state.SetBytesProcessed(state.iterations() * fileSize());
}

BENCHMARK(UploaderSendsTheFile)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(CurlMultiPutsTheSealedParts)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// ---- Memory: the server in a process of its own
// -----------------------------------------------------

int measureMemory(const char* self) {
  std::filesystem::path server = std::filesystem::path(self).parent_path().parent_path() /
                                 "tests/support/fake_drive_server/fake_drive_server";
  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = server.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    std::cerr << "cannot start " << program << "\n";
    return 1;
  }
  ::close(out[1]);
  std::string port;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
  int result = 0;
  {
    Account account(*Url::parse("http://127.0.0.1:" + port + "/api"));
    std::unique_ptr<Uploader> uploader = account.uploader(8);
    UploadRecord row = account.preparedRow(*uploader);
    testing::PeakMemoryMeter meter;
    uploader->upload(row, {});
    const bool done = !account.database->upload(*row.id);
    std::printf(
        "peak resident growth of one upload of %lld MiB with 8 parts in flight: %.1f MiB%s\n",
        static_cast<long long>(fileSize() >> 20), static_cast<double>(meter.growth()) / 1048576.0,
        done ? "" : " (the upload did not complete)");
    result = done ? 0 : 1;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return result;
}

// ---- Rate: 50 MB/s over 30 s --------------------------------------------------------------------

int measureRate() {
  constexpr std::int64_t kLimit = 50'000'000;
  constexpr auto kWindow = std::chrono::seconds(30);
  Account& account = setup().account;
  std::unique_ptr<Uploader> uploader = account.uploader(4, kLimit);
  ChannelReceiver<UploadProgress> progress = uploader->progressUpdates();
  std::vector<UploadRecord> rows{account.preparedRow(*uploader), account.preparedRow(*uploader)};
  const auto start = std::chrono::steady_clock::now();
  std::stop_source stop;
  std::jthread sending([&] {
    for (const UploadRecord& row : rows) uploader->upload(row, stop.get_token());
  });
  std::map<std::int64_t, std::int64_t> sent;  // by row: plaintext bytes recorded
  while (std::chrono::steady_clock::now() - start < kWindow) {
    if (std::optional<UploadProgress> event = progress.next(
            *account.clock, account.clock->monotonicNow() + std::chrono::milliseconds(100))) {
      if (event->state == UploadProgress::State::uploading())
        sent[event->uploadID] = event->bytesSent;
      if (event->state == UploadProgress::State::completed())
        sent[event->uploadID] = event->totalBytes;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::int64_t total = 0;
  for (const auto& [id, bytes] : sent) total += bytes;
  stop.request_stop();
  sending.join();
  const double rate = static_cast<double>(total) / seconds;
  std::printf("rate under a limit of 50 MB/s over %.1f s: %.2f MB/s (%.3f of the limit)\n", seconds,
              rate / 1e6, rate / static_cast<double>(kLimit));
  return 0;
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--memory") == 0) return varnel::measureMemory(argv[0]);
  if (argc == 2 && std::strcmp(argv[1], "--rate") == 0) return varnel::measureRate();
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* width : {"1", "4", "8"}) {
    std::optional<double> target;
    if (std::strcmp(width, "1") != 0) target = 0.7;
    reporter.printRatio(std::string("UploaderSendsTheFile/") + width,
                        std::string("CurlMultiPutsTheSealedParts/") + width, target);
  }
  benchmark::Shutdown();
  return 0;
}
