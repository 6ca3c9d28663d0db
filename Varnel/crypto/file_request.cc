/*
 * Seals a file key and a file name to a public key, so that only the holder of the matching
 * private key can open them, and stores that private key sealed under an account key. Sealing and
 * opening each run a key agreement from their own side and pass the result through dropKek, which
 * gives both the same symmetric key. That key protects two separate blobs, told apart by label and
 * tied to one binding identifier. The overloads without a nonce or randomness draw fresh values
 * and pass them to the explicit ones.
 */
#include "Varnel/crypto/file_request.h"

#include <optional>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/name_cipher.h"
#include "Varnel/crypto/pairing.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/crypto/versioned_label.h"
#include "Varnel/platform/openssl/key_derivation.h"
#include "Varnel/platform/openssl/secure_random.h"

namespace varnel::FileRequest {
namespace {

// Both sides must pass identical public key bytes as salt: the sealing side uses its own encoded
// key, the opening side the bytes it received.
SymmetricKey dropKek(const SecretBytes& sharedSecret, ByteView ephemeralPublicKey) {
  return SymmetricKey(hkdfSha256(sharedSecret, ephemeralPublicKey,
                                 versionedLabel(PurposeWord::dropKek).bytes(), keyLength));
}

Bytes copyOf(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

Randomness Randomness::generate() {
  Bytes fileKeyNonce = randomBytes(Seal::nonceLength);
  // Both nonces are used under the same KEK, so a repeat is drawn again; the explicit form of seal
  // refuses an equal pair.
  Bytes nameNonce = randomBytes(Seal::nonceLength);
  while (nameNonce == fileKeyNonce) nameNonce = randomBytes(Seal::nonceLength);
  return {P256PrivateKey::generate(), std::move(fileKeyNonce), std::move(nameNonce)};
}

Bytes wrapDropPrivateKey(const P256PrivateKey& dropKey, const AccountKeys& keys) {
  return wrapDropPrivateKey(dropKey, keys, randomBytes(Seal::nonceLength));
}

Bytes wrapDropPrivateKey(const P256PrivateKey& dropKey, const AccountKeys& keys, ByteView nonce) {
  // The label and the empty context must match those in unwrapDropPrivateKey, or the blob will not
  // open.
  return Seal::seal(dropKey.rawRepresentation(), keys.wrapKey(), Seal::Label::dropPrivate, {},
                    nonce);
}

P256PrivateKey unwrapDropPrivateKey(ByteView sealed, const AccountKeys& keys) {
  SecretBytes scalar = Seal::open(sealed, keys.wrapKey(), Seal::Label::dropPrivate, {});
  // Checking the length first gives a wrong-sized scalar its own message, apart from one that has
  // 32 bytes but is out of range.
  requireLength(scalar, keyLength, "drop private scalar");
  std::optional<P256PrivateKey> key = P256PrivateKey::fromRawRepresentation(scalar);
  if (!key) throw E2ECryptoError::invalidInput("invalid drop private key");
  return *std::move(key);
}

DropSeal seal(const SymmetricKey& fileKey, std::string_view name, std::string_view bindingId,
              ByteView dropPublicKey) {
  return seal(fileKey, name, bindingId, dropPublicKey, Randomness::generate());
}

DropSeal seal(const SymmetricKey& fileKey, std::string_view name, std::string_view bindingId,
              ByteView dropPublicKey, const Randomness& randomness) {
  if (randomness.fileKeyNonce == randomness.nameNonce) {
    throw E2ECryptoError::invalidInput("drop seal nonces must be distinct");
  }
  Bytes ephemeralPublic = copyOf(randomness.ephemeral.publicKey().x963Representation());
  P256PublicKey dropKey = Pairing::parsePublicKey(dropPublicKey);
  SymmetricKey kek =
      dropKek(randomness.ephemeral.sharedSecretFromKeyAgreement(dropKey), ephemeralPublic);
  // Both wraps carry the same context, so neither opens under another binding identifier.
  Bytes context = objectIdBytes(bindingId);
  requireLength(fileKey.bytes(), keyLength, "file key");
  Bytes fileKeyWrap =
      Seal::seal(fileKey.bytes(), kek, Seal::Label::dropFileKey, context, randomness.fileKeyNonce);
  // Padding hides the exact name length: a 5-byte name fills one 32-byte block and seals to 61
  // bytes, as does a 32-byte one.
  Bytes nameWrap =
      Seal::seal(NameCipher::pad(name), kek, Seal::Label::dropName, context, randomness.nameNonce);
  return {std::move(ephemeralPublic), std::move(fileKeyWrap), std::move(nameWrap)};
}

OpenedDrop open(const DropSeal& drop, const KeyAgreementPrivateKey& dropKey,
                std::string_view bindingId) {
  P256PublicKey ephemeral = Pairing::parsePublicKey(drop.ephemeralPublicKey);
  SymmetricKey kek =
      dropKek(dropKey.sharedSecretFromKeyAgreement(ephemeral), drop.ephemeralPublicKey);
  Bytes context = objectIdBytes(bindingId);
  SecretBytes fileKey = Seal::open(drop.fileKeyWrap, kek, Seal::Label::dropFileKey, context);
  SecretBytes paddedName = Seal::open(drop.nameWrap, kek, Seal::Label::dropName, context);
  // Both blobs have been authenticated by this point, so a tampered drop fails there before its
  // key length or name padding is looked at.
  requireLength(fileKey, keyLength, "file key");
  std::string name = NameCipher::unpad(paddedName);
  return {SymmetricKey(std::move(fileKey)), std::move(name)};
}

}  // namespace varnel::FileRequest
