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
//   uploader_bench --trace                 where the time of one upload goes, at 1, 4 and 8 parts
//                                          in flight, beside the same for libcurl's loop: per
//                                          PUT, its start, first and last body byte, and end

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
#include <map>
#include <mutex>
#include <thread>

#include "Varnel/api/token_store.h"
#include "Varnel/crypto/content_cipher.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/os/cancellation_error.h"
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
  explicit Account(const Url& baseURL,
                   std::shared_ptr<HTTPTransport> http = std::make_shared<CurlTransport>())
      : transport(std::move(http)),
        group("bench.group", temp / "group"),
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
  std::shared_ptr<HTTPTransport> transport;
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
  explicit SealedParts(const Account& account) {
    std::ifstream in(account.temp / "file.bin", std::ios::binary);
    Bytes plain(static_cast<std::size_t>(fileSize()));
    in.read(reinterpret_cast<char*>(plain.data()), std::ssize(plain));
    ContentCipher cipher(fileSize(), SymmetricKey(Bytes(32, 0x11)));
    sealed = cipher.encrypt(plain, 0);
  }
  Bytes sealed;
};

// When one PUT started, took its first and last body bytes, and ended; on which lane (a thread
// of the uploader, a handle of libcurl's loop).
struct PutTimes {
  using Time = std::chrono::steady_clock::time_point;
  std::size_t lane = 0;
  Time start;
  Time firstByte;
  Time lastByte;
  Time end;
};

struct PartBody {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t sent = 0;
  PutTimes* times = nullptr;  // when traced
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<PartBody*>(user);
  if (body->times && body->sent == 0) body->times->firstByte = std::chrono::steady_clock::now();
  std::size_t length = std::min(size * count, body->size - body->sent);
  std::memcpy(buffer, body->data + body->sent, length);
  body->sent += length;
  if (body->times && length > 0) body->times->lastByte = std::chrono::steady_clock::now();
  return length;
}

std::size_t dropAnswer(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The baseline: libcurl's multi interface PUTting the sealed parts from memory, `inFlight` at a
// time, on handles (and so connections) kept from one session to the next.
class CurlMultiLoop final {
 public:
  explicit CurlMultiLoop(std::size_t inFlight)
      : multi_(curl_multi_init()), handles_(inFlight), bodies_(inFlight) {
    for (CURL*& handle : handles_) handle = curl_easy_init();
  }
  ~CurlMultiLoop() {
    for (CURL* handle : handles_) curl_easy_cleanup(handle);
    curl_multi_cleanup(multi_);
  }
  CurlMultiLoop(const CurlMultiLoop&) = delete;
  CurlMultiLoop& operator=(const CurlMultiLoop&) = delete;

  // A new session of the file, with the URLs of all its parts.
  static std::pair<UploadSession, std::vector<UploadPartURL>> openSession(Account& account) {
    CreateUploadPayload payload(std::nullopt, std::string("baseline.bin"), fileSize(), std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt);
    payload.enc = FileEncryption{1, "baseline", 1};
    UploadSession session = account.api->createUpload(payload);
    std::vector<std::int64_t> numbers;
    for (std::int64_t n = 1; n <= session.partCount; ++n) numbers.push_back(n);
    std::vector<UploadPartURL> urls =
        account.api->fetchUploadPartURLs(session.uploadId, numbers).parts;
    return {std::move(session), std::move(urls)};
  }

  // PUTs every part of `sealed` to its URL; with `trace`, notes the times of each PUT there.
  void put(const Bytes& sealed, const UploadSession& session,
           const std::vector<UploadPartURL>& urls, std::vector<PutTimes>* trace) {
    std::size_t next = 0;
    std::size_t running = 0;
    if (trace) trace->reserve(trace->size() + urls.size());
    auto start = [&](std::size_t lane) {
      const UploadPartURL& part = urls[next++];
      const auto offset = static_cast<std::size_t>((part.partNumber - 1) * session.partSize);
      bodies_[lane] = {
          sealed.data() + offset,
          std::min<std::size_t>(static_cast<std::size_t>(session.partSize), sealed.size() - offset),
          0, nullptr};
      if (trace) {
        trace->push_back(PutTimes{lane, std::chrono::steady_clock::now(), {}, {}, {}});
        bodies_[lane].times = &trace->back();
      }
      CURL* easy = handles_[lane];
      curl_easy_setopt(easy, CURLOPT_URL, part.url.absoluteString().c_str());
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, readBody);
      curl_easy_setopt(easy, CURLOPT_READDATA, &bodies_[lane]);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodies_[lane].size));
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, dropAnswer);
      curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(lane));
      curl_multi_add_handle(multi_, easy);
      ++running;
    };
    for (std::size_t lane = 0; lane < handles_.size() && next < urls.size(); ++lane) start(lane);
    while (running > 0) {
      int active = 0;
      curl_multi_perform(multi_, &active);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        long status = 0;
        curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        if (message->data.result != CURLE_OK || status != 200)
          throw std::runtime_error("PUT failed");
        void* lane = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &lane);
        if (PutTimes* times = bodies_[reinterpret_cast<std::size_t>(lane)].times) {
          times->end = std::chrono::steady_clock::now();
        }
        curl_multi_remove_handle(multi_, message->easy_handle);
        --running;
        if (next < urls.size()) start(reinterpret_cast<std::size_t>(lane));
      }
      if (running > 0) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

 private:
  CURLM* multi_;
  std::vector<CURL*> handles_;
  std::vector<PartBody> bodies_;
};

void CurlMultiPutsTheSealedParts(benchmark::State& state) {
  static SealedParts parts(setup().account);
  Account& account = setup().account;
  CurlMultiLoop loop(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto [session, urls] = CurlMultiLoop::openSession(account);
    state.ResumeTiming();
    loop.put(parts.sealed, session, urls, nullptr);
  }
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

// ---- Trace: where the time goes ----------------------------------------------------------------

// Notes the times of every streamed PUT (the part transfers) that goes through it.
class TracingTransport final : public HTTPTransport {
 public:
  explicit TracingTransport(std::shared_ptr<HTTPTransport> inner) : inner_(std::move(inner)) {}

  HTTPResponse send(const HTTPRequest& request, std::stop_token stop,
                    const ResponseBodyHandler& onBody) override {
    if (request.method != "PUT" || !request.bodySource) return inner_->send(request, stop, onBody);
    PutTimes times{lane(), std::chrono::steady_clock::now(), {}, {}, {}};
    HTTPRequest traced = request;
    traced.bodySource = [&](std::span<std::uint8_t> buffer) {
      const auto before = std::chrono::steady_clock::now();
      const std::size_t count = request.bodySource(buffer);
      if (times.firstByte == PutTimes::Time{}) times.firstByte = before;
      if (count > 0) times.lastByte = std::chrono::steady_clock::now();
      return count;
    };
    HTTPResponse response = inner_->send(traced, stop, onBody);
    times.end = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    puts_.push_back(times);
    return response;
  }

  std::unique_ptr<ResponseStream> stream(const HTTPRequest& request,
                                         std::stop_token stop) override {
    return inner_->stream(request, stop);
  }

  // The PUTs noted since the last call.
  std::vector<PutTimes> take() {
    std::lock_guard lock(mutex_);
    lanes_.clear();
    return std::exchange(puts_, {});
  }

 private:
  std::size_t lane() {
    std::lock_guard lock(mutex_);
    return lanes_.try_emplace(std::this_thread::get_id(), lanes_.size()).first->second;
  }

  const std::shared_ptr<HTTPTransport> inner_;
  std::mutex mutex_;
  std::map<std::thread::id, std::size_t> lanes_;  // guarded by mutex_
  std::vector<PutTimes> puts_;                    // guarded by mutex_
};

double milliseconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

void printTrace(const char* who, int width, PutTimes::Time start, PutTimes::Time end,
                const std::vector<PutTimes>& puts) {
  const double wallMs = milliseconds(end - start);
  if (puts.empty()) return;
  std::chrono::steady_clock::duration busy{}, toFirst{}, sending{}, answer{}, gaps{};
  std::size_t gapCount = 0;
  std::map<std::size_t, PutTimes::Time> laneFree;
  std::vector<PutTimes> ordered = puts;
  std::sort(ordered.begin(), ordered.end(),
            [](const PutTimes& a, const PutTimes& b) { return a.start < b.start; });
  for (const PutTimes& put : ordered) {
    busy += put.end - put.start;
    toFirst += put.firstByte - put.start;
    sending += put.lastByte - put.firstByte;
    answer += put.end - put.lastByte;
    if (auto free = laneFree.find(put.lane); free != laneFree.end()) {
      gaps += put.start - free->second;
      ++gapCount;
    }
    laneFree[put.lane] = put.end;
  }
  const auto count = static_cast<double>(puts.size());
  PutTimes::Time lastEnd = ordered.front().end;
  for (const PutTimes& put : ordered) lastEnd = std::max(lastEnd, put.end);
  std::printf(
      "%-9s %d in flight: %7.1f ms, %zu PUTs of %5.1f ms (to first byte %.2f, sending %5.1f, "
      "answer %.2f), lanes busy %3.0f%%, a lane's gap between PUTs %.2f ms, before the first "
      "%.1f ms, after the last %.1f ms\n",
      who, width, wallMs, puts.size(), milliseconds(busy) / count, milliseconds(toFirst) / count,
      milliseconds(sending) / count, milliseconds(answer) / count,
      100.0 * milliseconds(busy) / (wallMs * width),
      gapCount ? milliseconds(gaps) / static_cast<double>(gapCount) : 0.0,
      milliseconds(ordered.front().start - start), milliseconds(end - lastEnd));
}

int traceUploads() {
  FakeDriveServer server;
  server.withState([](FakeDriveState& state) { state.now = SystemClock().now(); });
  server.storage().setPartBehaviour({.discardsBodies = true});
  auto tracing = std::make_shared<TracingTransport>(std::make_shared<CurlTransport>());
  Account account(server.baseURL(), tracing);
  const SealedParts parts(account);
  for (int round = 0; round < 2; ++round) {
    for (int width : {1, 4, 8}) {
      std::unique_ptr<Uploader> uploader = account.uploader(width);
      UploadRecord row = account.preparedRow(*uploader);
      tracing->take();
      // The moments parts were recorded (a progress event follows each record).
      std::vector<PutTimes::Time> records;
      std::jthread watching(
          [&records, progress = uploader->progressUpdates()](std::stop_token stop) mutable {
            try {
              while (std::optional<UploadProgress> event = progress.next(stop)) {
                if (event->state == UploadProgress::State::uploading() && event->bytesSent > 0)
                  records.push_back(std::chrono::steady_clock::now());
              }
            } catch (const CancellationError&) {
              // the upload is over
            }
          });
      auto start = std::chrono::steady_clock::now();
      uploader->upload(row, {});
      const auto end = std::chrono::steady_clock::now();
      watching.request_stop();
      watching.join();
      std::vector<PutTimes> puts = tracing->take();
      printTrace("uploader", width, start, end, puts);
      if (!records.empty() && !puts.empty()) {
        PutTimes::Time lastPut = puts.front().end;
        for (const PutTimes& put : puts) lastPut = std::max(lastPut, put.end);
        std::printf("          last part recorded %.1f ms after the last PUT ended, %zu records\n",
                    milliseconds(records.back() - lastPut), records.size());
      }

      CurlMultiLoop loop(static_cast<std::size_t>(width));
      auto [session, urls] = CurlMultiLoop::openSession(account);
      std::vector<PutTimes> curlPuts;
      start = std::chrono::steady_clock::now();
      loop.put(parts.sealed, session, urls, &curlPuts);
      printTrace("curl", width, start, std::chrono::steady_clock::now(), curlPuts);
    }
  }
  return 0;
}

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
  if (argc == 2 && std::strcmp(argv[1], "--trace") == 0) return varnel::traceUploads();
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
