// Varnel/keys/key_manager.h
//
// The stateful side of end-to-end encryption: sets up the account's keys on the first device,
// tells a device which key state it is in, unlocks a device from the grant the server holds for
// it or from the account's recovery key, replaces the recovery key, resets the account's keys
// with an e-mailed code and forgets the local keys. It also pairs a new device: the new device (the
// requester) receives the master key from one that holds it (the approver), through the server,
// after the users compared a six-digit short code shown on both.
//
// Pairing: the requester commits to its device public key and a secret nonce before it learns the
// approver's one-time key, and reveals the nonce only afterwards; the approver checks the
// commitment before it shows a code, and grants the master key only to the request it checked.
// Progress is pulled: each progress call reads the request once from the server, acts on its
// status and returns; nothing here waits, retries or runs a timer, and no pairing state is kept
// between calls: the caller keeps the PairingRequester or PairingApproval (pairing_values.h).
//
// What the server may and may not do: it carries sealed keys and states, and none of its answers
// chooses a key, takes one away or turns encryption off. A device takes up a master key only from
// a grant it can tell is genuine: one it made itself (set-up, recovery) or one from the approving
// device whose code its user confirmed. Before it asks the server, it records that grant's
// approver key with its device key (KeyStore::saveGrantApproverKey), and a grant the server holds
// for it is opened only under that key: anyone can seal a key to this device's public key, but
// only the holder of the approver key's private half can make a grant that opens under it. So a
// recovery whose answer was lost is taken up once the server shows it holds it, or is run again;
// never another grant. The approver is recorded for one user id and lives as long as the step
// that recorded it: a pairing that ends without a grant (denied, expired, cancelled, or given up
// for a new one), a drop of the account keys, a reset, a sign-out or another user's status forget
// it. An approving device's key is recorded with its pairing request's id and expiry, and is taken
// for no longer than that request lasts and its pairing runs on this device: `status` forgets it,
// unused, once the request expired or the process that ran the pairing ended, however it ended (a
// kill included). A set-up keeps its new keys and recovery key in the key store before the server
// is asked (a pending set-up, KeyStore::savePendingSetUps) until the user has seen the recovery
// key: when its answer is lost, the server's bundle shows whether it holds these keys, and `status`
// or a retried `setUp` completes that same set-up.
//
// The user id is the server's word: keys stored for another user are set aside for that user
// (KeyStore::saveSetAsideKeys), never used for this one and never removed on that word, and are
// restored when that user signs in again. A device that holds the master key keeps it: another one
// is taken only through the user's own step on a device (recovery with the recovery key, or a
// pairing whose codes the user compared on both screens), set-up refuses while it holds one, and a
// server answer that contradicts the held key is reported (KeyStatus::disputed), never acted on.
// Stored keys are removed only by the user's own sign-out (`forgetLocalKeys`) or reset (`reset`).
// New content and names go in the clear only after the user turned encryption off on this device
// (`disableEncryption`), or on a device that `status` found, before it ever took part in the
// account's encryption, on an account without it (KeyStore::saveUnencryptedAccount); while the
// server says the account is turning it off and the user has not done so here, writes wait
// (StoredAccountKeys::writesOnHold), and so do they on a device without keys (KeyRing: locked).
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

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/crypto/recovery_key.h"
#include "Varnel/keys/device_key.h"
#include "Varnel/keys/key_manager_error.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/keys/key_status.h"
#include "Varnel/keys/key_store.h"
#include "Varnel/keys/pairing_values.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/advisory_lock.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/store/darwin_notifier.h"

namespace varnel {

class APIClient;

// Safe to call from any thread. Operations block on their server calls, during which another
// operation may run; the steps that change the local keys (`ensureDeviceKey`, `adoptMasterKey`,
// `dropAccountKeys`, `forgetLocalKeys`) are serialised by one mutex and never give way in the
// middle. No lock is held across a server call.
class KeyManager final {
 public:
  // How long set-up, recovery, reset or a pairing's completion waits for another one of this
  // device to end before it throws FileLock::Error::timedOut.
  static constexpr std::chrono::minutes deviceStepPatience{2};

  // `api`, `store`, `keyRing` and `clock` are borrowed and must outlive the manager.
  // `preferSecureEnclave` is passed to DeviceKey::generate. `notify` is called with keysChanged
  // after every change of the stored account keys, after the key ring was reset. `clock` tells
  // when a pairing request has expired.
  //
  // `lockFolder`, when given, is an existing folder that every process of this device using
  // `store` shares. Set-up, recovery, reset, a pairing's completion and `ensureDeviceKey` hold the
  // lock file "keys.lock" in it (FileLock), so that they run one at a time on the device, each
  // reading and making what it keeps as one step; and a pairing this manager runs holds
  // "pairing.lock" in it from `startPairing` until the pairing ends or the process does, however
  // it ends. Without it, these steps exclude one another within this process only, and a pairing
  // is known to run only by this manager.
  KeyManager(const APIClient& api, KeyStore& store, KeyRing& keyRing, bool preferSecureEnclave,
             DarwinNotificationHook notify, const Clock& clock,
             std::optional<std::filesystem::path> lockFolder = std::nullopt);
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  // This device's key state for the user `userId` (the signed-in user's 24-hex-digit id). Stored
  // keys of another user are first set aside for that user, and keys set aside for `userId`
  // restored (saved, key ring reset, keysChanged posted).
  // A device that holds keys of `userId` (with a usable master key) opens no grant and drops
  // nothing:
  //   ready(state): the bundle's owner-proof hash is that of the held keys; the writes follow the
  //     state only towards safety: "disabling" puts encrypted writes on hold, any other state
  //     encrypts them again (saved, key ring reset, keysChanged posted when that changes);
  //   disputed: the server has no bundle, or one whose owner-proof hash is another key's.
  // Any other device:
  //   ready(state): the bundle's owner-proof hash is that of this device's pending set-up for
  //     `userId`, whose keys were adopted (adoptMasterKey);
  //   notSetUp: the server has no bundle; on a device without account keys and device key, or
  //     whose store already records it, the account is recorded as one without encryption, whose
  //     writes go in the clear (KeyStore::saveUnencryptedAccount), unless this device has ever
  //     held the account's keys (KeyStore::loadAccountsOnceHeld: that stays through sign-out,
  //     reset and set-aside); a bundle, or stored keys, make it forget the record;
  //   ready(state): the grant the server holds for it is one it can tell is genuine (made under
  //     the approver key recorded for `userId` with its device key: its own recovery, or a pairing
  //     whose code its user confirmed), opened and was adopted (adoptMasterKey);
  //   needsApproval: the account has keys but this device has no such grant, whatever other grant
  //     the server shows.
  // When the server cannot be reached: ready("enabled") from stored keys of the same user that
  // encrypt writes, ready("disabling") from ones that do not or that hold them. A grant that does
  // not decode or open is not an error. Other failures are passed on.
  KeyStatus status(const std::string& userId);

  // The account's key bundle; none when it has none.
  std::optional<KeyBundle> bundle();

  // Sets up end-to-end encryption for the account with a new master key, grants it to this
  // device, adopts it and returns the new recovery key, to be shown to the user. The new keys are
  // kept as a pending set-up of `userId` before the server is asked, and stay until
  // `recoveryKeyShown`: a retry completes that same set-up (when the server holds it, its keys are
  // adopted; when not, it is sent again) and returns the same recovery key, and so does a call
  // after the set-up completed (through `status`) while its recovery key was not shown.
  // Throws KeyManagerError::keysHeld, before anything else, while this device holds other keys of
  // `userId` (keys of another user are set aside first): the user signs out or resets first.
  // Then forgets the record of an account without encryption: from here on writes wait for keys.
  RecoveryKey setUp(const std::string& userId);

  // The recovery key of the pending set-up of `userId` when that set-up completed (this device
  // holds its keys) and its recovery key was not yet shown; none otherwise. The caller shows it
  // (setUp returns it again).
  std::optional<RecoveryKey> unshownRecoveryKey(const std::string& userId);

  // Whether this device keeps a pending set-up of `userId` whose keys it does not hold: the server
  // never got it, or its answer was lost and no status took it up since. Either way, `setUp`
  // completes that same set-up; until then no recovery key of it was shown.
  bool holdsUnfinishedSetUp(const std::string& userId);

  // The user has seen (saved) the recovery key of the set-up of `userId`: the pending set-up is
  // removed from the key store.
  void recoveryKeyShown(const std::string& userId);

  // Unlocks this device with the account's recovery key and registers its grant, whose approver
  // key is recorded first (as in setUp). Throws KeyManagerError: invalidRecoveryKey (the text is
  // no recovery key; nothing is sent), notSetUp, wrongRecoveryKey, ownerProofMismatch (before
  // anything is written to the server), keysChanged (the server refused the owner proof; the
  // account keys are as they were).
  void recover(std::string_view recoveryKeyText, const std::string& userId);

  // Replaces the account's recovery key and returns the new one; nothing local changes. Throws
  // KeyManagerError::locked on a device without keys (nothing is sent), keysChanged when the
  // server refuses the owner proof (the held keys stay).
  RecoveryKey newRecoveryKey(const std::string& userId);

  // Asks the server to e-mail a reset code; returns when the code expires.
  Date requestReset();

  // Resets the account of `userId` with the e-mailed code, then drops its local account keys, the
  // recorded approver key (no grant made before the reset is taken up again) and its pending
  // set-up. Keys of another user are set aside first, never dropped. A refused code leaves the
  // local keys as they are.
  void reset(const std::string& emailCode, const std::string& userId);

  // The user turns encryption off on this device: unless the account's bundle already reads
  // "disabling", asks the server to turn it off for the account (POST "keys/disable" with the
  // owner proof); then new content and names of this device go in the clear (saved, key ring
  // reset, keysChanged posted). The keys stay. Throws KeyManagerError::locked on a device without
  // keys (nothing is sent), notSetUp when the account has no bundle, keysChanged when the server
  // refuses the owner proof (nothing local changed).
  void disableEncryption();

  // The user `userId` signs out: removes that user's account keys and pending set-up and the
  // device key from the store, then resets and notifies. Keys set aside for other users stay
  // (stored keys of another user are set aside first).
  void forgetLocalKeys(const std::string& userId);

  // --- Pairing, as the new device (requester) ---

  // Opens a pairing request for this device (making and saving a device key when there is none)
  // and returns the record to keep for the calls below. Failures are passed on.
  PairingRequester startPairing();

  // One poll of the request, acting on its status; updates `requester` in place:
  //   "pending": waiting;
  //   "responded": fixes the approver key read into `requester`, reveals the nonce, then
  //     confirm(code), or, when the reveal's answer already reads "approved", as "approved" with
  //     that answer;
  //   "revealed" or an unknown status: confirm(code);
  //   "approved": before the user confirmed the code (PairingRequester::confirmCode), confirm(code)
  //     and nothing else; after, opens the grant with this device's key, adopts the master key for
  //     `userId` (saved, key ring reset, keysChanged posted) and answers approved;
  //   once the user confirmed the code, every poll past "pending" records the approver key for
  //     `userId` with the device key, so that `status` takes up the grant also when this record is
  //     lost;
  //   "denied": throws pairingDenied; "expired": throws pairingExpired; both forget the approver
  //     key recorded for this request.
  // The code is computed over this device's key and nonce and the approver key fixed before the
  // reveal. Every status but the first and the last two needs the request's approver key: a
  // missing or undecodable one throws pairingInvalid, and so does one other than the key fixed, a
  // request read "revealed" or "approved" before this device fixed one, an approved request without
  // a grant or with a grant from another approver key, no device key stored, or a device key other
  // than the one this request was made with. The account without a key bundle throws notSetUp; a
  // grant that does not decode throws E2ECryptoError("invalid grant encoding"); one that does not
  // open, the crypto error; a bundle whose owner proof differs, ownerProofMismatch. A refusal
  // leaves the stored keys as they were.
  PairingProgress pairingProgress(PairingRequester& requester, const std::string& userId);

  // Withdraws the request (the server marks it denied) after forgetting the approver key
  // recorded for it. Never fails: the server's answer and any failure are ignored.
  void cancelPairing(const PairingRequester& requester) noexcept;

  // --- Pairing, as a device holding the keys (approver) ---

  // The open requests of other devices of the account, in the server's order; empty, without a
  // server call, when this device holds no account keys.
  std::vector<PairingRequest> openPairingRequests();

  // Answers `request`, the request the user picked, with a new one-time key-agreement key and
  // returns the record to keep for the calls below. The requesting device, its key and its
  // commitment are fixed from `request` before the key goes out (PairingApproval::picked). Throws
  // locked on a device without keys (nothing is sent); pairingInvalid when the server's answer
  // shows another request, device, device key or commitment, or not this device's key.
  PairingApproval respondToPairing(const PairingRequest& request);

  // One poll of the request: replaces `approval.request` with the request read (whatever
  // follows; a failed read leaves it unchanged) and answers confirm(approval.sas()) when it reads
  // "revealed", waiting for "pending", "responded" or an unknown status. Throws pairingDenied,
  // pairingExpired, pairingInvalid ("approved", a read that is no longer the request picked, or
  // whatever PairingApproval::sas refuses).
  ApprovalProgress approvalProgress(PairingApproval& approval);

  // Grants the master key to the request the user confirmed: the request is read again and must
  // still read "revealed" (else pairingExpired for "expired", pairingInvalid for the rest) and
  // equal `approval.request` in the requester's device, key, nonce and commitment and in the
  // approver key, and pass PairingApproval::sas (else pairingInvalid). The grant is made for the
  // key and device picked, never for values read later. Throws locked on a device without keys;
  // keysChanged when the server refuses the owner proof (the held keys stay).
  void approvePairing(const PairingApproval& approval);

  // Refuses the request `requestId`. Failures are passed on.
  void denyPairing(const std::string& requestId);

  // --- Shared steps ---

  // The stored device key, or a new one that is saved first.
  DeviceKey ensureDeviceKey();

  // The unlocked account keys of this process's key ring. Throws KeyManagerError::locked.
  AccountKeys currentKeys();

  // Stores `masterKey` as this device's account keys after checking it against the bundle's
  // owner-proof hash (KeyManagerError::ownerProofMismatch), then resets and notifies; when
  // `earlier` equals what would be stored, nothing is saved, reset or posted. The keys stored
  // encrypt writes, on hold when the bundle reads "disabling".
  void adoptMasterKey(const SymmetricKey& masterKey, const std::string& userId,
                      const std::string& deviceId, const KeyBundle& bundle,
                      const std::optional<StoredAccountKeys>& earlier);

  // Removes the stored account keys and the recorded approver key (the device key stays), then
  // resets and notifies.
  void dropAccountKeys();

 private:
  // Records `approverKey` as the one under which a grant of `userId` for this device is taken up:
  // for the pairing request `requestId` until `expiresAt`, or, without them, for a grant this
  // device made itself.
  void trustGrantsFrom(const Bytes& approverKey, const std::string& userId,
                       const std::optional<std::string>& requestId = std::nullopt,
                       const std::optional<Date>& expiresAt = std::nullopt);
  // Whether a grant of `userId` may be taken up under `approver`: one recorded for `userId` whose
  // pairing request, when it has one, has not expired and still runs on this device.
  bool approverHolds(const GrantApprover& approver, const std::string& userId);
  // Whether the pairing `requestId` runs on this device: in this manager, or in another process
  // holding "pairing.lock".
  bool pairingRuns(const std::string& requestId);
  // Marks `requestId` as the pairing this manager runs (holding "pairing.lock"); none: no pairing.
  void runPairing(const std::optional<std::string>& requestId);
  // Ends the pairing of `requester` on this device: its approver is trusted no more.
  void endPairing(const PairingRequester& requester);
  // Holds "keys.lock" until the value returned goes; none without a lock folder.
  std::optional<AdvisoryLock> lockDeviceSteps();
  // The stored device key, or a new one that is saved first, as one step of this process; the
  // caller holds the device's step lock.
  DeviceKey deviceKeyUnderLock();
  // Forgets the recorded approver key when it is `approverKey`.
  void distrustGrantsFrom(const Bytes& approverKey);
  // The stored account keys of `userId`, after setting aside stored keys of another user and
  // restoring any set aside for `userId` (then resets and notifies); forgets an approver key
  // recorded for another user.
  std::optional<StoredAccountKeys> keysOfUser(const std::string& userId);
  // The pending set-up of `userId`, or new keys saved as its pending set-up, as one step of this
  // process; the caller holds the device's step lock.
  PendingSetUp startSetUp(const std::string& userId);
  // Removes the pending set-up of `userId`; the caller holds the local-keys mutex.
  void forgetPendingSetUp(const std::string& userId);
  // Records, or forgets, the account `userId` as one without encryption after a status read
  // (see `status`).
  void recordAccountEncryption(const std::string& userId, bool hasBundle, bool holdsKeys);
  // Whether this device has held keys of `userId` (KeyStore::loadAccountsOnceHeld).
  bool heldBefore(const std::string& userId);
  // Adds `userId` to the accounts once held, unless it is there; the caller holds the local-keys
  // mutex.
  void rememberAccountHeld(const std::string& userId);
  // Saves `userId` as the account without encryption (none forgets it) and resets the key ring.
  void forgetOrRecordUnencrypted(const std::optional<std::string>& userId);
  // Runs a request that carries the owner proof; a refused proof becomes
  // KeyManagerError::keysChanged, and nothing local changes.
  void withOwnerProof(const std::function<void()>& request);
  // The requester's last step: once the user confirmed `code`, opens the grant of the approved
  // `request` and adopts the key; before, answers confirm(code).
  PairingProgress receiveGrant(const PairingRequester& requester, const PairingRequest& request,
                               std::string code, const std::string& userId);
  std::optional<KeyStatus> statusOffline(const std::exception_ptr& failure,
                                         const std::optional<StoredAccountKeys>& stored,
                                         const std::string& userId) const;
  KeyStatus statusOfHeldKeys(const AccountKeys& held, const StoredAccountKeys& stored,
                             const std::optional<KeyBundle>& bundle);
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
  const Clock& clock_;
  const std::optional<std::filesystem::path> lockFolder_;

  // Held by the steps that change the local keys, never across a server call.
  Mutex localKeysMutex_;
  // The pairing this manager runs, and its hold on "pairing.lock" (when there is a lock folder and
  // no other process held it).
  Mutex pairingMutex_;
  std::optional<std::string> runningPairing_ GUARDED_BY(pairingMutex_);
  std::optional<AdvisoryLock> pairingLock_ GUARDED_BY(pairingMutex_);
};

}  // namespace varnel

#endif  // VARNEL_KEYS_KEY_MANAGER_H_
