/*
 * Makes device keys, new or restored, through `software`, which keeps the private key together
 * with its raw scalar. `restore` reads that scalar back, so a saved software key comes back equal
 * to the one it was saved from.
 */
#include "Varnel/keys/device_key.h"

#include "Varnel/crypto/encoding.h"
#include "Varnel/platform/openssl/crypto_provider_error.h"

namespace varnel {

DeviceKey DeviceKey::generate(bool /*preferSecureEnclave*/) {
  // No hardware key store here: the preference falls back to a software key, as it does on a
  // machine whose hardware store is unavailable.
  return software(P256PrivateKey::generate());
}

DeviceKey DeviceKey::restore(Kind kind, ByteView persistentData) {
  // Decided before the data is looked at, so the saved bytes of a hardware key are never tried as
  // a software scalar.
  if (kind == Kind::secureEnclave) {
    throw CryptoProviderError("Secure Enclave key restore",
                              "this system has no Secure Enclave to hold the key");
  }
  return software(restorePrivateKey(persistentData));
}

P256PrivateKey restorePrivateKey(ByteView scalar) {
  std::optional<P256PrivateKey> key = P256PrivateKey::fromRawRepresentation(scalar);
  if (!key) {
    throw CryptoProviderError("P-256 key restore",
                              "the stored data is not a 32-byte P-256 private scalar");
  }
  return *std::move(key);
}

DeviceKey DeviceKey::software(P256PrivateKey privateKey) {
  // Copied out in a statement of its own: the next one moves the key away.
  SecretBytes data = toSecret(privateKey.rawRepresentation());
  return DeviceKey(Kind::software, std::make_shared<const P256PrivateKey>(std::move(privateKey)),
                   std::move(data));
}

std::string DeviceKey::publicKeyText() const { return base64URLEncode(publicKeyData()); }

bool operator==(const DeviceKey& a, const DeviceKey& b) {
  return a.kind_ == b.kind_ && constantTimeEqual(a.persistentData_, b.persistentData_);
}

}  // namespace varnel
