// Speed of reading a remote encrypted file through RangeFetcher, against the fake drive server on
// loopback started here. A 256 MiB file is stored encrypted; the file is read end to end in
// sequential 128 KiB reads through RangeFetcher::readInto, into one reused, page-aligned buffer:
// - ColdRead: into an empty cache each time (a new fetcher over a new cache folder and database),
//   so every chunk is downloaded, decrypted and written to the cache. The fetcher's pool has
//   kFetchThreads threads and reads kReadAheadChunks chunks ahead, so that many ranged GETs are
//   in flight at once.
// - PlainFetch: the baseline of ColdRead, the same work done the simplest way: the same ranged
//   GETs of the stored object (one per chunk, for the bytes the fetcher asks for), kFetchThreads
//   of them in flight, one thread each taking the next chunk, each over its own reused easy handle
//   (so its connection is reused) into its own reused buffer; then each stored piece of the chunk
//   opened with AES-256-GCM (one cipher context per thread, keyed once) into a reused plaintext
//   buffer, and the chunk written into a new file of its own in an empty folder (its blocks
//   reserved with fallocate, then written in 1 MiB pieces, as the chunk store's benchmark writes
//   its baseline's files).
// - WarmRead: with every chunk cached.
// - Pread: the baseline of WarmRead, the cache files read in 128 KiB preads into one reused,
//   page-aligned buffer, each file opened once.
// Prints the ratios baseline time / fetcher time (targets: cold >= 0.7, warm >= 0.8). The cold
// benchmarks also report the process's CPU time per read (cpu_ms, the server's included).
//
//   cmake --preset release && cmake --build --preset release --target range_fetcher_bench &&
//   build/release/bench/range_fetcher_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/range_fetcher.h"
#include "Varnel/crypto/content_cipher.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/versioned_label.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/openssl/symmetric_key.h"
#include "Varnel/store/drive_database.h"
#include "bench/page_aligned_buffer.h"
#include "bench/recording_reporter.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kFileSize = 256 * 1024 * 1024;
constexpr std::int64_t kReadSize = 128 * 1024;
// 32 MiB ahead of the reader: enough fetches in flight to keep the pool's threads busy while
// earlier chunks are written to the cache.
constexpr int kReadAheadChunks = 8;
// The fetcher's pool, and the ranged GETs the baseline keeps in flight.
constexpr std::size_t kFetchThreads = 8;
// libcurl's receive buffer of the baseline's transfers: the size the fetcher's ranged GETs ask
// for, which takes a large body with far fewer calls than libcurl's default of 16 KiB.
constexpr long kReceivePieceBytes = 256 * 1024;
// The pieces the baseline writes a chunk file in: on ext4, one write() of a whole 4 MiB chunk into
// a new file costs the kernel several times the CPU of the same bytes in 1 MiB pieces.
constexpr std::size_t kWritePieceBytes = 1024 * 1024;

// A folder for one cache (chunk files and database), removed at the end.
class CacheFolder {
 public:
  CacheFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillbox-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directory(root_ / "chunks");
  }
  ~CacheFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The server with the stored file, the keys to read it and a signed-in API client.
struct Remote {
  Remote() {
    server.withState([&](testing::FakeDriveState& state) { state.now = clock->now(); });
    keyStore.saveAccountKeys(StoredAccountKeys{"5f0c1a2b3c4d5e6f70818293",
                                               "65a1b2c3d4e5f60718293a4b",
                                               toSecret(SymmetricKey::random().bytes()), true});
    Bytes plaintext(static_cast<std::size_t>(kFileSize));
    std::mt19937_64 engine(1);
    for (std::size_t i = 0; i + 8 <= plaintext.size(); i += 8) {
      const std::uint64_t word = engine();
      std::memcpy(plaintext.data() + i, &word, 8);
    }
    const FileEncryption enc = server.storage().putEncrypted("bench-v1", plaintext, *keyRing);
    DriveNode node{.id = "bench-file",
                   .parentId = std::nullopt,
                   .type = DriveNodeType::file,
                   .name = "bench",
                   .size = kFileSize,
                   .mimeType = std::nullopt,
                   .versionId = "bench-v1",
                   .sha256 = std::nullopt,
                   .seq = 1,
                   .createdAt = clock->now(),
                   .updatedAt = clock->now(),
                   .trashedAt = std::nullopt,
                   .deleted = false,
                   .encrypted = true,
                   .encryptedName = std::nullopt,
                   .enc = enc};
    server.withState([&](testing::FakeDriveState& state) { state.nodes[node.id] = node; });
    file = RemoteFile{node.id, "bench-v1", kFileSize, enc};
  }

  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  testing::FakeDriveServer server;
  InMemoryKeyStore keyStore;
  std::shared_ptr<KeyRing> keyRing = std::make_shared<KeyRing>(keyStore, *clock);
  std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>();
  std::shared_ptr<APIClient> api = std::make_shared<APIClient>(
      server.baseURL(), std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
      transport, std::nullopt, std::function<void()>{}, clock);
  RemoteFile file;
};

Remote* remote = nullptr;

// A fetcher over its own cache folder.
struct Reader {
  explicit Reader(const fs::path& root)
      : chunks(std::make_shared<ChunkStore>(
            root / "chunks", DriveDatabase::open(root / "drive.sqlite", remote->clock),
            Logger("bench", "ChunkStore", std::make_shared<StderrLogSink>()))),
        fetcher(remote->api, chunks, remote->keyRing, remote->transport, kReadAheadChunks, 60s, 0ns,
                remote->clock, Logger("bench", "RangeFetcher", std::make_shared<StderrLogSink>()),
                kFetchThreads) {}

  // The whole file in sequential reads into one reused buffer, as a file-system server reads
  // into its reply buffer.
  void readAll(benchmark::State& state) {
    for (std::int64_t offset = 0; offset < kFileSize; offset += kReadSize) {
      if (fetcher.readInto(remote->file, offset, buffer.span(), 60s) != kReadSize) {
        state.SkipWithError("short read");
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }

  std::shared_ptr<ChunkStore> chunks;
  RangeFetcher fetcher;
  PageAlignedBuffer buffer{static_cast<std::size_t>(kReadSize)};
};

// The CPU time of the whole process (every thread, the server's too) so far, in milliseconds.
double processCpuMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Reports the process's CPU time per iteration ("cpu_ms"), which shows how much work each side
// does for the same bytes: on a loaded machine, the ratio of times tends to the ratio of works.
void reportProcessCpu(benchmark::State& state, double milliseconds) {
  state.counters["cpu_ms"] = benchmark::Counter(milliseconds, benchmark::Counter::kAvgIterations);
}

void ColdRead(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto folder = std::make_unique<CacheFolder>();
      auto reader = std::make_unique<Reader>(folder->root());
      const double start = processCpuMilliseconds();
      state.ResumeTiming();
      reader->readAll(state);
      state.PauseTiming();
      cpu += processCpuMilliseconds() - start;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  reportProcessCpu(state, cpu);
}

// The additional data every stored piece is sealed with.
const VersionedLabel& contentLabel() {
  static const VersionedLabel label = versionedLabel(PurposeWord::content);
  return label;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The presigned address of the file, asked for the way any client would.
std::string presignedAddress() {
  CURL* easy = curl_easy_init();
  const std::string url = remote->server.baseURL().absoluteString() + "/downloads/urls";
  const std::string body = R"({"ids":["bench-file"]})";
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer access-1");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  const CURLcode code = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) throw std::runtime_error("downloads/urls failed");
  return nlohmann::json::parse(answer).at("items").at(0).at("url").get<std::string>();
}

// One of the baseline's workers: an easy handle kept for every transfer, so that its connection is
// reused, a buffer of one stored chunk, touched once, that every body is copied into, a cipher
// context keyed once with the file key, and a plaintext buffer of one chunk, touched once, that
// every chunk is opened into.
class ChunkDownloader {
 public:
  ChunkDownloader(const std::string& address, const SymmetricKey& key)
      : easy_(curl_easy_init()),
        cipher_(EVP_CIPHER_CTX_new()),
        buffer_(static_cast<std::size_t>(ContentCipher::cipherSize(ChunkStore::chunkSize)), 1),
        plain_(static_cast<std::size_t>(ChunkStore::chunkSize), 1) {
    if (EVP_DecryptInit_ex(cipher_, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) != 1) {
      throw std::runtime_error("cannot key the cipher");
    }
    curl_easy_setopt(easy_, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceivePieceBytes);
  }
  ~ChunkDownloader() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(range_);
    EVP_CIPHER_CTX_free(cipher_);
  }
  ChunkDownloader(const ChunkDownloader&) = delete;
  ChunkDownloader& operator=(const ChunkDownloader&) = delete;

  // Chunk `index` fetched, opened and written to its file in `folder`; false when its stored
  // bytes did not all come, did not open, or the file could not be written.
  bool fetch(std::int64_t index, const fs::path& folder) {
    const std::int64_t start = index * ChunkStore::chunkSize;
    const std::int64_t end = start + ChunkStore::chunkLength(index, kFileSize);
    const CipherRange range = ContentCipher::cipherRange(kFileSize, start, end);
    return download(range) && open(range, static_cast<std::size_t>(end - start)) &&
           store(folder / std::to_string(index), static_cast<std::size_t>(end - start));
  }

 private:
  // The stored bytes of `range` into `buffer_`, the range the fetcher asks for.
  bool download(const CipherRange& range) {
    curl_slist_free_all(range_);
    range_ = curl_slist_append(nullptr, ("Range: " + byteRangeHeader(range)).c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, range_);
    received_ = 0;
    long status = 0;
    return curl_easy_perform(easy_) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 206 &&
           std::cmp_equal(received_, range.cipherLength());
  }

  // Opens every stored piece of `range` from `buffer_` into `plain_`.
  bool open(const CipherRange& range, std::size_t plainLength) {
    const ByteView label = contentLabel().bytes();
    std::size_t done = 0;
    for (std::int64_t piece = range.firstChunk; piece <= range.lastChunk; ++piece) {
      const std::size_t length =
          std::min<std::size_t>(ContentCipher::chunkSize, plainLength - done);
      const std::uint8_t* stored =
          buffer_.data() + done / ContentCipher::chunkSize * ContentCipher::cipherChunkSize;
      const auto nonce =
          ContentCipher::nonce(piece, piece == ContentCipher::countChunks(kFileSize) - 1);
      int written = 0;
      if (EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
          EVP_DecryptUpdate(cipher_, nullptr, &written, label.data(),
                            static_cast<int>(label.size())) != 1 ||
          EVP_DecryptUpdate(cipher_, plain_.data() + done, &written, stored,
                            static_cast<int>(length)) != 1 ||
          EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_TAG, ContentCipher::tagLength,
                              const_cast<std::uint8_t*>(stored + length)) != 1 ||
          EVP_DecryptFinal_ex(cipher_, plain_.data() + done + length, &written) != 1) {
        return false;
      }
      done += length;
    }
    return done == plainLength;
  }

  // `plain_`'s first `length` bytes as the new file `path`.
  bool store(const fs::path& path, std::size_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(length));
    bool written = true;
    for (std::size_t done = 0; written && done < length; done += kWritePieceBytes) {
      const std::size_t piece = std::min(kWritePieceBytes, length - done);
      written = ::write(fd, plain_.data() + done, piece) == static_cast<ssize_t>(piece);
    }
    return ::close(fd) == 0 && written;
  }

 private:
  static std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<ChunkDownloader*>(user);
    const std::size_t length = size * count;
    if (length > self->buffer_.size() - self->received_) return 0;  // more than was asked for
    std::memcpy(self->buffer_.data() + self->received_, data, length);
    self->received_ += length;
    return length;
  }

  CURL* const easy_;
  EVP_CIPHER_CTX* const cipher_;
  curl_slist* range_ = nullptr;
  Bytes buffer_;
  Bytes plain_;
  std::size_t received_ = 0;
};

void PlainFetch(benchmark::State& state) {
  const std::string address = presignedAddress();
  const SymmetricKey key = remote->keyRing->fileKey(*remote->file.enc);
  std::vector<std::unique_ptr<ChunkDownloader>> downloaders;
  for (std::size_t i = 0; i < kFetchThreads; ++i) {
    downloaders.push_back(std::make_unique<ChunkDownloader>(address, key));
  }
  const std::int64_t chunkCount = ChunkStore::chunkCount(kFileSize);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto folder = std::make_unique<CacheFolder>();
      const fs::path chunks = folder->root() / "chunks";
      std::atomic<std::int64_t> next = 0;
      std::atomic<bool> failed = false;
      const double start = processCpuMilliseconds();
      state.ResumeTiming();
      {
        std::vector<std::jthread> threads;
        for (const auto& each : downloaders) {
          threads.emplace_back([&, downloader = each.get()] {
            for (std::int64_t index = next++; index < chunkCount; index = next++) {
              if (!downloader->fetch(index, chunks)) failed = true;
            }
          });
        }
      }
      state.PauseTiming();
      cpu += processCpuMilliseconds() - start;
      if (failed) state.SkipWithError("fetch failed");
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  reportProcessCpu(state, cpu);
}

CacheFolder* warmFolder = nullptr;
Reader* warmReader = nullptr;

void WarmRead(benchmark::State& state) {
  for (auto _ : state) warmReader->readAll(state);
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void Pread(benchmark::State& state) {
  PageAlignedBuffer buffer(static_cast<std::size_t>(kReadSize));
  const std::int64_t chunkCount = ChunkStore::chunkCount(kFileSize);
  for (auto _ : state) {
    for (std::int64_t index = 0; index < chunkCount; ++index) {
      const fs::path path = warmFolder->root() / "chunks" / "bench-v1" / std::to_string(index);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) state.SkipWithError("no chunk file");
      for (std::int64_t offset = 0; fd >= 0 && offset < ChunkStore::chunkSize;
           offset += kReadSize) {
        if (::pread(fd, buffer.data(), buffer.size(), offset) != kReadSize) {
          state.SkipWithError("short pread");
        }
        benchmark::DoNotOptimize(buffer.data());
      }
      if (fd >= 0) ::close(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Repeated, with the repetitions of all four interleaved at random (see main), so that the load of
// the machine weighs on each benchmark and its baseline alike; the ratios use the medians.
BENCHMARK(PlainFetch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(ColdRead)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(Pread)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(WarmRead)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::Remote remote;
  varnel::remote = &remote;
  varnel::CacheFolder warmFolder;
  auto warmReader = std::make_unique<varnel::Reader>(warmFolder.root());
  warmReader->fetcher.prefetch(remote.file, 8);
  varnel::warmFolder = &warmFolder;
  varnel::warmReader = warmReader.get();
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("ColdRead", "PlainFetch", 0.7);
  reporter.printRatio("WarmRead", "Pread", 0.8);
  warmReader.reset();
  benchmark::Shutdown();
  return 0;
}
