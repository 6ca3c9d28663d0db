/*
 * Checks how file names are compared, padded and encrypted. nameKey reduces a name to a form in
 * which case and accent composition no longer matter, and hmac runs over that form so equal names
 * can be matched without revealing them. encrypt instead keeps the case, normalizes to NFC, pads
 * to blocks of 32 bytes and seals; decrypt limits the length, opens the seal and removes the
 * padding. Each stage has its own error, and the tests fix which one a bad input meets.
 */
#include "Varnel/crypto/name_cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "Varnel/crypto/seal.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::errorOf;
using testing::invalid;

TEST(NameKey, FoldsNamesThatTheSystemTreatsAsTheSame) {
  struct Case {
    const char* what;
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"case", "REPORT", "report", true},
      {"mixed case", "Report", "rEPORT", true},
      {"decomposed accent", "Cafe\xCC\x81", "caf\xC3\xA9", true},
      {"capital, small and final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},
      {"small sigma against final sigma", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},
      {"German capital sharp s",
       "STRA\xE1\xBA\x9E"
       "E",
       "stra\xC3\x9F"
       "e",
       true},
      // Lower-casing is not full case folding: sharp s does not become "ss".
      {"sharp s against ss",
       "stra\xC3\x9F"
       "e",
       "strasse", false},
      // The root locale's mapping: İ becomes i + U+0307, not a plain i.
      {"Turkish dotted capital I", "\xC4\xB0stanbul", "i\xCC\x87stanbul", true},
      {"dotted I against plain i", "\xC4\xB0stanbul", "istanbul", false},
      {"compatibility forms stay apart", "\xEF\xAC\x81le", "file", false},
  };
  // The keys are compared with each other and not with a fixed text, so the table states which
  // names collide. The exact key bytes are checked for two names after the loop.
  for (const Case& c : cases) {
    EXPECT_EQ(NameCipher::nameKey(c.a) == NameCipher::nameKey(c.b), c.same) << c.what;
  }
  // The key ends in the small sigma, not the final one, although the capital stood at the end of
  // the word.
  EXPECT_EQ(NameCipher::nameKey("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83");
  EXPECT_EQ(NameCipher::nameKey("\xC4\xB0"), "i\xCC\x87");
}

TEST(NameKey, RefusesInvalidUtf8) {
  // In order: a byte that never occurs in UTF-8, an overlong form, an encoded surrogate, and a
  // sequence cut off before its last byte.
  for (const char* name : {"a\xFF", "\xC0\xAF", "\xED\xA0\x80", "abc\xE2\x82"}) {
    EXPECT_EQ(errorOf([&] { NameCipher::nameKey(name); }), invalid("name is not valid UTF-8"));
  }
}

TEST(NameKey, FoldSigmaChangesOnlyTheFinalSigma) {
  // The capital sigma at the end stays as it is, so foldSigma does no lower-casing; nameKey needs
  // a separate step for that.
  EXPECT_EQ(NameCipher::foldSigma("\xCF\x82\xCF\x82x\xCF\x83\xCE\xA3"),
            "\xCF\x83\xCF\x83x\xCF\x83\xCE\xA3");
  EXPECT_EQ(NameCipher::foldSigma(""), "");
}

// Sizes round up to a multiple of 32. A name of exactly 32 bytes gets no extra block and no
// terminator, so unpad must also accept a block without a zero byte.
TEST(NameCipher, PadsTheNfcBytesToWholeBlocks) {
  struct Case {
    std::string name;
    std::size_t padded;
  } cases[] = {{"a", 32},
               {std::string(31, 'b'), 32},
               {std::string(32, 'c'), 32},
               {std::string(33, 'd'), 64},
               {"e\xCC\x81", 32}};
  SymmetricKey key = SymmetricKey::random();
  for (const Case& c : cases) {
    Bytes padded = NameCipher::pad(c.name);
    ASSERT_EQ(padded.size(), c.padded) << c.name;
    // The decomposed letter takes 3 bytes going in and 2 coming out, because pad normalizes before
    // it fills up the block.
    std::string composed = c.name == "e\xCC\x81" ? "\xC3\xA9" : c.name;
    EXPECT_EQ(NameCipher::unpad(padded), composed);
    EXPECT_EQ(NameCipher::encrypt(c.name, key).size(), 29 + c.padded);
  }
  // Zero bytes are the padding, so a name containing one could not be told from its padding
  // afterwards. The explicit lengths keep the NUL inside these strings.
  for (const std::string& bad : {std::string(), std::string("a\0b", 3), std::string(1, '\0')}) {
    EXPECT_EQ(errorOf([&] { NameCipher::pad(bad); }), invalid("name is empty or contains NUL"));
    EXPECT_EQ(errorOf([&] { NameCipher::encrypt(bad, key); }),
              invalid("name is empty or contains NUL"));
  }
}

TEST(NameCipher, UnpadRefusesAnythingButAValidPaddedName) {
  Bytes oneByteInTwoBlocks(64, 0);
  oneByteInTwoBlocks[0] = 'x';
  // More padding than necessary is accepted: unpad does not insist on the smallest number of
  // blocks.
  EXPECT_EQ(NameCipher::unpad(oneByteInTwoBlocks), "x");
  Bytes invalidUtf8(32, 0);
  invalidUtf8[0] = 0xC3;
  // In order: no bytes, padding without a name, two lengths that are not multiples of 32, and a
  // lead byte whose continuation is missing. All share one message.
  Bytes cases[] = {Bytes{}, Bytes(32, 0), Bytes(31, 'a'), Bytes(33, 'a'), invalidUtf8};
  for (const Bytes& bytes : cases) {
    EXPECT_EQ(errorOf([&] { NameCipher::unpad(bytes); }), invalid("invalid padded name"));
  }
}

TEST(NameCipher, OpensOnlyWithTheNameKeyAndRefusesTamperedNames) {
  SymmetricKey key = SymmetricKey::random();
  Bytes sealed = NameCipher::encrypt("Quarterly report.pdf", key);
  EXPECT_EQ(NameCipher::decrypt(sealed, key), "Quarterly report.pdf");
  EXPECT_EQ(errorOf([&] { NameCipher::decrypt(sealed, SymmetricKey::random()); }),
            E2ECryptoError::authentication());
  Bytes altered = sealed;
  altered[20] ^= 1;
  EXPECT_EQ(errorOf([&] { NameCipher::decrypt(altered, key); }), E2ECryptoError::authentication());
  // A blob that opens but holds no padded name.
  Bytes notPadded = Seal::seal(Bytes(32, 0), key, Seal::Label::name, {});
  // The seal itself is valid here, so the error comes from the unpadding step after it.
  EXPECT_EQ(errorOf([&] { NameCipher::decrypt(notPadded, key); }), invalid("invalid padded name"));
  // A blob sealed for another purpose under the same key.
  Bytes otherPurpose = Seal::seal(NameCipher::pad("x"), key, Seal::Label::dropName, {});
  // Key and padding are both right, and the label alone differs. That is enough to fail
  // authentication, so a drop name can't be passed off as a stored one.
  EXPECT_EQ(errorOf([&] { NameCipher::decrypt(otherPurpose, key); }),
            E2ECryptoError::authentication());
}

TEST(NameCipher, RefusesOverLongNamesOnBothSides) {
  SymmetricKey key = SymmetricKey::random();
  // 1,056 bytes pad to 1,056 and seal to 1,085 bytes, the longest that opens.
  std::string longest(1056, 'n');
  Bytes sealed = NameCipher::encrypt(longest, key);
  EXPECT_EQ(sealed.size(), 1085u);
  EXPECT_EQ(NameCipher::decrypt(sealed, key), longest);
  // One byte more would seal to 1,117 bytes, which no device could open again.
  EXPECT_EQ(errorOf([&] { NameCipher::encrypt(std::string(1057, 'n'), key); }),
            invalid("name too long"));
  // The decryption limit is checked before anything else, even on garbage.
  EXPECT_EQ(errorOf([&] { NameCipher::decrypt(Bytes(1101, 0xFF), key); }),
            invalid("encrypted name too long"));
  // One byte less than the refused length passes the size check, and the blob then fails as a
  // forgery. The limit on the sealed size thus lies above the 1,085 bytes that the longest name
  // needs.
  EXPECT_EQ(errorOf([&] { NameCipher::decrypt(Bytes(1100, 0x01), key); }),
            E2ECryptoError::authentication());
}

TEST(NameCipher, HmacIsKeyedLowerCaseHexOfTheNameKey) {
  SymmetricKey key = SymmetricKey::random();
  std::string mac = NameCipher::hmac("Report", key);
  ASSERT_EQ(mac.size(), 64u);
  EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Case makes no difference because the MAC is taken over the name key. Looking up a name by its
  // MAC therefore ignores case, and the last check shows the same for accent composition.
  EXPECT_EQ(NameCipher::hmac("REPORT", key), mac);
  EXPECT_EQ(NameCipher::hmac("report", key), mac);
  EXPECT_NE(NameCipher::hmac("report", SymmetricKey::random()), mac);
  EXPECT_NE(NameCipher::hmac("report2", key), mac);
  EXPECT_EQ(NameCipher::hmac("Cafe\xCC\x81", key), NameCipher::hmac("CAF\xC3\x89", key));
}

}  // namespace
}  // namespace varnel
