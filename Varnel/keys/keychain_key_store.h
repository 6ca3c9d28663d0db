// Varnel/keys/keychain_key_store.h
//
// The key store of the product: items of the user's secret store (the keychain's stand-in,
// see Varnel/platform/os/secret_store.h), both under `service`:
//
//   "device-key"      {"kind": "software" | "secureEnclave", "data": <persistentData, base64>}
//                     followed by "grantApproverKey": <X9.63 key, base64> and
//                     "grantApproverUserId": ... only when one is recorded, and then by
//                     "grantApproverRequestId": ... and "grantApproverExpiresAt": <nanoseconds
//                     since 1970> for an approving device's key
//   "master-key"      {"userId": ..., "deviceId": ..., "masterKey": <base64>,
//                     "encryptsWrites": bool} followed by "writesOnHold": true only when writes
//                     are on hold
//   "set-aside-keys"  {"accounts": [<the JSON of "master-key">, ...]}, only while there are any
//   "pending-setups"  {"setUps": [{"userId": ..., "masterKey": <base64>,
//                     "recoveryKey": <its display text>}, ...]}, only while there are any
//   "held-accounts"   {"userIds": [...]}: the accounts whose keys this device has held
//   "unencrypted-account"  {"userId": ...}: the account recorded as having no end-to-end
//                     encryption (KeyStore::loadUnencryptedAccount); removed before "master-key"
//                     is saved, so that no moment holds both
//
// in compact JSON, base64 with the standard alphabet and "=" padding. Reading requires every key
// but "grantApproverKey" and "grantApproverUserId" (absent: none; an approver key recorded
// without the user id, as before it was kept, reads as none) and "writesOnHold" (absent: false);
// a "kind" other than the two texts, or data that is not such base64, is a decoding failure. A
// damaged item is reported, never taken for a missing one and never replaced by the store.

#ifndef VARNEL_KEYS_KEYCHAIN_KEY_STORE_H_
#define VARNEL_KEYS_KEYCHAIN_KEY_STORE_H_

#include <memory>
#include <optional>
#include <string>

#include "Varnel/keys/key_store.h"
#include "Varnel/platform/os/secret_store.h"

namespace varnel {

// A plain value; copies share the secret store. Keeps no state of its own and is safe for
// concurrent use from any thread and process sharing the secret store.
//
// Errors: a failure of the secret store is KeychainTokenStore::Error carrying its errno; an item
// that is not the JSON above is DecodingError (whose text never quotes the item); a device key
// whose data makes no key here is CryptoProviderError (DeviceKey::restore).
class KeychainKeyStore final : public KeyStore {
 public:
  static constexpr const char* deviceKeyAccount = "device-key";
  static constexpr const char* masterKeyAccount = "master-key";
  static constexpr const char* setAsideKeysAccount = "set-aside-keys";
  static constexpr const char* pendingSetUpsAccount = "pending-setups";
  static constexpr const char* unencryptedAccountAccount = "unencrypted-account";
  static constexpr const char* heldAccountsAccount = "held-accounts";

  // `accessGroup` names the group of processes sharing the items; on Linux that is the container
  // holding the secret store's folder, so it is kept for the hosts' records only.
  KeychainKeyStore(std::shared_ptr<const SecretStore> secrets, std::string service,
                   std::optional<std::string> accessGroup = std::nullopt);

  const std::string& service() const { return service_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }

  std::optional<DeviceKey> loadDeviceKey() override;
  void saveDeviceKey(const DeviceKey& key) override;
  // Read from, and written into, the "device-key" item; the device key in it is kept as it is.
  std::optional<GrantApprover> loadGrantApprover() override;
  void saveGrantApprover(const std::optional<GrantApprover>& approver) override;
  std::optional<StoredAccountKeys> loadAccountKeys() override;
  void saveAccountKeys(const StoredAccountKeys& keys) override;
  // Deleting an item that does not exist succeeds.
  void deleteAccountKeys() override;
  std::vector<StoredAccountKeys> loadSetAsideKeys() override;
  void saveSetAsideKeys(const std::vector<StoredAccountKeys>& keys) override;
  std::vector<PendingSetUp> loadPendingSetUps() override;
  void savePendingSetUps(const std::vector<PendingSetUp>& setUps) override;
  // Deletes "master-key", then "device-key", then "unencrypted-account": a failure on the first
  // leaves the device key.
  void deleteAll() override;
  std::vector<std::string> loadAccountsOnceHeld() override;
  void saveAccountsOnceHeld(const std::vector<std::string>& userIds) override;
  std::optional<std::string> loadUnencryptedAccount() override;
  void saveUnencryptedAccount(const std::optional<std::string>& userId) override;

 private:
  SecretItem item(const char* account) const { return {service_, account}; }
  // The decoded JSON of an item, or none when there is no item.
  template <typename Item>
  std::optional<Item> readItem(const char* account) const;
  // Saves the JSON of `value` as an item.
  template <typename Item>
  void writeItem(const char* account, const Item& value) const;

  std::shared_ptr<const SecretStore> secrets_;
  std::string service_;
  std::optional<std::string> accessGroup_;
};

}  // namespace varnel

#endif  // VARNEL_KEYS_KEYCHAIN_KEY_STORE_H_
