/*
 * Checks that a pairing still concerns the request the user picked, and computes the approver's
 * short code from it. sas first runs requireUnchanged on the latest read, then verifies the
 * revealed nonce against the picked commitment, and only then derives the code. Mismatched or
 * undecodable values end in pairingInvalid.
 */
#include "Varnel/keys/pairing_values.h"

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/pairing.h"
#include "Varnel/keys/device_key.h"
#include "Varnel/keys/key_manager_error.h"

namespace varnel {
namespace {

[[noreturn]] void invalid() { throw KeyManagerError(KeyManagerError::Kind::pairingInvalid); }

// The strict base64url bytes of `text`; pairingInvalid when it is absent or does not decode.
Bytes decodedOrInvalid(const std::optional<std::string>& text) {
  if (!text) invalid();
  std::optional<Bytes> bytes = base64URLDecode(*text);
  if (!bytes) invalid();
  return *std::move(bytes);
}

}  // namespace

void PairingRequester::confirmCode() {
  if (!approverPublicKey) invalid();
  codeConfirmed = true;
}

void PairingApproval::requireUnchanged(const PairingRequest& read) const {
  if (read.id != picked.id || read.deviceId != picked.deviceId ||
      read.devicePublicKey != picked.devicePublicKey || read.commitment != picked.commitment) {
    invalid();
  }
  // A request not yet answered has no approver key to compare, so this passes without restoring
  // the private key.
  if (!read.approverPublicKey) return;
  P256PrivateKey key = restorePrivateKey(ephemeral);
  if (!constantTimeEqual(decodedOrInvalid(read.approverPublicKey),
                         key.publicKey().x963Representation())) {
    invalid();
  }
}

std::string PairingApproval::sas() const {
  requireUnchanged(request);
  P256PrivateKey key = restorePrivateKey(ephemeral);
  ByteView approverKey = key.publicKey().x963Representation();
  // requireUnchanged accepts a missing approver key, but a code needs one.
  if (!request.approverPublicKey) invalid();
  // Everything but the nonce comes from the request as picked; the nonce must open its commitment.
  Bytes requesterKey = decodedOrInvalid(picked.devicePublicKey);
  Bytes commitment = decodedOrInvalid(picked.commitment);
  Bytes nonce = decodedOrInvalid(request.nonce);
  try {
    Pairing::verifyCommitment(commitment, requesterKey, nonce);
  } catch (const E2ECryptoError&) {
    // Only the commitment check is translated; an E2ECryptoError from computing the code below
    // reaches the caller.
    invalid();
  }
  return Pairing::sas(picked.id, requesterKey, approverKey, nonce);
}

std::string displayName(const PairingRequest& request) {
  return request.deviceName.value_or("Unknown device");
}

}  // namespace varnel
