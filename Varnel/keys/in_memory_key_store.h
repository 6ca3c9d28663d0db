// Varnel/keys/in_memory_key_store.h
//
// A key store that keeps its secrets in this process's memory only: for processes that must not
// persist keys, and for tests.

#ifndef VARNEL_KEYS_IN_MEMORY_KEY_STORE_H_
#define VARNEL_KEYS_IN_MEMORY_KEY_STORE_H_

#include <mutex>
#include <optional>
#include <string>

#include "Varnel/keys/key_store.h"
#include "Varnel/platform/base/mutex.h"

namespace varnel {

// Safe to call from any thread; each operation holds the lock only for its copy or replacement.
// Never throws.
class InMemoryKeyStore final : public KeyStore {
 public:
  explicit InMemoryKeyStore(std::optional<DeviceKey> deviceKey = std::nullopt,
                            std::optional<StoredAccountKeys> accountKeys = std::nullopt);
  InMemoryKeyStore(const InMemoryKeyStore&) = delete;
  InMemoryKeyStore& operator=(const InMemoryKeyStore&) = delete;

  std::optional<DeviceKey> loadDeviceKey() override;
  void saveDeviceKey(const DeviceKey& key) override;
  std::optional<GrantApprover> loadGrantApprover() override;
  void saveGrantApprover(const std::optional<GrantApprover>& approver) override;
  std::optional<StoredAccountKeys> loadAccountKeys() override;
  void saveAccountKeys(const StoredAccountKeys& keys) override;
  void deleteAccountKeys() override;
  std::vector<StoredAccountKeys> loadSetAsideKeys() override;
  void saveSetAsideKeys(const std::vector<StoredAccountKeys>& keys) override;
  std::vector<PendingSetUp> loadPendingSetUps() override;
  void savePendingSetUps(const std::vector<PendingSetUp>& setUps) override;
  void deleteAll() override;
  std::vector<std::string> loadAccountsOnceHeld() override;
  void saveAccountsOnceHeld(const std::vector<std::string>& userIds) override;
  std::optional<std::string> loadUnencryptedAccount() override;
  void saveUnencryptedAccount(const std::optional<std::string>& userId) override;

 private:
  Mutex mutex_;
  std::optional<DeviceKey> deviceKey_ GUARDED_BY(mutex_);
  std::optional<GrantApprover> grantApprover_ GUARDED_BY(mutex_);  // only with a device key
  std::optional<StoredAccountKeys> accountKeys_ GUARDED_BY(mutex_);
  std::vector<StoredAccountKeys> setAsideKeys_ GUARDED_BY(mutex_);
  std::vector<PendingSetUp> pendingSetUps_ GUARDED_BY(mutex_);
  std::optional<std::string> unencryptedAccount_ GUARDED_BY(mutex_);
  std::vector<std::string> accountsOnceHeld_ GUARDED_BY(mutex_);
};

}  // namespace varnel

#endif  // VARNEL_KEYS_IN_MEMORY_KEY_STORE_H_
