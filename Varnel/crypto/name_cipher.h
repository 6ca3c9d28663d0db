// Varnel/crypto/name_cipher.h
//
// Encrypted names and name HMACs. A name is stored as a sealed blob (seal.h, label `name`, empty
// context) of its `PaddedName` -- the UTF-8 bytes of its NFC form, zero-filled to a multiple of
// 32 -- and beside it as the HMAC-SHA256, under the account's name-index key, of its name key
// (name_key.h), in lower-case hex. Stateless and thread-safe.

#ifndef VARNEL_CRYPTO_NAME_CIPHER_H_
#define VARNEL_CRYPTO_NAME_CIPHER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "Varnel/crypto/name_key.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/symmetric_key.h"

namespace varnel::NameCipher {

inline constexpr std::size_t padBlock = 32;
// The largest sealed name `decrypt` accepts; `encrypt` refuses names that would seal larger.
inline constexpr std::size_t maxSealedLength = 1100;

// The `PaddedName` of `name`: its NFC UTF-8 bytes followed by 0 to 31 zero bytes, up to a
// multiple of 32. Throws E2ECryptoError::invalidInput("name is empty or contains NUL"), or
// ("name is not valid UTF-8").
Bytes pad(std::string_view name);

// The name inside padded bytes: everything up to the last non-zero byte, decoded strictly as
// UTF-8 and returned as it is (not normalised; the amount of padding is not checked). Throws
// E2ECryptoError::invalidInput("invalid padded name") when the length is 0 or not a multiple of
// 32, the bytes are all zero, or the name is not well-formed UTF-8.
std::string unpad(ByteView padded);

// Seals the padded `name` under the account's name key with a fresh random nonce (29 + padded
// length bytes). Throws the errors of `pad`; E2ECryptoError::invalidInput("name too long") when
// the sealed name would exceed `maxSealedLength`, since no device could open it again (NFC
// UTF-8 form over 1,056 bytes); CryptoProviderError when the provider fails.
Bytes encrypt(std::string_view name, const SymmetricKey& key);

// The same with a given 12-byte nonce (see Seal::seal).
Bytes encrypt(std::string_view name, const SymmetricKey& key, ByteView nonce);

// Opens a sealed name. Throws E2ECryptoError: invalidInput("encrypted name too long") for more
// than `maxSealedLength` bytes, before any cryptography; the errors of Seal::open; those of
// `unpad`.
std::string decrypt(ByteView sealed, const SymmetricKey& key);

// The name HMAC: HMAC-SHA256 under the account's name-index key of the UTF-8 name key, as 64
// lower-case hex digits. Throws E2ECryptoError::invalidInput("name is not valid UTF-8").
std::string hmac(std::string_view name, const SymmetricKey& key);

}  // namespace varnel::NameCipher

#endif  // VARNEL_CRYPTO_NAME_CIPHER_H_
