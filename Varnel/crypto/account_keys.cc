/*
 * Derives an account's keys once, at construction, and then lends each one to the cipher that
 * needs it: the wrapping key to Seal for file keys, the name keys to NameCipher. The derivations
 * differ only in their label, so a label must stay as it is for existing data to open.
 */
#include "Varnel/crypto/account_keys.h"

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/name_cipher.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/crypto/versioned_label.h"
#include "Varnel/platform/openssl/key_derivation.h"
#include "Varnel/platform/openssl/secure_random.h"

namespace varnel {
namespace {

// Returns its argument so that the check can run inside the initializer of `masterKey_`, ahead of
// the derivations.
const SymmetricKey& checkedMasterKey(const SymmetricKey& key) {
  if (key.byteCount() != keyLength) {
    throw E2ECryptoError::invalidInput("master key must be 32 bytes");
  }
  return key;
}

SecretBytes subkey(const SymmetricKey& masterKey, std::string_view purposeWord) {
  return hkdfSha256(masterKey.bytes(), {}, versionedLabel(purposeWord).bytes(), keyLength);
}

}  // namespace

AccountKeys::AccountKeys(const SymmetricKey& masterKey)
    : masterKey_(checkedMasterKey(masterKey)),
      wrapKey_(subkey(masterKey, PurposeWord::wrapKey)),
      nameKey_(subkey(masterKey, Seal::rawValue(Seal::Label::name))),
      nameIndexKey_(subkey(masterKey, PurposeWord::nameIndex)),
      ownerProof_(subkey(masterKey, PurposeWord::ownerProof)) {}

SymmetricKey AccountKeys::newFileKey() { return SymmetricKey::random(keyLength); }

Bytes AccountKeys::ownerProofHash() const { return sha256Parts({ownerProof_}); }

Bytes AccountKeys::wrapFileKey(const SymmetricKey& fileKey) const {
  return wrapFileKey(fileKey, randomBytes(Seal::nonceLength));
}

Bytes AccountKeys::wrapFileKey(const SymmetricKey& fileKey, ByteView nonce) const {
  // Checked before sealing, since unwrapFileKey rejects any other length and such a blob could
  // never be unwrapped.
  requireLength(fileKey.bytes(), keyLength, "file key");
  return Seal::seal(fileKey.bytes(), wrapKey_, Seal::Label::fileKey, {}, nonce);
}

SymmetricKey AccountKeys::unwrapFileKey(ByteView wrapped) const {
  SecretBytes plaintext = Seal::open(wrapped, wrapKey_, Seal::Label::fileKey, {});
  // Opening proves only that the blob was sealed under this key and label; the length of what was
  // sealed is a separate question.
  requireLength(plaintext, keyLength, "file key");
  return SymmetricKey(std::move(plaintext));
}

Bytes AccountKeys::encryptName(std::string_view name) const {
  return NameCipher::encrypt(name, nameKey_);
}

Bytes AccountKeys::encryptName(std::string_view name, ByteView nonce) const {
  return NameCipher::encrypt(name, nameKey_, nonce);
}

std::string AccountKeys::decryptName(ByteView sealed) const {
  return NameCipher::decrypt(sealed, nameKey_);
}

std::string AccountKeys::nameHmac(std::string_view name) const {
  return NameCipher::hmac(name, nameIndexKey_);
}

}  // namespace varnel
