#include "Varnel/keys/key_manager.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/file_lock.h"
#include "Varnel/crypto/device_grant.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/file_request.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "Varnel/platform/openssl/p256.h"

namespace varnel {
namespace {

// The lock files of a device's lock folder (see the constructor).
constexpr const char* kDeviceStepsLockFile = "keys.lock";
constexpr const char* kPairingLockFile = "pairing.lock";

// Whether `failure` means the server cannot be reached: no answer came at all, or the server
// answered with a status of 500 or more.
bool serverUnreachable(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TransportError&) {
    return true;
  } catch (const APIError& error) {
    return error.status >= 500;
  } catch (...) {
    return false;
  }
}

// The master key granted to `deviceKey` on the device `deviceId`, under a one-time approver key
// whose private half is dropped at once.
DeviceGrant grantFor(const SymmetricKey& masterKey, const DeviceKey& deviceKey,
                     const std::string& deviceId) {
  return DeviceGrant::create(masterKey, deviceId, deviceKey.publicKeyData(),
                             P256PrivateKey::generate());
}

DeviceGrantPayload payloadOf(const DeviceGrant& grant) {
  return DeviceGrantPayload{base64URLEncode(grant.approverPublicKey), base64URLEncode(grant.wrap),
                            std::nullopt};
}

// The master key of the grant the server holds for this device; none when the grant was not made
// under `trustedApproverKey`, or does not decode or open with this device's key. Only the holder
// of the approver key's private half, or of this device's, can make a grant that opens under it.
std::optional<SymmetricKey> openGrant(const DeviceGrantPayload& payload, const DeviceKey& deviceKey,
                                      const std::string& deviceId,
                                      const std::optional<Bytes>& trustedApproverKey) {
  std::optional<Bytes> approverPublicKey = base64URLDecode(payload.approverPublicKey);
  std::optional<Bytes> wrap = base64URLDecode(payload.wrap);
  if (!approverPublicKey || !wrap) return std::nullopt;
  if (!trustedApproverKey || *approverPublicKey != *trustedApproverKey) return std::nullopt;
  try {
    return DeviceGrant::open(DeviceGrant{*approverPublicKey, *wrap}, deviceKey.privateKey(),
                             deviceId);
  } catch (const E2ECryptoError&) {
    return std::nullopt;
  } catch (const CryptoProviderError&) {
    return std::nullopt;
  }
}

// Whether `ownerProofHash` is the strict base64url SHA-256 of the owner proof of `keys`.
bool ownerProofMatches(const AccountKeys& keys, const std::string& ownerProofHash) {
  std::optional<Bytes> expected = base64URLDecode(ownerProofHash);
  return expected && constantTimeEqual(keys.ownerProofHash(), *expected);
}

// Throws ownerProofMismatch unless `ownerProofHash` is the owner-proof hash of `keys`.
void requireOwnerProof(const AccountKeys& keys, const std::string& ownerProofHash) {
  if (!ownerProofMatches(keys, ownerProofHash)) {
    throw KeyManagerError(KeyManagerError::Kind::ownerProofMismatch);
  }
}

// The account keys this device holds for `userId`: stored keys of that user with a usable master
// key. None for keys of another user or a master key of the wrong length.
std::optional<AccountKeys> heldKeys(const std::optional<StoredAccountKeys>& stored,
                                    const std::string& userId) {
  if (!stored || stored->userId != userId) return std::nullopt;
  try {
    return AccountKeys(SymmetricKey(stored->masterKey));
  } catch (const E2ECryptoError&) {
    return std::nullopt;
  }
}

// Whether `stored` are the keys of the set-up `pending`: that set-up completed on this device.
bool holdsKeysOf(const PendingSetUp& pending, const std::optional<StoredAccountKeys>& stored) {
  return stored && stored->userId == pending.userId &&
         constantTimeEqual(pending.masterKey, stored->masterKey);
}

// The pending set-up of `userId` in `setUps`, or none.
std::optional<PendingSetUp> pendingOf(const std::vector<PendingSetUp>& setUps,
                                      const std::string& userId) {
  auto found = std::ranges::find(setUps, userId, &PendingSetUp::userId);
  if (found == setUps.end()) return std::nullopt;
  return *found;
}

// Puts `keys` into `aside` in place of any keys of the same user.
void putAside(std::vector<StoredAccountKeys>& aside, const StoredAccountKeys& keys) {
  std::erase_if(aside, [&](const StoredAccountKeys& entry) { return entry.userId == keys.userId; });
  aside.push_back(keys);
}

// How a device that holds the keys writes once the account's key state reads `state`. The
// server's word may only make writes safer: "disabling" puts encrypted writes on hold (they are
// never turned into writes in the clear here), any other state resumes encrypting.
StoredAccountKeys followingKeyState(StoredAccountKeys stored, const KeyState& state) {
  if (state.encryptsWrites()) {
    stored.encryptsWrites = true;
    stored.writesOnHold = false;
  } else {
    stored.writesOnHold = stored.encryptsWrites;
  }
  return stored;
}

}  // namespace

KeyManager::KeyManager(const APIClient& api, KeyStore& store, KeyRing& keyRing,
                       bool preferSecureEnclave, DarwinNotificationHook notify, const Clock& clock,
                       std::optional<std::filesystem::path> lockFolder)
    : api_(api),
      store_(store),
      keyRing_(keyRing),
      preferSecureEnclave_(preferSecureEnclave),
      notify_(std::move(notify)),
      clock_(clock),
      lockFolder_(std::move(lockFolder)) {}

std::optional<AdvisoryLock> KeyManager::lockDeviceSteps() {
  if (!lockFolder_) return std::nullopt;
  // The clock is borrowed: the lock's waits only read it while this call runs.
  std::shared_ptr<const Clock> clock(std::shared_ptr<const Clock>(), &clock_);
  return FileLock(*lockFolder_ / kDeviceStepsLockFile, clock).acquire(deviceStepPatience);
}

void KeyManager::withOwnerProof(const std::function<void()>& request) {
  try {
    request();
  } catch (const APIError& error) {
    if (error.code != DriveErrorCode::invalidKeyProof()) throw;
    // The server's word alone: the keys this device holds stay until the user removes them.
    throw KeyManagerError(KeyManagerError::Kind::keysChanged);
  }
}

template <typename Change>
void KeyManager::changeLocalKeys(Change&& change) {
  {
    MutexLock lock(localKeysMutex_);
    change();
    keyRing_.reset();
  }
  // After the lock: a hook that calls back into this manager must not deadlock.
  if (notify_) notify_(DarwinNotification::keysChanged);
}

KeyStatus KeyManager::status(const std::string& userId) {
  std::optional<StoredAccountKeys> stored;
  try {
    stored = keysOfUser(userId);
  } catch (const std::exception&) {
    // An unreadable store counts as one without account keys; nothing was moved.
  }
  std::optional<KeyBundle> bundle;
  std::optional<DeviceKeys> registration;
  try {
    bundle = api_.fetchKeyBundle();
    registration = api_.fetchDeviceKeys();
  } catch (...) {
    if (std::optional<KeyStatus> answer = statusOffline(std::current_exception(), stored, userId)) {
      return *answer;
    }
    throw;
  }
  recordAccountEncryption(userId, bundle.has_value(), stored.has_value());
  if (std::optional<AccountKeys> held = heldKeys(stored, userId)) {
    return statusOfHeldKeys(*held, *stored, bundle);
  }
  // This device's own set-up, whose answer was lost: the server shows it holds these very keys.
  std::optional<PendingSetUp> pending = pendingOf(store_.loadPendingSetUps(), userId);
  if (pending && bundle &&
      ownerProofMatches(AccountKeys(SymmetricKey(pending->masterKey)), bundle->ownerProofHash)) {
    adoptMasterKey(SymmetricKey(pending->masterKey), userId, registration->deviceId, *bundle,
                   stored);
    return KeyStatus::ready(bundle->state);
  }
  if (!bundle) {
    if (stored) dropAccountKeys();
    return KeyStatus::notSetUp();
  }
  return statusFromGrant(userId, *bundle, *registration, stored);
}

void KeyManager::recordAccountEncryption(const std::string& userId, bool hasBundle,
                                         bool holdsKeys) {
  if (holdsKeys) {
    MutexLock lock(localKeysMutex_);
    rememberAccountHeld(userId);
  }
  std::optional<std::string> recorded = store_.loadUnencryptedAccount();
  // The server's word that the account has no encryption is taken only by a device that never
  // took part in it (no account keys, no device key, never held its keys), or that took it
  // before: a device that held the account's keys stays locked, whatever the server says, through
  // sign-out and reset, until set-up or recovery brings keys again.
  bool unencrypted = !hasBundle && !holdsKeys && !heldBefore(userId) &&
                     (recorded == userId || !store_.loadDeviceKey());
  std::optional<std::string> next = unencrypted ? std::optional<std::string>(userId) : std::nullopt;
  if (next != recorded) forgetOrRecordUnencrypted(next);
}

bool KeyManager::heldBefore(const std::string& userId) {
  std::vector<std::string> held = store_.loadAccountsOnceHeld();
  return std::ranges::find(held, userId) != held.end();
}

void KeyManager::rememberAccountHeld(const std::string& userId) {
  std::vector<std::string> held = store_.loadAccountsOnceHeld();
  if (std::ranges::find(held, userId) != held.end()) return;
  held.push_back(userId);
  store_.saveAccountsOnceHeld(held);
}

void KeyManager::forgetOrRecordUnencrypted(const std::optional<std::string>& userId) {
  // Not a change of the account keys, so nothing is posted: other processes see it at their key
  // ring's next read of the store.
  MutexLock lock(localKeysMutex_);
  store_.saveUnencryptedAccount(userId);
  keyRing_.reset();
}

std::optional<KeyStatus> KeyManager::statusOffline(const std::exception_ptr& failure,
                                                   const std::optional<StoredAccountKeys>& stored,
                                                   const std::string& userId) const {
  if (!serverUnreachable(failure) || !stored || stored->userId != userId) return std::nullopt;
  bool encrypting = stored->encryptsWrites && !stored->writesOnHold;
  return KeyStatus::ready(encrypting ? KeyState::enabled() : KeyState::disabling());
}

KeyStatus KeyManager::statusOfHeldKeys(const AccountKeys& held, const StoredAccountKeys& stored,
                                       const std::optional<KeyBundle>& bundle) {
  // No grant is opened and nothing is dropped: the server cannot hand this device another master
  // key, nor take the one it holds. A contradiction is only reported.
  if (!bundle || !ownerProofMatches(held, bundle->ownerProofHash)) return KeyStatus::disputed();
  StoredAccountKeys next = followingKeyState(stored, bundle->state);
  if (next != stored) changeLocalKeys([&] { store_.saveAccountKeys(next); });
  return KeyStatus::ready(bundle->state);
}

KeyStatus KeyManager::statusFromGrant(const std::string& userId, const KeyBundle& bundle,
                                      const DeviceKeys& registration,
                                      const std::optional<StoredAccountKeys>& stored) {
  // The server can seal a master key of its own to this device's public key, which anyone may
  // read: only a grant under the approver key this device recorded is taken up.
  std::optional<SymmetricKey> masterKey;
  if (registration.grant) {
    std::optional<DeviceKey> deviceKey = store_.loadDeviceKey();
    std::optional<GrantApprover> approver = store_.loadGrantApprover();
    if (approver && !approverHolds(*approver, userId)) {
      // Its pairing is over, however it ended: nothing its approver serves is taken up.
      distrustGrantsFrom(approver->publicKey);
      approver.reset();
    }
    if (deviceKey && registration.publicKey == deviceKey->publicKeyText() && approver) {
      masterKey =
          openGrant(*registration.grant, *deviceKey, registration.deviceId, approver->publicKey);
    }
  }
  if (!masterKey) {
    if (stored) dropAccountKeys();
    return KeyStatus::needsApproval();
  }
  adoptMasterKey(*masterKey, userId, registration.deviceId, bundle, stored);
  return KeyStatus::ready(bundle.state);
}

std::optional<KeyBundle> KeyManager::bundle() { return api_.fetchKeyBundle(); }

RecoveryKey KeyManager::setUp(const std::string& userId) {
  // One at a time on this device: a set-up that runs while another one's answer is lost finds that
  // one's keys, and never sends others.
  std::optional<AdvisoryLock> steps = lockDeviceSteps();
  std::optional<StoredAccountKeys> stored = keysOfUser(userId);
  std::optional<PendingSetUp> pending = pendingOf(store_.loadPendingSetUps(), userId);
  if (stored) {
    // This set-up finished before its recovery key reached the user: it is shown again.
    if (pending && holdsKeysOf(*pending, stored)) {
      return RecoveryKey::parse(toString(pending->recoveryKey));
    }
    // A new master key would take the place of the held one, and what it sealed would no longer
    // open here: the user signs out or resets first.
    throw KeyManagerError(KeyManagerError::Kind::keysHeld);
  }
  // From the user's asking on, nothing more goes in the clear: writes wait for the new keys.
  if (store_.loadUnencryptedAccount()) forgetOrRecordUnencrypted(std::nullopt);
  if (!pending) pending = startSetUp(userId);
  SymmetricKey masterKey(pending->masterKey);
  RecoveryKey recoveryKey = RecoveryKey::parse(toString(pending->recoveryKey));
  AccountKeys keys(masterKey);
  DeviceKey deviceKey = deviceKeyUnderLock();
  DeviceKeys registration = api_.fetchDeviceKeys();
  // A retry after a lost answer: the server may hold this very set-up already.
  std::optional<KeyBundle> bundle = api_.fetchKeyBundle();
  if (!bundle || !ownerProofMatches(keys, bundle->ownerProofHash)) {
    P256PrivateKey dropKey = P256PrivateKey::generate();
    DeviceGrant grant = grantFor(masterKey, deviceKey, registration.deviceId);
    KeySetupPayload payload{
        base64URLEncode(recoveryKey.wrapMasterKey(masterKey, userId)),
        base64URLEncode(keys.ownerProofHash()),
        deviceKey.publicKeyText(),
        payloadOf(grant),
        base64URLEncode(dropKey.publicKey().x963Representation()),
        base64URLEncode(FileRequest::wrapDropPrivateKey(dropKey, keys)),
    };
    bundle = api_.setUpKeys(payload);
  }
  adoptMasterKey(masterKey, userId, registration.deviceId, *bundle, std::nullopt);
  return recoveryKey;
}

PendingSetUp KeyManager::startSetUp(const std::string& userId) {
  SymmetricKey masterKey = SymmetricKey::random(32);
  std::string recoveryText = RecoveryKey::generate().displayString();
  PendingSetUp setUp{userId, toSecret(masterKey.bytes()), toSecret(asBytes(recoveryText))};
  cleanseMemory(recoveryText.data(), recoveryText.size());
  // Kept before the server is asked: a set-up the server stored but whose answer was lost is then
  // completed with these keys, and its recovery key can still be shown.
  MutexLock lock(localKeysMutex_);
  rememberAccountHeld(userId);
  std::vector<PendingSetUp> setUps = store_.loadPendingSetUps();
  // Read and made in one step: another set-up's keys, once kept, are the ones this one sends.
  if (std::optional<PendingSetUp> kept = pendingOf(setUps, userId)) return *kept;
  setUps.push_back(setUp);
  store_.savePendingSetUps(setUps);
  return setUp;
}

std::optional<RecoveryKey> KeyManager::unshownRecoveryKey(const std::string& userId) {
  std::optional<PendingSetUp> pending = pendingOf(store_.loadPendingSetUps(), userId);
  if (!pending || !holdsKeysOf(*pending, store_.loadAccountKeys())) return std::nullopt;
  return RecoveryKey::parse(toString(pending->recoveryKey));
}

bool KeyManager::holdsUnfinishedSetUp(const std::string& userId) {
  std::optional<PendingSetUp> pending = pendingOf(store_.loadPendingSetUps(), userId);
  return pending && !holdsKeysOf(*pending, store_.loadAccountKeys());
}

void KeyManager::recoveryKeyShown(const std::string& userId) {
  MutexLock lock(localKeysMutex_);
  forgetPendingSetUp(userId);
}

void KeyManager::forgetPendingSetUp(const std::string& userId) {
  std::vector<PendingSetUp> setUps = store_.loadPendingSetUps();
  if (std::erase_if(setUps, [&](const PendingSetUp& entry) { return entry.userId == userId; })) {
    store_.savePendingSetUps(setUps);
  }
}

void KeyManager::recover(std::string_view recoveryKeyText, const std::string& userId) {
  std::optional<RecoveryKey> recoveryKey;
  try {
    recoveryKey = RecoveryKey::parse(recoveryKeyText);
  } catch (const E2ECryptoError&) {
    throw KeyManagerError(KeyManagerError::Kind::invalidRecoveryKey);
  }
  std::optional<AdvisoryLock> steps = lockDeviceSteps();
  std::optional<KeyBundle> bundle = api_.fetchKeyBundle();
  if (!bundle) throw KeyManagerError(KeyManagerError::Kind::notSetUp);
  std::optional<Bytes> wrap = base64URLDecode(bundle->recoveryWrap);
  if (!wrap) throw KeyManagerError(KeyManagerError::Kind::wrongRecoveryKey);
  std::optional<SymmetricKey> masterKey;
  try {
    masterKey = recoveryKey->unwrapMasterKey(*wrap, userId);
  } catch (const E2ECryptoError&) {
    throw KeyManagerError(KeyManagerError::Kind::wrongRecoveryKey);
  }
  AccountKeys keys(*masterKey);
  requireOwnerProof(keys, bundle->ownerProofHash);

  DeviceKey deviceKey = deviceKeyUnderLock();
  DeviceKeys registration = api_.fetchDeviceKeys();
  DeviceGrant grant = grantFor(*masterKey, deviceKey, registration.deviceId);
  // Recorded before the server is asked: when its answer is lost, `status` takes up this grant
  // once the server shows that it holds it, and no other.
  trustGrantsFrom(grant.approverPublicKey, userId);
  withOwnerProof(
      [&] { api_.putDeviceKeys(deviceKey.publicKeyText(), payloadOf(grant), keys.ownerProof()); });
  adoptMasterKey(*masterKey, userId, registration.deviceId, *bundle, std::nullopt);
}

RecoveryKey KeyManager::newRecoveryKey(const std::string& userId) {
  AccountKeys keys = currentKeys();
  RecoveryKey recoveryKey = RecoveryKey::generate();
  std::string wrap = base64URLEncode(recoveryKey.wrapMasterKey(keys.masterKey(), userId));
  withOwnerProof([&] { api_.putRecoveryWrap(wrap, keys.ownerProof()); });
  return recoveryKey;
}

Date KeyManager::requestReset() { return api_.requestKeyResetCode().expiresAt; }

void KeyManager::reset(const std::string& emailCode, const std::string& userId) {
  std::optional<AdvisoryLock> steps = lockDeviceSteps();
  // Keys of another user, still stored from an earlier sign-in, are not the ones being reset.
  keysOfUser(userId);
  api_.resetKeys(emailCode);
  // The keys of before the reset are void: no grant made for them is taken up again, and a set-up
  // of them is not completed either.
  changeLocalKeys([&] {
    store_.deleteAccountKeys();
    store_.saveGrantApprover(std::nullopt);
    forgetPendingSetUp(userId);
  });
}

void KeyManager::disableEncryption() {
  std::optional<StoredAccountKeys> stored = store_.loadAccountKeys();
  std::optional<AccountKeys> held = stored ? heldKeys(stored, stored->userId) : std::nullopt;
  if (!held) throw KeyManagerError(KeyManagerError::Kind::locked);
  std::optional<KeyBundle> bundle = api_.fetchKeyBundle();
  if (!bundle) throw KeyManagerError(KeyManagerError::Kind::notSetUp);
  // Turned off on another device already: what is left is this device's own step.
  if (bundle->state.encryptsWrites()) {
    withOwnerProof([&] { api_.disableKeys(held->ownerProof()); });
  }
  StoredAccountKeys next = *stored;
  next.encryptsWrites = false;
  next.writesOnHold = false;
  if (next != *stored) changeLocalKeys([&] { store_.saveAccountKeys(next); });
}

void KeyManager::forgetLocalKeys(const std::string& userId) {
  // The keys of the users a sign-in no longer names stay set aside for them.
  keysOfUser(userId);
  changeLocalKeys([&] {
    store_.deleteAll();
    forgetPendingSetUp(userId);
  });
}

DeviceKey KeyManager::ensureDeviceKey() {
  std::optional<AdvisoryLock> steps = lockDeviceSteps();
  return deviceKeyUnderLock();
}

DeviceKey KeyManager::deviceKeyUnderLock() {
  MutexLock lock(localKeysMutex_);
  if (std::optional<DeviceKey> stored = store_.loadDeviceKey()) return *std::move(stored);
  DeviceKey key = DeviceKey::generate(preferSecureEnclave_);
  store_.saveDeviceKey(key);
  return key;
}

void KeyManager::trustGrantsFrom(const Bytes& approverKey, const std::string& userId,
                                 const std::optional<std::string>& requestId,
                                 const std::optional<Date>& expiresAt) {
  MutexLock lock(localKeysMutex_);
  GrantApprover approver{approverKey, userId, requestId, expiresAt};
  if (store_.loadGrantApprover() != approver) store_.saveGrantApprover(approver);
}

bool KeyManager::approverHolds(const GrantApprover& approver, const std::string& userId) {
  if (approver.userId != userId) return false;
  // The one-time key of a grant this device made itself.
  if (!approver.requestId) return true;
  // An approving device's key lives only as long as its pairing: until the request expires, and
  // while the pairing runs here. A pairing whose process ended, by whatever means, runs no more.
  return approver.expiresAt && clock_.now() < *approver.expiresAt &&
         pairingRuns(*approver.requestId);
}

bool KeyManager::pairingRuns(const std::string& requestId) {
  {
    MutexLock lock(pairingMutex_);
    if (runningPairing_ == requestId) return true;
  }
  if (!lockFolder_) return false;
  try {
    // Free: no process of this device runs a pairing.
    return !AdvisoryLock::tryAcquire(*lockFolder_ / kPairingLockFile);
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

void KeyManager::runPairing(const std::optional<std::string>& requestId) {
  MutexLock lock(pairingMutex_);
  pairingLock_.reset();
  runningPairing_ = requestId;
  if (!requestId || !lockFolder_) return;
  try {
    // Held by another process of this device: its pairing is the one that runs there.
    pairingLock_ = AdvisoryLock::tryAcquire(*lockFolder_ / kPairingLockFile);
  } catch (const std::filesystem::filesystem_error&) {
    // Then other processes take this pairing for one that does not run: they trust nothing of it.
  }
}

void KeyManager::endPairing(const PairingRequester& requester) {
  if (requester.approverPublicKey) distrustGrantsFrom(*requester.approverPublicKey);
  MutexLock lock(pairingMutex_);
  if (runningPairing_ != requester.id) return;
  runningPairing_.reset();
  pairingLock_.reset();
}

void KeyManager::distrustGrantsFrom(const Bytes& approverKey) {
  MutexLock lock(localKeysMutex_);
  std::optional<GrantApprover> recorded = store_.loadGrantApprover();
  if (recorded && recorded->publicKey == approverKey) store_.saveGrantApprover(std::nullopt);
}

std::optional<StoredAccountKeys> KeyManager::keysOfUser(const std::string& userId) {
  std::optional<StoredAccountKeys> restored;
  {
    MutexLock lock(localKeysMutex_);
    // A grant is taken up only by the user it was made for: an approver recorded for another
    // user's is not kept for later.
    std::optional<GrantApprover> approver = store_.loadGrantApprover();
    if (approver && approver->userId != userId) store_.saveGrantApprover(std::nullopt);
    std::optional<StoredAccountKeys> current = store_.loadAccountKeys();
    if (current && current->userId == userId) return current;
    std::vector<StoredAccountKeys> aside = store_.loadSetAsideKeys();
    auto own = std::ranges::find(aside, userId, &StoredAccountKeys::userId);
    if (own != aside.end()) restored = *own;
    if (!current && !restored) return std::nullopt;
    // In this order, so that a crash on the way leaves a copy too many, never one too few.
    if (current) {
      putAside(aside, *current);
      store_.saveSetAsideKeys(aside);
    }
    if (restored) {
      store_.saveAccountKeys(*restored);
      std::erase_if(aside, [&](const StoredAccountKeys& entry) { return entry.userId == userId; });
      store_.saveSetAsideKeys(aside);
    } else {
      store_.deleteAccountKeys();
    }
    keyRing_.reset();
  }
  if (notify_) notify_(DarwinNotification::keysChanged);
  return restored;
}

AccountKeys KeyManager::currentKeys() {
  std::shared_ptr<const AccountKeys> keys = keyRing_.accountKeys();
  if (!keys) throw KeyManagerError(KeyManagerError::Kind::locked);
  return *keys;
}

void KeyManager::adoptMasterKey(const SymmetricKey& masterKey, const std::string& userId,
                                const std::string& deviceId, const KeyBundle& bundle,
                                const std::optional<StoredAccountKeys>& earlier) {
  AccountKeys keys(masterKey);
  requireOwnerProof(keys, bundle.ownerProofHash);
  // A device that takes up the keys encrypts; when the account reads "disabling", its writes
  // wait for the user as those of the other devices do.
  StoredAccountKeys next{userId, deviceId, toSecret(masterKey.bytes()), true,
                         !bundle.state.encryptsWrites()};
  if (earlier && *earlier == next) return;
  changeLocalKeys([&] {
    // Before the keys: whatever removes them later, this account never goes in the clear here.
    rememberAccountHeld(userId);
    // Another user's keys are set aside for that user, never overwritten.
    std::optional<StoredAccountKeys> current = store_.loadAccountKeys();
    if (current && current->userId != userId) {
      std::vector<StoredAccountKeys> aside = store_.loadSetAsideKeys();
      putAside(aside, *current);
      store_.saveSetAsideKeys(aside);
    }
    store_.saveAccountKeys(next);
    // A set-up of other keys can no longer complete: the account's keys are these.
    std::optional<PendingSetUp> pending = pendingOf(store_.loadPendingSetUps(), userId);
    if (pending && !constantTimeEqual(pending->masterKey, next.masterKey)) {
      forgetPendingSetUp(userId);
    }
  });
}

void KeyManager::dropAccountKeys() {
  // The recorded approver goes with the keys: no grant made before is taken up after.
  changeLocalKeys([&] {
    std::optional<StoredAccountKeys> current = store_.loadAccountKeys();
    store_.deleteAccountKeys();
    store_.saveGrantApprover(std::nullopt);
    // A set-up that completed with these keys is not completed again from what it kept.
    if (current) {
      std::optional<PendingSetUp> pending = pendingOf(store_.loadPendingSetUps(), current->userId);
      if (pending && constantTimeEqual(pending->masterKey, current->masterKey)) {
        forgetPendingSetUp(current->userId);
      }
    }
  });
}

}  // namespace varnel
