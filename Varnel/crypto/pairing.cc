/*
 * Builds the values two devices exchange and compare while pairing. A commitment fixes the device
 * key and nonce before the nonce is revealed; verifyCommitment recomputes it afterwards, and sas
 * then hashes both public keys, the request and the nonce into a code for people to compare.
 * Separate labels keep the two hashes from standing in for each other.
 */
#include "Varnel/crypto/pairing.h"

#include <cstdio>
#include <optional>

#include "Varnel/crypto/byte_coding.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/versioned_label.h"
#include "Varnel/platform/openssl/secure_random.h"

namespace varnel::Pairing {

Bytes newNonce() { return randomBytes(nonceLength); }

P256PublicKey parsePublicKey(ByteView bytes) {
  std::optional<P256PublicKey> key = P256PublicKey::fromX963(bytes);
  if (!key) throw E2ECryptoError::invalidInput("invalid P-256 public key");
  return *std::move(key);
}

Bytes commitment(ByteView devicePublicKey, ByteView nonce) {
  // Fixed lengths make the joined hash input unambiguous, as sha256Parts adds no separators.
  requireLength(devicePublicKey, publicKeyLength, "device public key");
  requireLength(nonce, nonceLength, "pairing nonce");
  return sha256Parts({versionedLabel(PurposeWord::pairingCommit).bytes(), devicePublicKey, nonce});
}

void verifyCommitment(ByteView received, ByteView devicePublicKey, ByteView nonce) {
  if (!constantTimeEqual(commitment(devicePublicKey, nonce), received)) {
    throw E2ECryptoError::commitment();
  }
}

std::string sas(std::string_view requestId, ByteView devicePublicKey, ByteView approverPublicKey,
                ByteView nonce) {
  Bytes requestBytes = objectIdBytes(requestId);
  requireLength(devicePublicKey, publicKeyLength, "device public key");
  requireLength(approverPublicKey, publicKeyLength, "approver public key");
  requireLength(nonce, nonceLength, "pairing nonce");
  // Both devices must supply the keys in these roles, device first, or their codes will differ.
  return shortCode(sha256Parts({versionedLabel(PurposeWord::pairingSas).bytes(), requestBytes,
                                devicePublicKey, approverPublicKey, nonce}));
}

std::string shortCode(ByteView digest) {
  // Digest bytes 00 00 10 E1 give 4321, shown as "004 321"; the zero padding keeps every code at
  // six digits.
  std::uint32_t value = loadBigEndian32(digest.first<4>()) % 1'000'000;
  // Six digits, a space and the terminating NUL fill the buffer exactly.
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03u %03u", value / 1000, value % 1000);
  return digits;
}

}  // namespace varnel::Pairing
