// Varnel/crypto/device_grant.h
//
// A device grant hands the 256-bit account master key to one device. The approver agrees a
// P-256 shared secret with the grantee device's public key and derives the grant
// key-encryption key:
//
//   KEK = HKDF-SHA256(ikm = ECDH x-coordinate, salt = approver key (65) | grantee key (65),
//                     info = the `deviceGrant` label)
//
// and seals the master key under it (seal.h, label `deviceGrant`, context = the grantee device's
// 12-byte object identifier): 61 bytes. The grantee repeats the agreement with its own private
// key and the approver's public key, which travels with the grant. Stateless and thread-safe.

#ifndef VARNEL_CRYPTO_DEVICE_GRANT_H_
#define VARNEL_CRYPTO_DEVICE_GRANT_H_

#include <string_view>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/p256.h"
#include "Varnel/platform/openssl/symmetric_key.h"

namespace varnel {

// A value: comparable byte for byte.
struct DeviceGrant {
  Bytes approverPublicKey;  // X9.63, 65 bytes
  Bytes wrap;               // sealed master key, 61 bytes

  // Grants `masterKey` to the device `granteeDeviceId` whose public key is `granteePublicKey`,
  // with a fresh random nonce. Throws, checking in this order: invalidInput("invalid P-256
  // public key"); the provider's error when the agreement fails; invalidInput from
  // `requireLength` ("master key", 32); invalidInput("invalid ObjectId").
  static DeviceGrant create(const SymmetricKey& masterKey, std::string_view granteeDeviceId,
                            ByteView granteePublicKey, const P256PrivateKey& approverKey);
  // The same with a given 12-byte nonce.
  static DeviceGrant create(const SymmetricKey& masterKey, std::string_view granteeDeviceId,
                            ByteView granteePublicKey, const P256PrivateKey& approverKey,
                            ByteView nonce);

  // Opens `grant` on the device `deviceId` holding `deviceKey`, returning the master key.
  // Throws, in this order: invalidInput("invalid P-256 public key"); the key provider's error;
  // invalidInput("invalid ObjectId"); the errors of Seal::open (authentication for another
  // device's key or identifier); invalidInput from `requireLength` ("master key", 32).
  static SymmetricKey open(const DeviceGrant& grant, const KeyAgreementPrivateKey& deviceKey,
                           std::string_view deviceId);

  friend bool operator==(const DeviceGrant&, const DeviceGrant&) = default;
};

}  // namespace varnel

#endif  // VARNEL_CRYPTO_DEVICE_GRANT_H_
