// Cost of redacting a system log: DiagnosticsRedactor::redact over synthetic logs of 1 MB and
// 10 MB whose lines carry home paths, paths on the volume, e-mail addresses, bearer tokens, keys
// and values, JSON web tokens, long hexadecimal words and base64 blobs. Prints the speed of each
// and the ratio of the two times: 10 MB should take at most 12 times as long as 1 MB (no rule may
// grow faster than the text).
//
// Beside it runs the simplest loop that does the same work: the text converted to UTF-16 once, the
// home path replaced by a plain search, each rule as written and each name pattern applied with
// ICU's own replaceAll on a matcher kept from one run to the next, and the result converted back.
// It gives the same output on these logs (checked before timing) and shows what the redactor's
// own work costs: the search forms that keep long runs linear, the canonical-equivalence search
// of the home path, the placeholder check of the name step and the UTF-8 offsets of each match.
//
//   cmake --preset release && cmake --build --preset release --target diagnostics_redactor_bench &&
//   build/release/bench/diagnostics_redactor_bench

#include <benchmark/benchmark.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Varnel/diagnostics/diagnostics_redactor.h"
#include "Varnel/diagnostics/redaction_rules.h"
#include "Varnel/platform/icu/regex.h"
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

constexpr const char* kHome = "/home/mary";

const DiagnosticsRedactor& redactor() {
  static const DiagnosticsRedactor instance(kHome, {"mary", "Mary Jones"});
  return instance;
}

// The baseline: ICU's regular expressions used directly, everything compiled once.
class PlainRedaction {
 public:
  PlainRedaction() : home_(icu::UnicodeString::fromUTF8(kHome)) {
    add(RedactionRules::volumeRule("/Volumes/Quillbox").pattern,
        RedactionRules::volumeRule("/Volumes/Quillbox").replacement);
    for (const RedactionRules::Rule& rule : RedactionRules::patternRules()) {
      add(rule.pattern, rule.replacement);
    }
    for (const std::string& name : redactor().names()) {
      add("(?<![A-Za-z0-9])" + unicode::escapeRegexLiteral(name) + "(?![A-Za-z0-9])", "<user>");
    }
  }

  std::string redact(const std::string& log) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(log);
    text.findAndReplace(home_, u"~");
    for (Step& step : steps_) {
      UErrorCode status = U_ZERO_ERROR;
      step.matcher->reset(text);
      text = step.matcher->replaceAll(step.replacement, status);
      if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    }
    std::string out;
    return text.toUTF8String(out);
  }

 private:
  struct Step {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::unique_ptr<icu::RegexMatcher> matcher;
    icu::UnicodeString replacement;
  };

  void add(const std::string& pattern, const std::string& replacement) {
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    Step step;
    step.pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern),
                                                  UREGEX_CASE_INSENSITIVE, where, status));
    if (U_SUCCESS(status)) step.matcher.reset(step.pattern->matcher(status));
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    step.replacement = icu::UnicodeString::fromUTF8(replacement);
    steps_.push_back(std::move(step));
  }

  icu::UnicodeString home_;
  std::vector<Step> steps_;
};

const std::string& logOf(std::int64_t megabytes) {
  static const std::string small = SyntheticLog().make(std::size_t{1} << 20);
  static const std::string large = SyntheticLog().make(std::size_t{10} << 20);
  return megabytes == 1 ? small : large;
}

void RedactLog(benchmark::State& state) {
  const std::string& log = logOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(redactor().redact(log));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

void PlainICULoop(benchmark::State& state) {
  const std::string& log = logOf(state.range(0));
  PlainRedaction plain;
  if (plain.redact(log) != redactor().redact(log)) {
    state.SkipWithError("the plain loop's output differs from the redactor's");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(plain.redact(log));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

BENCHMARK(RedactLog)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(PlainICULoop)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Repetitions(3);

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
  reporter.printRatio("RedactLog/1", "PlainICULoop/1", std::nullopt);
  reporter.printRatio("RedactLog/10", "PlainICULoop/10", std::nullopt);
  benchmark::Shutdown();
  return 0;
}
