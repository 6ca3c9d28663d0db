// Varnel/keys/key_store.h
//
// Where this device's key and the unlocked account keys are kept. The key manager saves and
// deletes through it; the key ring only reads the account keys.

#ifndef VARNEL_KEYS_KEY_STORE_H_
#define VARNEL_KEYS_KEY_STORE_H_

#include <optional>

#include "Varnel/keys/device_key.h"
#include "Varnel/keys/stored_account_keys.h"

namespace varnel {

// An interface. Implementations are safe to call from any thread. Every operation may throw the
// implementation's own errors; "nothing stored" is never an error.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The stored device key, or none.
  virtual std::optional<DeviceKey> loadDeviceKey() = 0;
  // Saves `key` in place of any stored device key.
  virtual void saveDeviceKey(const DeviceKey& key) = 0;
  // The stored account keys, or none.
  virtual std::optional<StoredAccountKeys> loadAccountKeys() = 0;
  // Saves `keys` in place of any stored account keys.
  virtual void saveAccountKeys(const StoredAccountKeys& keys) = 0;
  // Removes the account keys; the device key stays.
  virtual void deleteAccountKeys() = 0;
  // Removes the account keys, then the device key.
  virtual void deleteAll() = 0;
};

}  // namespace varnel

#endif  // VARNEL_KEYS_KEY_STORE_H_
