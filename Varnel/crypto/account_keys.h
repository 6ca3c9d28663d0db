// Varnel/crypto/account_keys.h
//
// The account key hierarchy: the 256-bit master key and the four values derived from it with
// HKDF-SHA256 (empty salt, the label of each purpose as info): the wrapping key, which wraps
// every file's content key; the name key, which encrypts names; the name-index key, which keys
// the name HMAC; and the owner proof, whose SHA-256 the server keeps.
//
// A wrapped file key is a sealed blob (seal.h) of the 32 key bytes under the wrapping key, label
// `fileKey`, empty context: 61 bytes.

#ifndef VARNEL_CRYPTO_ACCOUNT_KEYS_H_
#define VARNEL_CRYPTO_ACCOUNT_KEYS_H_

#include <string>
#include <string_view>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/secret_bytes.h"
#include "Varnel/platform/openssl/symmetric_key.h"

namespace varnel {

// An immutable value; copies are independent and may be shared between threads.
class AccountKeys final {
 public:
  // Derives the four values from `masterKey`. Throws E2ECryptoError::invalidInput("master key
  // must be 32 bytes") when the key is not 256 bits, before deriving anything.
  explicit AccountKeys(const SymmetricKey& masterKey);

  // A new random 256-bit file key. Throws CryptoProviderError when the random source fails.
  static SymmetricKey newFileKey();

  const SymmetricKey& masterKey() const { return masterKey_; }
  const SymmetricKey& wrapKey() const { return wrapKey_; }
  const SymmetricKey& nameKey() const { return nameKey_; }
  const SymmetricKey& nameIndexKey() const { return nameIndexKey_; }
  // The 32-byte owner proof; valid while this value lives.
  ByteView ownerProof() const { return ownerProof_; }

  // SHA-256 of the owner proof (32 bytes).
  Bytes ownerProofHash() const;

  // Wraps `fileKey` with a fresh random nonce (61 bytes). Throws E2ECryptoError::invalidInput
  // from `requireLength` (value name "file key") when the key is not 32 bytes.
  Bytes wrapFileKey(const SymmetricKey& fileKey) const;
  // The same with a given 12-byte nonce.
  Bytes wrapFileKey(const SymmetricKey& fileKey, ByteView nonce) const;

  // Unwraps a wrapped file key. Throws the errors of Seal::open, and invalidInput from
  // `requireLength` ("file key") when the authentic plaintext is not 32 bytes.
  SymmetricKey unwrapFileKey(ByteView wrapped) const;

  // NameCipher::encrypt, decrypt and hmac with this account's name and name-index keys; their
  // results and errors unchanged.
  Bytes encryptName(std::string_view name) const;
  Bytes encryptName(std::string_view name, ByteView nonce) const;
  std::string decryptName(ByteView sealed) const;
  std::string nameHmac(std::string_view name) const;

  friend bool operator==(const AccountKeys&, const AccountKeys&) = default;

 private:
  SymmetricKey masterKey_;
  SymmetricKey wrapKey_;
  SymmetricKey nameKey_;
  SymmetricKey nameIndexKey_;
  SecretBytes ownerProof_;
};

}  // namespace varnel

#endif  // VARNEL_CRYPTO_ACCOUNT_KEYS_H_
