// The event-stream parser on arbitrary streams, fed three ways: whole, one byte at a time, and in
// pieces whose sizes the input chooses. It must never crash, the three must give the same events
// (and the same overflow at the same point), and every event must be well-formed: UTF-8 text, a
// type that is never empty, no NUL in the id, data within the bound. The first two bytes choose
// the line and data bounds (small, so that overflows happen) and the piece sizes; the stream is
// also read with the default bounds, the three ways again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/icu/unicode.h"
#include "Varnel/sync/server_sent_event_parser.h"

namespace {

using varnel::ServerSentEvent;
using varnel::ServerSentEventOverflow;
using varnel::ServerSentEventParser;

struct Outcome {
  std::vector<ServerSentEvent> events;
  std::optional<ServerSentEventOverflow> overflow;
  bool operator==(const Outcome&) const = default;
};

Outcome inPieces(std::string_view stream, std::size_t maxLine, std::size_t maxData,
                 std::size_t pieceSize) {
  ServerSentEventParser parser(maxLine, maxData);
  Outcome outcome;
  try {
    for (std::size_t offset = 0; offset < stream.size(); offset += pieceSize) {
      std::string_view piece = stream.substr(offset, pieceSize);
      parser.feed(varnel::asBytes(piece),
                  [&](const ServerSentEvent& event) { outcome.events.push_back(event); });
    }
  } catch (const ServerSentEventOverflow& overflow) {
    outcome.overflow = overflow;
  }
  return outcome;
}

Outcome byteByByte(std::string_view stream, std::size_t maxLine, std::size_t maxData) {
  ServerSentEventParser parser(maxLine, maxData);
  Outcome outcome;
  try {
    for (char c : stream) {
      if (auto event = parser.feedByte(static_cast<std::uint8_t>(c))) {
        outcome.events.push_back(*event);
      }
    }
  } catch (const ServerSentEventOverflow& overflow) {
    outcome.overflow = overflow;
  }
  return outcome;
}

void check(const ServerSentEvent& event, std::size_t maxData) {
  using varnel::unicode::isValidUtf8;
  if (event.event.empty() || !isValidUtf8(event.event) || !isValidUtf8(event.data)) std::abort();
  if (event.data.size() > maxData) std::abort();
  if (event.id && (!isValidUtf8(*event.id) || event.id->find('\0') != std::string::npos)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t maxLine = 1 + data[0] % 64;
  std::size_t maxData = 1 + data[0] / 4;
  // Mostly small pieces; now and then pieces of up to 441 bytes, which hold long lines whole.
  std::size_t pieceSize = data[1] < 200 ? 1 + data[1] % 17 : 1 + (data[1] - 200) * 8;
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  Outcome whole = inPieces(stream, maxLine, maxData, stream.size() + 1);
  if (byteByByte(stream, maxLine, maxData) != whole) std::abort();
  if (inPieces(stream, maxLine, maxData, pieceSize) != whole) std::abort();
  for (const ServerSentEvent& event : whole.events) check(event, maxData);
  // With the default bounds a stream shorter than a line's bound never overflows (decoding at
  // most triples the data, which stays below the data bound).
  // With them, long lines take the long way through the parser (copied as they are found), which
  // must give what one byte at a time gives.
  if (stream.size() <= ServerSentEventParser::kDefaultMaxLineBytes) {
    constexpr std::size_t kLine = ServerSentEventParser::kDefaultMaxLineBytes;
    constexpr std::size_t kData = ServerSentEventParser::kDefaultMaxEventDataBytes;
    Outcome roomy = inPieces(stream, kLine, kData, pieceSize);
    if (roomy.overflow) std::abort();
    if (inPieces(stream, kLine, kData, stream.size() + 1) != roomy) std::abort();
    if (byteByByte(stream, kLine, kData) != roomy) std::abort();
  }
  return 0;
}
