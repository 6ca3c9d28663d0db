// Cost of redacting a system log: DiagnosticsRedactor::redact over synthetic logs of 1 MB and
// 10 MB whose lines carry home paths, paths on the volume, e-mail addresses, bearer tokens, keys
// and values, JSON web tokens, long hexadecimal words and base64 blobs. Prints the speed of each
// and the ratio of the two times: 10 MB should take at most 12 times as long as 1 MB (no rule may
// grow faster than the text).
//
//   cmake --preset release && cmake --build --preset release --target diagnostics_redactor_bench &&
//   build/release/bench/diagnostics_redactor_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "Varnel/diagnostics/diagnostics_redactor.h"
#include "bench/recording_reporter.h"

namespace varnel {
namespace {

// Log lines in the compact style of the system log, with varying values.
class SyntheticLog {
 public:
  std::string make(std::size_t bytes) {
    std::string log;
    log.reserve(bytes + 512);
    while (log.size() < bytes) log += line();
    log.resize(bytes);
    return log;
  }

 private:
  std::string line() {
    std::string stamp = "2024-05-01 10:" + two(random_() % 60) + ":" + two(random_() % 60) +
                        ".123456+0200 0x" + hex(5) + " Default 0x0 " +
                        std::to_string(random_() % 90000) + " 0 ";
    switch (random_() % 8) {
      case 0:
        return stamp + "Quillbox: [app.quillbox:mount] mounted /Volumes/Quillbox at uid 501; " +
               "opened \"/Volumes/Quillbox/Projects/plan " + std::to_string(random_() % 100) +
               ".pdf\" for /home/mary/Documents\n";
      case 1:
        return stamp + "Quillbox: [app.quillbox:auth] sign-in for mary.jones" +
               std::to_string(random_() % 10) + "@corp.example as Mary Jones\n";
      case 2:
        return stamp + "Quillbox: [app.quillbox:auth] request GET /api/v1/sync/changes " +
               "Authorization: Bearer " + base64(32) + " access_token=" + base64(24) + "\n";
      case 3:
        return stamp + "Quillbox: [app.quillbox:keys] fetched bundle sha256 " + hex(64) +
               " version " + std::to_string(random_() % 9) + "\n";
      case 4:
        return stamp + "fskitd: (FSKit) probing module app.quillbox.mac.fs with token eyJ" +
               base64(20) + "." + base64(40) + "." + base64(22) + "\n";
      case 5:
        return stamp + "Quillbox: [app.quillbox:setup] {\"refresh_token\":\"" + base64(30) +
               "\",\"expires\":3600,\"blob\":\"" + base64(88) + "==\"}\n";
      default:
        return stamp + "Quillbox: [app.quillbox:app] sync pulled " +
               std::to_string(random_() % 500) + " changes from cursor " +
               std::to_string(random_()) + " in " + std::to_string(random_() % 900) + " ms\n";
    }
  }

  std::string two(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

  std::string pick(std::string_view alphabet, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += alphabet[random_() % alphabet.size()];
    return text;
  }
  std::string hex(int count) { return pick("0123456789abcdef", count); }
  std::string base64(int count) {
    return pick("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", count);
  }

  std::mt19937 random_{20240501};
};

const DiagnosticsRedactor& redactor() {
  static const DiagnosticsRedactor instance("/home/mary", {"mary", "Mary Jones"});
  return instance;
}

void RedactLog(benchmark::State& state) {
  std::string log = SyntheticLog().make(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(redactor().redact(log));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

BENCHMARK(RedactLog)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double small = reporter.time("RedactLog/1_median");
  double large = reporter.time("RedactLog/10_median");
  if (small > 0 && large > 0) {
    // Times are in milliseconds per redaction of 1 MiB and 10 MiB.
    std::printf("speed RedactLog/1: %.2f MB/s, RedactLog/10: %.2f MB/s\n", 1.048576 * 1000 / small,
                10.48576 * 1000 / large);
    std::printf("ratio RedactLog/10 to RedactLog/1: %.2f times the time (target <= 12)\n",
                large / small);
  }
  benchmark::Shutdown();
  return 0;
}
