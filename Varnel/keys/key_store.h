// Varnel/keys/key_store.h
//
// Where this device's key and the unlocked account keys are kept. The key manager saves and
// deletes through it; the key ring only reads the account keys.
//
// With the device key, a store keeps the approver key of the one grant of the master key that this
// device takes from the server, with the user id it was recorded for: the one-time key of a grant
// this device made itself (recovery), or the approving device's key of a pairing whose code its
// user confirmed. It belongs to that device key: saving another device key, or deleting all,
// forgets it.
//
// The account keys of the signed-in user are "the" account keys, the ones the key ring reads. Keys
// of other users of this device, whose user ids a sign-in no longer names, are kept set aside for
// them: never read by a key ring, restored when their user signs in again. A set-up whose recovery
// key its user has not seen yet is kept as a pending set-up until the user has.

#ifndef VARNEL_KEYS_KEY_STORE_H_
#define VARNEL_KEYS_KEY_STORE_H_

#include <optional>
#include <string>
#include <vector>

#include "Varnel/keys/device_key.h"
#include "Varnel/keys/stored_account_keys.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

// The approver key (X9.63) under which a grant for this device is taken up, and the user whose
// grant it is. A plain value.
struct GrantApprover {
  Bytes publicKey;
  std::string userId;
  // For an approving device's key, the pairing request it answered and when that request expires;
  // none for the one-time key of a grant this device made itself.
  std::optional<std::string> requestId;
  std::optional<Date> expiresAt;

  friend bool operator==(const GrantApprover&, const GrantApprover&) = default;
};

// A set-up whose keys were made on this device before the server was asked, kept until its user
// has seen the recovery key. A plain value; copies wipe their secrets.
struct PendingSetUp {
  std::string userId;
  SecretBytes masterKey;    // the raw master key (32 bytes). Never log it.
  SecretBytes recoveryKey;  // the recovery key's display text. Never log it.

  friend bool operator==(const PendingSetUp& a, const PendingSetUp& b) {
    return a.userId == b.userId && constantTimeEqual(a.masterKey, b.masterKey) &&
           constantTimeEqual(a.recoveryKey, b.recoveryKey);
  }
};

// An interface. Implementations are safe to call from any thread. Every operation may throw the
// implementation's own errors; "nothing stored" is never an error.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The stored device key, or none.
  virtual std::optional<DeviceKey> loadDeviceKey() = 0;
  // Saves `key` in place of any stored device key; no approver key is recorded with it.
  virtual void saveDeviceKey(const DeviceKey& key) = 0;
  // The approver recorded with the stored device key, or none.
  virtual std::optional<GrantApprover> loadGrantApprover() = 0;
  // Records `approver` with the stored device key in place of any recorded one; none forgets it.
  // Does nothing while no device key is stored.
  virtual void saveGrantApprover(const std::optional<GrantApprover>& approver) = 0;
  // The stored account keys, or none.
  virtual std::optional<StoredAccountKeys> loadAccountKeys() = 0;
  // Saves `keys` in place of any stored account keys, forgetting first any record of an account
  // without encryption (an account with keys is none).
  virtual void saveAccountKeys(const StoredAccountKeys& keys) = 0;
  // Removes the account keys; the device key stays.
  virtual void deleteAccountKeys() = 0;
  // The account keys set aside for other users, at most one entry per user id.
  virtual std::vector<StoredAccountKeys> loadSetAsideKeys() = 0;
  // Saves `keys` in place of the keys set aside; an empty list removes them.
  virtual void saveSetAsideKeys(const std::vector<StoredAccountKeys>& keys) = 0;
  // The pending set-ups, at most one per user id.
  virtual std::vector<PendingSetUp> loadPendingSetUps() = 0;
  // Saves `setUps` in place of the pending ones; an empty list removes them.
  virtual void savePendingSetUps(const std::vector<PendingSetUp>& setUps) = 0;
  // Removes the account keys, then the device key with its approver key, and the record of an
  // account without encryption. The keys set aside for other users, the pending set-ups and the
  // accounts once held stay.
  virtual void deleteAll() = 0;
  // The user ids of the accounts whose keys this device has held, at most once each.
  virtual std::vector<std::string> loadAccountsOnceHeld() = 0;
  // Saves `userIds` in place of the accounts once held.
  virtual void saveAccountsOnceHeld(const std::vector<std::string>& userIds) = 0;
  // The user id of the account recorded as having no end-to-end encryption, or none.
  virtual std::optional<std::string> loadUnencryptedAccount() = 0;
  // Records `userId` as such an account in place of any recorded one; none forgets the record.
  virtual void saveUnencryptedAccount(const std::optional<std::string>& userId) = 0;
};

}  // namespace varnel

#endif  // VARNEL_KEYS_KEY_STORE_H_
