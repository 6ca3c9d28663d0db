// Varnel/keys/key_store.h
//
// Where this device's key and the unlocked account keys are kept. The key manager saves and
// deletes through it; the key ring only reads the account keys.
//
// With the device key, a store keeps the approver key of the one grant of the master key that this
// device takes from the server: the one-time key of a grant this device made itself (set-up,
// recovery), or the approving device's key of a pairing whose code its user confirmed. It belongs
// to that device key: saving another device key, or deleting all, forgets it.

#ifndef VARNEL_KEYS_KEY_STORE_H_
#define VARNEL_KEYS_KEY_STORE_H_

#include <optional>
#include <string>

#include "Varnel/keys/device_key.h"
#include "Varnel/keys/stored_account_keys.h"
#include "Varnel/platform/base/bytes.h"

namespace varnel {

// An interface. Implementations are safe to call from any thread. Every operation may throw the
// implementation's own errors; "nothing stored" is never an error.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The stored device key, or none.
  virtual std::optional<DeviceKey> loadDeviceKey() = 0;
  // Saves `key` in place of any stored device key; no approver key is recorded with it.
  virtual void saveDeviceKey(const DeviceKey& key) = 0;
  // The approver key (X9.63) recorded with the stored device key, or none.
  virtual std::optional<Bytes> loadGrantApproverKey() = 0;
  // Records `approverKey` with the stored device key in place of any recorded one; none forgets
  // it. Does nothing while no device key is stored.
  virtual void saveGrantApproverKey(const std::optional<Bytes>& approverKey) = 0;
  // The stored account keys, or none.
  virtual std::optional<StoredAccountKeys> loadAccountKeys() = 0;
  // Saves `keys` in place of any stored account keys, forgetting first any record of an account
  // without encryption (an account with keys is none).
  virtual void saveAccountKeys(const StoredAccountKeys& keys) = 0;
  // Removes the account keys; the device key stays.
  virtual void deleteAccountKeys() = 0;
  // Removes the account keys, then the device key with its approver key, and the record below.
  virtual void deleteAll() = 0;
  // The user id of the account recorded as having no end-to-end encryption, or none.
  virtual std::optional<std::string> loadUnencryptedAccount() = 0;
  // Records `userId` as such an account in place of any recorded one; none forgets the record.
  virtual void saveUnencryptedAccount(const std::optional<std::string>& userId) = 0;
};

}  // namespace varnel

#endif  // VARNEL_KEYS_KEY_STORE_H_
