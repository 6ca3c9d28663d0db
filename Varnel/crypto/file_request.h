// Varnel/crypto/file_request.h
//
// File requests: someone without access to an encrypted account drops a file into it. The
// account owns a P-256 drop key; its private scalar is kept only sealed under the account's
// wrapping key (label `dropPrivate`, empty context, 61 bytes). A dropper seals the file key and
// the padded name to the drop public key:
//
//   drop KEK   = HKDF-SHA256(ikm = ECDH(ephemeral, drop key) x-coordinate,
//                            salt = ephemeral public key (65), info = the drop-KEK label)
//   fileKeyWrap = sealed blob of the 32-byte file key, label `dropFileKey`   (61 bytes)
//   nameWrap    = sealed blob of the padded name,      label `dropName`      (29 + 32 k bytes)
//
// both with the binding object identifier's 12 bytes as context. Stateless and thread-safe.

#ifndef VARNEL_CRYPTO_FILE_REQUEST_H_
#define VARNEL_CRYPTO_FILE_REQUEST_H_

#include <string>
#include <string_view>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/p256.h"
#include "Varnel/platform/openssl/symmetric_key.h"

namespace varnel {

// What a dropper sends. A value: comparable byte for byte.
struct DropSeal {
  Bytes ephemeralPublicKey;  // X9.63, 65 bytes
  Bytes fileKeyWrap;         // 61 bytes
  Bytes nameWrap;            // 29 + 32 k bytes

  friend bool operator==(const DropSeal&, const DropSeal&) = default;
};

namespace FileRequest {

// Every random input of one drop seal.
struct Randomness {
  P256PrivateKey ephemeral;
  Bytes fileKeyNonce;  // 12 bytes
  Bytes nameNonce;     // 12 bytes, never equal to fileKeyNonce

  // A new ephemeral key and two new nonces from the secure random source.
  static Randomness generate();
};

// What opening a drop gives back.
struct OpenedDrop {
  SymmetricKey fileKey;
  std::string name;
};

// The drop private key sealed under the account's wrapping key (61 bytes), with a fresh random
// nonce. Throws CryptoProviderError only.
Bytes wrapDropPrivateKey(const P256PrivateKey& dropKey, const AccountKeys& keys);
// The same with a given 12-byte nonce.
Bytes wrapDropPrivateKey(const P256PrivateKey& dropKey, const AccountKeys& keys, ByteView nonce);

// Opens a sealed drop private key. Throws the errors of Seal::open; invalidInput from
// `requireLength` ("drop private scalar", 32); invalidInput("invalid drop private key") for a
// scalar outside [1, n - 1].
P256PrivateKey unwrapDropPrivateKey(ByteView sealed, const AccountKeys& keys);

// Seals `fileKey` and `name` to the drop public key, bound to `bindingId`, with fresh
// randomness. Throws, in this order: invalidInput("invalid P-256 public key"); the provider's
// error; invalidInput("invalid ObjectId"); invalidInput from `requireLength` ("file key", 32);
// the errors of NameCipher::pad.
DropSeal seal(const SymmetricKey& fileKey, std::string_view name, std::string_view bindingId,
              ByteView dropPublicKey);

// The same with given randomness. Both seals use one key, so the two nonces must differ: equal
// ones are refused first with invalidInput("drop seal nonces must be distinct"); nonces that are
// not 12 bytes with invalidInput from `requireLength` ("nonce", 12). Reusing one `Randomness`
// for two different drops reuses its nonces under one key: draw new randomness for every drop.
DropSeal seal(const SymmetricKey& fileKey, std::string_view name, std::string_view bindingId,
              ByteView dropPublicKey, const Randomness& randomness);

// Opens a drop with the drop private key. Throws, in this order: invalidInput("invalid P-256
// public key"); the key provider's error; invalidInput("invalid ObjectId"); the errors of
// Seal::open for fileKeyWrap, then for nameWrap; invalidInput from `requireLength` ("file key",
// 32); the error of NameCipher::unpad. No upper limit is set on the name wrap's size.
OpenedDrop open(const DropSeal& drop, const KeyAgreementPrivateKey& dropKey,
                std::string_view bindingId);

}  // namespace FileRequest
}  // namespace varnel

#endif  // VARNEL_CRYPTO_FILE_REQUEST_H_
