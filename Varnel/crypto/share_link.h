// Varnel/crypto/share_link.h
//
// Share links. A link carries a 16-byte random link secret as its URL fragment (22 characters of
// unpadded base64url). From the secret, and an optional password, owner and link holder derive
//
//   key material = secret | PBKDF2-HMAC-SHA256(NFC password, password label | share id (12 raw
//                  bytes), 600,000 rounds, 32 bytes)       (the secret alone without a password)
//   accessToken  = HKDF-SHA256(key material, empty salt, access-token label), 32 bytes
//   shareKey     = HKDF-SHA256(key material, empty salt, the `share` label), 32 bytes
//   accessHash   = lower-case hex SHA-256 of accessToken   (the server sees only this)
//
// The share key seals the payload (label `share`, context = the share id) and each item of a
// shared folder (label `shareItem`, context = the item's node id); the owner keeps the link
// secret (label `shareSecret`) and the share key (label `shareKey`) sealed under the account's
// wrapping key, both with the share id as context. Payloads are one JSON object with sorted keys
// and no white space: {"fileKey":<base64url or null>,"mimeType":<text or null>,"name":<NFC>}.
// Stateless and thread-safe; a password costs 600,000 HMAC-SHA256 rounds.

#ifndef VARNEL_CRYPTO_SHARE_LINK_H_
#define VARNEL_CRYPTO_SHARE_LINK_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/secret_bytes.h"
#include "Varnel/platform/openssl/symmetric_key.h"

namespace varnel::ShareLink {

inline constexpr std::size_t secretLength = 16;
inline constexpr std::size_t maxPasswordLength = 128;
// Part of the format: another count gives other keys, and password links no longer open.
inline constexpr unsigned int passwordIterations = 600'000;

// The values derived from a link secret (and password). Immutable value.
struct Secrets {
  SymmetricKey shareKey;
  SecretBytes accessToken;
  std::string accessHash;
};

// What a share's payload and each item of a shared folder hold. A value: comparable.
struct Payload {
  std::optional<SymmetricKey> fileKey;  // absent for a folder
  std::string name;
  std::optional<std::string> mimeType;

  friend bool operator==(const Payload&, const Payload&) = default;
};

// 16 bytes from the secure random source. Throws CryptoProviderError when it fails.
Bytes newSecret();

// The 22-character fragment of a link secret. Throws invalidInput from `requireLength` ("share
// secret", 16).
std::string fragment(ByteView secret);

// The link secret of a fragment, with or without one leading "#". Throws
// E2ECryptoError::invalidInput("invalid share fragment") unless the rest is 22 characters of
// strict base64url.
Bytes parseFragment(std::string_view text);

// Derives the share's secrets. An absent or empty password means none; only then is `shareId`
// unused (and not checked). Throws invalidInput from `requireLength` ("share secret", 16), then
// the errors of `passwordKey`.
Secrets secrets(ByteView secret, std::string_view shareId,
                std::optional<std::string_view> password);

// The 32-byte password key. Throws E2ECryptoError::invalidInput: "invalid share password" unless
// the NFC form has 1 to 128 scalars (or when the password is not valid UTF-8); "invalid
// ObjectId"; "PBKDF2 failed (<provider code>)".
SecretBytes passwordKey(std::string_view password, std::string_view shareId);

// The payload JSON. Throws invalidInput from `requireLength` ("file key", 32); invalidInput
// ("name is not valid UTF-8"); the JSON writer's error, unchanged (a MIME type that is not
// valid UTF-8).
Bytes encodePayload(const Payload& payload);

// Reads payload JSON. Throws E2ECryptoError::invalidInput("invalid share payload") for text that
// does not parse, is not an object, lacks "name" or "fileKey", has a value of the wrong type or a
// "fileKey" that is not strict base64url; invalidInput from `requireLength` ("file key", 32).
Payload decodePayload(ByteView json);

// The sealed forms. The seal operations check their plaintext first (as `encodePayload`, or the
// secret's and key's lengths), then the identifier ("invalid ObjectId"); the open operations
// check the identifier first, then throw the errors of Seal::open, then those of decoding
// (`decodePayload`, `requireLength` "share secret" 16 or "share key" 32). Every seal draws a
// fresh random nonce; the forms with a `nonce` argument take a given 12-byte one.
Bytes sealPayload(const Payload& payload, const SymmetricKey& shareKey, std::string_view shareId);
Bytes sealPayload(const Payload& payload, const SymmetricKey& shareKey, std::string_view shareId,
                  ByteView nonce);
Payload openPayload(ByteView sealed, const SymmetricKey& shareKey, std::string_view shareId);

Bytes sealItem(const Payload& item, const SymmetricKey& shareKey, std::string_view itemId);
Bytes sealItem(const Payload& item, const SymmetricKey& shareKey, std::string_view itemId,
               ByteView nonce);
Payload openItem(ByteView sealed, const SymmetricKey& shareKey, std::string_view itemId);

// 45 bytes, under the account's wrapping key.
Bytes sealSecret(ByteView secret, const AccountKeys& keys, std::string_view shareId);
Bytes sealSecret(ByteView secret, const AccountKeys& keys, std::string_view shareId,
                 ByteView nonce);
Bytes openSecret(ByteView sealed, const AccountKeys& keys, std::string_view shareId);

// 61 bytes, under a key the caller gives (the account's wrapping key).
Bytes sealShareKey(const SymmetricKey& shareKey, const SymmetricKey& wrappingKey,
                   std::string_view shareId);
Bytes sealShareKey(const SymmetricKey& shareKey, const SymmetricKey& wrappingKey,
                   std::string_view shareId, ByteView nonce);
SymmetricKey openShareKey(ByteView sealed, const SymmetricKey& wrappingKey,
                          std::string_view shareId);

}  // namespace varnel::ShareLink

#endif  // VARNEL_CRYPTO_SHARE_LINK_H_
