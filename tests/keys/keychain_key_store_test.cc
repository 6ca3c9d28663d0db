#include "Varnel/keys/keychain_key_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "Varnel/api/keychain_token_store.h"
#include "Varnel/crypto/recovery_key.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/platform/base/base64.h"
#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "tests/crypto/crypto_test_support.h"
#include "tests/keys/keys_test_support.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::fixedMasterKey;
using testing::kUserId;
using testing::storedKeysWith;

constexpr const char* kService = testing::kKeyService;

std::string base64(ByteView bytes) {
  return base64Encode(bytes, Base64Alphabet::standard, Base64Padding::padded);
}

class KeychainKeyStoreTest : public ::testing::Test {
 protected:
  fs::path itemFile(const char* account) const {
    return folder / (std::string(kService) + "@" + account);
  }
  std::string itemText(const char* account) const {
    std::ifstream in(itemFile(account), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void putItem(const char* account, const std::string& text) {
    secrets->save(SecretItem{kService, account}, asBytes(text));
  }

  testing::TempDir temp;
  fs::path folder = temp / "secrets";
  std::shared_ptr<FileSecretStore> secrets = std::make_shared<FileSecretStore>(folder);
  KeychainKeyStore store{secrets, kService};
};

TEST_F(KeychainKeyStoreTest, KeepsBothItemsInTheirJSONFormsAndReadsThemBack) {
  DeviceKey device = DeviceKey::generate(false);
  store.saveDeviceKey(device);
  EXPECT_EQ(itemText("device-key"),
            R"({"kind":"software","data":")" + base64(device.persistentData()) + R"("})");
  EXPECT_EQ(store.loadDeviceKey(), device);

  StoredAccountKeys keys = storedKeysWith(fixedMasterKey(), false);
  store.saveAccountKeys(storedKeysWith(SymmetricKey(Bytes(32, 1))));
  store.saveAccountKeys(keys);
  EXPECT_EQ(itemText("master-key"), R"({"userId":")" + keys.userId + R"(","deviceId":")" +
                                        keys.deviceId + R"(","masterKey":")" +
                                        base64(keys.masterKey) + R"(","encryptsWrites":false})");
  EXPECT_EQ(store.loadAccountKeys(), keys);
  // Writes on hold add one key at the end; without it an item reads as not on hold.
  StoredAccountKeys onHold = storedKeysWith(fixedMasterKey());
  onHold.writesOnHold = true;
  store.saveAccountKeys(onHold);
  EXPECT_EQ(itemText("master-key"), R"({"userId":")" + keys.userId + R"(","deviceId":")" +
                                        keys.deviceId + R"(","masterKey":")" +
                                        base64(keys.masterKey) +
                                        R"(","encryptsWrites":true,"writesOnHold":true})");
  EXPECT_EQ(store.loadAccountKeys(), onHold);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// The approver key of the grant this device takes up goes with its device key and names the user
// it was recorded for: recorded in the "device-key" item, forgotten with a new device key and with
// everything; an item written without it, or with a key but no user (as before approvers were
// bound to one), reads as none.
TEST_F(KeychainKeyStoreTest, RecordsTheGrantApproverKeyWithTheDeviceKey) {
  DeviceKey approverDevice = DeviceKey::generate(false);
  const Bytes approverKey(approverDevice.publicKeyData().begin(),
                          approverDevice.publicKeyData().end());
  const GrantApprover approver{approverKey, kUserId, std::nullopt, std::nullopt};
  store.saveGrantApprover(approver);
  EXPECT_FALSE(fs::exists(itemFile("device-key"))) << "nothing to record it with";
  EXPECT_EQ(store.loadGrantApprover(), std::nullopt);

  DeviceKey device = DeviceKey::generate(false);
  putItem("device-key",
          R"({"kind":"software","data":")" + base64(device.persistentData()) + R"("})");
  EXPECT_EQ(store.loadGrantApprover(), std::nullopt);
  store.saveGrantApprover(approver);
  EXPECT_EQ(itemText("device-key"), R"({"kind":"software","data":")" +
                                        base64(device.persistentData()) +
                                        R"(","grantApproverKey":")" + base64(approverKey) +
                                        R"(","grantApproverUserId":")" + kUserId + R"("})");
  EXPECT_EQ(store.loadGrantApprover(), approver);
  EXPECT_EQ(store.loadDeviceKey(), device);
  store.saveGrantApprover(std::nullopt);
  EXPECT_EQ(itemText("device-key"),
            R"({"kind":"software","data":")" + base64(device.persistentData()) + R"("})");

  // An approving device's key keeps its pairing request and expiry with it.
  const GrantApprover pairing{approverKey, kUserId, "65a1b2c3d4e5f60718293a4c",
                              Date(std::chrono::seconds(1'704'067'800))};
  store.saveGrantApprover(pairing);
  EXPECT_NE(itemText("device-key")
                .find(R"("grantApproverRequestId":"65a1b2c3d4e5f60718293a4c",)"
                      R"("grantApproverExpiresAt":1704067800000000000})"),
            std::string::npos);
  EXPECT_EQ(store.loadGrantApprover(), pairing);

  store.saveGrantApprover(approver);
  store.saveDeviceKey(DeviceKey::generate(false));
  EXPECT_EQ(store.loadGrantApprover(), std::nullopt);
  store.saveGrantApprover(approver);
  store.deleteAll();
  EXPECT_EQ(store.loadGrantApprover(), std::nullopt);

  putItem("device-key", R"({"kind":"software","data":")" + base64(device.persistentData()) +
                            R"(","grantApproverKey":")" + base64(approverKey) + R"("})");
  EXPECT_EQ(store.loadGrantApprover(), std::nullopt) << "bound to no user";
  putItem("device-key", R"({"kind":"software","data":")" + base64(device.persistentData()) +
                            R"(","grantApproverKey":"not base64","grantApproverUserId":"u"})");
  EXPECT_THROW(store.loadGrantApprover(), DecodingError);
}

// The accounts whose keys the device held are an item of their own, which sign-out (deleteAll)
// keeps.
TEST_F(KeychainKeyStoreTest, KeepsTheAccountsOnceHeldThroughSignOut) {
  EXPECT_TRUE(store.loadAccountsOnceHeld().empty());
  store.saveAccountsOnceHeld({kUserId, "5f0c1a2b3c4d5e6f70818294"});
  EXPECT_EQ(itemText("held-accounts"),
            std::string(R"({"userIds":[")") + kUserId + R"(","5f0c1a2b3c4d5e6f70818294"]})");
  store.saveDeviceKey(DeviceKey::generate(false));
  store.saveAccountKeys(storedKeysWith(fixedMasterKey()));
  store.deleteAll();
  store.deleteAccountKeys();
  EXPECT_EQ(store.loadAccountsOnceHeld(),
            (std::vector<std::string>{kUserId, "5f0c1a2b3c4d5e6f70818294"}));
}

// Keys set aside for other users and pending set-ups are items of their own, which sign-out
// (deleteAll) leaves for the manager to handle, and which an empty list removes.
TEST_F(KeychainKeyStoreTest, KeepsSetAsideKeysAndPendingSetUpsInItemsOfTheirOwn) {
  EXPECT_TRUE(store.loadSetAsideKeys().empty());
  EXPECT_TRUE(store.loadPendingSetUps().empty());
  StoredAccountKeys first = storedKeysWith(fixedMasterKey());
  StoredAccountKeys second = storedKeysWith(SymmetricKey::random(32), false);
  second.userId = "5f0c1a2b3c4d5e6f70818294";
  second.writesOnHold = true;
  store.saveSetAsideKeys({first, second});
  const std::string recoveryText = RecoveryKey::generate().displayString();
  const PendingSetUp pending{kUserId, toSecret(fixedMasterKey().bytes()),
                             toSecret(asBytes(recoveryText))};
  store.savePendingSetUps({pending});
  store.saveDeviceKey(DeviceKey::generate(false));
  store.deleteAll();
  EXPECT_EQ(store.loadSetAsideKeys(), (std::vector<StoredAccountKeys>{first, second}));
  EXPECT_EQ(store.loadPendingSetUps(), std::vector<PendingSetUp>{pending});
  EXPECT_EQ(fs::status(itemFile("pending-setups")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  store.saveSetAsideKeys({});
  store.savePendingSetUps({});
  EXPECT_FALSE(fs::exists(itemFile("set-aside-keys")));
  EXPECT_FALSE(fs::exists(itemFile("pending-setups")));
}

TEST_F(KeychainKeyStoreTest, TheRecordOfAnAccountWithoutEncryptionNeverOutlivesKeysOrSignOut) {
  EXPECT_EQ(store.loadUnencryptedAccount(), std::nullopt);
  store.saveUnencryptedAccount(testing::kUserId);
  EXPECT_EQ(itemText("unencrypted-account"),
            std::string(R"({"userId":")") + testing::kUserId + R"("})");
  // Every process of the device reads the same record.
  KeychainKeyStore other{std::make_shared<FileSecretStore>(folder), kService};
  EXPECT_EQ(other.loadUnencryptedAccount(), testing::kUserId);
  store.saveUnencryptedAccount(std::nullopt);
  EXPECT_EQ(other.loadUnencryptedAccount(), std::nullopt);

  // Account keys take its place: removing them later brings back no record.
  store.saveUnencryptedAccount(testing::kUserId);
  store.saveAccountKeys(storedKeysWith(fixedMasterKey()));
  EXPECT_FALSE(fs::exists(itemFile("unencrypted-account")));
  store.deleteAccountKeys();
  EXPECT_EQ(other.loadUnencryptedAccount(), std::nullopt);

  store.saveUnencryptedAccount(testing::kUserId);
  store.deleteAll();
  EXPECT_EQ(other.loadUnencryptedAccount(), std::nullopt);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

TEST_F(KeychainKeyStoreTest, EmptyStoreHoldsNothingAndDeletesSucceed) {
  EXPECT_EQ(store.loadDeviceKey(), std::nullopt);
  EXPECT_EQ(store.loadAccountKeys(), std::nullopt);
  EXPECT_NO_THROW(store.deleteAccountKeys());
  EXPECT_NO_THROW(store.deleteAll());

  store.saveDeviceKey(DeviceKey::generate(false));
  store.saveAccountKeys(storedKeysWith(fixedMasterKey()));
  store.deleteAccountKeys();
  EXPECT_EQ(store.loadAccountKeys(), std::nullopt);
  EXPECT_TRUE(store.loadDeviceKey());
  store.deleteAll();
  EXPECT_EQ(store.loadDeviceKey(), std::nullopt);
}

// Which error a load threw.
enum class Refusal { crypto, decoding };

template <typename Load>
std::optional<Refusal> refusalOf(Load&& load, std::string* message) {
  try {
    load();
  } catch (const CryptoProviderError& error) {
    *message = error.what();
    return Refusal::crypto;
  } catch (const DecodingError& error) {
    *message = error.what();
    return Refusal::decoding;
  }
  return std::nullopt;
}

TEST_F(KeychainKeyStoreTest, RefusesDamagedItemsWithoutTouchingThem) {
  const std::string order =
      base64(*hexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"));
  const std::string valid = base64(DeviceKey::generate(false).persistentData());
  const std::string master = base64(fixedMasterKey().bytes());
  const std::string accountJSON =
      R"({"userId":"u","deviceId":"d","masterKey":")" + master + R"(","encryptsWrites":true})";
  struct Case {
    const char* account;
    std::string text;
    Refusal expected;
  } cases[] = {
      {"device-key", R"({"kind":"software","data":")" + base64(Bytes(32, 0)) + R"("})",
       Refusal::crypto},
      {"device-key", R"({"kind":"software","data":")" + order + R"("})", Refusal::crypto},
      {"device-key", R"({"kind":"software","data":")" + base64(Bytes(31, 1)) + R"("})",
       Refusal::crypto},
      {"device-key", R"({"kind":"secureEnclave","data":")" + valid + R"("})", Refusal::crypto},
      {"device-key", R"({"kind":"hardware","data":")" + valid + R"("})", Refusal::decoding},
      {"device-key", R"({"kind":"software","data":")" + valid.substr(0, 43) + R"("})",
       Refusal::decoding},
      {"device-key", R"({"kind":"software"})", Refusal::decoding},
      {"master-key", accountJSON.substr(0, accountJSON.size() / 2), Refusal::decoding},
      {"master-key", R"({"userId":"u","deviceId":"d","masterKey":")" + master + R"("})",
       Refusal::decoding},
      {"master-key",
       R"({"userId":"u","deviceId":"d","masterKey":")" + master.substr(0, 43) +
           R"(","encryptsWrites":true})",
       Refusal::decoding},
      {"master-key", std::string("\x00\xff\x10", 3), Refusal::decoding},
  };
  for (const Case& c : cases) {
    putItem(c.account, c.text);
    std::string message;
    std::optional<Refusal> refusal = std::string(c.account) == "device-key"
                                         ? refusalOf([&] { store.loadDeviceKey(); }, &message)
                                         : refusalOf([&] { store.loadAccountKeys(); }, &message);
    EXPECT_EQ(refusal, c.expected) << c.text;
    EXPECT_EQ(message.find(master), std::string::npos) << message;
    EXPECT_EQ(message.find(valid.substr(0, 20)), std::string::npos) << message;
    EXPECT_EQ(itemText(c.account), c.text) << "the damaged item must stay as it was";
  }
}

TEST_F(KeychainKeyStoreTest, DeleteAllStopsAtTheAccountKeysAndKeepsTheDeviceKey) {
  DeviceKey device = DeviceKey::generate(false);
  store.saveDeviceKey(device);
  // Something that is not an item stands where "master-key" belongs: the secret store refuses it.
  fs::create_directories(itemFile("master-key"));
  try {
    store.deleteAll();
    ADD_FAILURE() << "deleteAll succeeded";
  } catch (const KeychainTokenStore::Error& error) {
    EXPECT_EQ(error.status(), EACCES);
  }
  EXPECT_EQ(store.loadDeviceKey(), device);
}

TEST_F(KeychainKeyStoreTest, AnotherUserCannotReadOrReplaceTheKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  DeviceKey device = DeviceKey::generate(false);
  store.saveDeviceKey(device);
  store.saveAccountKeys(storedKeysWith(fixedMasterKey()));
  fs::permissions(temp.path(), fs::perms(0755));  // the container may be wider than its secrets
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto refused = [](auto&& operation) {
      try {
        operation();
      } catch (const KeychainTokenStore::Error& error) {
        return error.status() == EACCES;
      }
      return false;
    };
    bool allRefused = refused([&] { store.loadAccountKeys(); }) &&
                      refused([&] { store.loadDeviceKey(); }) &&
                      refused([&] { store.saveDeviceKey(DeviceKey::generate(false)); }) &&
                      refused([&] { store.deleteAll(); });
    ::_exit(allRefused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(store.loadDeviceKey(), device);
  EXPECT_EQ(store.loadAccountKeys(), storedKeysWith(fixedMasterKey()));
}

}  // namespace
}  // namespace varnel
