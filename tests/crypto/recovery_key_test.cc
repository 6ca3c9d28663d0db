/*
 * Pins the text form of a recovery key and the wrapping of a master key under it. The text carries
 * 30 key bytes and a checksum; the parser forgives case, spacing and look-alike letters, then
 * reports the first fault in the order characters, length, checksum. For wrapping, the recovery
 * key yields a key-encryption key that seals the master key with the user's identifier bound in,
 * so a wrap opens only with both.
 */
#include "Varnel/crypto/recovery_key.h"

#include <gtest/gtest.h>

#include <string>

#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/seal.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::byteRun;
using testing::errorOf;
using testing::fixedMasterKey;
using testing::fixedNonce;
using testing::invalid;
using testing::kFixedObjectId;
using testing::kOtherObjectId;
using testing::toHex;

// The text for key bytes 00 to 1d, five bits a symbol: 240 bits make the first 48 symbols, and the
// last group of four is the checksum. Bytes 00 01 02 03 04 split into 0, 0, 0, 16, 4, 0, 24, 4,
// which the alphabet writes as 000G40R4.
constexpr const char* kDisplay = "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-6EF2";

TEST(RecoveryKey, DisplaysTheKnownTextAndParsesItBack) {
  RecoveryKey key(byteRun(30, 0));
  EXPECT_EQ(key.displayString(), kDisplay);
  EXPECT_EQ(RecoveryKey::parse(kDisplay), key);
  EXPECT_EQ(RecoveryKey(Bytes(30, 0)).displayString(),
            "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-5AYF");

  RecoveryKey fresh = RecoveryKey::generate();
  std::string text = fresh.displayString();
  // 52 symbols in 13 groups of four, plus the 12 hyphens between them.
  ASSERT_EQ(text.size(), 64u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(text[i], '-');
    } else {
      EXPECT_NE(RecoveryKey::alphabet.find(text[i]), std::string_view::npos) << text;
    }
  }
  EXPECT_EQ(RecoveryKey::parse(text), fresh);
  EXPECT_NE(RecoveryKey::generate(), fresh);
}

TEST(RecoveryKey, ParsesTheTextHoweverItWasTyped) {
  RecoveryKey expected(byteRun(30, 0));
  // Separators are dropped wherever they stand rather than matched by position, so none at all, a
  // doubled hyphen and a line break in the middle are equally good.
  const char* forms[] = {
      "000g-40r4-0m30-e209-185g-r38e-1w81-24gk-2gah-c5rr-34d1-p70x-6ef2",
      "000G 40R4 0M30 E209 185G R38E 1W81 24GK 2GAH C5RR 34D1 P70X 6EF2",
      "000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X6EF2",
      "  000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-6EF2\n",
      "000G--40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-6EF2",
      "000G-40R4-0M30-E209\r\n185G-R38E-1W81-24GK\t2GAH-C5RR-34D1-P70X-6EF2",
      // Confusable letters: I, i, L, l read as 1; O, o read as 0.
      "OoOG-40R4-0M30-E209-I85G-R38E-lW81-24GK-2GAH-C5RR-34D1-P70X-6EF2",
      "000G-40R4-0M30-E209-i85G-R38E-LW81-24GK-2GAH-C5RR-34D1-P70X-6EF2",
  };
  for (const char* text : forms) EXPECT_EQ(RecoveryKey::parse(text), expected) << text;
}

TEST(RecoveryKey, RefusesBadTextWithTheFirstErrorThatApplies) {
  // 000G.40R4 is too short and also has a bad character, and the character is what gets reported.
  // U is outside the alphabet and, unlike I, L and O, is not read as a digit. Changing the last
  // symbol from 2 to 3 flips a single bit of the checksum, which is enough to be refused.
  struct Case {
    // A std::string rather than a const char*, so that the case with an embedded NUL keeps its
    // fifth byte; a C string would end before it.
    std::string text;
    E2ECryptoError error;
  } cases[] = {
      {"000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-6EFU",
       invalid("recovery key has invalid characters")},
      {"000G.40R4", invalid("recovery key has invalid characters")},
      {"000G_40R4", invalid("recovery key has invalid characters")},
      // Non-ASCII is refused before the length is looked at.
      {"000G\xC2\xA0"
       "40R4",
       invalid("recovery key has invalid characters")},
      {"\xC3\xA9", invalid("recovery key has invalid characters")},
      {std::string("000G\0", 5), invalid("recovery key has invalid characters")},
      {"000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-6EF",
       invalid("recovery key has the wrong length")},
      {"000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-6EF22",
       invalid("recovery key has the wrong length")},
      {"", invalid("recovery key has the wrong length")},
      {" - -\n", invalid("recovery key has the wrong length")},
      // One symbol of the key part changed; the last symbol one bit off.
      {"100G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-6EF2",
       E2ECryptoError::checksum()},
      {"000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-6EF3",
       E2ECryptoError::checksum()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { RecoveryKey::parse(c.text); }), c.error) << c.text;
  }
  EXPECT_EQ(errorOf([] { RecoveryKey(Bytes(29)); }),
            invalid("recovery key must be 30 bytes, got 29"));
}

TEST(RecoveryKey, WrapsTheMasterKeyForOneUser) {
  RecoveryKey key(byteRun(30, 0));
  EXPECT_EQ(toHex(key.kek().bytes()),
            "6698f5381eca3da2a1cb95fe9330bddeec39a68e0c2c4ed10a824df8921d479c");
  // A given nonce makes the result repeatable: version 01, the nonce a0 to ab, 32 encrypted bytes
  // and a 16-byte tag, 61 bytes in all.
  Bytes wrap = key.wrapMasterKey(fixedMasterKey(), kFixedObjectId, fixedNonce());
  EXPECT_EQ(toHex(wrap),
            "01a0a1a2a3a4a5a6a7a8a9aaabe33b435535f39724d96d5ad62d9dab16ef55b6f53750ee6cd28bdeec8f58"
            "98c3da15e2eb33153416ae034958f2dc95b4");
  EXPECT_EQ(key.wrapMasterKey(fixedMasterKey(), kFixedObjectId, fixedNonce()), wrap);
  EXPECT_EQ(key.unwrapMasterKey(wrap, kFixedObjectId), fixedMasterKey());

  // Without a nonce argument a fresh one is used, so two wraps of one key differ though both open.
  Bytes first = key.wrapMasterKey(fixedMasterKey(), kFixedObjectId);
  Bytes second = key.wrapMasterKey(fixedMasterKey(), kFixedObjectId);
  EXPECT_NE(first, second);
  EXPECT_EQ(key.unwrapMasterKey(first, kFixedObjectId), fixedMasterKey());
  EXPECT_EQ(key.unwrapMasterKey(second, kFixedObjectId), fixedMasterKey());
}

TEST(RecoveryKey, RefusesOtherUsersOtherKeysAndBadInputs) {
  RecoveryKey key = RecoveryKey::generate();
  Bytes wrap = key.wrapMasterKey(fixedMasterKey(), kFixedObjectId);
  EXPECT_EQ(errorOf([&] { key.unwrapMasterKey(wrap, kOtherObjectId); }),
            E2ECryptoError::authentication());
  EXPECT_EQ(errorOf([&] { RecoveryKey::generate().unwrapMasterKey(wrap, kFixedObjectId); }),
            E2ECryptoError::authentication());
  EXPECT_EQ(errorOf([&] { key.unwrapMasterKey(wrap, "not an id"); }), invalid("invalid ObjectId"));
  // The master key's length is checked before the identifier.
  EXPECT_EQ(errorOf([&] { key.wrapMasterKey(SymmetricKey(Bytes(16, 1)), "not an id"); }),
            invalid("master key must be 32 bytes, got 16"));
  // Sealed by hand with the key, label and context that unwrapping uses, so it authenticates; the
  // wrong length can only be seen after opening.
  Bytes wrapOfShortKey =
      Seal::seal(Bytes(16, 1), key.kek(), Seal::Label::mkRecovery, objectIdBytes(kFixedObjectId));
  EXPECT_EQ(errorOf([&] { key.unwrapMasterKey(wrapOfShortKey, kFixedObjectId); }),
            invalid("master key must be 32 bytes, got 16"));
}

}  // namespace
}  // namespace varnel
