#include "Varnel/sync/server_sent_event_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/peak_memory.h"
#include "tests/support/thrown_error.h"

namespace varnel {

void PrintTo(const ServerSentEvent& event, std::ostream* out) {
  *out << "{" << ::testing::PrintToString(event.event) << ", "
       << ::testing::PrintToString(event.data) << ", "
       << (event.id ? ::testing::PrintToString(*event.id) : "none") << "}";
}

namespace testing {
namespace {

using Events = std::vector<ServerSentEvent>;
using Kind = ServerSentEventOverflow::Kind;

ServerSentEvent message(std::string data, std::optional<std::string> id = std::nullopt) {
  return {"message", std::move(data), std::move(id)};
}

// Stands for an overflow at the end of a list of events.
ServerSentEvent overflowMark(Kind kind) {
  return {"!overflow", kind == Kind::lineTooLong ? "line" : "event", std::nullopt};
}

// The events that `feeding` adds to the list it is given, ended by the mark of the overflow that
// ends it, if one does.
Events collected(const std::function<void(Events&)>& feeding) {
  Events events;
  try {
    feeding(events);
  } catch (const ServerSentEventOverflow& overflow) {
    events.push_back(overflowMark(overflow.kind()));
  }
  return events;
}

// What a stream gives when fed as the pieces `pieces`, through the callback form.
Events parsePieces(ServerSentEventParser& parser, const std::vector<std::string>& pieces) {
  return collected([&](Events& events) {
    for (const std::string& piece : pieces) {
      parser.feed(asBytes(piece), [&](const ServerSentEvent& event) { events.push_back(event); });
    }
  });
}

Events parseWhole(const std::string& stream, std::size_t maxLine = 1 << 20,
                  std::size_t maxData = 4 << 20) {
  ServerSentEventParser parser(maxLine, maxData);
  return parsePieces(parser, {stream});
}

// The same stream one byte at a time through feedByte.
Events parseBytes(const std::string& stream, std::size_t maxLine = 1 << 20,
                  std::size_t maxData = 4 << 20) {
  ServerSentEventParser parser(maxLine, maxData);
  return collected([&](Events& events) {
    for (char c : stream) {
      if (auto event = parser.feedByte(static_cast<std::uint8_t>(c))) events.push_back(*event);
    }
  });
}

TEST(ServerSentEventParser, FollowsTheEventStreamRules) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string stream;
    Events expected;
  } cases[] = {
      {"one data line", "data: a\n\n", {message("a")}},
      {"data lines joined with LF", "data:a\ndata:b\n\n", {message("a\nb")}},
      {"a field without colon", "data\n\n", {message("")}},
      {"a colon as the last byte", "data:\n\n", {message("")}},
      {"no data, no event; the type does not carry over",
       "event: x\n\ndata: y\n\n",
       {message("y")}},
      {"a named event", "event: change\ndata: {}\n\n", {{"change", "{}", std::nullopt}}},
      {"the last type wins", "event: a\nevent: b\ndata\n\n", {{"b", "", std::nullopt}}},
      {"the id survives dispatch",
       "id: 7\ndata: a\n\ndata: b\n\n",
       {message("a", "7"), message("b", "7")}},
      {"an id with NUL is ignored", "id: 1\nid: a\0b\ndata: x\n\n"s, {message("x", "1")}},
      {"an empty id is kept as empty",
       "id: 1\nid\ndata: x\n\nid:\ndata: y\n\n",
       {message("x", ""), message("y", "")}},
      {"only one space is dropped", "data:  b\n\n", {message(" b")}},
      {"a tab is no space", "data:\tb\n\n", {message("\tb")}},
      {"comments yield nothing", ":keep-alive\n\n: x\ndata: a\n:\n\n", {message("a")}},
      {"retry changes nothing", "retry: 10\ndata: a\n\nretry\n\n", {message("a")}},
      {"names are case-sensitive", "Data: a\nEVENT: x\n\n", {}},
      {"unknown fields are ignored", "foo: bar\ndata: a\n\n", {message("a")}},
      {"CR CR dispatches like LF LF", "data: a\r\r", {message("a")}},
      {"CR LF CR LF dispatches once",
       "data: a\r\n\r\ndata: b\r\n\r\n",
       {message("a"), message("b")}},
      {"mixed line ends", "data: a\rdata: b\ndata: c\r\n\n", {message("a\nb\nc")}},
      {"CR LF inside a value ends it", "data: a\r\nb\n\n", {message("a")}},
      {"a byte order mark at the start is dropped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {message("a")}},
      {"a byte order mark later belongs to the line",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {message("a")}},
      {"a second byte order mark at the start belongs to the line",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: b\n\n",
       {}},
      {"a cut byte order mark ends the stream start",
       "\xEF\xBB\ndata: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {message("a")}},
      {"a byte order mark alone on the first line", "\xEF\xBB\xBF\ndata: a\n\n", {message("a")}},
      {"a stream that starts with a line end",
       "\n\xEF\xBB\xBF"
       "data: b\n\n",
       {}},
      {"invalid UTF-8 is replaced",
       "event: e\xFF\ndata: a\xC3(\xE2\x82\n\n",
       {{"e\xEF\xBF\xBD", "a\xEF\xBF\xBD(\xEF\xBF\xBD", std::nullopt}}},
      {"a NUL in data stays", "data: a\0b\n\n"s, {message("a\0b"s)}},
      {"input ending inside an event gives nothing yet", "data: a\n\ndata: b\n", {message("a")}},
      {"an unfinished line gives nothing yet", "data: a\n\ndata: b", {message("a")}},
      {"the empty stream", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseWhole(c.stream), c.expected) << c.what;
    EXPECT_EQ(parseBytes(c.stream), c.expected) << c.what;
    EXPECT_EQ(ServerSentEventParser().feed(asBytes(c.stream)), c.expected) << c.what;
  }
}

TEST(ServerSentEventParser, BytesLeftAtTheEndCompleteWithTheNextPiece) {
  ServerSentEventParser parser;
  EXPECT_EQ(parser.feed(asBytes("id: 3\ndata: a\r")), Events{});
  EXPECT_EQ(parser.feed(asBytes("\n")), Events{});  // the LF of the CR LF: no empty line yet
  EXPECT_EQ(parser.feed(asBytes("\r")), Events{message("a", "3")});
  EXPECT_EQ(parser.feed(asBytes("\ndata: b\n")), Events{});
  EXPECT_EQ(parser.feedByte('\n'), message("b", "3"));
}

// Random streams made of the pieces that matter: fields of each kind, comments, every line end,
// byte order marks, NUL, invalid UTF-8 and empty lines.
std::string randomStream(std::mt19937& random) {
  static const std::vector<std::string> parts = {"data",
                                                 "data:",
                                                 "data: ",
                                                 "data:  ",
                                                 "event",
                                                 "event: ",
                                                 "id",
                                                 "id: ",
                                                 "retry: ",
                                                 ":",
                                                 "x",
                                                 "change",
                                                 "{\"cursor\":1}",
                                                 "\xEF\xBB\xBF",
                                                 "\xEF\xBB",
                                                 std::string(1, '\0'),
                                                 "\xFF",
                                                 "\xE2\x82",
                                                 "\xC3\xA9",
                                                 "\n",
                                                 "\r",
                                                 "\r\n",
                                                 "\n\n",
                                                 "\r\r",
                                                 "\r\n\r\n",
                                                 " ",
                                                 std::string(100, 'x'),
                                                 std::string(70, 'y') + "\xC3\xA9"};
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  std::string stream;
  for (int i = length(random); i > 0; --i) stream += parts[pick(random)];
  return stream;
}

std::vector<std::string> randomPieces(const std::string& stream, std::mt19937& random) {
  std::uniform_int_distribution<std::size_t> size(1, 7);
  std::vector<std::string> pieces;
  for (std::size_t offset = 0; offset < stream.size();) {
    std::size_t length = std::min(size(random), stream.size() - offset);
    pieces.push_back(stream.substr(offset, length));
    offset += length;
  }
  return pieces;
}

TEST(ServerSentEventParser, AnyRechunkingOfAStreamGivesTheSameEvents) {
  std::mt19937 random(34);
  for (int round = 0; round < 600; ++round) {
    std::string stream = randomStream(random);
    // Small bounds in every other round, so that overflows happen too, at the same point in every
    // split; long lines in the others.
    const std::size_t maxLine = round % 2 == 0 ? 24 : 1 << 20;
    const std::size_t maxData = round % 2 == 0 ? 40 : 1 << 20;
    Events whole = parseWhole(stream, maxLine, maxData);
    ASSERT_EQ(parseBytes(stream, maxLine, maxData), whole) << ::testing::PrintToString(stream);
    ServerSentEventParser randomly(maxLine, maxData);
    ASSERT_EQ(parsePieces(randomly, randomPieces(stream, random)), whole)
        << ::testing::PrintToString(stream);
    // Every split after a CR or LF (so between every CR LF pair), and others spread over the rest.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      bool afterLineEnd = split > 0 && (stream[split - 1] == '\r' || stream[split - 1] == '\n');
      if (!afterLineEnd && split % 5 != 0) continue;
      ServerSentEventParser twice(maxLine, maxData);
      ASSERT_EQ(parsePieces(twice, {stream.substr(0, split), stream.substr(split)}), whole)
          << ::testing::PrintToString(stream) << " split at " << split;
    }
  }
}

// What the stream gives in the pieces cut at `cuts` (ascending offsets).
Events parseCut(const std::string& stream, std::initializer_list<std::size_t> cuts,
                std::size_t maxLine = 1 << 20, std::size_t maxData = 4 << 20) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(stream.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(stream.substr(from));
  ServerSentEventParser parser(maxLine, maxData);
  return parsePieces(parser, pieces);
}

// Data lines, long and short, are copied into the event as they arrive, also when a piece ends
// inside one (after "data", after its colon or its space, in its value, between its CR and LF)
// and when one piece ends and the next starts inside the same line. Every cut into two and into
// three pieces gives the events of the whole stream; a long event followed by a short one shows
// that the event's storage, which is reused, holds nothing of the one before. (Longer middle
// pieces are cuts into two as far as a data line goes.)
TEST(ServerSentEventParser, DataLinesCutAnywhereInTwoOrThreePiecesGiveTheSameEvents) {
  std::string longValue;
  for (int i = 0; i < 150; ++i) longValue += static_cast<char>('a' + i % 26);
  const std::string stream = "id: 5\r\ndata: " + longValue + "\r\ndata:x\rdata:\ndata:  two\n\n" +
                             "data: s\n\n" +
                             "event: e\ndata: \xC3\xA9t\xC3\xA9 \xFF\xE2\x82 end\r\n\r\n" +
                             "data:" + std::string(70, 'y') + "\n\n:c\ndata: tail";
  const Events expected = {
      message(longValue + "\nx\n\n two", "5"),
      message("s", "5"),
      {"e", "\xC3\xA9t\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end", "5"},
      message(std::string(70, 'y'), "5"),
  };
  ASSERT_EQ(parseWhole(stream), expected);
  ASSERT_EQ(parseBytes(stream), expected);
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    ASSERT_EQ(parseCut(stream, {first}), expected) << "cut at " << first;
    // A middle piece of up to 24 bytes: inside a line, or from one line into the next.
    for (std::size_t second = first; second <= std::min(stream.size(), first + 24); ++second) {
      ASSERT_EQ(parseCut(stream, {first, second}), expected)
          << "cut at " << first << " and " << second;
    }
  }
}

// The bounds on the way a long data line takes: a line or an event exactly at its bound passes,
// one byte more is the overflow, the line bound is checked before the data bound (as when the
// line is read whole), and a value's replacements count after decoding. The same with the
// stream cut anywhere.
TEST(ServerSentEventParser, ALongDataLineOverflowsExactlyPastItsBound) {
  constexpr std::size_t kMaxLine = 200;
  constexpr std::size_t kMaxData = 300;
  auto data = [](std::size_t length, char c = 'x') {
    return "data:" + std::string(length, c) + "\n";
  };
  std::string replaced;
  for (int i = 0; i < 100; ++i) replaced += "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string stream;
    Events expected;
  } cases[] = {
      {"a line at the line bound", data(195) + "\n", {message(std::string(195, 'x'))}},
      {"a line one past the line bound", data(196) + "\n", {overflowMark(Kind::lineTooLong)}},
      {"a space dropped still counts for the line",
       "data: " + std::string(195, 'x') + "\n\n",
       {overflowMark(Kind::lineTooLong)}},
      {"data at the data bound",
       data(150) + data(149) + "\n",
       {message(std::string(150, 'x') + "\n" + std::string(149, 'x'))}},
      {"data one past the data bound",
       data(150) + data(150) + "\n",
       {overflowMark(Kind::eventTooLarge)}},
      {"a separator past the data bound",
       data(150) + data(149) + "data:\n\n",
       {overflowMark(Kind::eventTooLarge)}},
      {"the line bound before the data bound",
       data(150) + data(196),
       {overflowMark(Kind::lineTooLong)}},
      {"replacements at the data bound",
       "data:" + std::string(100, '\xFF') + "\n\n",
       {message(replaced)}},
      {"replacements past the data bound",
       "data:" + std::string(101, '\xFF') + "\n\n",
       {overflowMark(Kind::eventTooLarge)}},
      {"the bound is per event",
       data(195) + "\n" + data(195) + "\n",
       {message(std::string(195, 'x')), message(std::string(195, 'x'))}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseWhole(c.stream, kMaxLine, kMaxData), c.expected) << c.what;
    EXPECT_EQ(parseBytes(c.stream, kMaxLine, kMaxData), c.expected) << c.what;
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      ASSERT_EQ(parseCut(c.stream, {cut}, kMaxLine, kMaxData), c.expected)
          << c.what << ", cut at " << cut;
    }
  }
}

TEST(ServerSentEventParser, ALineOrAnEventPastItsBoundIsAnOverflow) {
  struct Case {
    const char* what;
    std::string stream;
    Events expected;
  } cases[] = {
      {"a line at the bound", "data: 12\n\n", {message("12")}},
      {"a line past the bound", "data: 123\n\n", {overflowMark(Kind::lineTooLong)}},
      {"an unfinished line past the bound",
       "data: a\n\ndata: 123",
       {message("a"), overflowMark(Kind::lineTooLong)}},
      {"a comment at the bound", ":1234567\n", {}},
      {"a comment past the bound", ":12345678\n", {overflowMark(Kind::lineTooLong)}},
      {"data at the bound", "data:abc\ndata:d\n\n", {message("abc\nd")}},
      {"data past the bound", "data:abc\ndata:de\n\n", {overflowMark(Kind::eventTooLarge)}},
      {"replacements count", "data:\xFF\xFF\n\n", {overflowMark(Kind::eventTooLarge)}},
      {"the bound is per event",
       "data:abc\ndata:d\n\ndata:abc\ndata:d\n\n",
       {message("abc\nd"), message("abc\nd")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseWhole(c.stream, 8, 5), c.expected) << c.what;
    EXPECT_EQ(parseBytes(c.stream, 8, 5), c.expected) << c.what;
  }
}

TEST(ServerSentEventParser, AfterAnOverflowTheTailOfTheLineIsNeverReadAsLines) {
  ServerSentEventParser parser(8, 64);
  auto overflow = thrownBy<ServerSentEventOverflow>([&] { parser.feed(asBytes("aaaaaaaaa")); });
  ASSERT_TRUE(overflow);
  EXPECT_EQ(*overflow, ServerSentEventOverflow(Kind::lineTooLong, 8));
  EXPECT_STREQ(overflow->what(), "event stream line longer than 8 bytes");
  EXPECT_EQ(thrownBy<ServerSentEventOverflow>([&] { parser.feed(asBytes("\ndata: evil\n\n")); }),
            overflow);
  EXPECT_EQ(thrownBy<ServerSentEventOverflow>([&] { parser.feedByte('\n'); }), overflow);
}

// Feeds 100 MiB made of `unit` repeated, in pieces of 64 KiB, until the parser overflows; returns
// how many bytes it consumed. Fails the test when nothing overflows.
std::size_t bytesUntilOverflow(ServerSentEventParser& parser, const std::string& unit,
                               std::size_t pieceSize, Kind expected) {
  std::string piece;
  while (piece.size() < pieceSize) piece += unit;
  piece.resize(pieceSize);
  std::size_t fed = 0;
  try {
    while (fed < (std::size_t{100} << 20)) {
      parser.feed(asBytes(piece), [](const ServerSentEvent&) { ADD_FAILURE() << "an event"; });
      fed += piece.size();
    }
  } catch (const ServerSentEventOverflow& overflow) {
    EXPECT_EQ(overflow.kind(), expected);
    return fed;
  }
  ADD_FAILURE() << "no overflow after " << fed << " bytes";
  return fed;
}

TEST(ServerSentEventParser, AHundredMebibyteLineOrEventEndsInTheOverflowWithinItsBound) {
  constexpr std::size_t kPiece = 64 * 1024;
  struct Case {
    const char* what;
    std::string unit;  // repeated for 100 MiB
    Kind kind;
    std::size_t bound;
  } cases[] = {
      {"line", "data: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", Kind::lineTooLong,
       ServerSentEventParser::kDefaultMaxLineBytes},
      {"event", "data: " + std::string(1000, 'y') + "\n", Kind::eventTooLarge,
       ServerSentEventParser::kDefaultMaxEventDataBytes},
  };
  for (const Case& c : cases) {
    PeakMemoryMeter meter;
    ServerSentEventParser parser;
    std::size_t fed = bytesUntilOverflow(parser, c.unit, kPiece, c.kind);
    std::int64_t growth = meter.growth();
    std::cout << "[          ] 100 MiB " << c.what << ": overflow after " << fed / 1024
              << " KiB fed, peak resident size grew by " << growth / 1024 << " KiB\n";
    // Consumed: the bound, plus at most the piece that passed it and the "data: " prefixes.
    EXPECT_LE(fed, c.bound + c.bound / 100 + kPiece) << c.what;
    // Held: the bound (grown geometrically, within the bound) twice at most for the data (the
    // event being collected and the last one dispatched) and the piece; far from the 100 MiB that
    // an unbounded buffer would take.
    EXPECT_LT(growth, PeakMemoryMeter::allowance(2 * c.bound + (std::int64_t{1} << 20))) << c.what;
  }
}

TEST(ServerSentEventParser, EventsAreEqualAndHashedOverAllFields) {
  ServerSentEvent a{"change", "1", "7"};
  std::hash<ServerSentEvent> hash;
  EXPECT_EQ(a, (ServerSentEvent{"change", "1", "7"}));
  EXPECT_EQ(hash(a), hash(ServerSentEvent{"change", "1", "7"}));
  for (const ServerSentEvent& other :
       {ServerSentEvent{"message", "1", "7"}, ServerSentEvent{"change", "2", "7"},
        ServerSentEvent{"change", "1", std::nullopt}, ServerSentEvent{"change", "1", ""}}) {
    EXPECT_NE(a, other);
    EXPECT_NE(hash(a), hash(other));
  }
}

}  // namespace
}  // namespace testing
}  // namespace varnel
