#include "Varnel/keys/key_manager.h"

#include <exception>

#include "Varnel/api/api_client.h"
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
                       bool preferSecureEnclave, DarwinNotificationHook notify)
    : api_(api),
      store_(store),
      keyRing_(keyRing),
      preferSecureEnclave_(preferSecureEnclave),
      notify_(std::move(notify)) {}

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
    stored = store_.loadAccountKeys();
  } catch (const std::exception&) {
    // An unreadable store counts as one without account keys.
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
  if (!bundle) {
    if (stored) dropAccountKeys();
    return KeyStatus::notSetUp();
  }
  return statusFromGrant(userId, *bundle, *registration, stored);
}

void KeyManager::recordAccountEncryption(const std::string& userId, bool hasBundle,
                                         bool holdsKeys) {
  std::optional<std::string> recorded = store_.loadUnencryptedAccount();
  // The server's word that the account has no encryption is taken only by a device that never
  // took part in it (no account keys, no device key), or that took it before: a device whose keys
  // were removed stays locked, whatever the server says, until set-up, recovery or sign-out.
  bool unencrypted = !hasBundle && !holdsKeys && (recorded == userId || !store_.loadDeviceKey());
  std::optional<std::string> next = unencrypted ? std::optional<std::string>(userId) : std::nullopt;
  if (next != recorded) forgetOrRecordUnencrypted(next);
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
    if (deviceKey && registration.publicKey == deviceKey->publicKeyText()) {
      masterKey = openGrant(*registration.grant, *deviceKey, registration.deviceId,
                            store_.loadGrantApproverKey());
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
  // A new master key would take the place of the held one, and what it sealed would no longer open
  // here: the user signs out or resets first.
  if (store_.loadAccountKeys()) throw KeyManagerError(KeyManagerError::Kind::keysHeld);
  // From the user's asking on, nothing more goes in the clear: writes wait for the new keys.
  if (store_.loadUnencryptedAccount()) forgetOrRecordUnencrypted(std::nullopt);
  SymmetricKey masterKey = SymmetricKey::random(32);
  AccountKeys keys(masterKey);
  RecoveryKey recoveryKey = RecoveryKey::generate();
  DeviceKey deviceKey = ensureDeviceKey();
  DeviceKeys registration = api_.fetchDeviceKeys();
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
  // Recorded before the server is asked: when its answer is lost, `status` takes up this grant
  // once the server shows that it holds it, and no other.
  trustGrantsFrom(grant.approverPublicKey);
  KeyBundle bundle = api_.setUpKeys(payload);
  adoptMasterKey(masterKey, userId, registration.deviceId, bundle, std::nullopt);
  return recoveryKey;
}

void KeyManager::recover(std::string_view recoveryKeyText, const std::string& userId) {
  std::optional<RecoveryKey> recoveryKey;
  try {
    recoveryKey = RecoveryKey::parse(recoveryKeyText);
  } catch (const E2ECryptoError&) {
    throw KeyManagerError(KeyManagerError::Kind::invalidRecoveryKey);
  }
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

  DeviceKey deviceKey = ensureDeviceKey();
  DeviceKeys registration = api_.fetchDeviceKeys();
  DeviceGrant grant = grantFor(*masterKey, deviceKey, registration.deviceId);
  trustGrantsFrom(grant.approverPublicKey);  // as in setUp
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

void KeyManager::reset(const std::string& emailCode) {
  api_.resetKeys(emailCode);
  // The keys of before the reset are void: no grant made for them is taken up again either.
  changeLocalKeys([&] {
    store_.deleteAccountKeys();
    store_.saveGrantApproverKey(std::nullopt);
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

void KeyManager::forgetLocalKeys() {
  changeLocalKeys([&] { store_.deleteAll(); });
}

DeviceKey KeyManager::ensureDeviceKey() {
  MutexLock lock(localKeysMutex_);
  if (std::optional<DeviceKey> stored = store_.loadDeviceKey()) return *std::move(stored);
  DeviceKey key = DeviceKey::generate(preferSecureEnclave_);
  store_.saveDeviceKey(key);
  return key;
}

void KeyManager::trustGrantsFrom(const Bytes& approverKey) {
  MutexLock lock(localKeysMutex_);
  if (store_.loadGrantApproverKey() != approverKey) store_.saveGrantApproverKey(approverKey);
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
  changeLocalKeys([&] { store_.saveAccountKeys(next); });
}

void KeyManager::dropAccountKeys() {
  changeLocalKeys([&] { store_.deleteAccountKeys(); });
}

}  // namespace varnel
