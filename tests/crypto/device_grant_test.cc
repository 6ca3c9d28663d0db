/*
 * Pins down how a master key is handed to another device. DeviceGrant::create wraps the key for
 * that device's public key with the approver's private key, and open recovers it from the device's
 * private key and the same ObjectId. One test fixes the exact bytes, and the others separate
 * inputs refused as malformed from well-formed ones that fail authentication. A grant built by
 * hand from the lower-level calls shows that the order of the two public keys in the salt is part
 * of the format.
 */
#include "Varnel/crypto/device_grant.h"

#include <gtest/gtest.h>

#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/platform/openssl/key_derivation.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::errorOf;
using testing::fixedMasterKey;
using testing::fixedNonce;
using testing::fixedP256Key;
using testing::invalid;
using testing::kFixedObjectId;
using testing::kOtherObjectId;
using testing::publicBytes;
using testing::toHex;

TEST(DeviceGrant, SealsTheKnownBytesForFixedKeysAndNonce) {
  P256PrivateKey approver = fixedP256Key(0x01);
  P256PrivateKey device = fixedP256Key(0x21);
  DeviceGrant grant = DeviceGrant::create(fixedMasterKey(), kFixedObjectId, publicBytes(device),
                                          approver, fixedNonce());
  EXPECT_EQ(toHex(grant.approverPublicKey),
            "04515c3d6eb9e396b904d3feca7f54fdcd0cc1e997bf375dca515ad0a6c3b4035f4536be3a50f318fbf9a5"
            "475902a221502bef0d57e08c53b2cc0a56f17d9f9354");
  // The wrap is 61 bytes: 01, the 12 nonce bytes a0 to ab, then 48 bytes for the sealed 32-byte
  // key and its 16 bytes of authentication data. If a change to the derivation or the layout
  // alters this value, grants already written stop opening.
  EXPECT_EQ(toHex(grant.wrap),
            "01a0a1a2a3a4a5a6a7a8a9aaabc5705b9d44c26fe877c4c221a9ecab1a2f3ebc1c0dd5462739356c51a811"
            "4856f6baa33d7b93ad77a4ffebe0f56b843a");
  EXPECT_EQ(DeviceGrant::open(grant, device, kFixedObjectId), fixedMasterKey());
}

TEST(DeviceGrant, OpensOnlyOnTheDeviceAndIdentifierItWasMadeFor) {
  P256PrivateKey device = P256PrivateKey::generate();
  P256PrivateKey otherDevice = P256PrivateKey::generate();
  SymmetricKey masterKey = SymmetricKey::random();
  DeviceGrant first = DeviceGrant::create(masterKey, kFixedObjectId, publicBytes(device),
                                          P256PrivateKey::generate());
  DeviceGrant second = DeviceGrant::create(masterKey, kFixedObjectId, publicBytes(device),
                                           P256PrivateKey::generate());
  EXPECT_EQ(first.wrap.size(), 61u);
  EXPECT_EQ(first.wrap[0], 0x01);
  // Both grants carry the same master key to the same device, but a newly generated approver key
  // goes into each, so neither the public keys nor the wraps may repeat.
  EXPECT_NE(first.approverPublicKey, second.approverPublicKey);
  EXPECT_NE(first.wrap, second.wrap);
  EXPECT_EQ(DeviceGrant::open(first, device, kFixedObjectId), masterKey);
  EXPECT_EQ(DeviceGrant::open(second, device, kFixedObjectId), masterKey);

  // The identifiers differ in the last digit alone. Both are well formed, so the mismatch shows up
  // as a failed authentication and not as an invalid ObjectId.
  EXPECT_EQ(errorOf([&] { DeviceGrant::open(first, device, kOtherObjectId); }),
            E2ECryptoError::authentication());
  EXPECT_EQ(errorOf([&] { DeviceGrant::open(first, otherDevice, kFixedObjectId); }),
            E2ECryptoError::authentication());
  DeviceGrant altered = first;
  // Offset 40 is past the 13 leading bytes of format and nonce, so the flipped bit lands in the
  // sealed part.
  altered.wrap[40] ^= 1;
  EXPECT_EQ(errorOf([&] { DeviceGrant::open(altered, device, kFixedObjectId); }),
            E2ECryptoError::authentication());
}

TEST(DeviceGrant, RefusesBadKeysIdentifiersAndWrapsWithTheirOwnErrors) {
  P256PrivateKey device = P256PrivateKey::generate();
  P256PrivateKey approver = P256PrivateKey::generate();
  Bytes devicePublic = publicBytes(device);
  DeviceGrant grant = DeviceGrant::create(fixedMasterKey(), kFixedObjectId, devicePublic, approver);

  DeviceGrant shortKey = grant;
  shortKey.approverPublicKey.pop_back();
  DeviceGrant compressedPrefix = grant;
  // The length stays at 65 here, so the refusal has to come from the prefix and not from a length
  // check.
  compressedPrefix.approverPublicKey[0] = 0x02;
  for (const DeviceGrant& bad : {shortKey, compressedPrefix}) {
    EXPECT_EQ(errorOf([&] { DeviceGrant::open(bad, device, kFixedObjectId); }),
              invalid("invalid P-256 public key"));
  }
  EXPECT_EQ(errorOf([&] { DeviceGrant::open(grant, device, "0123456789abcdef0123456"); }),
            invalid("invalid ObjectId"));
  DeviceGrant shortWrap = grant;
  // Sealing adds 29 bytes to its input, so 28 is one short of even an empty sealed value.
  shortWrap.wrap.resize(28);
  EXPECT_EQ(errorOf([&] { DeviceGrant::open(shortWrap, device, kFixedObjectId); }),
            invalid("sealed blob too short"));

  EXPECT_EQ(errorOf([&] {
              // Length and prefix are right for an uncompressed key, so create must look at the
              // point itself to refuse it.
              DeviceGrant::create(fixedMasterKey(), kFixedObjectId, Bytes(65, 0x04), approver);
            }),
            invalid("invalid P-256 public key"));
  EXPECT_EQ(errorOf([&] {
              // Key and identifier are both bad here. The expected message shows that the key
              // length is checked first.
              DeviceGrant::create(SymmetricKey(Bytes(16, 1)), "bad", devicePublic, approver);
            }),
            invalid("master key must be 32 bytes, got 16"));
  EXPECT_EQ(errorOf([&] {
              DeviceGrant::create(fixedMasterKey(), "0123456789abcdef0123456", devicePublic,
                                  approver);
            }),
            invalid("invalid ObjectId"));
}

TEST(DeviceGrant, BindsTheSaltInApproverThenGranteeOrder) {
  P256PrivateKey device = P256PrivateKey::generate();
  P256PrivateKey approver = P256PrivateKey::generate();
  // A grant whose KEK salt has the grantee's key first, as a faulty writer would build it.
  SecretBytes shared = approver.sharedSecretFromKeyAgreement(device.publicKey());
  // The agreement gives the same secret from either side, so the swapped salt is what makes this
  // KEK differ from the one open derives.
  Bytes swappedSalt =
      concat({device.publicKey().x963Representation(), approver.publicKey().x963Representation()});
  SymmetricKey kek(hkdfSha256(
      shared, swappedSalt, versionedLabel(Seal::rawValue(Seal::Label::deviceGrant)).bytes(), 32));
  DeviceGrant swapped{publicBytes(approver),
                      Seal::seal(fixedMasterKey().bytes(), kek, Seal::Label::deviceGrant,
                                 objectIdBytes(kFixedObjectId))};
  // The label and the identifier match what open expects. If this grant opened, the salt order
  // would no longer be bound.
  EXPECT_EQ(errorOf([&] { DeviceGrant::open(swapped, device, kFixedObjectId); }),
            E2ECryptoError::authentication());
}

// A device key kept elsewhere: opening needs only its public key and its key agreement.
class ForwardingKey final : public KeyAgreementPrivateKey {
 public:
  explicit ForwardingKey(P256PrivateKey key) : key_(std::move(key)) {}
  const P256PublicKey& publicKey() const override { return key_.publicKey(); }
  SecretBytes sharedSecretFromKeyAgreement(const P256PublicKey& peer) const override {
    return key_.sharedSecretFromKeyAgreement(peer);
  }

 private:
  P256PrivateKey key_;
};

// ForwardingKey is not a P256PrivateKey, so this test compiles only while open accepts the
// KeyAgreementPrivateKey interface, and passes only while the two overridden calls are enough.
TEST(DeviceGrant, OpensWithAnyKeyAgreementKey) {
  ForwardingKey device(P256PrivateKey::generate());
  DeviceGrant grant = DeviceGrant::create(fixedMasterKey(), kFixedObjectId, publicBytes(device),
                                          P256PrivateKey::generate());
  EXPECT_EQ(DeviceGrant::open(grant, device, kFixedObjectId), fixedMasterKey());
}

}  // namespace
}  // namespace varnel
