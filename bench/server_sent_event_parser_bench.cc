// Throughput of the event-stream parser on two synthetic streams, beside a memchr line splitter
// over the same bytes in the same run: many small events (change notifications with an id and a
// keep-alive comment now and then), and long data lines (events of sixteen 4 KiB lines). Both
// sides take the stream in the 16 KiB pieces that the transport hands over; the splitter finds
// every line end with memchr and carries a line cut between pieces, touching each line once (its
// length and first byte), which is the least any line reader does. The parser is measured in its
// callback form, the one the event loop uses. Repetitions are interleaved at random, so that the
// machine's load weighs on both sides alike. Prints the ratio splitter time / parser time per
// stream (target >= 0.5).
//
//   cmake --preset release && cmake --build --preset release --target
//   server_sent_event_parser_bench build/release/bench/server_sent_event_parser_bench

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Varnel/sync/server_sent_event_parser.h"
#include "bench/recording_reporter.h"

namespace varnel {
namespace {

constexpr std::size_t kStreamBytes = 8 << 20;
constexpr std::size_t kPieceBytes = 16 << 10;

const std::string& smallEvents() {
  static const std::string stream = [] {
    std::string text;
    for (std::int64_t cursor = 1; text.size() < kStreamBytes; ++cursor) {
      std::string number = std::to_string(cursor);
      text += "id: " + number + "\nevent: change\ndata: {\"cursor\":" + number + "}\n\n";
      if (cursor % 16 == 0) text += ":keep-alive\n";
    }
    return text;
  }();
  return stream;
}

const std::string& longLines() {
  static const std::string stream = [] {
    std::string line = "data: ";
    for (std::size_t i = 0; line.size() < 4096; ++i) line += static_cast<char>('a' + i % 26);
    line += "\n";
    std::string text;
    while (text.size() < kStreamBytes) {
      text += "event: bulk\n";
      for (int lines = 0; lines < 16; ++lines) text += line;
      text += "\n";
    }
    return text;
  }();
  return stream;
}

const std::string& streamOf(std::int64_t which) { return which == 0 ? smallEvents() : longLines(); }

// The baseline: every line of the stream found with memchr, a line cut between pieces carried
// as a length, each line's length and first byte folded into a checksum.
std::size_t splitLines(std::string_view stream) {
  std::size_t checksum = 0;
  std::size_t carried = 0;
  for (std::size_t offset = 0; offset < stream.size(); offset += kPieceBytes) {
    std::string_view piece = stream.substr(offset, kPieceBytes);
    const char* at = piece.data();
    const char* end = at + piece.size();
    while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
      const char* lineEnd = static_cast<const char*>(found);
      std::size_t length = carried + static_cast<std::size_t>(lineEnd - at);
      checksum += length + (lineEnd > at ? static_cast<unsigned char>(*at) : 0);
      carried = 0;
      at = lineEnd + 1;
    }
    carried += static_cast<std::size_t>(end - at);
  }
  return checksum;
}

std::size_t parseEvents(std::string_view stream) {
  ServerSentEventParser parser;
  std::size_t checksum = 0;
  auto onEvent = [&](const ServerSentEvent& event) {
    checksum += event.data.size() + event.event.size() + (event.id ? event.id->size() : 0);
  };
  for (std::size_t offset = 0; offset < stream.size(); offset += kPieceBytes) {
    parser.feed(asBytes(stream.substr(offset, kPieceBytes)), onEvent);
  }
  return checksum;
}

void MemchrSplitter(benchmark::State& state) {
  const std::string& stream = streamOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(splitLines(stream));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

void Parser(benchmark::State& state) {
  const std::string& stream = streamOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(parseEvents(stream));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

// 0: many small events; 1: long data lines.
BENCHMARK(MemchrSplitter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(10);
BENCHMARK(Parser)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(10);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("Parser/0", "MemchrSplitter/0", 0.5);  // many small events
  reporter.printRatio("Parser/1", "MemchrSplitter/1", 0.5);  // long data lines
  benchmark::Shutdown();
  return 0;
}
