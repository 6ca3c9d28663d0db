/*
 * Both sides reach the same key through `grantKek`: the approver's private key with the grantee's
 * public key, and the device's private key with the approver's public key, agree on one shared
 * secret. `create` seals under that key and `open` derives it again. The device identifier is not
 * stored in the grant, so `open` must be given the one used in `create`.
 */
#include "Varnel/crypto/device_grant.h"

#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/pairing.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/platform/openssl/key_derivation.h"
#include "Varnel/platform/openssl/secure_random.h"

namespace varnel {
namespace {

SymmetricKey grantKek(const SecretBytes& sharedSecret, ByteView approverKey, ByteView granteeKey) {
  // The order is fixed, approver then grantee, whichever side calls; swapping it on one side would
  // derive a different key.
  Bytes salt = concat({approverKey, granteeKey});
  VersionedLabel info = versionedLabel(Seal::rawValue(Seal::Label::deviceGrant));
  return SymmetricKey(hkdfSha256(sharedSecret, salt, info.bytes(), keyLength));
}

}  // namespace

DeviceGrant DeviceGrant::create(const SymmetricKey& masterKey, std::string_view granteeDeviceId,
                                ByteView granteePublicKey, const P256PrivateKey& approverKey) {
  // The same two key pairs derive the same key each time, so only the nonce separates repeated
  // grants between them.
  return create(masterKey, granteeDeviceId, granteePublicKey, approverKey,
                randomBytes(Seal::nonceLength));
}

DeviceGrant DeviceGrant::create(const SymmetricKey& masterKey, std::string_view granteeDeviceId,
                                ByteView granteePublicKey, const P256PrivateKey& approverKey,
                                ByteView nonce) {
  P256PublicKey approverPublic = approverKey.publicKey();
  P256PublicKey grantee = Pairing::parsePublicKey(granteePublicKey);
  SecretBytes shared = approverKey.sharedSecretFromKeyAgreement(grantee);
  // The grantee key enters the salt exactly as passed in, while `open` uses its own X9.63 form, so
  // the two must match byte for byte.
  SymmetricKey kek = grantKek(shared, approverPublic.x963Representation(), granteePublicKey);
  // Comes after the agreement so that a bad public key is reported first, as the header promises.
  requireLength(masterKey.bytes(), keyLength, "master key");
  Bytes context = objectIdBytes(granteeDeviceId);
  Bytes approverBytes(approverPublic.x963Representation().begin(),
                      approverPublic.x963Representation().end());
  return {std::move(approverBytes),
          Seal::seal(masterKey.bytes(), kek, Seal::Label::deviceGrant, context, nonce)};
}

SymmetricKey DeviceGrant::open(const DeviceGrant& grant, const KeyAgreementPrivateKey& deviceKey,
                               std::string_view deviceId) {
  P256PublicKey ownPublic = deviceKey.publicKey();
  P256PublicKey approver = Pairing::parsePublicKey(grant.approverPublicKey);
  SecretBytes shared = deviceKey.sharedSecretFromKeyAgreement(approver);
  SymmetricKey kek = grantKek(shared, grant.approverPublicKey, ownPublic.x963Representation());
  Bytes context = objectIdBytes(deviceId);
  SecretBytes masterKey = Seal::open(grant.wrap, kek, Seal::Label::deviceGrant, context);
  requireLength(masterKey, keyLength, "master key");
  return SymmetricKey(std::move(masterKey));
}

}  // namespace varnel
