// Cost of a share password: ShareLink::passwordKey runs PBKDF2-HMAC-SHA256 with the format's
// 600,000 iterations, once per link opened with a password.
//
//   cmake --preset release && cmake --build --preset release &&
//   build/release/bench/share_link_bench

#include <benchmark/benchmark.h>

#include "Varnel/crypto/share_link.h"

namespace varnel {
namespace {

void SharePasswordKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ShareLink::passwordKey("correct horse", "0123456789abcdef01234567"));
  }
}

void ShareSecretsWithoutPassword(benchmark::State& state) {
  Bytes secret = ShareLink::newSecret();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ShareLink::secrets(secret, "0123456789abcdef01234567", std::nullopt));
  }
}

BENCHMARK(SharePasswordKey)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(ShareSecretsWithoutPassword)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnel

BENCHMARK_MAIN();
