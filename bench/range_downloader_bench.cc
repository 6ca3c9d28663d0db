// A ranged GET answered by storage that ignores "Range": the fake server sends the whole 1 GiB
// object (generated, so the server holds no copy of it) and the downloader keeps only the 4 MiB
// it asked for. Prints how much this process's peak resident memory grew during one such fetch
// (the body is streamed, so it stays far below the object's size), then times the downloader
// beside a bare libcurl loop over one reused handle that streams the same answer into one reused
// slice buffer, and prints the ratio bare time / downloader time.
//
//   cmake --preset release && cmake --build --preset release --target range_downloader_bench &&
//   build/release/bench/range_downloader_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/range_downloader.h"
#include "Varnel/platform/http/curl_transport.h"
#include "bench/recording_reporter.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"

namespace varnel {
namespace {

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kObjectSize = 1024 * kMiB;
constexpr std::int64_t kSliceStart = 512 * kMiB;
constexpr std::int64_t kSliceLength = 4 * kMiB;

struct Fixture {
  testing::FakeDriveServer server;
  RemoteFile file;
  std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>();
  std::shared_ptr<APIClient> api = std::make_shared<APIClient>(
      server.baseURL(), std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
      transport);
  RangeDownloader downloader{api,
                             nullptr,
                             transport,
                             std::chrono::seconds(60),
                             std::chrono::milliseconds(0),
                             std::make_shared<SystemClock>(),
                             Logger("Varnel", "bench", std::make_shared<StderrLogSink>())};

  Fixture() {
    file = server.withState([](testing::FakeDriveState& state) {
      DriveNode& node = state.addNode(DriveNodeType::file, std::nullopt, "big.bin", kObjectSize);
      node.versionId = "v-big";
      return RemoteFile{node.id, "v-big", kObjectSize, std::nullopt};
    });
    server.storage().putPattern("v-big", kObjectSize);
    server.storage().setBehaviour({.ignoresRange = true});
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void checkSlice(const std::uint8_t* bytes) {
  if (std::memcmp(bytes, testing::FakeStorage::patternBytes(kSliceStart, kSliceLength).data(),
                  kSliceLength) != 0) {
    throw std::runtime_error("wrong slice");
  }
}

void DownloaderSlicesWholeObject(benchmark::State& state) {
  for (auto _ : state) {
    Bytes slice =
        fixture().downloader.fetchRange(fixture().file, kSliceStart, kSliceLength, kObjectSize);
    benchmark::DoNotOptimize(slice.data());
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}

// Keeps the slice of the streamed whole object in a buffer reused for every transfer.
struct SliceSink {
  std::int64_t received = 0;
  std::uint8_t* slice = nullptr;
};

std::size_t keepSlice(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<SliceSink*>(user);
  auto length = static_cast<std::int64_t>(size * count);
  std::int64_t from = std::max(sink->received, kSliceStart);
  std::int64_t to = std::min(sink->received + length, kSliceStart + kSliceLength);
  if (from < to)
    std::memcpy(sink->slice + (from - kSliceStart), data + (from - sink->received), to - from);
  sink->received += length;
  return size * count;
}

void BareCurlSlicesWholeObject(benchmark::State& state) {
  std::string url =
      fixture().api->fetchDownloadURLs({fixture().file.id}).at(0).url.absoluteString();
  std::string range = "Range: bytes=" + std::to_string(kSliceStart) + "-" +
                      std::to_string(kSliceStart + kSliceLength - 1);
  auto buffer = std::make_unique<std::uint8_t[]>(kSliceLength);
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, range.c_str());
  SliceSink sink;
  sink.slice = buffer.get();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepSlice);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // The receive buffer the downloader's ranged GETs ask for: both take the body in equal pieces.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  for (auto _ : state) {
    sink.received = 0;
    if (curl_easy_perform(easy) != CURLE_OK || sink.received != kObjectSize) {
      throw std::runtime_error("curl failed");
    }
    benchmark::DoNotOptimize(buffer.get());
  }
  checkSlice(buffer.get());
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::int64_t statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// The growth of the peak resident set during one downloader fetch, in MiB.
double peakGrowthOfOneFetchMiB() {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
  std::int64_t before = statusKiB("VmRSS");
  Bytes slice =
      fixture().downloader.fetchRange(fixture().file, kSliceStart, kSliceLength, kObjectSize);
  std::int64_t peak = statusKiB("VmHWM");
  checkSlice(slice.data());
  return static_cast<double>(peak - before) / 1024.0;
}

BENCHMARK(DownloaderSlicesWholeObject)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BareCurlSlicesWholeObject)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varnel::fixture();  // starts the server and initialises libcurl before the bare loop runs
  // A first fetch brings the server's threads and the allocator to their steady state.
  varnel::peakGrowthOfOneFetchMiB();
  std::printf("peak RSS growth during one 4 MiB fetch of a 1 GiB whole-object answer: %.1f MiB\n",
              varnel::peakGrowthOfOneFetchMiB());
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double bare = reporter.time("BareCurlSlicesWholeObject");
  double downloader = reporter.time("DownloaderSlicesWholeObject");
  if (bare > 0 && downloader > 0) {
    std::printf("ratio DownloaderSlicesWholeObject: %.3f of the bare libcurl loop's speed\n",
                bare / downloader);
  }
  benchmark::Shutdown();
  return 0;
}
