/*
 * Checks that a device key survives storage, that unusable key data is refused, and what the
 * in-memory key store keeps or drops. A key leaves DeviceKey as a kind plus raw bytes and comes
 * back through restore, which has to yield the same public key and still open grants sealed to it.
 * The store tests then follow how deleting or replacing one item affects the others.
 */
#include "Varnel/keys/device_key.h"

#include <gtest/gtest.h>

#include "Varnel/crypto/device_grant.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "tests/crypto/crypto_test_support.h"
#include "tests/keys/keys_test_support.h"

namespace varnel {
namespace {

using testing::byteRun;
using testing::fixedMasterKey;
using testing::kDeviceId;
using testing::storedKeysWith;

// Asking for the Secure Enclave still gives a software key here. The private part is 32 bytes; the
// public part is an uncompressed P-256 point, the byte 0x04 and two 32-byte coordinates, hence 65.
TEST(DeviceKey, GeneratesSoftwareKeysThatRestoreToTheSamePublicKey) {
  for (bool preferSecureEnclave : {false, true}) {
    DeviceKey key = DeviceKey::generate(preferSecureEnclave);
    EXPECT_EQ(key.kind(), DeviceKey::Kind::software);
    ASSERT_EQ(key.persistentData().size(), 32u);
    ASSERT_EQ(key.publicKeyData().size(), 65u);
    EXPECT_EQ(key.publicKeyData()[0], 0x04);

    DeviceKey restored = DeviceKey::restore(key.kind(), key.persistentData());
    EXPECT_EQ(restored, key);
    EXPECT_TRUE(std::ranges::equal(restored.publicKeyData(), key.publicKeyData()));
  }
  EXPECT_NE(DeviceKey::generate(false), DeviceKey::generate(false));
}

// The grant is sealed to the public key alone, so opening it shows that the restored private key
// belongs to that public key.
TEST(DeviceKey, RestoredKeyOpensGrantsMadeForIt) {
  DeviceKey key = DeviceKey::generate(false);
  DeviceGrant grant = DeviceGrant::create(fixedMasterKey(), kDeviceId, key.publicKeyData(),
                                          P256PrivateKey::generate());
  DeviceKey restored = DeviceKey::restore(DeviceKey::Kind::software, key.persistentData());
  EXPECT_EQ(DeviceGrant::open(grant, restored.privateKey(), kDeviceId), fixedMasterKey());
}

// A P-256 private key is a number from 1 to one below the group order, so zero and the order
// itself are the nearest values outside. The lengths 31, 33 and 0 miss the required 32, and the
// last row has the right length but a kind that cannot be restored here.
TEST(DeviceKey, RefusesDataThatMakesNoKeyHere) {
  Bytes order = *hexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  struct Case {
    DeviceKey::Kind kind;
    Bytes data;
  } cases[] = {
      {DeviceKey::Kind::software, Bytes(32, 0)},
      {DeviceKey::Kind::software, order},
      {DeviceKey::Kind::software, byteRun(31, 1)},
      {DeviceKey::Kind::software, byteRun(33, 1)},
      {DeviceKey::Kind::software, {}},
      {DeviceKey::Kind::secureEnclave, byteRun(32, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(DeviceKey::restore(c.kind, c.data), CryptoProviderError) << c.data.size();
  }
}

TEST(InMemoryKeyStore, DeletesAccountKeysAloneOrEverything) {
  DeviceKey device = DeviceKey::generate(false);
  InMemoryKeyStore store(device, storedKeysWith(fixedMasterKey()));
  EXPECT_EQ(store.loadDeviceKey(), device);
  EXPECT_EQ(store.loadAccountKeys(), storedKeysWith(fixedMasterKey()));

  store.deleteAccountKeys();
  EXPECT_EQ(store.loadAccountKeys(), std::nullopt);
  EXPECT_EQ(store.loadDeviceKey(), device);
  // Deleting keys that are already gone is allowed and changes nothing.
  store.deleteAccountKeys();

  store.saveAccountKeys(storedKeysWith(fixedMasterKey(), false));
  EXPECT_EQ(store.loadAccountKeys(), storedKeysWith(fixedMasterKey(), false));
  store.deleteAll();
  EXPECT_EQ(store.loadAccountKeys(), std::nullopt);
  EXPECT_EQ(store.loadDeviceKey(), std::nullopt);
  store.deleteAll();
}

// The approver belongs to the device key present when it is saved. Without one the save keeps
// nothing, and a different device key drops it. Deleting the account keys leaves it in place.
TEST(InMemoryKeyStore, KeepsTheGrantApproverKeyOnlyWithItsDeviceKey) {
  const GrantApprover approver{Bytes(65, 4), "5f0c1a2b3c4d5e6f70818293", std::nullopt,
                               std::nullopt};
  InMemoryKeyStore store;
  store.saveGrantApprover(approver);
  EXPECT_EQ(store.loadGrantApprover(), std::nullopt);
  store.saveDeviceKey(DeviceKey::generate(false));
  store.saveGrantApprover(approver);
  EXPECT_EQ(store.loadGrantApprover(), approver);
  store.deleteAccountKeys();
  EXPECT_EQ(store.loadGrantApprover(), approver);
  store.saveDeviceKey(DeviceKey::generate(false));
  EXPECT_EQ(store.loadGrantApprover(), std::nullopt);
  store.saveGrantApprover(approver);
  store.deleteAll();
  // A new device key must not bring back the approver that deleteAll removed.
  store.saveDeviceKey(DeviceKey::generate(false));
  EXPECT_EQ(store.loadGrantApprover(), std::nullopt);
}

TEST(StoredAccountKeys, EqualAndHashedOverAllFourFields) {
  StoredAccountKeys base = storedKeysWith(fixedMasterKey());
  StoredAccountKeys otherUser = base, otherDevice = base, otherKey = base, otherFlag = base;
  otherUser.userId = "5f0c1a2b3c4d5e6f70818294";
  otherDevice.deviceId = "65a1b2c3d4e5f60718293a4c";
  // One flipped bit is enough to make a different key.
  otherKey.masterKey[0] ^= 1;
  otherFlag.encryptsWrites = false;
  for (const StoredAccountKeys& other : {otherUser, otherDevice, otherKey, otherFlag}) {
    EXPECT_NE(other, base);
    // Unequal values may share a hash in general; these fixed ones must not, which shows that each
    // field goes into the hash.
    EXPECT_NE(std::hash<StoredAccountKeys>{}(other), std::hash<StoredAccountKeys>{}(base));
  }
  EXPECT_EQ(std::hash<StoredAccountKeys>{}(storedKeysWith(fixedMasterKey())),
            std::hash<StoredAccountKeys>{}(base));
}

}  // namespace
}  // namespace varnel
