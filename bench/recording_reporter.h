// bench/recording_reporter.h
//
// A console reporter that also keeps each benchmark's mean real time per iteration, so that a
// benchmark program can print ratios between its benchmarks after the run.

#ifndef BENCH_RECORDING_REPORTER_H_
#define BENCH_RECORDING_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

class RecordingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string& args = run.run_name.args;
      std::string name = run.run_name.function_name + (args.empty() ? "" : "/" + args);
      // With repetitions, each aggregate is kept under "<name>_<aggregate>" ("Name_median").
      if (run.run_type == Run::RT_Aggregate) name += "_" + run.aggregate_name;
      times_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The mean time per iteration of the benchmark registered as `name` ("Name", or "Name/arg" for
  // one with an argument; "Name_median" for an aggregate of repetitions), in its display unit; 0
  // when it did not run.
  double time(const std::string& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }

  // Prints "ratio <name>: <baseline time / its time> of <baseline>'s speed (target >= ...)" when
  // both ran (same display unit), from the medians when the benchmarks were repeated; without a
  // target, the line ends after the speed.
  void printRatio(const std::string& name, const std::string& baseline,
                  std::optional<double> target) const {
    double own = timeOrMedian(name);
    double base = timeOrMedian(baseline);
    if (own <= 0 || base <= 0) return;
    std::printf("ratio %s: %.3f of %s's speed", name.c_str(), base / own, baseline.c_str());
    if (target) std::printf(" (target >= %g)", *target);
    std::printf("\n");
  }

 private:
  double timeOrMedian(const std::string& name) const {
    double median = time(name + "_median");
    return median > 0 ? median : time(name);
  }

  std::map<std::string, double> times_;
};

// Initializes Google Benchmark with the command line and with repetitions interleaved at random,
// so that the machine's load weighs on a benchmark and its baseline alike.
inline void initializeInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

}  // namespace varnel

#endif  // BENCH_RECORDING_REPORTER_H_
