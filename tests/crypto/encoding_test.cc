/*
 * Checks the small helpers that the crypto formats are built on: base64url and hex text, ObjectId
 * parsing, length checks, hashing of several parts, byte comparison and the error type. The text
 * decoders report bad input through a result that tests false, while objectIdBytes and
 * requireLength throw an E2ECryptoError. The exact messages matter, because errors compare equal
 * only when their messages do, and the other crypto tests rely on that.
 */
#include "Varnel/crypto/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::errorOf;
using testing::fromHex;
using testing::invalid;

TEST(Base64URL, EncodesRfc4648VectorsInTheUrlAlphabetWithoutPadding) {
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {toBytes(""), ""},
      {toBytes("f"), "Zg"},
      {toBytes("fo"), "Zm8"},
      {toBytes("foo"), "Zm9v"},
      {toBytes("foob"), "Zm9vYg"},
      {toBytes("fooba"), "Zm9vYmE"},
      {toBytes("foobar"), "Zm9vYmFy"},
      // The two characters that differ from standard base64 ("+" and "/").
      {fromHex("fbff"), "-_8"},
      {fromHex("fbefbe"), "----"},
      {fromHex("ffffff"), "____"},
      {Bytes{0x00}, "AA"},
  };
  // Each pair runs in both directions. The empty text must decode to a present but empty value,
  // which is different from a refusal.
  for (const Case& c : cases) {
    EXPECT_EQ(base64URLEncode(c.bytes), c.text);
    EXPECT_EQ(base64URLDecode(c.text), c.bytes) << c.text;
  }
  // Without padding, n bytes take 4n/3 characters rounded up: 12 give 16, 16 give 22 and 32 give
  // 43.
  EXPECT_EQ(base64URLEncode(Bytes(12, 7)).size(), 16u);
  EXPECT_EQ(base64URLEncode(Bytes(16, 7)).size(), 22u);
  EXPECT_EQ(base64URLEncode(Bytes(32, 0xff)).size(), 43u);
}

// A byte string has a single accepted spelling, so two different texts can't stand for the same
// value. "Zg" and "Zh" share their first 8 bits, but the last 4 of their 12 bits are unused and
// must be zero, which "Zh" breaks.
TEST(Base64URL, DecodesOnlyCanonicalText) {
  const char* refused[] = {
      "AB",           // non-zero unused bits
      "Zh",           // "f" with a stray low bit
      "Zm9=",         // padding
      "AA==",         // padding
      "A",            // length 1 mod 4
      "AAAAA",        // length 1 mod 4
      "Zm+v",         // standard alphabet
      "Zm/v",         // standard alphabet
      "Zm9 v",        // white space
      "Zm9v\n",       // line break
      "Zm9\xC3\xA9",  // non-ASCII
  };
  for (const char* text : refused) EXPECT_FALSE(base64URLDecode(text)) << text;
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hexEncode(fromHex("000aff10")), "000aff10");
  EXPECT_EQ(hexEncode({}), "");
  EXPECT_EQ(hexDecode("0aFf"), (Bytes{0x0a, 0xff}));
  EXPECT_EQ(hexDecode(""), Bytes{});
  // These cover an odd length, characters that are not hex digits, leading white space and a "0x"
  // prefix.
  for (const char* text : {"abc", "zz", "0g", " 0a", "0x"}) EXPECT_FALSE(hexDecode(text)) << text;
}

TEST(ObjectIdBytes, AcceptsExactly24HexDigitsOfEitherCase) {
  EXPECT_EQ(objectIdBytes("0123456789ABCDEF01234567"), fromHex("0123456789abcdef01234567"));
  EXPECT_EQ(objectIdBytes("0123456789abcdef01234567"), fromHex("0123456789abcdef01234567"));
  // In order: 23 digits, 25 digits, 24 characters ending in a non-digit, nothing at all, and 24
  // characters with a space among them. The last shows that a length check alone is not enough.
  for (const char* bad : {"0123456789abcdef0123456", "0123456789abcdef012345678",
                          "0123456789abcdef0123456g", "", "0123456789abcdef 1234567"}) {
    EXPECT_EQ(errorOf([&] { objectIdBytes(bad); }), invalid("invalid ObjectId")) << bad;
  }
}

TEST(RequireLength, ReturnsTheDataOrNamesTheExpectedAndActualLengths) {
  Bytes data(16, 1);
  // Comparing the pointers proves that the result is a view of the caller's bytes and not a copy,
  // so those bytes must outlive it.
  EXPECT_EQ(requireLength(data, 16, "file key").data(), data.data());
  EXPECT_TRUE(requireLength({}, 0, "nothing").empty());
  EXPECT_EQ(errorOf([&] { requireLength(data, 32, "file key"); }),
            invalid("file key must be 32 bytes, got 16"));
}

TEST(Sha256Parts, HashesTheConcatenationWithoutSeparators) {
  // Part boundaries leave no trace in the digest, so a caller that needs them to count must use
  // parts of fixed or otherwise known length.
  EXPECT_EQ(sha256Parts({asBytes("ab"), asBytes("c")}), sha256Parts({asBytes("abc")}));
  EXPECT_EQ(testing::toHex(sha256Parts({asBytes("ab"), asBytes("c")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(testing::toHex(sha256Parts({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ConstantTimeEqual, ComparesLengthsThenEveryByte) {
  EXPECT_TRUE(constantTimeEqual({}, {}));
  EXPECT_TRUE(constantTimeEqual(fromHex("0102"), fromHex("0102")));
  // The shorter value is a prefix of the longer one, so comparing just the common bytes would
  // wrongly accept it. The next two cases differ in the last and in the first byte.
  EXPECT_FALSE(constantTimeEqual(fromHex("0102"), fromHex("010203")));
  EXPECT_FALSE(constantTimeEqual(fromHex("010203"), fromHex("010204")));
  EXPECT_FALSE(constantTimeEqual(fromHex("ff0203"), fromHex("010203")));
}

TEST(E2ECryptoError, HasItsCodesAndComparesMessagesExactly) {
  EXPECT_EQ(invalid("x").code(), "invalid-input");
  EXPECT_EQ(E2ECryptoError::unsupportedFormat().code(), "unsupported-format");
  EXPECT_EQ(E2ECryptoError::authentication().code(), "authentication");
  EXPECT_EQ(E2ECryptoError::checksum().code(), "checksum");
  EXPECT_EQ(E2ECryptoError::commitment().code(), "commitment");
  EXPECT_EQ(invalid("a"), invalid("a"));
  EXPECT_FALSE(invalid("a") == invalid("A"));
  EXPECT_FALSE(E2ECryptoError::checksum() == E2ECryptoError::commitment());
  // The text of what() is the code, a colon and a space, then the message.
  EXPECT_STREQ(invalid("invalid ObjectId").what(), "invalid-input: invalid ObjectId");
}

}  // namespace
}  // namespace varnel
