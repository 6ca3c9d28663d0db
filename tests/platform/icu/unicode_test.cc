/*
 * Checks the Unicode functions by feeding them byte strings and comparing what comes back, mostly
 * from tables of named cases. The functions come in two kinds: some refuse ill-formed UTF-8, while
 * the decoder accepts such bytes and writes U+FFFD in their place. The last two tests generate
 * input with a seeded generator and use ICU's converter as the reference, through a helper that
 * goes from UTF-8 to UTF-16 and back. Text is spelled as byte escapes where its exact encoding
 * matters, so that composed and decomposed forms stay distinct.
 */
#include "Varnel/platform/icu/unicode.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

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
    EXPECT_FALSE(utf16Length(c.text)) << c.what;
    EXPECT_FALSE(characterBoundaries(c.text)) << c.what;
    EXPECT_FALSE(replacingCanonicalEquivalents(c.text, "a", "~")) << c.what;
    // Text and target are validated separately: here the text is fine and the ill-formed target
    // alone must refuse the call.
    EXPECT_FALSE(replacingCanonicalEquivalents("a", c.text, "~")) << c.what;
  }
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  // The explicit length keeps the NUL inside the string. Built from a plain literal it would end
  // at the NUL and test just "a".
  EXPECT_TRUE(isValidUtf8(std::string("a\0b", 3)));
}

TEST(Unicode, CountsScalarsNotBytesOrUtf16Units) {
  EXPECT_EQ(scalarCount(""), 0u);
  // The text has 7 bytes (1 + 2 + 4) and 4 UTF-16 units (1 + 1 + 2), so a result of 3 can only be
  // the scalar count.
  EXPECT_EQ(scalarCount("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);  // a, é, 😀
}

TEST(Unicode, CountsUtf16UnitsTwoForEveryScalarAboveTheBasicPlane) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("a\xC3\xA9\xE2\x82\xAC"), 3u);             // a, é, €
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"), 4u);  // 😀, U+10FFFF
  // These two scalars sit on either side of the limit: U+FFFF still fits one unit and U+10000
  // needs a surrogate pair, so 1 + 2 = 3.
  EXPECT_EQ(utf16Length("\xEF\xBF\xBF\xF0\x90\x80\x80"), 3u);      // U+FFFF, U+10000
  EXPECT_EQ(utf16Length(std::string("a\0b", 3)), 3u);
}

// Each case is a list of characters; their concatenation must split exactly there.
TEST(Unicode, FindsUserPerceivedCharacters) {
  // The flags row has four regional indicators with nothing between them. They pair from the left,
  // 8 bytes a flag, which gives the boundaries 0, 8 and 16.
  struct Case {
    const char* what;
    std::vector<std::string> characters;
  } cases[] = {
      {"empty", {}},
      {"ASCII", {"a", "b", "."}},
      {"combining acute", {"e\xCC\x81", "x"}},
      {"two combining marks", {"a\xCC\x81\xCC\xA3", "."}},
      {"CR LF is one", {"\r\n", "z"}},
      {"emoji", {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
      {"skin tone", {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "k"}},
      {"family joined by ZWJ",
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "!"}},
      {"flags pair up", {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"}},
      {"Hangul jamo syllable", {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "a"}},
      {"dot with a combining mark", {"a", ".\xCC\x81", "b"}},
  };
  for (const Case& c : cases) {
    std::string text;
    // Boundaries are byte offsets and include both ends of the text. "e" + U+0301 followed by "x"
    // gives {0, 3, 4}, and empty text gives {0} rather than an empty list.
    std::vector<std::size_t> expected{0};
    for (const std::string& character : c.characters) {
      text += character;
      expected.push_back(text.size());
    }
    EXPECT_EQ(characterBoundaries(text), expected) << c.what;
  }
}

// A match has to be canonically equivalent to the target and cover whole characters. Text outside
// the matches keeps its own bytes, so the function cannot simply normalise its input and return
// that.
TEST(Unicode, ReplacesCanonicallyEquivalentStretchesOnly) {
  const std::string composedHome = "/home/Zo\xC3\xAB";     // ë as one scalar
  // This spelling is 11 bytes long and the composed one 10, so a plain byte search for either
  // would miss the other.
  const std::string decomposedHome = "/home/Zoe\xCC\x88";  // e + U+0308
  struct Case {
    const char* what;
    std::string text;
    std::string target;
    std::string expected;
  } cases[] = {
      {"same form", composedHome + "/x", composedHome, "~/x"},
      {"decomposed text, composed target", decomposedHome + "/x", composedHome, "~/x"},
      {"composed text, decomposed target", composedHome + "/x", decomposedHome, "~/x"},
      {"every occurrence, other text kept unnormalised",
       "a" + decomposedHome + " e\xCC\x81 " + composedHome, composedHome, "a~ e\xCC\x81 ~"},
      {"blind to word boundaries", "/home/anna/x", "/home/ann", "~a/x"},
      {"case-sensitive", "/HOME/ANN/x", "/home/ann", "/HOME/ANN/x"},
      {"not a whole character: combining mark follows", "/home/joe\xCC\x81/x", "/home/joe",
       "/home/joe\xCC\x81/x"},
      {"not a whole character: inside a precomposed one", "/home/jo\xC3\xA9/x", "/home/joe",
       "/home/jo\xC3\xA9/x"},
      {"inside a Hangul syllable", "\xEA\xB0\x81", "\xEA\xB0\x80",
       "\xEA\xB0\x81"},  // 각 holds the jamo of 가 and one more
      {"without overlap, left to right", "aaaa", "aa", "~~"},
      {"empty target", "abc", "", "abc"},
      {"nothing found", "abc", "x", "abc"},
  };
  // In "aaaa" the search goes on after the match at 0, so the next one starts at 2 and the
  // overlapping one at 1 is passed over: two tildes. An empty target leaves the text as it is
  // instead of matching at every position.
  for (const Case& c : cases) {
    EXPECT_EQ(replacingCanonicalEquivalents(c.text, c.target, "~"), c.expected) << c.what;
  }
}

TEST(Unicode, ComposesToNfc) {
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");         // e + U+0301 -> é
  EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");          // already composed
  // U+212B is a single scalar yet not in NFC, because it has a canonical mapping to U+00C5. Text
  // without combining marks may therefore still change.
  EXPECT_EQ(nfc("\xE2\x84\xAB"), "\xC3\x85");      // Angstrom sign -> Å
  EXPECT_EQ(nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");  // ligature fi stays (NFC, not NFKC)
}

// Lower-casing can change the byte length: İ grows from 2 bytes to 3 and ẞ shrinks from 3 to 2.
// Offsets into the original do not carry over to the result.
TEST(Unicode, LowerCasesWithTheRootLocalesFullMapping) {
  EXPECT_EQ(lowercased("REPORT"), "report");
  EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");  // İ -> i + U+0307, not the Turkish ı/i
  EXPECT_EQ(lowercased("I"), "i");                 // never dotless ı
  // The sigma depends on its neighbours: at the end of a word it becomes U+03C2, while a mapping
  // of one scalar at a time would give U+03C3.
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
  // The bad byte lies between the spaces, where trimming would stop, and the call is still
  // refused. The empty optional differs from the empty string that an all-space text gives.
  EXPECT_EQ(trimmingWhitespaceAndNewlines(" \xFF "), std::nullopt);
}

// A line break stops the trimming even with spaces behind it: "\n /a \r" comes back unchanged
// because its outermost characters are line breaks.
TEST(Unicode, TrimmingWhitespaceKeepsLineBreaks) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {" \t /a/b \t ", "/a/b"},
      // No-break and ideographic spaces are white space; line feed, carriage return, line
      // separator and NEL are line breaks and stay.
      {"\xC2\xA0\xE3\x80\x80/a\xC2\xA0", "/a"},
      {"\n /a \r", "\n /a \r"},
      {"/a\xE2\x80\xA8\xC2\x85", "/a\xE2\x80\xA8\xC2\x85"},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimmingWhitespace(c.text), c.expected);
  EXPECT_EQ(trimmingWhitespace(" \xFF "), std::nullopt);
}

// Builds the expected output for a number of replacements; the three bytes are U+FFFD in UTF-8.
std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\xEF\xBF\xBD";
  return out;
}

// The longest start of a sequence that could still have become well-formed counts as one error,
// and a byte that fits nowhere is an error by itself. E2 82 before "x" gives one U+FFFD, but E0 80
// AF gives three, since 80 may not follow E0.
TEST(Unicode, DecoderReplacesEachMaximalSubpartOnce) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"well-formed", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"truncated two-byte at end", "a\xC3", "a" + replacements(1)},
      {"truncated three-byte", "\xE2\x82x", replacements(1) + "x"},
      {"truncated four-byte", "\xF0\x9F\x98x", replacements(1) + "x"},
      {"truncated four-byte at end", "\xF0\x9F\x98", replacements(1)},
      {"overlong two-byte", "\xC0\xAF", replacements(2)},
      {"overlong C1 lead", "\xC1\xBF", replacements(2)},
      {"overlong three-byte", "\xE0\x80\xAF", replacements(3)},
      {"overlong four-byte", "\xF0\x80\x80\xAF", replacements(4)},
      {"surrogate", "\xED\xA0\x80", replacements(3)},
      {"highest non-surrogate before them", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replacements(4)},
      {"lead above F4", "\xF5\x80\x80\x80", replacements(4)},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + replacements(2) + "b"},
      {"FE and FF", "\xFE\xFF", replacements(2)},
      {"lead followed by a new lead", "\xE2\xE2\x82\xAC", replacements(1) + "\xE2\x82\xAC"},
      {"Unicode's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + replacements(3) + "b" + replacements(1) + "c" + replacements(2) + "d"},
  };
  for (const Case& c : cases) {
    std::string decoded = decodeReplacingInvalid(c.bytes);
    EXPECT_EQ(decoded, c.expected) << c.what;
    // Replacement has to yield well-formed text, or the functions that refuse bad input would
    // reject what the decoder returns.
    EXPECT_TRUE(isValidUtf8(decoded)) << c.what;
  }
}

// ICU's own converter, the reference for where replacements go.
std::string icuDecoded(const std::string& bytes) {
  // One unit per byte is enough: a bad byte costs at most one U+FFFD and a four-byte sequence
  // makes two units. The extra unit leaves room for ICU's terminating NUL.
  std::vector<UChar> units(bytes.size() + 1);
  std::int32_t length = 0;
  // ICU functions do nothing when the status they are given already holds a failure, so it must
  // start as U_ZERO_ERROR, and a failed first conversion also disables the second.
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), static_cast<std::int32_t>(units.size()), &length, bytes.data(),
                       static_cast<std::int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  // A UTF-16 unit becomes at most three bytes of UTF-8, and a surrogate pair takes four for its
  // two units. The last byte is for the NUL.
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  std::int32_t outLength = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &outLength, units.data(), length,
              &status);
  EXPECT_TRUE(U_SUCCESS(status));
  // Without this cut the unused rest of the buffer would stay in the string as NULs and break the
  // comparison.
  out.resize(static_cast<std::size_t>(outLength));
  return out;
}

TEST(Unicode, DecoderAgreesWithIcuOnRandomBytes) {
  // A fixed seed makes the run repeatable, so a failing round comes up again with the same
  // standard library.
  std::mt19937 random(20261216);
  // Bytes drawn mostly from the ranges where UTF-8's rules have edges.
  const std::uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                      0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                      0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(interesting) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    // The length is drawn once, when the loop starts. It may be 0, so empty input is covered as
    // well.
    for (int i = length(random); i > 0; --i)
      bytes.push_back(static_cast<char>(interesting[pick(random)]));
    ASSERT_EQ(decodeReplacingInvalid(bytes), icuDecoded(bytes)) << ::testing::PrintToString(bytes);
  }
}

// Outside text is mostly ASCII, which the decoder skips eight bytes at a time: bad bytes at every
// alignment of such runs, and the appending form adding to what the text already holds.
TEST(Unicode, DecoderAgreesWithIcuOnLongMostlyAsciiText) {
  std::mt19937 random(34);
  const std::string odd[] = {"\x80",
                             "\xFF",
                             "\xC3",
                             "\xC3\xA9",
                             "\xE2\x82",
                             "\xE2\x82\xAC",
                             "\xF0\x9F\x98\x80",
                             "\xED\xA0\x80",
                             std::string(1, '\0')};
  std::uniform_int_distribution<std::size_t> pickOdd(0, std::size(odd) - 1);
  std::uniform_int_distribution<int> run(0, 40);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    // The count runs down to 0 inclusive, giving one to six parts. Each is a run of 0 to 40
    // letters followed by one entry of the odd list, so the odd bytes land at varying offsets.
    for (int part = run(random) % 6; part >= 0; --part) {
      for (int i = run(random); i > 0; --i) bytes.push_back(static_cast<char>('a' + i % 26));
      bytes += odd[pickOdd(random)];
    }
    ASSERT_EQ(decodeReplacingInvalid(bytes), icuDecoded(bytes)) << ::testing::PrintToString(bytes);
    std::string appended = "kept\n";
    appendDecodedReplacingInvalid(appended, bytes);
    ASSERT_EQ(appended, "kept\n" + icuDecoded(bytes));
  }
}

}  // namespace
}  // namespace varnel::unicode
