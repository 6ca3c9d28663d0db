#include "Varnel/keys/in_memory_key_store.h"

namespace varnel {

InMemoryKeyStore::InMemoryKeyStore(std::optional<DeviceKey> deviceKey,
                                   std::optional<StoredAccountKeys> accountKeys)
    : deviceKey_(std::move(deviceKey)), accountKeys_(std::move(accountKeys)) {}

std::optional<DeviceKey> InMemoryKeyStore::loadDeviceKey() {
  std::lock_guard lock(mutex_);
  return deviceKey_;
}

void InMemoryKeyStore::saveDeviceKey(const DeviceKey& key) {
  std::lock_guard lock(mutex_);
  deviceKey_ = key;
}

std::optional<StoredAccountKeys> InMemoryKeyStore::loadAccountKeys() {
  std::lock_guard lock(mutex_);
  return accountKeys_;
}

void InMemoryKeyStore::saveAccountKeys(const StoredAccountKeys& keys) {
  std::lock_guard lock(mutex_);
  accountKeys_ = keys;
}

void InMemoryKeyStore::deleteAccountKeys() {
  std::lock_guard lock(mutex_);
  accountKeys_.reset();
}

void InMemoryKeyStore::deleteAll() {
  std::lock_guard lock(mutex_);
  accountKeys_.reset();
  deviceKey_.reset();
}

}  // namespace varnel
