// The pairing operations of the key manager: the requester's side (a new device) and the
// approver's side (a device holding the account keys).

#include <algorithm>
#include <utility>

#include "Varnel/api/api_client.h"
#include "Varnel/crypto/device_grant.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/pairing.h"
#include "Varnel/keys/key_manager.h"

namespace varnel {
namespace {

[[noreturn]] void refuse(KeyManagerError::Kind kind) { throw KeyManagerError(kind); }

// The approver key of a request past "pending"; pairingInvalid when absent or undecodable.
Bytes approverKeyOf(const PairingRequest& request) {
  std::optional<Bytes> key;
  if (request.approverPublicKey) key = base64URLDecode(*request.approverPublicKey);
  if (!key) refuse(KeyManagerError::Kind::pairingInvalid);
  return *std::move(key);
}

// Whether `read` is still the request that the approver checked: the same requesting device,
// device key, nonce, commitment and approver key (an absent field equals only an absent one).
bool sameRequest(const PairingRequest& read, const PairingRequest& checked) {
  return read.deviceId == checked.deviceId && read.devicePublicKey == checked.devicePublicKey &&
         read.nonce == checked.nonce && read.commitment == checked.commitment &&
         read.approverPublicKey == checked.approverPublicKey;
}

}  // namespace

PairingRequester KeyManager::startPairing() {
  DeviceKey deviceKey = ensureDeviceKey();
  DeviceKeys registration = api_.fetchDeviceKeys();
  Bytes fresh = Pairing::newNonce();
  PairingRequester requester{
      {},
      {},
      registration.deviceId,
      Bytes(deviceKey.publicKeyData().begin(), deviceKey.publicKeyData().end()),
      toSecret(fresh)};
  cleanseMemory(fresh.data(), fresh.size());  // only the self-wiping copy stays
  std::string commitment =
      base64URLEncode(Pairing::commitment(requester.devicePublicKey, requester.nonce));
  CreatedPairing created = api_.createPairing(deviceKey.publicKeyText(), commitment);
  requester.id = std::move(created.id);
  requester.expiresAt = created.expiresAt;
  return requester;
}

PairingProgress KeyManager::pairingProgress(const PairingRequester& requester,
                                            const std::string& userId) {
  PairingRequest request = api_.fetchPairing(requester.id);
  if (request.status == PairingStatus::denied()) refuse(KeyManagerError::Kind::pairingDenied);
  if (request.status == PairingStatus::expired()) refuse(KeyManagerError::Kind::pairingExpired);
  if (request.status == PairingStatus::pending()) return PairingProgress::waiting();
  Bytes approverKey = approverKeyOf(request);
  auto shortCode = [&] {
    return Pairing::sas(requester.id, requester.devicePublicKey, approverKey, requester.nonce);
  };
  if (request.status == PairingStatus::responded()) {
    request = api_.revealPairing(requester.id, base64URLEncode(requester.nonce));
    std::string code = shortCode();
    if (request.status == PairingStatus::approved()) {
      return receiveGrant(requester, request, approverKey, userId);
    }
    return PairingProgress::confirm(std::move(code));
  }
  std::string code = shortCode();  // in the approved case only for its checks
  if (request.status == PairingStatus::approved()) {
    return receiveGrant(requester, request, approverKey, userId);
  }
  return PairingProgress::confirm(std::move(code));
}

PairingProgress KeyManager::receiveGrant(const PairingRequester& requester,
                                         const PairingRequest& request, ByteView approverKey,
                                         const std::string& userId) {
  if (!request.grant) refuse(KeyManagerError::Kind::pairingInvalid);
  std::optional<Bytes> grantApproverKey = base64URLDecode(request.grant->approverPublicKey);
  if (!grantApproverKey || !std::ranges::equal(*grantApproverKey, approverKey)) {
    refuse(KeyManagerError::Kind::pairingInvalid);
  }
  // The grant was made for the key this request was made with; a key replaced since then (the
  // local keys forgotten, say) cannot take it.
  std::optional<DeviceKey> deviceKey = store_.loadDeviceKey();
  if (!deviceKey || !std::ranges::equal(deviceKey->publicKeyData(), requester.devicePublicKey)) {
    refuse(KeyManagerError::Kind::pairingInvalid);
  }
  std::optional<Bytes> wrap = base64URLDecode(request.grant->wrap);
  if (!wrap) throw E2ECryptoError::invalidInput("invalid grant encoding");
  SymmetricKey masterKey = DeviceGrant::open(DeviceGrant{*grantApproverKey, *std::move(wrap)},
                                             deviceKey->privateKey(), requester.deviceId);
  std::optional<KeyBundle> bundle = api_.fetchKeyBundle();
  if (!bundle) refuse(KeyManagerError::Kind::notSetUp);
  adoptMasterKey(masterKey, userId, requester.deviceId, *bundle, std::nullopt);
  return PairingProgress::approved();
}

void KeyManager::cancelPairing(const PairingRequester& requester) noexcept {
  try {
    api_.denyPairing(requester.id);
  } catch (...) {
    // Withdrawing is best effort: an unreachable server lets the request expire by itself.
  }
}

std::vector<PairingRequest> KeyManager::openPairingRequests() {
  if (!keyRing_.accountKeys()) return {};
  std::optional<std::string> ownDeviceId;
  if (std::optional<StoredAccountKeys> stored = keyRing_.storedKeys()) {
    ownDeviceId = stored->deviceId;
  }
  std::vector<PairingRequest> open = api_.listOpenPairings();
  if (ownDeviceId) {
    std::erase_if(open,
                  [&](const PairingRequest& request) { return request.deviceId == *ownDeviceId; });
  }
  return open;
}

PairingApproval KeyManager::respondToPairing(const PairingRequest& request) {
  currentKeys();  // only a device holding the keys may answer
  P256PrivateKey ephemeral = P256PrivateKey::generate();
  PairingRequest answered = api_.respondToPairing(
      request.id, base64URLEncode(ephemeral.publicKey().x963Representation()));
  return PairingApproval{std::move(answered), toSecret(ephemeral.rawRepresentation())};
}

ApprovalProgress KeyManager::approvalProgress(PairingApproval& approval) {
  approval.request = api_.fetchPairing(approval.request.id);
  const PairingStatus& status = approval.request.status;
  if (status == PairingStatus::denied()) refuse(KeyManagerError::Kind::pairingDenied);
  if (status == PairingStatus::expired()) refuse(KeyManagerError::Kind::pairingExpired);
  if (status == PairingStatus::approved()) refuse(KeyManagerError::Kind::pairingInvalid);
  if (status == PairingStatus::revealed()) return ApprovalProgress::confirm(approval.sas());
  return ApprovalProgress::waiting();
}

void KeyManager::approvePairing(const PairingApproval& approval) {
  AccountKeys keys = currentKeys();
  const PairingRequest& checked = approval.request;
  PairingRequest read = api_.fetchPairing(checked.id);
  if (read.status == PairingStatus::expired()) refuse(KeyManagerError::Kind::pairingExpired);
  if (read.status != PairingStatus::revealed() || !sameRequest(read, checked)) {
    refuse(KeyManagerError::Kind::pairingInvalid);
  }
  approval.sas();  // the commitment and key checks; the code itself was shown before
  // Everything below comes from the request the user confirmed, never from the one read again.
  std::optional<Bytes> requesterKey = base64URLDecode(checked.devicePublicKey);
  if (!requesterKey) refuse(KeyManagerError::Kind::pairingInvalid);
  P256PrivateKey ephemeral = restorePrivateKey(approval.ephemeral);
  Pairing::parsePublicKey(*requesterKey);
  DeviceGrant grant =
      DeviceGrant::create(keys.masterKey(), checked.deviceId, *requesterKey, ephemeral);
  withOwnerProof(
      [&] { api_.approvePairing(checked.id, base64URLEncode(grant.wrap), keys.ownerProof()); });
}

void KeyManager::denyPairing(const std::string& requestId) { api_.denyPairing(requestId); }

}  // namespace varnel
