/*
 * Keeps each record in a member of its own and hands out copies, so a change reaches the store
 * only through a save. The mutex covers single calls: a caller that loads a list, edits it and
 * saves it needs its own lock around those steps. An approver never outlasts its device key.
 */
#include "Varnel/keys/in_memory_key_store.h"

#include "Varnel/platform/base/mutex.h"

namespace varnel {

InMemoryKeyStore::InMemoryKeyStore(std::optional<DeviceKey> deviceKey,
                                   std::optional<StoredAccountKeys> accountKeys)
    : deviceKey_(std::move(deviceKey)), accountKeys_(std::move(accountKeys)) {}

std::optional<DeviceKey> InMemoryKeyStore::loadDeviceKey() {
  MutexLock lock(mutex_);
  return deviceKey_;
}

void InMemoryKeyStore::saveDeviceKey(const DeviceKey& key) {
  MutexLock lock(mutex_);
  deviceKey_ = key;
  // Dropped even when the same device key is saved again.
  grantApprover_.reset();
}

std::optional<GrantApprover> InMemoryKeyStore::loadGrantApprover() {
  MutexLock lock(mutex_);
  return grantApprover_;
}

void InMemoryKeyStore::saveGrantApprover(const std::optional<GrantApprover>& approver) {
  MutexLock lock(mutex_);
  // Without a device key the call is silently ignored; with one, an empty `approver` clears the
  // record.
  if (deviceKey_) grantApprover_ = approver;
}

std::optional<StoredAccountKeys> InMemoryKeyStore::loadAccountKeys() {
  MutexLock lock(mutex_);
  return accountKeys_;
}

void InMemoryKeyStore::saveAccountKeys(const StoredAccountKeys& keys) {
  MutexLock lock(mutex_);
  // Holding keys ends the unencrypted mark, and `deleteAccountKeys` does not bring it back.
  unencryptedAccount_.reset();
  accountKeys_ = keys;
}

void InMemoryKeyStore::deleteAccountKeys() {
  MutexLock lock(mutex_);
  accountKeys_.reset();
}

std::vector<StoredAccountKeys> InMemoryKeyStore::loadSetAsideKeys() {
  MutexLock lock(mutex_);
  return setAsideKeys_;
}

void InMemoryKeyStore::saveSetAsideKeys(const std::vector<StoredAccountKeys>& keys) {
  MutexLock lock(mutex_);
  setAsideKeys_ = keys;
}

std::vector<PendingSetUp> InMemoryKeyStore::loadPendingSetUps() {
  MutexLock lock(mutex_);
  return pendingSetUps_;
}

void InMemoryKeyStore::savePendingSetUps(const std::vector<PendingSetUp>& setUps) {
  MutexLock lock(mutex_);
  pendingSetUps_ = setUps;
}

// Set-aside keys, pending set-ups and the accounts once held stay; `KeyManager::forgetLocalKeys`
// removes the user's pending set-up itself.
void InMemoryKeyStore::deleteAll() {
  MutexLock lock(mutex_);
  accountKeys_.reset();
  deviceKey_.reset();
  grantApprover_.reset();
  unencryptedAccount_.reset();
}

std::vector<std::string> InMemoryKeyStore::loadAccountsOnceHeld() {
  MutexLock lock(mutex_);
  return accountsOnceHeld_;
}

void InMemoryKeyStore::saveAccountsOnceHeld(const std::vector<std::string>& userIds) {
  MutexLock lock(mutex_);
  accountsOnceHeld_ = userIds;
}

std::optional<std::string> InMemoryKeyStore::loadUnencryptedAccount() {
  MutexLock lock(mutex_);
  return unencryptedAccount_;
}

void InMemoryKeyStore::saveUnencryptedAccount(const std::optional<std::string>& userId) {
  MutexLock lock(mutex_);
  unencryptedAccount_ = userId;
}

}  // namespace varnel
