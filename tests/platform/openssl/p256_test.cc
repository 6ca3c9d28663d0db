/*
 * Checks P-256 keys at the edges of what their encodings allow, and key agreement against a
 * published vector. The import functions return an optional that is empty for refused input, so
 * the tests assert that a key is there before using it. Public keys are compared as the hex of
 * their 65-byte X9.63 form: 04, then x, then y.
 */
#include "Varnel/platform/openssl/p256.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace varnel {
namespace {

using testing::fromHex;
using testing::toHex;

// The generator G and its negation, in X9.63 form.
constexpr const char* kGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f"
    "9e162bce33576b315ececbb6406837bf51f5";
// Negating a point keeps x and replaces y by p - y, so only the last 32 bytes differ from G.
constexpr const char* kNegatedGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296b01cbd1c01e58065711814b583f0"
    "61e9d431cca994cea1313449bf97c840ae0a";
constexpr const char* kOrderMinusOne =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
constexpr const char* kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// With n the order of G, both ends of the range have known public keys: 1 times G is G, and (n -
// 1) times G is -G. Zero and n would both give the point at infinity, which is no public key.
TEST(P256PrivateKey, AcceptsExactlyTheScalarsFromOneToOrderMinusOne) {
  Bytes one(32, 0);
  // The scalar is big-endian, so the value 1 goes into the last byte.
  one[31] = 1;
  std::optional<P256PrivateKey> first = P256PrivateKey::fromRawRepresentation(one);
  ASSERT_TRUE(first);
  EXPECT_EQ(toHex(first->publicKey().x963Representation()), kGenerator);
  std::optional<P256PrivateKey> last =
      P256PrivateKey::fromRawRepresentation(fromHex(kOrderMinusOne));
  ASSERT_TRUE(last);
  EXPECT_EQ(toHex(last->publicKey().x963Representation()), kNegatedGenerator);

  EXPECT_FALSE(P256PrivateKey::fromRawRepresentation(Bytes(32, 0)));
  EXPECT_FALSE(P256PrivateKey::fromRawRepresentation(fromHex(kOrder)));
  EXPECT_FALSE(P256PrivateKey::fromRawRepresentation(Bytes(32, 0xff)));
  // As a number this would be in range; it is refused for its length.
  EXPECT_FALSE(P256PrivateKey::fromRawRepresentation(Bytes(31, 1)));
  EXPECT_FALSE(P256PrivateKey::fromRawRepresentation(Bytes(33, 1)));
}

TEST(P256PrivateKey, AgreesOnTheNistSharedSecret) {
  // NIST CAVS ECC CDH, P-256, first vector.
  std::optional<P256PrivateKey> own = P256PrivateKey::fromRawRepresentation(
      fromHex("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534"));
  ASSERT_TRUE(own);
  EXPECT_EQ(toHex(own->publicKey().x963Representation()),
            "04ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b23028af61281fd35e2fa700"
            "2523acc85a429cb06ee6648325389f59edfce1405141");
  std::optional<P256PublicKey> peer = P256PublicKey::fromX963(
      fromHex("04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287db71e509e3fd9b060d"
              "db20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac"));
  ASSERT_TRUE(peer);
  // The secret is the bare x coordinate of the shared point, with no hash applied.
  EXPECT_EQ(toHex(own->sharedSecretFromKeyAgreement(*peer)),
            "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b");
}

TEST(P256PrivateKey, GeneratedKeysAgreeWithEachOtherAndRoundTripTheirScalar) {
  P256PrivateKey a = P256PrivateKey::generate();
  P256PrivateKey b = P256PrivateKey::generate();
  EXPECT_NE(a.publicKey(), b.publicKey());
  EXPECT_EQ(a.sharedSecretFromKeyAgreement(b.publicKey()),
            b.sharedSecretFromKeyAgreement(a.publicKey()));
  std::optional<P256PrivateKey> again =
      P256PrivateKey::fromRawRepresentation(a.rawRepresentation());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey(), a.publicKey());
}

TEST(P256PublicKey, ImportsOnlyUncompressedPointsOfTheCurve) {
  Bytes generator = fromHex(kGenerator);
  EXPECT_TRUE(P256PublicKey::fromX963(generator));
  Bytes offCurve = generator;
  // This flips the lowest bit of y. For a given x only y and p - y lie on the curve.
  offCurve[64] ^= 1;
  Bytes compressedPrefix = generator;
  compressedPrefix[0] = 0x02;
  Bytes xTooLarge = generator;  // x >= p is no field element
  std::fill(xTooLarge.begin() + 1, xTooLarge.begin() + 33, 0xff);
  Bytes compressed(generator.begin(), generator.begin() + 33);
  // G has an odd y, so 03 with its x is a correct compressed encoding. It is refused for its form,
  // not for its point.
  compressed[0] = 0x03;
  for (const Bytes& bad : {offCurve, compressedPrefix, xTooLarge, compressed, Bytes{}, Bytes(65, 0),
                           Bytes(generator.begin(), generator.end() - 1)}) {
    EXPECT_FALSE(P256PublicKey::fromX963(bad)) << toHex(bad);
  }
}

}  // namespace
}  // namespace varnel
