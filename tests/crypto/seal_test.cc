/*
 * Covers authenticated sealing of bytes under a key, a purpose label and a context. Sealing writes
 * a version byte, a 12-byte nonce, the ciphertext and a 16-byte tag; opening checks the length,
 * then the version, then the tag. A caller can thus tell a blob that is too short or of an unknown
 * version, but a wrong key, label or context and altered bytes all give the same authentication
 * error.
 */
#include "Varnel/crypto/seal.h"

#include <gtest/gtest.h>

#include "Varnel/crypto/encoding.h"
#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::errorOf;
using testing::fixedFileKey;
using testing::fixedNonce;
using testing::fromHex;
using testing::invalid;
using testing::toHex;

const Bytes kContext = fromHex("0123456789abcdef01234567");

TEST(Seal, ProducesTheKnownBytesForFixedInputs) {
  // After 01 and the nonce a0 to ab come five ciphertext bytes, bfea6a538d, and then the tag.
  EXPECT_EQ(toHex(Seal::seal(asBytes("hello"), fixedFileKey(), Seal::Label::share, kContext,
                             fixedNonce())),
            "01a0a1a2a3a4a5a6a7a8a9aaabbfea6a538d421f43665e3dfbaf3b6ee4ad17ebdc3b");
  EXPECT_EQ(toHex(Seal::seal({}, fixedFileKey(), Seal::Label::fileKey, {}, fixedNonce())),
            "01a0a1a2a3a4a5a6a7a8a9aaab9f4570942bac97f69ed6a7877b460bb5");
}

TEST(Seal, OpensWhatItSealedWithAFreshNonceEachTime) {
  Bytes first = Seal::seal(asBytes("hello"), fixedFileKey(), Seal::Label::share, kContext);
  Bytes second = Seal::seal(asBytes("hello"), fixedFileKey(), Seal::Label::share, kContext);
  // The overhead is 1 + 12 + 16 = 29 bytes, so the five bytes of hello make 34.
  EXPECT_EQ(first.size(), 5 + Seal::minimumLength);
  EXPECT_EQ(first[0], 0x01);
  EXPECT_NE(first, second);
  for (const Bytes& blob : {first, second}) {
    SecretBytes opened = Seal::open(blob, fixedFileKey(), Seal::Label::share, kContext);
    EXPECT_EQ(toString(Bytes(opened.begin(), opened.end())), "hello");
  }
  Bytes empty = Seal::seal({}, fixedFileKey(), Seal::Label::name, {});
  EXPECT_EQ(empty.size(), 29u);
  EXPECT_TRUE(Seal::open(empty, fixedFileKey(), Seal::Label::name, {}).empty());
}

TEST(Seal, RefusesShortBlobsThenUnknownVersionsThenEverythingElseAsAuthentication) {
  Bytes blob = Seal::seal(asBytes("secret"), fixedFileKey(), Seal::Label::fileKey, kContext);
  auto openWith = [&](const Bytes& candidate) {
    return errorOf([&] { Seal::open(candidate, fixedFileKey(), Seal::Label::fileKey, kContext); });
  };
  // 28 bytes is one under the minimum, and the first byte is an unknown version too: the length
  // must be reported first.
  Bytes shortBlob(28, 0x02);
  EXPECT_EQ(openWith(shortBlob), invalid("sealed blob too short"));
  Bytes versionTwo = blob;
  versionTwo[0] = 0x02;
  EXPECT_EQ(openWith(versionTwo), E2ECryptoError::unsupportedFormat());
  // 34 of the 35 bytes still pass the length check, so the tag has to catch the cut.
  Bytes truncated(blob.begin(), blob.end() - 1);
  EXPECT_EQ(openWith(truncated), E2ECryptoError::authentication());
  Bytes trailing = blob;
  trailing.push_back(0);
  EXPECT_EQ(openWith(trailing), E2ECryptoError::authentication());
  // Every bit of nonce, ciphertext and tag is covered.
  for (std::size_t i = 1; i < blob.size(); ++i) {
    // The bytes start at 1 because a changed byte 0 is an unsupported version instead. For this
    // blob that makes 34 bytes of 8 bits, 272 openings, each on a fresh copy with one bit changed.
    for (int bit = 0; bit < 8; ++bit) {
      Bytes altered = blob;
      altered[i] ^= static_cast<std::uint8_t>(1 << bit);
      ASSERT_EQ(openWith(altered), E2ECryptoError::authentication()) << i << ":" << bit;
    }
  }
}

TEST(Seal, OpensOnlyWithTheSameKeyLabelAndContext) {
  Bytes blob = Seal::seal(asBytes("secret"), fixedFileKey(), Seal::Label::fileKey, {});
  struct Case {
    const char* what;
    // A 16-byte key gives the authentication error on opening, whereas sealing with one throws the
    // provider's error.
    SymmetricKey key;
    Seal::Label label;
    Bytes context;
  } cases[] = {
      {"other key", SymmetricKey::random(), Seal::Label::fileKey, {}},
      {"short key", SymmetricKey(Bytes(16, 0x40)), Seal::Label::fileKey, {}},
      {"other label", fixedFileKey(), Seal::Label::name, {}},
      {"a context where there was none", fixedFileKey(), Seal::Label::fileKey, kContext},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { Seal::open(blob, c.key, c.label, c.context); }),
              E2ECryptoError::authentication())
        << c.what;
  }
  Bytes bound = Seal::seal(asBytes("secret"), fixedFileKey(), Seal::Label::share, kContext);
  // Only the last byte of the context differs, 0x68 against 0x67.
  EXPECT_EQ(errorOf([&] {
              Seal::open(bound, fixedFileKey(), Seal::Label::share,
                         objectIdBytes("0123456789abcdef01234568"));
            }),
            E2ECryptoError::authentication());
}

TEST(Seal, RefusesABadNonceOrKeyWhenSealing) {
  EXPECT_EQ(errorOf([&] { Seal::seal({}, fixedFileKey(), Seal::Label::name, {}, Bytes(11, 0)); }),
            invalid("nonce must be 12 bytes, got 11"));
  EXPECT_THROW(Seal::seal({}, SymmetricKey(Bytes(16, 0)), Seal::Label::name, {}),
               CryptoProviderError);
}

}  // namespace
}  // namespace varnel
