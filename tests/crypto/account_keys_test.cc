/*
 * Pins the keys derived from an account master key and the sealed forms of file keys and names to
 * fixed hex values, so a change in derivation, labels or blob layout shows up as a failure. Fixed
 * master key, file key and nonce make the output repeatable; calls without a nonce are checked by
 * round trip instead. Refusals are compared as whole error values, which keeps failed
 * authentication apart from invalid input.
 */
#include "Varnel/crypto/account_keys.h"

#include <gtest/gtest.h>

#include "Varnel/crypto/seal.h"
#include "Varnel/platform/openssl/sha256.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::errorOf;
using testing::fixedFileKey;
using testing::fixedMasterKey;
using testing::fixedNonce;
using testing::invalid;
using testing::toHex;

TEST(AccountKeys, DerivesTheKnownSubkeysFromAFixedMasterKey) {
  AccountKeys keys(fixedMasterKey());
  EXPECT_EQ(toHex(keys.wrapKey().bytes()),
            "cad9479ed59088b160754a9fa2887633a3ebf7154d0185cc25e9fd9040dfb668");
  EXPECT_EQ(toHex(keys.nameKey().bytes()),
            "95611f4ecbea973f3ae77bca9119b23c26698c2f7eeb91b4c9f561dcae77c67c");
  EXPECT_EQ(toHex(keys.nameIndexKey().bytes()),
            "0e5826194e3eb9d727efcfbaf48636a67b597cce144db8a99b2d5943e2f82afb");
  EXPECT_EQ(toHex(keys.ownerProof()),
            "a9fcd61548a21590cc9519d61df590aada841b645ace57fcc6c417adea7ebbf8");
  EXPECT_EQ(toHex(keys.ownerProofHash()),
            "ff72cea555d2bbbb129e63e8bd0c0d4d9a10b76b60c7c12b9c341ed0b8c455c4");
  EXPECT_EQ(keys.masterKey(), fixedMasterKey());
  EXPECT_EQ(keys, AccountKeys(fixedMasterKey()));
}

TEST(AccountKeys, RefusesAMasterKeyThatIsNot256Bits) {
  // 31 and 33 sit on either side of the one accepted length, and 16 shows that a shorter key size
  // is not accepted either.
  for (std::size_t length : {0, 16, 31, 33}) {
    EXPECT_EQ(errorOf([&] { AccountKeys(SymmetricKey(Bytes(length, 1))); }),
              invalid("master key must be 32 bytes"));
  }
}

TEST(AccountKeys, WrapsFileKeysIntoTheKnownBlobAndUnwrapsThem) {
  AccountKeys keys(fixedMasterKey());
  Bytes wrapped = keys.wrapFileKey(fixedFileKey(), fixedNonce());
  // The 61 bytes are 0x01, the 12 nonce bytes a0 to ab, 32 bytes of encrypted key and a 16-byte
  // tag.
  EXPECT_EQ(toHex(wrapped),
            "01a0a1a2a3a4a5a6a7a8a9aaabb78e6fccd0525c8ab2134d3767debe3862473e96ae6d909160b694c49164"
            "a4dd989243a22f29f65f82d4a8a90b1efa2e");
  EXPECT_EQ(keys.unwrapFileKey(wrapped), fixedFileKey());

  SymmetricKey fresh = AccountKeys::newFileKey();
  Bytes first = keys.wrapFileKey(fresh);
  Bytes second = keys.wrapFileKey(fresh);
  EXPECT_EQ(first.size(), 61u);
  // Without a nonce argument two wraps of one key differ, so wrapped blobs cannot be compared to
  // find out whether they hold the same key.
  EXPECT_NE(first, second);
  EXPECT_EQ(keys.unwrapFileKey(first), fresh);
  EXPECT_EQ(keys.unwrapFileKey(second), fresh);
}

TEST(AccountKeys, RefusesWrapsOfOtherAccountsAndKeysOfTheWrongLength) {
  AccountKeys keys(fixedMasterKey());
  AccountKeys other(SymmetricKey::random());
  EXPECT_EQ(errorOf([&] { other.unwrapFileKey(keys.wrapFileKey(fixedFileKey())); }),
            E2ECryptoError::authentication());
  // Framing alone takes 1 + 12 + 16 = 29 bytes, so 28 is refused by length, before authentication
  // can matter.
  EXPECT_EQ(errorOf([&] { keys.unwrapFileKey(Bytes(28, 1)); }), invalid("sealed blob too short"));
  EXPECT_EQ(errorOf([&] { keys.wrapFileKey(SymmetricKey(Bytes(16, 1))); }),
            invalid("file key must be 32 bytes, got 16"));
  // An authentic wrap of something that is not a 32-byte key.
  Bytes wrapOfShortKey = Seal::seal(Bytes(16, 1), keys.wrapKey(), Seal::Label::fileKey, {});
  EXPECT_EQ(errorOf([&] { keys.unwrapFileKey(wrapOfShortKey); }),
            invalid("file key must be 32 bytes, got 16"));
}

TEST(AccountKeys, EncryptsAndIndexesNamesWithItsOwnSubkeys) {
  AccountKeys keys(fixedMasterKey());
  // "Résumé.txt" written with decomposed accents seals to the bytes of its NFC form.
  Bytes sealed = keys.encryptName("Re\xCC\x81sume\xCC\x81.txt", fixedNonce());
  // The NFC name has 12 bytes, yet the blob has 61 and not 12 + 29 = 41, so its length does not
  // give the exact name length.
  EXPECT_EQ(toHex(sealed),
            "01a0a1a2a3a4a5a6a7a8a9aaabd80e27a65589aa8aed7b9f0de01216cf9dab0f652429ff37aa3530d6ba55"
            "6278673e78a33bbcac8a4ba7817dd359d083");
  EXPECT_EQ(keys.decryptName(sealed), "R\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(keys.nameHmac("R\xC3\xA9sum\xC3\xA9.TXT"),
            "31d742217c25f784c4029949a89f299704a5072228d4d0ea4664627e0d088d73");
  EXPECT_EQ(keys.decryptName(keys.encryptName("report")), "report");
}

}  // namespace
}  // namespace varnel
