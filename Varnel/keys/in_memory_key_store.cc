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
  grantApproverKey_.reset();
}

std::optional<Bytes> InMemoryKeyStore::loadGrantApproverKey() {
  MutexLock lock(mutex_);
  return grantApproverKey_;
}

void InMemoryKeyStore::saveGrantApproverKey(const std::optional<Bytes>& approverKey) {
  MutexLock lock(mutex_);
  if (deviceKey_) grantApproverKey_ = approverKey;
}

std::optional<StoredAccountKeys> InMemoryKeyStore::loadAccountKeys() {
  MutexLock lock(mutex_);
  return accountKeys_;
}

void InMemoryKeyStore::saveAccountKeys(const StoredAccountKeys& keys) {
  MutexLock lock(mutex_);
  unencryptedAccount_.reset();
  accountKeys_ = keys;
}

void InMemoryKeyStore::deleteAccountKeys() {
  MutexLock lock(mutex_);
  accountKeys_.reset();
}

void InMemoryKeyStore::deleteAll() {
  MutexLock lock(mutex_);
  accountKeys_.reset();
  deviceKey_.reset();
  grantApproverKey_.reset();
  unencryptedAccount_.reset();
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
