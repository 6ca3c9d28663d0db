#include "Varnel/platform/icu/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::unicode {
namespace {

TEST(Unicode, RefusesEveryIllFormedUtf8Sequence) {
  struct Case {
    const char* what;
    std::string text;
  } invalid[] = {
      {"stray continuation", "a\x80"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"overlong four-byte", "\xF0\x80\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"truncated", "\xE2\x82"},
      {"truncated at end", "ok\xF0\x9F\x98"},
      {"invalid lead", "\xFF"},
  };
  for (const Case& c : invalid) {
    EXPECT_FALSE(isValidUtf8(c.text)) << c.what;
    EXPECT_FALSE(scalarCount(c.text)) << c.what;
    EXPECT_FALSE(nfc(c.text)) << c.what;
    EXPECT_FALSE(lowercased(c.text)) << c.what;
  }
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_TRUE(isValidUtf8(std::string("a\0b", 3)));
}

TEST(Unicode, CountsScalarsNotBytesOrUtf16Units) {
  EXPECT_EQ(scalarCount(""), 0u);
  EXPECT_EQ(scalarCount("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);  // a, é, 😀
}

TEST(Unicode, ComposesToNfc) {
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");         // e + U+0301 -> é
  EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");          // already composed
  EXPECT_EQ(nfc("\xE2\x84\xAB"), "\xC3\x85");      // Angstrom sign -> Å
  EXPECT_EQ(nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");  // ligature fi stays (NFC, not NFKC)
}

TEST(Unicode, LowerCasesWithTheRootLocalesFullMapping) {
  EXPECT_EQ(lowercased("REPORT"), "report");
  EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");  // İ -> i + U+0307, not the Turkish ı/i
  EXPECT_EQ(lowercased("I"), "i");                 // never dotless ı
  EXPECT_EQ(lowercased("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");      // ΟΔΟΣ -> οδος with a final sigma
  EXPECT_EQ(lowercased("\xC3\x9F"), "\xC3\x9F");      // ß has no lower-case change
  EXPECT_EQ(lowercased("\xE1\xBA\x9E"), "\xC3\x9F");  // capital ẞ -> ß
}

TEST(Unicode, TrimsWhiteSpaceAndLineBreaksAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {" \t\n\r\v\f report \n", "report"},
      // No-break space and ideographic space before; line and paragraph separators and NEL after.
      {"\xC2\xA0\xE3\x80\x80"
       "a b"
       "\xE2\x80\xA8\xE2\x80\xA9\xC2\x85",
       "a b"},
      // A zero-width space is a format character, not a space.
      {"\xE2\x80\x8B"
       "x"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x"
       "\xE2\x80\x8B"},
      {" \n ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.expected);
  EXPECT_EQ(trimmingWhitespaceAndNewlines(" \xFF "), std::nullopt);
}

}  // namespace
}  // namespace varnel::unicode
