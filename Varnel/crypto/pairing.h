// Varnel/crypto/pairing.h
//
// Pairing a new device: the requester commits to its device public key and a secret 32-byte
// nonce, an approver answers with an ephemeral key, the requester reveals the nonce, and both
// show a six-digit short code that the users compare.
//
//   commitment = SHA-256(commitment label | device public key (65) | nonce (32))
//   short code = first 4 bytes of SHA-256(short-code label | request id (12 raw bytes) |
//                device public key (65) | approver public key (65) | nonce (32)), big-endian,
//                mod 1,000,000, as six digits "ddd ddd"
//
// Public keys are P-256 keys in X9.63 uncompressed form. Stateless and thread-safe.

#ifndef VARNEL_CRYPTO_PAIRING_H_
#define VARNEL_CRYPTO_PAIRING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/p256.h"

namespace varnel::Pairing {

inline constexpr std::size_t nonceLength = 32;
inline constexpr std::size_t publicKeyLength = 65;

// 32 bytes from the secure random source. Throws CryptoProviderError when it fails.
Bytes newNonce();

// The P-256 public key of `bytes`. Throws E2ECryptoError::invalidInput("invalid P-256 public
// key") unless they are 65 bytes, start with 0x04 and give a point of the curve.
P256PublicKey parsePublicKey(ByteView bytes);

// The 32-byte commitment to a device public key and a nonce. Only the key's length is checked,
// not the point. Throws invalidInput from `requireLength`: "device public key" (65), then
// "pairing nonce" (32).
Bytes commitment(ByteView devicePublicKey, ByteView nonce);

// Returns when `received` is the commitment to the key and the revealed nonce (compared in
// constant time; another length never matches). Throws the length errors of `commitment`, or
// E2ECryptoError::commitment when it does not match.
void verifyCommitment(ByteView received, ByteView devicePublicKey, ByteView nonce);

// The short code "ddd ddd" both devices show. Throws invalidInput("invalid ObjectId") for the
// request identifier first; then from `requireLength`: "device public key" (65), "approver public
// key" (65), "pairing nonce" (32).
std::string sas(std::string_view requestId, ByteView devicePublicKey, ByteView approverPublicKey,
                ByteView nonce);

// The short code of a digest's first four bytes (REQUIRES: at least 4 bytes): big-endian,
// mod 1,000,000, six digits with a space after the third.
std::string shortCode(ByteView digest);

}  // namespace varnel::Pairing

#endif  // VARNEL_CRYPTO_PAIRING_H_
