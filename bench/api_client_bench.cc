// Overhead of the API client per call: 2,000 small authenticated GETs ("me/storage", decoded as
// StorageUsage) through APIClient against the fake drive server on loopback, beside the same
// requests (same URL and header fields) sent by a bare libcurl loop over one reused easy handle
// and one reused buffer. Both talk to the same server in the same run, so the server's own cost is
// in both. Both are repeated, with the repetitions interleaved at random, so that the load of the
// machine weighs on both alike; prints the ratio of the medians bare time / client time (target
// >= 0.7).
//
//   cmake --preset release && cmake --build --preset release --target api_client_bench &&
//   build/release/bench/api_client_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Varnel/api/api_client.h"
#include "Varnel/platform/http/curl_transport.h"
#include "bench/recording_reporter.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"

namespace varnel {
namespace {

constexpr int kRequests = 2000;

testing::FakeDriveServer& server() {
  static testing::FakeDriveServer instance;
  return instance;
}

void APIClientGets(benchmark::State& state) {
  auto store = std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"});
  APIClient client(server().baseURL(), store, std::make_shared<CurlTransport>());
  for (auto _ : state) {
    for (int request = 0; request < kRequests; ++request) {
      benchmark::DoNotOptimize(client.fetchStorageUsage());
    }
  }
  server().clearLog();
  state.SetItemsProcessed(state.iterations() * kRequests);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BareCurlGets(benchmark::State& state) {
  std::string url = server().baseURL().absoluteString() + "/me/storage";
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer access-1");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    for (int request = 0; request < kRequests; ++request) {
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK) throw std::runtime_error("curl failed");
      benchmark::DoNotOptimize(body.data());
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  server().clearLog();
  state.SetItemsProcessed(state.iterations() * kRequests);
}

}  // namespace

// Brings the server's threads and allocations to their steady state, so that neither loop pays
// for the first requests the server ever handles.
void warmUpServer() {
  APIClient client(server().baseURL(),
                   std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
                   std::make_shared<CurlTransport>());
  for (int request = 0; request < kRequests; ++request) client.fetchStorageUsage();
  server().clearLog();
}

namespace {

void repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

BENCHMARK(APIClientGets)->Apply(repeated);
BENCHMARK(BareCurlGets)->Apply(repeated);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::CurlTransport initializesCurl;  // curl_global_init before the bare loop runs
  varnel::warmUpServer();
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("APIClientGets", "BareCurlGets", 0.7);
  benchmark::Shutdown();
  return 0;
}
