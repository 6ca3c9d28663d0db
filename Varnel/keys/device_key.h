// Varnel/keys/device_key.h
//
// This device's key-agreement key: a P-256 key that identifies the device to the account and
// receives the device grants of the master key. Its `persistentData` is what a key store saves to
// restore it: for a software key the 32-byte raw private scalar, kept in wiped storage and never
// logged or printed.
//
// This system has no hardware key store, so every key it makes is a software key. The kind
// "secureEnclave" exists only so that an item saved by a machine that has one is recognised: it
// cannot be restored here and fails with a crypto error instead of being replaced by a new key,
// which would lose the grants made for the old one.

#ifndef VARNEL_KEYS_DEVICE_KEY_H_
#define VARNEL_KEYS_DEVICE_KEY_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/models/closed_enumeration.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/p256.h"
#include "Varnel/platform/openssl/secret_bytes.h"

namespace varnel {

// An immutable value: copies share the private key, which is safe to use from several threads.
class DeviceKey final {
 public:
  // Where the private key lives; stored as the texts "secureEnclave" and "software".
  enum class Kind { secureEnclave, software };

  // A new key. `preferSecureEnclave` asks for a hardware-held key; there is none on this system,
  // so the result is always a new random software key. Throws CryptoProviderError when the
  // random source fails.
  static DeviceKey generate(bool preferSecureEnclave);

  // Restores a saved key. For `software`, `persistentData` must be a 32-byte scalar in
  // [1, n - 1]; anything else throws CryptoProviderError ("P-256 key restore"). For
  // `secureEnclave` it always throws CryptoProviderError ("Secure Enclave key restore"): no such
  // key can be used on this system.
  static DeviceKey restore(Kind kind, ByteView persistentData);

  // The device key of an existing software key; `persistentData` is its raw scalar.
  static DeviceKey software(P256PrivateKey privateKey);

  Kind kind() const { return kind_; }
  const KeyAgreementPrivateKey& privateKey() const { return *privateKey_; }
  // What restores the key; valid while this value lives. Secret: never log it.
  ByteView persistentData() const { return persistentData_; }

  // The 65-byte X9.63 uncompressed form of the public key (0x04, x, y).
  ByteView publicKeyData() const { return privateKey_->publicKey().x963Representation(); }
  // The text by which the server knows this key: unpadded base64url of `publicKeyData`.
  std::string publicKeyText() const;

  // Same kind and same saved data (compared in constant time).
  friend bool operator==(const DeviceKey& a, const DeviceKey& b);

 private:
  DeviceKey(Kind kind, std::shared_ptr<const KeyAgreementPrivateKey> privateKey,
            SecretBytes persistentData)
      : kind_(kind),
        privateKey_(std::move(privateKey)),
        persistentData_(std::move(persistentData)) {}

  Kind kind_;
  std::shared_ptr<const KeyAgreementPrivateKey> privateKey_;  // never null
  SecretBytes persistentData_;
};

// The P-256 private key of a saved raw scalar, for device keys and for the one-time keys of a
// pairing. Throws CryptoProviderError ("P-256 key restore") unless `scalar` is 32 bytes in
// [1, n - 1], or when the provider fails.
P256PrivateKey restorePrivateKey(ByteView scalar);

template <>
struct ClosedEnumeration<DeviceKey::Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::string_view, 2> rawValues{"secureEnclave", "software"};
  static constexpr std::optional<DeviceKey::Kind> fallback{};
};

}  // namespace varnel

#endif  // VARNEL_KEYS_DEVICE_KEY_H_
