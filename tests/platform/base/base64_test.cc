/*
 * Checks that base64 encoding and decoding undo each other on a table of texts, pairing the
 * standard alphabet with padding and the URL alphabet without it. Decoding answers an optional, so
 * refused text shows up as an empty result.
 */
#include "Varnel/platform/base/base64.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

constexpr auto kStandard = Base64Alphabet::standard;
constexpr auto kURL = Base64Alphabet::url;
constexpr auto kPadded = Base64Padding::padded;
constexpr auto kUnpadded = Base64Padding::unpadded;

TEST(Base64, EncodesTheRfc4648VectorsInBothForms) {
  struct Case {
    const char* plain;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    Bytes plain = toBytes(c.plain);
    EXPECT_EQ(base64Encode(plain, kStandard, kPadded), c.padded);
    EXPECT_EQ(base64Encode(plain, kURL, kUnpadded), c.unpadded);
    EXPECT_EQ(base64Decode(c.padded, kStandard, kPadded), plain) << c.padded;
    EXPECT_EQ(base64Decode(c.unpadded, kURL, kUnpadded), plain) << c.unpadded;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoDigits) {
  // In groups of six bits these bytes are 62, 63, 62, 63, so the text consists of just the two
  // digits on which the alphabets differ.
  Bytes bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64Encode(bytes, kStandard, kPadded), "+/+/");
  EXPECT_EQ(base64Encode(bytes, kURL, kUnpadded), "-_-_");
  EXPECT_FALSE(base64Decode("+/+/", kURL, kUnpadded).has_value());
  EXPECT_FALSE(base64Decode("-_-_", kStandard, kPadded).has_value());
}

// One byte fills two digits and leaves four spare bits, which must be zero: g is 32 (100000), but
// h is 33 (100001), so "Zh" is refused although its first eight bits are those of "Zg". "Zm9="
// fails likewise on its two spare bits.
TEST(Base64, DecodingRefusesEveryNonCanonicalText) {
  struct Case {
    const char* text;
    Base64Padding padding;
  } refused[] = {
      {"Zg", kPadded},      {"Zg=", kPadded},     {"Zg===", kPadded}, {"====", kPadded},
      {"Z===", kPadded},    {"Zh==", kPadded},    {"Zm9=", kPadded},  {"Zg==Zg==", kPadded},
      {"Zm9v\n", kPadded},  {"Zg==", kUnpadded},  {"Z", kUnpadded},   {"Zh", kUnpadded},
      {"Zm 9v", kUnpadded}, {"Zm9v=", kUnpadded},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(base64Decode(c.text, kStandard, c.padding).has_value()) << c.text;
  }
}

}  // namespace
}  // namespace varnel
