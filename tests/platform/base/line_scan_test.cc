#include "Varnel/platform/base/line_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace varnel {
namespace {

// What the scan must find, byte by byte.
LineScan expectedScan(std::string_view text) {
  bool ascii = true;
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    if (text[offset] == '\n' || text[offset] == '\r') return {offset, ascii};
    ascii = ascii && static_cast<unsigned char>(text[offset]) < 0x80;
  }
  return {text.size(), ascii};
}

// Lines of every length across the 16-, 64- and 128-byte strides, each with its end and an odd
// byte (or none) anywhere before or after it, read from every alignment.
TEST(LineScan, FindsTheFirstLineEndAndWhetherTheBytesBeforeItAreAscii) {
  std::mt19937 random(34);
  const char ends[] = {'\n', '\r'};
  // Among them, bytes that share their low four bits with CR or LF, or sit next to them.
  const char odd[] = {'\x80', '\xFF', '\xC3', '\x7F', '\0',   ':',    '\x8A', '\x8D',
                      '\x1A', '\x2D', '\x7D', '\x0B', '\x0C', '\x09', '\x0E'};
  for (int round = 0; round < 20000; ++round) {
    std::size_t length = std::uniform_int_distribution<std::size_t>(0, 300)(random);
    std::string text(length + 16, 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    std::size_t alignment = random() % 16;
    std::size_t size = std::uniform_int_distribution<std::size_t>(alignment, text.size())(random);
    if (random() % 4 != 0 && length + 1 < text.size()) text[length] = ends[random() % 2];
    if (random() % 2 == 0) text[random() % text.size()] = odd[random() % std::size(odd)];
    std::string_view view = std::string_view(text).substr(alignment, size - alignment);
    LineScan expected = expectedScan(view);
    LineScan scan = scanToLineEnd(view);
    ASSERT_EQ(scan.end, expected.end) << ::testing::PrintToString(std::string(view));
    ASSERT_EQ(scan.ascii, expected.ascii) << ::testing::PrintToString(std::string(view));
  }
}

// The copy finds what the scan finds, from every alignment of the text and of the copy, and
// writes the bytes before the line end, never past the text's size.
TEST(LineScan, CopyToLineEndCopiesExactlyTheLine) {
  std::mt19937 random(341);
  for (int round = 0; round < 6000; ++round) {
    std::size_t length = std::uniform_int_distribution<std::size_t>(0, 600)(random);
    std::string text(length, 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    if (random() % 4 != 0 && length > 0) text[random() % length] = random() % 2 ? '\n' : '\r';
    if (random() % 3 == 0 && length > 0) text[random() % length] = '\xC3';
    std::string_view view =
        std::string_view(text).substr(std::min<std::size_t>(random() % 32, length));
    std::string out(view.size() + 64, '#');
    std::size_t outAlignment = random() % 32;
    LineScan expected = scanToLineEnd(view);
    LineScan copied = copyToLineEnd(view, out.data() + outAlignment);
    ASSERT_EQ(copied.end, expected.end) << ::testing::PrintToString(std::string(view));
    ASSERT_EQ(copied.ascii, expected.ascii) << ::testing::PrintToString(std::string(view));
    EXPECT_EQ(out.substr(0, outAlignment), std::string(outAlignment, '#'));
    EXPECT_EQ(out.substr(outAlignment, copied.end), view.substr(0, copied.end));
    EXPECT_EQ(out.substr(outAlignment + view.size()),
              std::string(out.size() - outAlignment - view.size(), '#'))
        << "written past the text's size";
  }
}

// Walking a text line by line from block masks gives what a scan from each line's start gives,
// for lines short and long, across block edges and at the text's end; nextShort answers for the
// lines it can see and marks the others long.
TEST(LineScan, LineEndsWalksEveryLine) {
  std::mt19937 random(342);
  const std::size_t lengths[] = {0, 1, 5, 30, 63, 64, 65, 100, 127, 128, 129, 200, 700};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    while (text.size() < 1500) {
      std::string line(lengths[random() % std::size(lengths)], 'x');
      if (random() % 5 == 0 && !line.empty()) line[random() % line.size()] = '\xE9';
      text += line;
      text += "\n\r"[random() % 2];
    }
    text.resize(text.size() - random() % 40);  // often an unfinished last line
    LineEnds walk(text);
    LineEnds shortOnly(text);
    for (std::size_t from = 0; from <= text.size();) {
      LineScan expected = scanToLineEnd(std::string_view(text).substr(from));
      expected.end += from;
      LineScan found = walk.next(from);
      ASSERT_EQ(found.end, expected.end) << "round " << round << " from " << from;
      ASSERT_EQ(found.ascii, expected.ascii) << "round " << round << " from " << from;
      LineScan near = shortOnly.nextShort(from);
      if (near.end == LineEnds::kLongLine) {
        EXPECT_GE(expected.end - from, 64u) << "a short line taken for a long one";
        near = shortOnly.next(from);
      }
      ASSERT_EQ(near.end, expected.end) << "round " << round << " from " << from;
      ASSERT_EQ(near.ascii, expected.ascii) << "round " << round << " from " << from;
      from = expected.end + 1;
    }
  }
}

TEST(LineScan, EmptyAndEndlessTexts) {
  EXPECT_EQ(scanToLineEnd("").end, 0u);
  EXPECT_TRUE(scanToLineEnd("").ascii);
  std::string endless(100'000, 'x');
  EXPECT_EQ(scanToLineEnd(endless).end, endless.size());
  endless[99'999] = '\xE9';
  EXPECT_FALSE(scanToLineEnd(endless).ascii);
  endless[50'000] = '\r';
  EXPECT_EQ(scanToLineEnd(endless).end, 50'000u);
  EXPECT_TRUE(scanToLineEnd(endless).ascii);
}

}  // namespace
}  // namespace varnel
