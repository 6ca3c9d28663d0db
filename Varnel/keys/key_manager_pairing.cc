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
#include "Varnel/platform/base/mutex.h"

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

// Fixes the approver key of `request` into `requester` the first time one is read, which is before
// the nonce leaves this device; from then on every read must show that key (pairingInvalid).
void fixApproverKey(PairingRequester& requester, const PairingRequest& request) {
  Bytes approverKey = approverKeyOf(request);
  if (requester.approverPublicKey) {
    if (!std::ranges::equal(*requester.approverPublicKey, approverKey)) {
      refuse(KeyManagerError::Kind::pairingInvalid);
    }
    return;
  }
  // Past the reveal without this record having fixed a key: the nonce left with no code of this
  // device covering the key the server now shows.
  if (request.status == PairingStatus::revealed() || request.status == PairingStatus::approved()) {
    refuse(KeyManagerError::Kind::pairingInvalid);
  }
  requester.approverPublicKey = std::move(approverKey);
}

}  // namespace

PairingRequester KeyManager::startPairing() {
  DeviceKey deviceKey = ensureDeviceKey();
  // A pairing or recovery of before is given up by a new pairing: its approver is trusted no more.
  runPairing(std::nullopt);
  {
    MutexLock lock(localKeysMutex_);
    if (store_.loadGrantApprover()) store_.saveGrantApprover(std::nullopt);
  }
  DeviceKeys registration = api_.fetchDeviceKeys();
  Bytes fresh = Pairing::newNonce();
  PairingRequester requester{
      {},
      {},
      registration.deviceId,
      Bytes(deviceKey.publicKeyData().begin(), deviceKey.publicKeyData().end()),
      toSecret(fresh),
      std::nullopt,
      false};
  cleanseMemory(fresh.data(), fresh.size());  // only the self-wiping copy stays
  std::string commitment =
      base64URLEncode(Pairing::commitment(requester.devicePublicKey, requester.nonce));
  CreatedPairing created = api_.createPairing(deviceKey.publicKeyText(), commitment);
  requester.id = std::move(created.id);
  requester.expiresAt = created.expiresAt;
  runPairing(requester.id);
  return requester;
}

PairingProgress KeyManager::pairingProgress(PairingRequester& requester,
                                            const std::string& userId) {
  PairingRequest request = api_.fetchPairing(requester.id);
  if (request.status == PairingStatus::denied() || request.status == PairingStatus::expired()) {
    // The pairing ended without a grant: nothing its approver serves later is taken up.
    endPairing(requester);
    refuse(request.status == PairingStatus::denied() ? KeyManagerError::Kind::pairingDenied
                                                     : KeyManagerError::Kind::pairingExpired);
  }
  if (request.status == PairingStatus::pending()) return PairingProgress::waiting();
  fixApproverKey(requester, request);
  // The user saw this code on the approving device: a grant under its key is genuine, also when
  // `status` finds it after this record is gone, for as long as the pairing lasts.
  if (requester.codeConfirmed) {
    trustGrantsFrom(*requester.approverPublicKey, userId, requester.id, requester.expiresAt);
  }
  auto shortCode = [&] {
    return Pairing::sas(requester.id, requester.devicePublicKey, *requester.approverPublicKey,
                        requester.nonce);
  };
  if (request.status == PairingStatus::responded()) {
    request = api_.revealPairing(requester.id, base64URLEncode(requester.nonce));
    std::string code = shortCode();
    if (request.status == PairingStatus::approved()) {
      fixApproverKey(requester, request);
      return receiveGrant(requester, request, std::move(code), userId);
    }
    return PairingProgress::confirm(std::move(code));
  }
  std::string code = shortCode();
  if (request.status == PairingStatus::approved()) {
    return receiveGrant(requester, request, std::move(code), userId);
  }
  return PairingProgress::confirm(std::move(code));
}

PairingProgress KeyManager::receiveGrant(const PairingRequester& requester,
                                         const PairingRequest& request, std::string code,
                                         const std::string& userId) {
  if (!request.grant) refuse(KeyManagerError::Kind::pairingInvalid);
  // Only a grant made with the approver key this device's code covers.
  std::optional<Bytes> grantApproverKey = base64URLDecode(request.grant->approverPublicKey);
  if (!grantApproverKey || !std::ranges::equal(*grantApproverKey, *requester.approverPublicKey)) {
    refuse(KeyManagerError::Kind::pairingInvalid);
  }
  // The grant was made for the key this request was made with; a key replaced since then (the
  // local keys forgotten, say) cannot take it.
  std::optional<DeviceKey> deviceKey = store_.loadDeviceKey();
  if (!deviceKey || !std::ranges::equal(deviceKey->publicKeyData(), requester.devicePublicKey)) {
    refuse(KeyManagerError::Kind::pairingInvalid);
  }
  // Only the user's comparison of the two screens tells a real approving device from the server
  // playing one: until then the code stays shown and no grant is opened.
  if (!requester.codeConfirmed) return PairingProgress::confirm(std::move(code));
  // One completion, set-up, recovery or reset at a time on this device.
  std::optional<AdvisoryLock> steps = lockDeviceSteps();
  std::optional<Bytes> wrap = base64URLDecode(request.grant->wrap);
  if (!wrap) throw E2ECryptoError::invalidInput("invalid grant encoding");
  SymmetricKey masterKey = DeviceGrant::open(DeviceGrant{*grantApproverKey, *std::move(wrap)},
                                             deviceKey->privateKey(), requester.deviceId);
  std::optional<KeyBundle> bundle = api_.fetchKeyBundle();
  if (!bundle) refuse(KeyManagerError::Kind::notSetUp);
  adoptMasterKey(masterKey, userId, requester.deviceId, *bundle, std::nullopt);
  endPairing(requester);
  return PairingProgress::approved();
}

void KeyManager::cancelPairing(const PairingRequester& requester) noexcept {
  try {
    // First: whatever the server does with the request, its approver is trusted no more.
    endPairing(requester);
  } catch (...) {
    // A store that cannot be written keeps the record; the next pairing or sign-out ends it.
  }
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
  // The request as picked is fixed before this device's key goes out; the answer must show it.
  PairingApproval approval{request, toSecret(ephemeral.rawRepresentation()), request};
  approval.request = api_.respondToPairing(
      request.id, base64URLEncode(ephemeral.publicKey().x963Representation()));
  if (!approval.request.approverPublicKey) refuse(KeyManagerError::Kind::pairingInvalid);
  approval.requireUnchanged(approval.request);
  return approval;
}

ApprovalProgress KeyManager::approvalProgress(PairingApproval& approval) {
  approval.request = api_.fetchPairing(approval.picked.id);
  const PairingStatus& status = approval.request.status;
  if (status == PairingStatus::denied()) refuse(KeyManagerError::Kind::pairingDenied);
  if (status == PairingStatus::expired()) refuse(KeyManagerError::Kind::pairingExpired);
  approval.requireUnchanged(approval.request);
  if (status == PairingStatus::approved()) refuse(KeyManagerError::Kind::pairingInvalid);
  if (status == PairingStatus::revealed()) return ApprovalProgress::confirm(approval.sas());
  return ApprovalProgress::waiting();
}

void KeyManager::approvePairing(const PairingApproval& approval) {
  AccountKeys keys = currentKeys();
  PairingRequest read = api_.fetchPairing(approval.picked.id);
  if (read.status == PairingStatus::expired()) refuse(KeyManagerError::Kind::pairingExpired);
  if (read.status != PairingStatus::revealed() || !sameRequest(read, approval.request)) {
    refuse(KeyManagerError::Kind::pairingInvalid);
  }
  approval.sas();  // the checks against the request picked; the code itself was shown before
  // Everything below comes from the request the user picked, never from one read later.
  const PairingRequest& picked = approval.picked;
  std::optional<Bytes> requesterKey = base64URLDecode(picked.devicePublicKey);
  if (!requesterKey) refuse(KeyManagerError::Kind::pairingInvalid);
  P256PrivateKey ephemeral = restorePrivateKey(approval.ephemeral);
  Pairing::parsePublicKey(*requesterKey);
  DeviceGrant grant =
      DeviceGrant::create(keys.masterKey(), picked.deviceId, *requesterKey, ephemeral);
  withOwnerProof(
      [&] { api_.approvePairing(picked.id, base64URLEncode(grant.wrap), keys.ownerProof()); });
}

void KeyManager::denyPairing(const std::string& requestId) { api_.denyPairing(requestId); }

}  // namespace varnel
