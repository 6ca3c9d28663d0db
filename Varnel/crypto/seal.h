// Varnel/crypto/seal.h
//
// The sealed-blob format in which every small secret is stored and sent under a 256-bit key:
//
//   offset 0        1 byte   version, always 0x01
//   offset 1       12 bytes  AES-GCM nonce, random for every seal
//   offset 13   n-29 bytes   AES-GCM ciphertext, as long as the plaintext
//   offset n-16    16 bytes  AES-GCM tag
//
// The additional authenticated data is the label of the purpose (`Seal::Label`, see
// versioned_label.h) followed by a context, empty or the 12 bytes of a server object identifier.
// Neither is stored; the opener supplies the same ones. Stateless and thread-safe.

#ifndef VARNEL_CRYPTO_SEAL_H_
#define VARNEL_CRYPTO_SEAL_H_

#include <cstddef>
#include <cstdint>

#include "Varnel/crypto/versioned_label.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/secret_bytes.h"
#include "Varnel/platform/openssl/symmetric_key.h"

namespace varnel::Seal {

inline constexpr std::uint8_t version = 1;
inline constexpr std::size_t nonceLength = 12;
inline constexpr std::size_t tagLength = 16;
inline constexpr std::size_t minimumLength = 1 + nonceLength + tagLength;  // 29

// Seals `plaintext` under `key` with a fresh random nonce. Returns plaintext length + 29 bytes.
// Throws CryptoProviderError when the provider fails (also for a key that is not 32 bytes).
Bytes seal(ByteView plaintext, const SymmetricKey& key, Label label, ByteView context);

// The same with a given nonce, which must be 12 bytes (else E2ECryptoError::invalidInput from
// `requireLength`, value name "nonce"). A nonce must never be used twice under one key.
Bytes seal(ByteView plaintext, const SymmetricKey& key, Label label, ByteView context,
           ByteView nonce);

// Opens a blob sealed under `key` for `label` and `context` and returns its plaintext (possibly
// empty). Throws E2ECryptoError, checking in this order: fewer than 29 bytes ->
// invalidInput("sealed blob too short"); a version byte other than 0x01 -> unsupportedFormat;
// any other failure (wrong key, label or context, an altered byte, a key that is not 32 bytes)
// -> authentication. Nothing is returned on failure.
SecretBytes open(ByteView blob, const SymmetricKey& key, Label label, ByteView context);

}  // namespace varnel::Seal

#endif  // VARNEL_CRYPTO_SEAL_H_
