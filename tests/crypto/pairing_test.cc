/*
 * Checks how a nonce and two P-256 public keys become a commitment and a six-digit code shown on
 * both devices. The expected digest and codes are fixed text, so a change to the bytes that are
 * hashed fails here even when both sides of the code still agree with each other. Inputs of a
 * wrong length and plain mismatches are told apart by the error thrown.
 */
#include "Varnel/crypto/pairing.h"

#include <gtest/gtest.h>

#include "Varnel/platform/openssl/sha256.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::byteRun;
using testing::errorOf;
using testing::fixedP256Key;
using testing::fromHex;
using testing::invalid;
using testing::kFixedObjectId;
using testing::toHex;

class PairingTest : public ::testing::Test {
 protected:
  Bytes deviceKey = testing::publicBytes(fixedP256Key(0x21));
  Bytes approverKey = testing::publicBytes(fixedP256Key(0x01));
  // The run counts up from its second argument, so the nonce is 0x10, 0x11 and on to 0x2f.
  Bytes nonce = byteRun(32, 0x10);
};

TEST_F(PairingTest, CommitsToTheKeyAndNonce) {
  Bytes commitment = Pairing::commitment(deviceKey, nonce);
  EXPECT_EQ(toHex(commitment), "3fa46fdc0ae2d6eff9260123e5c2b9a58957423ba5ec47769b8ecd262b0f7ad5");
  EXPECT_NO_THROW(Pairing::verifyCommitment(commitment, deviceKey, nonce));

  Bytes otherNonce = nonce;
  otherNonce[31] ^= 1;
  EXPECT_EQ(errorOf([&] { Pairing::verifyCommitment(commitment, deviceKey, otherNonce); }),
            E2ECryptoError::commitment());
  // A commitment cut to 31 bytes counts as a mismatch, while a nonce of the wrong length is
  // reported as a length error.
  Bytes shortCommitment(commitment.begin(), commitment.end() - 1);
  EXPECT_EQ(errorOf([&] { Pairing::verifyCommitment(shortCommitment, deviceKey, nonce); }),
            E2ECryptoError::commitment());
  EXPECT_EQ(errorOf([&] { Pairing::verifyCommitment(commitment, deviceKey, byteRun(31, 0)); }),
            invalid("pairing nonce must be 32 bytes, got 31"));
  EXPECT_EQ(errorOf([&] { Pairing::commitment(byteRun(64, 4), nonce); }),
            invalid("device public key must be 65 bytes, got 64"));
  // Only the length of the key is checked here.
  Bytes notAPoint(65, 0x04);
  EXPECT_EQ(Pairing::commitment(notAPoint, nonce).size(), 32u);
  // Length 65 and first byte 0x04 are right here, so what parsing refuses is the point itself:
  // these coordinates are not on the curve.
  EXPECT_EQ(errorOf([&] { Pairing::parsePublicKey(notAPoint); }),
            invalid("invalid P-256 public key"));
}

TEST_F(PairingTest, ShowsTheSameShortCodeOnBothDevices) {
  EXPECT_EQ(Pairing::sas(kFixedObjectId, deviceKey, approverKey, nonce), "101 710");
  // Upper-case hex names the same identifier, so it must give the same code.
  EXPECT_EQ(Pairing::sas("0123456789ABCDEF01234567", deviceKey, approverKey, nonce), "101 710");
  // The two keys have fixed roles: swapping them changes the code.
  EXPECT_NE(Pairing::sas(kFixedObjectId, approverKey, deviceKey, nonce), "101 710");
  EXPECT_NE(Pairing::sas(testing::kOtherObjectId, deviceKey, approverKey, nonce), "101 710");
}

TEST_F(PairingTest, ShortCodeIsTheFirstFourDigestBytesModOneMillion) {
  // The four bytes are read big-endian and the remainder is padded to six digits: 000f4240 is
  // 1,000,000 and gives 000 000, ffffffff is 4,294,967,295 and gives 967 295. In 0001e240ffff the
  // last two bytes are ignored, which leaves 123,456.
  struct Case {
    const char* digest;
    const char* code;
  } cases[] = {{"000f4240", "000 000"},
               {"ffffffff", "967 295"},
               {"00000001", "000 001"},
               {"000f423f", "999 999"},
               {"0001e240ffff", "123 456"}};
  for (const Case& c : cases) EXPECT_EQ(Pairing::shortCode(fromHex(c.digest)), c.code);
}

TEST_F(PairingTest, SasChecksTheIdentifierFirstThenEachLength) {
  // All four arguments are bad, and the identifier is the one reported.
  EXPECT_EQ(errorOf([&] { Pairing::sas("xyz", Bytes{}, Bytes{}, Bytes{}); }),
            invalid("invalid ObjectId"));
  EXPECT_EQ(errorOf([&] { Pairing::sas(kFixedObjectId, Bytes(33), approverKey, nonce); }),
            invalid("device public key must be 65 bytes, got 33"));
  EXPECT_EQ(errorOf([&] { Pairing::sas(kFixedObjectId, deviceKey, Bytes(66), nonce); }),
            invalid("approver public key must be 65 bytes, got 66"));
  EXPECT_EQ(errorOf([&] { Pairing::sas(kFixedObjectId, deviceKey, approverKey, Bytes(16)); }),
            invalid("pairing nonce must be 32 bytes, got 16"));
}

TEST_F(PairingTest, ParsesOnlyUncompressedCurvePoints) {
  EXPECT_EQ(Pairing::parsePublicKey(deviceKey).x963Representation().size(), 65u);
  Bytes compressedPrefix = deviceKey;
  compressedPrefix[0] = 0x02;
  Bytes thirdPrefix = deviceKey;
  thirdPrefix[0] = 0x03;
  // 33 bytes is the length of a compressed point, but the first byte stays that of the
  // uncompressed form.
  Bytes compressed(deviceKey.begin(), deviceKey.begin() + 33);
  for (const Bytes& bad : {compressedPrefix, thirdPrefix, compressed, Bytes{}}) {
    EXPECT_EQ(errorOf([&] { Pairing::parsePublicKey(bad); }), invalid("invalid P-256 public key"));
  }
  Bytes a = Pairing::newNonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, Pairing::newNonce());
}

}  // namespace
}  // namespace varnel
