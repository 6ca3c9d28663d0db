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

// The master key granted to `deviceKey` on the device `deviceId`, under a one-time approver key.
DeviceGrantPayload grantFor(const SymmetricKey& masterKey, const DeviceKey& deviceKey,
                            const std::string& deviceId) {
  DeviceGrant grant = DeviceGrant::create(masterKey, deviceId, deviceKey.publicKeyData(),
                                          P256PrivateKey::generate());
  return DeviceGrantPayload{base64URLEncode(grant.approverPublicKey), base64URLEncode(grant.wrap),
                            std::nullopt};
}

// The master key of the grant the server holds for this device; none when the grant does not
// decode or does not open with this device's key.
std::optional<SymmetricKey> openGrant(const DeviceGrantPayload& payload, const DeviceKey& deviceKey,
                                      const std::string& deviceId) {
  std::optional<Bytes> approverPublicKey = base64URLDecode(payload.approverPublicKey);
  std::optional<Bytes> wrap = base64URLDecode(payload.wrap);
  if (!approverPublicKey || !wrap) return std::nullopt;
  try {
    return DeviceGrant::open(DeviceGrant{*approverPublicKey, *wrap}, deviceKey.privateKey(),
                             deviceId);
  } catch (const E2ECryptoError&) {
    return std::nullopt;
  } catch (const CryptoProviderError&) {
    return std::nullopt;
  }
}

// Throws ownerProofMismatch unless `ownerProofHash` is the strict base64url SHA-256 of the
// owner proof of `keys`.
void requireOwnerProof(const AccountKeys& keys, const std::string& ownerProofHash) {
  std::optional<Bytes> expected = base64URLDecode(ownerProofHash);
  if (!expected || !constantTimeEqual(keys.ownerProofHash(), *expected)) {
    throw KeyManagerError(KeyManagerError::Kind::ownerProofMismatch);
  }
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
    return;
  } catch (const APIError& error) {
    if (error.code != DriveErrorCode::invalidKeyProof()) throw;
  }
  dropAccountKeys();
  throw KeyManagerError(KeyManagerError::Kind::keysChanged);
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
  if (!bundle) {
    if (stored) dropAccountKeys();
    return KeyStatus::notSetUp();
  }
  return statusFromGrant(userId, *bundle, *registration, stored);
}

std::optional<KeyStatus> KeyManager::statusOffline(const std::exception_ptr& failure,
                                                   const std::optional<StoredAccountKeys>& stored,
                                                   const std::string& userId) const {
  if (!serverUnreachable(failure) || !stored || stored->userId != userId) return std::nullopt;
  return KeyStatus::ready(stored->encryptsWrites ? KeyState::enabled() : KeyState::disabling());
}

KeyStatus KeyManager::statusFromGrant(const std::string& userId, const KeyBundle& bundle,
                                      const DeviceKeys& registration,
                                      const std::optional<StoredAccountKeys>& stored) {
  std::optional<SymmetricKey> masterKey;
  if (registration.grant) {
    std::optional<DeviceKey> deviceKey = store_.loadDeviceKey();
    if (deviceKey && registration.publicKey == deviceKey->publicKeyText()) {
      masterKey = openGrant(*registration.grant, *deviceKey, registration.deviceId);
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
  SymmetricKey masterKey = SymmetricKey::random(32);
  AccountKeys keys(masterKey);
  RecoveryKey recoveryKey = RecoveryKey::generate();
  DeviceKey deviceKey = ensureDeviceKey();
  DeviceKeys registration = api_.fetchDeviceKeys();
  P256PrivateKey dropKey = P256PrivateKey::generate();
  KeySetupPayload payload{
      base64URLEncode(recoveryKey.wrapMasterKey(masterKey, userId)),
      base64URLEncode(keys.ownerProofHash()),
      deviceKey.publicKeyText(),
      grantFor(masterKey, deviceKey, registration.deviceId),
      base64URLEncode(dropKey.publicKey().x963Representation()),
      base64URLEncode(FileRequest::wrapDropPrivateKey(dropKey, keys)),
  };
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
  DeviceGrantPayload grant = grantFor(*masterKey, deviceKey, registration.deviceId);
  withOwnerProof([&] { api_.putDeviceKeys(deviceKey.publicKeyText(), grant, keys.ownerProof()); });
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
  dropAccountKeys();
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
  StoredAccountKeys next{userId, deviceId, toSecret(masterKey.bytes()),
                         bundle.state.encryptsWrites()};
  if (earlier && *earlier == next) return;
  changeLocalKeys([&] { store_.saveAccountKeys(next); });
}

void KeyManager::dropAccountKeys() {
  changeLocalKeys([&] { store_.deleteAccountKeys(); });
}

}  // namespace varnel
