// Varnel/keys/key_manager.h
//
// The stateful side of end-to-end encryption: sets up the account's keys on the first device,
// tells a device which key state it is in, unlocks a device from the grant the server holds for
// it or from the account's recovery key, replaces the recovery key, resets the account's keys
// with an e-mailed code and forgets the local keys.
//
// The key manager keeps nothing of its own between calls: the device key and the unlocked account
// keys live in the key store, the process's view of them in the key ring, the rest on the server.
// After every change of the stored account keys it resets this process's key ring and then calls
// `notify` with keysChanged, so that the other processes of the product reload too.
//
// Errors: KeyManagerError for its own refusals (see each operation); everything else (APIError,
// APIClientError, TransportError, E2ECryptoError, CryptoProviderError, the key store's errors) is
// passed on unchanged unless an operation says otherwise. Nothing is rolled back: a device key made
// by `ensureDeviceKey` stays when a later step fails, and what the server accepted stays there.
//
// "The server cannot be reached" means a TransportError, or an APIError whose status is 500 or
// more; nothing else.

#ifndef VARNEL_KEYS_KEY_MANAGER_H_
#define VARNEL_KEYS_KEY_MANAGER_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/crypto/recovery_key.h"
#include "Varnel/keys/device_key.h"
#include "Varnel/keys/key_manager_error.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/keys/key_status.h"
#include "Varnel/keys/key_store.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/store/darwin_notifier.h"

namespace varnel {

class APIClient;

// Safe to call from any thread. Operations block on their server calls, during which another
// operation may run; the steps that change the local keys (`ensureDeviceKey`, `adoptMasterKey`,
// `dropAccountKeys`, `forgetLocalKeys`) are serialised by one mutex and never give way in the
// middle. No lock is held across a server call.
class KeyManager final {
 public:
  // `api`, `store` and `keyRing` are borrowed and must outlive the manager. `preferSecureEnclave`
  // is passed to DeviceKey::generate. `notify` is called with keysChanged after every change of
  // the stored account keys, after the key ring was reset.
  KeyManager(const APIClient& api, KeyStore& store, KeyRing& keyRing, bool preferSecureEnclave,
             DarwinNotificationHook notify);
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  // This device's key state for the user `userId` (the signed-in user's 24-hex-digit id):
  //   notSetUp: the server has no bundle (stored account keys are dropped);
  //   ready(state): this device holds the keys, or its grant on the server opened and was adopted;
  //     when the server cannot be reached, ready("enabled"/"disabling") from stored keys of the
  //     same user;
  //   needsApproval: the account has keys but this device has no usable grant (stored account
  //     keys are dropped).
  // A grant that does not decode or open is not an error. Other failures are passed on.
  KeyStatus status(const std::string& userId);

  // The account's key bundle; none when it has none.
  std::optional<KeyBundle> bundle();

  // Sets up end-to-end encryption for the account with a new master key, grants it to this
  // device, adopts it and returns the new recovery key, to be shown to the user (never stored).
  RecoveryKey setUp(const std::string& userId);

  // Unlocks this device with the account's recovery key and registers its grant. Throws
  // KeyManagerError: invalidRecoveryKey (the text is no recovery key; nothing is sent), notSetUp,
  // wrongRecoveryKey, ownerProofMismatch (before anything is written to the server), keysChanged
  // (the server refused the owner proof; local account keys dropped).
  void recover(std::string_view recoveryKeyText, const std::string& userId);

  // Replaces the account's recovery key and returns the new one; nothing local changes. Throws
  // KeyManagerError::locked on a device without keys (nothing is sent), keysChanged when the
  // server refuses the owner proof (local account keys dropped).
  RecoveryKey newRecoveryKey(const std::string& userId);

  // Asks the server to e-mail a reset code; returns when the code expires.
  Date requestReset();

  // Resets the account's keys with the e-mailed code, then drops the local account keys. A
  // refused code leaves the local keys as they are.
  void reset(const std::string& emailCode);

  // Removes the account keys and the device key from the store, then resets and notifies.
  void forgetLocalKeys();

  // The stored device key, or a new one that is saved first.
  DeviceKey ensureDeviceKey();

  // The unlocked account keys of this process's key ring. Throws KeyManagerError::locked.
  AccountKeys currentKeys();

  // Stores `masterKey` as this device's account keys after checking it against the bundle's
  // owner-proof hash (KeyManagerError::ownerProofMismatch), then resets and notifies; when
  // `earlier` equals what would be stored, nothing is saved, reset or posted.
  void adoptMasterKey(const SymmetricKey& masterKey, const std::string& userId,
                      const std::string& deviceId, const KeyBundle& bundle,
                      const std::optional<StoredAccountKeys>& earlier);

  // Removes the stored account keys (the device key stays), then resets and notifies.
  void dropAccountKeys();

 private:
  // Runs a request that carries the owner proof; a refused proof drops the local account keys
  // and becomes KeyManagerError::keysChanged.
  template <typename Request>
  auto withOwnerProof(Request&& request);
  std::optional<KeyStatus> statusOffline(const std::exception_ptr& failure,
                                         const std::optional<StoredAccountKeys>& stored,
                                         const std::string& userId) const;
  KeyStatus statusFromGrant(const std::string& userId, const KeyBundle& bundle,
                            const DeviceKeys& registration,
                            const std::optional<StoredAccountKeys>& stored);
  // Runs `change` on the store and resets the key ring under the local-keys mutex, then calls
  // `notify` with keysChanged. A failing change is passed on; nothing is reset or posted then.
  template <typename Change>
  void changeLocalKeys(Change&& change);

  // Constant after construction.
  const APIClient& api_;
  KeyStore& store_;
  KeyRing& keyRing_;
  const bool preferSecureEnclave_;
  const DarwinNotificationHook notify_;

  // Held by the steps that change the local keys, never across a server call.
  std::mutex localKeysMutex_;
};

}  // namespace varnel

#endif  // VARNEL_KEYS_KEY_MANAGER_H_
