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

std::string PairingApproval::sas() const {
  P256PrivateKey key = restorePrivateKey(ephemeral);
  ByteView approverKey = key.publicKey().x963Representation();
  Bytes requesterKey = decodedOrInvalid(request.devicePublicKey);
  Bytes nonce = decodedOrInvalid(request.nonce);
  Bytes commitment = decodedOrInvalid(request.commitment);
  if (!constantTimeEqual(decodedOrInvalid(request.approverPublicKey), approverKey)) invalid();
  try {
    Pairing::verifyCommitment(commitment, requesterKey, nonce);
  } catch (const E2ECryptoError&) {
    invalid();
  }
  return Pairing::sas(request.id, requesterKey, approverKey, nonce);
}

std::string displayName(const PairingRequest& request) {
  return request.deviceName.value_or("Unknown device");
}

}  // namespace varnel
