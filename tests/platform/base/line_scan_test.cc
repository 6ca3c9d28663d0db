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

// Lines of every length across the 16- and 64-byte strides, each with its end and a non-ASCII
// byte (or none) anywhere before or after it, read from every alignment.
TEST(LineScan, FindsTheFirstLineEndAndWhetherTheBytesBeforeItAreAscii) {
  std::mt19937 random(34);
  const char ends[] = {'\n', '\r'};
  const char odd[] = {'\x80', '\xFF', '\xC3', '\x7F', '\0', ':'};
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
