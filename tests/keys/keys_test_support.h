// tests/keys/keys_test_support.h
//
// Shared fixtures of the account-key tests: stored account keys for a fixed user and device, and
// a key store that counts its reads and can be made to fail.

#ifndef TESTS_KEYS_KEYS_TEST_SUPPORT_H_
#define TESTS_KEYS_KEYS_TEST_SUPPORT_H_

#include <atomic>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Varnel/crypto/encoding.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_manager_error.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/platform/openssl/symmetric_key.h"

namespace varnel::testing {

inline constexpr const char* kUserId = "5f0c1a2b3c4d5e6f70818293";
inline constexpr const char* kDeviceId = "65a1b2c3d4e5f60718293a4b";
// The secret-store service under which the tests keep the key items.
inline constexpr const char* kKeyService = "app.quillbox.keys";

// Stored keys of kUserId on kDeviceId with `masterKey`.
inline StoredAccountKeys storedKeysWith(const SymmetricKey& masterKey, bool encryptsWrites = true) {
  return StoredAccountKeys{kUserId, kDeviceId, toSecret(masterKey.bytes()), encryptsWrites};
}

// An in-memory store that counts account-key reads and throws while `failing` is set.
class CountingKeyStore final : public KeyStore {
 public:
  std::optional<DeviceKey> loadDeviceKey() override { return inner.loadDeviceKey(); }
  void saveDeviceKey(const DeviceKey& key) override { inner.saveDeviceKey(key); }
  std::optional<GrantApprover> loadGrantApprover() override { return inner.loadGrantApprover(); }
  void saveGrantApprover(const std::optional<GrantApprover>& approver) override {
    inner.saveGrantApprover(approver);
  }
  std::optional<StoredAccountKeys> loadAccountKeys() override {
    ++accountKeyReads;
    if (failing) throw std::runtime_error("store unavailable");
    return inner.loadAccountKeys();
  }
  void saveAccountKeys(const StoredAccountKeys& keys) override { inner.saveAccountKeys(keys); }
  void deleteAccountKeys() override { inner.deleteAccountKeys(); }
  std::vector<StoredAccountKeys> loadSetAsideKeys() override { return inner.loadSetAsideKeys(); }
  void saveSetAsideKeys(const std::vector<StoredAccountKeys>& keys) override {
    inner.saveSetAsideKeys(keys);
  }
  std::vector<PendingSetUp> loadPendingSetUps() override { return inner.loadPendingSetUps(); }
  void savePendingSetUps(const std::vector<PendingSetUp>& setUps) override {
    inner.savePendingSetUps(setUps);
  }
  void deleteAll() override { inner.deleteAll(); }
  std::vector<std::string> loadAccountsOnceHeld() override { return inner.loadAccountsOnceHeld(); }
  void saveAccountsOnceHeld(const std::vector<std::string>& userIds) override {
    inner.saveAccountsOnceHeld(userIds);
  }
  std::optional<std::string> loadUnencryptedAccount() override {
    if (failing) throw std::runtime_error("store unavailable");
    return inner.loadUnencryptedAccount();
  }
  void saveUnencryptedAccount(const std::optional<std::string>& userId) override {
    inner.saveUnencryptedAccount(userId);
  }

  InMemoryKeyStore inner;
  std::atomic<int> accountKeyReads{0};
  std::atomic<bool> failing{false};
};

// The KeyManagerError kind `action` throws, none when it returns; anything else it throws fails
// the test.
template <typename Action>
std::optional<KeyManagerError::Kind> refusalOf(Action&& action) {
  try {
    action();
  } catch (const KeyManagerError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// Whether `action` throws KeyRingError::locked.
template <typename Action>
bool throwsLocked(Action&& action) {
  try {
    action();
  } catch (const KeyRingError& error) {
    return error == KeyRingError::locked();
  }
  return false;
}

}  // namespace varnel::testing

#endif  // TESTS_KEYS_KEYS_TEST_SUPPORT_H_
