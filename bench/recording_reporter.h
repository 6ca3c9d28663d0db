// bench/recording_reporter.h
//
// A console reporter that also keeps each benchmark's mean real time per iteration, so that a
// benchmark program can print ratios between its benchmarks after the run.

#ifndef BENCH_RECORDING_REPORTER_H_
#define BENCH_RECORDING_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace varnel {

class RecordingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string& args = run.run_name.args;
      times_[run.run_name.function_name + (args.empty() ? "" : "/" + args)] =
          run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The mean time per iteration of the benchmark registered as `name` ("Name", or "Name/arg" for
  // one with an argument), in its display unit; 0 when it did not run.
  double time(const std::string& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }

  // Prints "ratio <name>: <baseline time / its time> of <baseline>'s speed (target >= ...)" when
  // both ran (same display unit).
  void printRatio(const std::string& name, const std::string& baseline, double target) const {
    double own = time(name);
    double base = time(baseline);
    if (own > 0 && base > 0) {
      std::printf("ratio %s: %.3f of %s's speed (target >= %.1f)\n", name.c_str(), base / own,
                  baseline.c_str(), target);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace varnel

#endif  // BENCH_RECORDING_REPORTER_H_
