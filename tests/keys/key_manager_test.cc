#include "Varnel/keys/key_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/api_client_error.h"
#include "Varnel/crypto/device_grant.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/keys/keychain_key_store.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "Varnel/platform/openssl/sha256.h"
#include "Varnel/store/darwin_notifier.h"
#include "tests/keys/keys_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/gated_processes.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::FakeDriveServer;
using testing::FakeDriveState;
using testing::FakeResponse;
using testing::kUserId;
using testing::refusalOf;
using testing::throwsLocked;

constexpr const char* kOtherUserId = "5f0c1a2b3c4d5e6f70818294";

// One device: its own container with a key store, a key ring and a key manager, signed in to the
// fake server. Notifications are recorded and also posted for real.
class KeyManagerTest : public ::testing::Test {
 protected:
  KeyManagerTest() {
    // Keep this test's notifications to itself.
    environment.set("XDG_RUNTIME_DIR", (temp / "runtime").string());
    fs::create_directories(temp / "runtime");
    fs::permissions(temp / "runtime", fs::perms::owner_all);
  }

  int posts() {
    std::lock_guard lock(postedMutex);
    return postCount;
  }
  std::size_t requests(std::string_view method, std::string_view path) {
    return server->count(method, path);
  }
  // Makes the server see the next calls as coming from a new device with no registration.
  DeviceKeys switchServerToNewDevice() {
    return server->withState([](FakeDriveState& state) {
      DeviceKeys previous = state.deviceKeys;
      state.deviceKeys = DeviceKeys{state.newId(), std::nullopt, std::nullopt};
      return previous;
    });
  }
  template <typename Change>
  void changeBundle(Change&& change) {
    server->withState([&](FakeDriveState& state) { change(*state.keyBundle); });
  }
  std::optional<StoredAccountKeys> storedKeys() { return store.loadAccountKeys(); }
  // The last request `method` `path` as the server logged it.
  testing::RecordedRequest lastRequest(std::string_view method, std::string_view path) {
    std::vector<testing::RecordedRequest> logged = server->requests();
    auto found = std::find_if(logged.rbegin(), logged.rend(), [&](const auto& request) {
      return request.method == method && request.path == path;
    });
    EXPECT_NE(found, logged.rend()) << method << " " << path;
    return found == logged.rend() ? testing::RecordedRequest{} : *found;
  }
  // The server takes the set-up, or the device registration, this device sent last, as a server
  // that stored it and then failed to answer has done.
  void serverKeepsLastSetUp() {
    api.setUpKeys(APICoding::decode<KeySetupPayload>(lastRequest("POST", "keys/setup").body));
  }
  void serverKeepsLastRegistration() {
    testing::RecordedRequest put = lastRequest("PUT", "keys/device");
    nlohmann::json body = put.json();
    api.putDeviceKeys(body["publicKey"].get<std::string>(),
                      APICoding::decodeJSON<DeviceGrantPayload>(body["grant"]),
                      *base64URLDecode(put.headers.value("X-Key-Proof").value_or("")));
  }
  // A device of the account with no keys and no registration: nothing stored, a new device id.
  void startAsANewDevice() {
    manager.forgetLocalKeys(kUserId);
    switchServerToNewDevice();
  }
  // An account set up elsewhere: its bundle holds `master` wrapped for `recoveryKey`.
  void accountSetUpElsewhere(const SymmetricKey& master, const RecoveryKey& recoveryKey) {
    server->withState([&](FakeDriveState& state) {
      state.keyBundle = KeyBundle{KeyState::enabled(),
                                  1,
                                  base64URLEncode(recoveryKey.wrapMasterKey(master, kUserId)),
                                  base64URLEncode(AccountKeys(master).ownerProofHash()),
                                  "",
                                  "",
                                  std::nullopt};
    });
  }
  // What a hostile server serves this device: `serverMaster`, a key of its own, sealed under
  // `approver` to this device's public key (which anyone may read), as the grant registered for
  // it, labelled with `claimedApprover` in place of `approver`'s public key when given, and a
  // bundle made for that key.
  void serverGrantsItsOwnKey(const SymmetricKey& serverMaster, const P256PrivateKey& approver,
                             const std::optional<std::string>& claimedApprover = std::nullopt) {
    DeviceKey device = *store.loadDeviceKey();
    server->withState([&](FakeDriveState& state) {
      DeviceGrant grant = DeviceGrant::create(serverMaster, state.deviceKeys.deviceId,
                                              device.publicKeyData(), approver);
      state.deviceKeys.publicKey = device.publicKeyText();
      state.deviceKeys.grant =
          DeviceGrantPayload{claimedApprover.value_or(base64URLEncode(grant.approverPublicKey)),
                             base64URLEncode(grant.wrap), std::nullopt};
      if (!state.keyBundle)
        state.keyBundle = KeyBundle{KeyState::enabled(), 1, "", "", "", "", std::nullopt};
      state.keyBundle->ownerProofHash = base64URLEncode(AccountKeys(serverMaster).ownerProofHash());
    });
  }

  testing::TempDir temp;
  testing::ScopedEnvironment environment;
  std::unique_ptr<FakeDriveServer> server = std::make_unique<FakeDriveServer>();
  fs::path container = temp / "container";
  std::shared_ptr<FileSecretStore> secrets =
      std::make_shared<FileSecretStore>(container / "secrets");
  KeychainKeyStore store{secrets, testing::kKeyService};
  testing::ManualClock clock;
  KeyRing ring{store, clock};
  APIClient api{server->baseURL(),
                std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
                // No idle connections: stopping the server then takes no keep-alive wait.
                std::make_shared<CurlTransport>(0)};
  std::mutex postedMutex;
  int postCount = 0;
  KeyManager manager{api,
                     store,
                     ring,
                     false,
                     [this](DarwinNotification notification) {
                       EXPECT_EQ(notification, DarwinNotification::keysChanged);
                       {
                         std::lock_guard lock(postedMutex);
                         ++postCount;
                       }
                       DarwinNotifier::post(notification);
                     },
                     clock};
};

TEST_F(KeyManagerTest, SetUpThenRecoveryOnASecondDeviceInAnotherProcess) {
  RecoveryKey recoveryKey = manager.setUp(kUserId);
  EXPECT_EQ(posts(), 1);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  EXPECT_EQ(posts(), 1) << "an unchanged status saves and posts nothing";
  EncryptedName name = ring.encryptName("Quarterly report.pdf");
  NewFileKey fileKey = ring.newFileKey();
  DeviceKeys deviceA = switchServerToNewDevice();

  testing::TempDir containerB;
  testing::ChildProcess deviceB(
      testing::testBinary("key_device"),
      {"recover", containerB.path().string(), server->baseURL().absoluteString(), "access-1",
       recoveryKey.displayString(), kUserId, name.encryptedName, "Quarterly report.pdf",
       fileKey.encryption.wrappedKey, hexEncode(fileKey.key.bytes())});
  EXPECT_EQ(deviceB.wait(), 0);

  DeviceKeys registrationB =
      server->withState([](FakeDriveState& state) { return state.deviceKeys; });
  ASSERT_TRUE(registrationB.grant);
  EXPECT_NE(registrationB.publicKey, deviceA.publicKey);
  EXPECT_FALSE(registrationB.grant->keyVersion);
}

// Two set-ups of one device in two processes, started at one moment, and the answer to the one
// the server took lost on the way: both send one master key, the other one completes that set-up,
// and the pending set-up kept is the one the server holds.
TEST_F(KeyManagerTest, TwoSetUpsOfOneDeviceAtOnceSendOneMasterKey) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    testing::TempDir device;
    server->withState([](FakeDriveState& state) { state.keyBundle.reset(); });
    switchServerToNewDevice();
    const std::size_t before = server->requests().size();
    server->script(
        "POST", "keys/setup",
        {.response = FakeResponse::error(500, "unused"), .dropsConnection = true, .handled = true});
    std::vector<int> ends;
    {
      testing::GatedProcesses setUps(testing::testBinary("key_device"), 2,
                                     {"set-up", device.path().string(),
                                      server->baseURL().absoluteString(), "access-1", kUserId});
      setUps.release();
      ends = setUps.waitAll();
    }
    std::ranges::sort(ends);
    EXPECT_EQ(ends, (std::vector<int>{0, 3})) << "one lost its answer, the other completed";

    std::optional<KeyBundle> bundle =
        server->withState([](FakeDriveState& state) { return state.keyBundle; });
    ASSERT_TRUE(bundle);
    std::vector<testing::RecordedRequest> logged = server->requests();
    for (std::size_t index = before; index < logged.size(); ++index) {
      if (logged[index].method != "POST" || logged[index].path != "keys/setup") continue;
      EXPECT_EQ(APICoding::decode<KeySetupPayload>(logged[index].body).ownerProofHash,
                bundle->ownerProofHash);
    }
    KeychainKeyStore deviceStore(std::make_shared<FileSecretStore>(device / "secrets"),
                                 testing::kKeyService);
    std::vector<PendingSetUp> pending = deviceStore.loadPendingSetUps();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(base64URLEncode(AccountKeys(SymmetricKey(pending[0].masterKey)).ownerProofHash()),
              bundle->ownerProofHash);
    std::optional<StoredAccountKeys> adopted = deviceStore.loadAccountKeys();
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->masterKey, pending[0].masterKey);
  }
}

TEST_F(KeyManagerTest, StatusWithoutBundleIsNotSetUpAndDropsOnlyAnotherUsersKeys) {
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  EXPECT_EQ(posts(), 0);

  DeviceKey device = manager.ensureDeviceKey();
  StoredAccountKeys otherUsers = testing::storedKeysWith(SymmetricKey::random());
  otherUsers.userId = kOtherUserId;
  store.saveAccountKeys(otherUsers);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  EXPECT_EQ(storedKeys(), std::nullopt);
  EXPECT_EQ(store.loadDeviceKey(), device);
  EXPECT_EQ(posts(), 1);

  server->script("GET", "keys/bundle", {FakeResponse{200, "null", {}}});
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());

  // Keys of this user are held: the server's word does not remove them.
  StoredAccountKeys held = testing::storedKeysWith(SymmetricKey::random());
  store.saveAccountKeys(held);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::disputed());
  EXPECT_EQ(storedKeys(), held);
  EXPECT_EQ(posts(), 1);
}

TEST_F(KeyManagerTest, OnlyADeviceThatNeverTookPartInEncryptionWritesInTheClearWithoutKeys) {
  auto writes = [&]() -> std::string {
    try {
      return ring.encryptsWrites() ? "encrypted" : "plain";
    } catch (const KeyRingError& error) {
      return error == KeyRingError::locked() ? "locked" : "on hold";
    }
  };
  // Nothing read yet: no fact, so nothing in the clear.
  EXPECT_EQ(writes(), "locked");
  // A new device of an account without encryption: the fact is stored, and stays so.
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  EXPECT_EQ(store.loadUnencryptedAccount(), kUserId);
  EXPECT_EQ(writes(), "plain");
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  EXPECT_EQ(writes(), "plain");
  EXPECT_EQ(posts(), 0) << "no account keys changed";

  // Set up here: encrypted. Reset: the keys go, and whatever the server says then, nothing goes
  // in the clear until the user sets up, recovers or signs out.
  manager.setUp(kUserId);
  EXPECT_EQ(store.loadUnencryptedAccount(), std::nullopt);
  EXPECT_EQ(writes(), "encrypted");
  manager.requestReset();
  manager.reset(server->withState([](FakeDriveState& state) { return *state.keyResetCode; }),
                kUserId);
  EXPECT_EQ(writes(), "locked");
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  EXPECT_EQ(store.loadUnencryptedAccount(), std::nullopt);
  EXPECT_EQ(writes(), "locked");

  // Signed out, the device keeps the fact that it held this account's keys: still locked.
  manager.forgetLocalKeys(kUserId);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  EXPECT_EQ(store.loadUnencryptedAccount(), std::nullopt);
  EXPECT_EQ(writes(), "locked");
  // The account gets keys on another device: writes wait for this device's keys.
  accountSetUpElsewhere(SymmetricKey::random(), RecoveryKey::generate());
  EXPECT_EQ(manager.status(kUserId), KeyStatus::needsApproval());
  EXPECT_EQ(store.loadUnencryptedAccount(), std::nullopt);
  EXPECT_EQ(writes(), "locked");
  // Another account this device never held keys of is still one without encryption.
  server->script("GET", "keys/bundle", {FakeResponse{404, "{}", {}}});
  EXPECT_EQ(manager.status(kOtherUserId), KeyStatus::notSetUp());
  EXPECT_EQ(store.loadUnencryptedAccount(), kOtherUserId);
}

// However this device's keys of an account went (the user's sign-out, a reset, another user's
// sign-in setting them aside, or all of them), a server that then has no bundle for the account
// (an honest one after a reset elsewhere, or a lying one) makes no write of it go in the clear.
TEST_F(KeyManagerTest, ADeviceThatHeldAnAccountsKeysNeverRecordsItAsOneWithoutEncryption) {
  // A device of its own per case, in a container of its own.
  struct Device {
    explicit Device(const fs::path& folder, const APIClient& api, const Clock& clock)
        : store(std::make_shared<FileSecretStore>(folder / "secrets"), testing::kKeyService),
          ring(store, clock),
          manager(api, store, ring, false, {}, clock) {}
    KeychainKeyStore store;
    KeyRing ring;
    KeyManager manager;
  };
  using Ending = std::function<void(Device&)>;
  Ending resetHere = [&](Device& device) {
    device.manager.requestReset();
    device.manager.reset(
        server->withState([](FakeDriveState& state) { return *state.keyResetCode; }), kUserId);
  };
  Ending signOut = [](Device& device) { device.manager.forgetLocalKeys(kUserId); };
  Ending otherUserSignsInAndOut = [&](Device& device) {
    server->script("GET", "keys/bundle", {FakeResponse{404, "{}", {}}});
    device.manager.status(kOtherUserId);
    device.manager.forgetLocalKeys(kOtherUserId);
  };
  struct Case {
    const char* name;
    std::vector<Ending> endings;
  };
  const std::vector<Case> cases = {
      {"sign-out", {signOut}},
      {"reset", {resetHere}},
      {"reset, then sign-out", {resetHere, signOut}},
      {"another user's sign-in and sign-out", {otherUserSignsInAndOut}},
      {"another user's sign-in, then sign-out", {otherUserSignsInAndOut, signOut}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device(temp / ("device-" + std::to_string(++run)), api, clock);
    switchServerToNewDevice();
    server->withState([](FakeDriveState& state) { state.keyBundle.reset(); });
    device.manager.setUp(kUserId);
    device.manager.recoveryKeyShown(kUserId);
    for (const Ending& ending : c.endings) ending(device);
    // The server has no bundle, and says so either way it can.
    server->withState([](FakeDriveState& state) { state.keyBundle.reset(); });
    for (int status : {404, 200}) {
      server->script("GET", "keys/bundle",
                     {FakeResponse{status, status == 404 ? "{}" : "null", {}}});
      KeyStatus answer = device.manager.status(kUserId);
      EXPECT_TRUE(answer == KeyStatus::notSetUp() || answer == KeyStatus::disputed());
      EXPECT_NE(device.store.loadUnencryptedAccount(), kUserId);
      device.ring.reset();
      EXPECT_NE(device.ring.endToEndState().writes, EndToEndState::Writes::plain);
    }
  }
}

TEST_F(KeyManagerTest, ASetUpThatFailsLeavesWritesWaitingForTheKeys) {
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  ASSERT_FALSE(ring.encryptsWrites());
  server->script("POST", "keys/setup", {FakeResponse{500, "{}", {}}});
  EXPECT_THROW(manager.setUp(kUserId), APIError);
  EXPECT_TRUE(throwsLocked([&] { ring.encryptsWrites(); }));
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  EXPECT_TRUE(throwsLocked([&] { ring.encryptsWrites(); }));
}

TEST_F(KeyManagerTest, StatusAdoptsAGrantThatOpensWithThisDeviceKey) {
  manager.setUp(kUserId);
  std::optional<StoredAccountKeys> afterSetUp = storedKeys();
  store.deleteAccountKeys();
  ring.reset();
  EXPECT_FALSE(ring.accountKeys());

  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  EXPECT_EQ(storedKeys(), afterSetUp);
  EXPECT_TRUE(ring.accountKeys());
  EXPECT_EQ(posts(), 2);

  changeBundle([](KeyBundle& bundle) { bundle.state = KeyState::migrating(); });
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::migrating()));
  EXPECT_EQ(posts(), 2) << "migrating still encrypts writes: nothing changed locally";
}

// A device that holds the master key keeps it whatever the server answers: a master key of the
// server's own sealed to this device's public key (which anyone can read) with a bundle made for
// it, no bundle at all, a grant that does not open, a refused owner proof. A contradiction is
// reported; new names and file keys still open only with the held key.
TEST_F(KeyManagerTest, AHeldMasterKeyIsNeitherReplacedNorErasedByTheServer) {
  manager.setUp(kUserId);
  const StoredAccountKeys held = *storedKeys();
  const AccountKeys heldKeys(SymmetricKey(held.masterKey));
  const KeyBundle bundle =
      server->withState([](FakeDriveState& state) { return *state.keyBundle; });
  const DeviceKeys registration =
      server->withState([](FakeDriveState& state) { return state.deviceKeys; });
  SymmetricKey serverMaster = SymmetricKey::random(32);
  AccountKeys serverKeys(serverMaster);
  DeviceGrant sealed =
      DeviceGrant::create(serverMaster, registration.deviceId,
                          manager.ensureDeviceKey().publicKeyData(), P256PrivateKey::generate());
  DeviceGrantPayload serverGrant{base64URLEncode(sealed.approverPublicKey),
                                 base64URLEncode(sealed.wrap), std::nullopt};
  std::string serverHash = base64URLEncode(serverKeys.ownerProofHash());
  auto tell = [&](const std::function<void(FakeDriveState&)>& lie) {
    return [&, lie] { server->withState(lie); };
  };
  struct Lie {
    const char* what;
    std::function<void()> tell;
    KeyStatus expected;
    bool refusesProof = false;
  };
  const Lie lies[] = {
      {"the server's master key granted, with its owner-proof hash", tell([&](FakeDriveState& s) {
         s.deviceKeys.grant = serverGrant;
         s.keyBundle->ownerProofHash = serverHash;
       }),
       KeyStatus::disputed(), true},
      {"the server's master key granted, with the account's hash",
       tell([&](FakeDriveState& s) { s.deviceKeys.grant = serverGrant; }),
       KeyStatus::ready(KeyState::enabled())},
      {"no bundle", tell([](FakeDriveState& s) { s.keyBundle.reset(); }), KeyStatus::disputed()},
      {"a null bundle",
       [&] {
         server->script("GET", "keys/bundle", {FakeResponse{200, "null", {}}});
       },
       KeyStatus::disputed()},
      {"a grant that does not open",
       tell([](FakeDriveState& s) { s.deviceKeys.grant->wrap = base64URLEncode(Bytes(61, 1)); }),
       KeyStatus::ready(KeyState::enabled())},
      {"no grant", tell([](FakeDriveState& s) { s.deviceKeys.grant.reset(); }),
       KeyStatus::ready(KeyState::enabled())},
      {"another registered public key", tell([](FakeDriveState& s) {
         s.deviceKeys.publicKey = base64URLEncode(DeviceKey::generate(false).publicKeyData());
       }),
       KeyStatus::ready(KeyState::enabled())},
  };
  const int postsBefore = posts();
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.what);
    lie.tell();
    EXPECT_EQ(manager.status(kUserId), lie.expected);
    if (lie.refusesProof) {
      EXPECT_EQ(refusalOf([&] { manager.newRecoveryKey(kUserId); }),
                KeyManagerError::Kind::keysChanged);
    }
    EXPECT_EQ(storedKeys(), held);
    EXPECT_EQ(posts(), postsBefore);
    NewFileKey fileKey = ring.newFileKey();
    Bytes wrapped = *base64URLDecode(fileKey.encryption.wrappedKey);
    EXPECT_EQ(heldKeys.unwrapFileKey(wrapped), fileKey.key);
    EXPECT_ANY_THROW(serverKeys.unwrapFileKey(wrapped));
    Bytes name = *base64URLDecode(ring.encryptName("Payroll.xlsx").encryptedName);
    EXPECT_EQ(heldKeys.decryptName(name), "Payroll.xlsx");
    EXPECT_ANY_THROW(serverKeys.decryptName(name));
    server->withState([&](FakeDriveState& state) {
      state.keyBundle = bundle;
      state.deviceKeys = registration;
    });
  }
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
}

// The server's "disabling" never turns this device's writes into writes in the clear: they wait,
// with a clear error, until the user turns encryption off on this device. Only a state that
// encrypts again ends the wait on the server's word.
TEST_F(KeyManagerTest, OnlyTheUserTurnsEncryptionOffOnThisDevice) {
  manager.setUp(kUserId);
  const StoredAccountKeys held = *storedKeys();
  auto writesOnHold = [&] {
    try {
      ring.encryptNameIfNeeded("Diary.txt");
    } catch (const KeyRingError& error) {
      return error == KeyRingError::writesOnHold();
    }
    return false;
  };

  changeBundle([](KeyBundle& bundle) { bundle.state = KeyState::disabling(); });
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::disabling()));
  EXPECT_EQ(storedKeys()->masterKey, held.masterKey);
  EXPECT_TRUE(storedKeys()->encryptsWrites);
  EXPECT_TRUE(storedKeys()->writesOnHold);
  EXPECT_EQ(posts(), 2);
  EXPECT_TRUE(writesOnHold());
  EXPECT_STREQ(KeyRingError::writesOnHold().what(),
               "Encryption is being turned off for your account, but not on this device. New files "
               "wait until you turn encryption off on this device.");
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::disabling()));
  EXPECT_EQ(posts(), 2) << "nothing changed";

  changeBundle([](KeyBundle& bundle) { bundle.state = KeyState::enabled(); });
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  EXPECT_EQ(storedKeys(), held);
  EXPECT_TRUE(ring.encryptsWrites());

  // The user turns it off here: the server is asked with the owner proof, then writes go plain.
  manager.disableEncryption();
  EXPECT_EQ(requests("POST", "keys/disable"), 1u);
  server->withState([&](FakeDriveState& state) {
    EXPECT_EQ(state.keyBundle->state, KeyState::disabling());
    EXPECT_EQ(state.lastKeyProof, base64URLEncode(manager.currentKeys().ownerProof()));
  });
  EXPECT_FALSE(storedKeys()->encryptsWrites);
  EXPECT_FALSE(storedKeys()->writesOnHold);
  EXPECT_EQ(storedKeys()->masterKey, held.masterKey);
  EXPECT_EQ(ring.encryptNameIfNeeded("Diary.txt"), NodeName::plain("Diary.txt"));
  int postsAfterDisabling = posts();
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::disabling()));
  EXPECT_EQ(posts(), postsAfterDisabling);

  // A device still encrypting when the account already reads "disabling" waits, until its user
  // turns encryption off there too; the server is not asked again.
  store.saveAccountKeys(held);
  ring.reset();
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::disabling()));
  EXPECT_TRUE(writesOnHold());
  manager.disableEncryption();
  EXPECT_EQ(requests("POST", "keys/disable"), 1u);
  EXPECT_FALSE(ring.encryptsWrites());

  // A device taking up the keys while the account reads "disabling" waits as well: here, this
  // device completing its own set-up, whose keys were kept.
  store.deleteAccountKeys();
  ring.reset();
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::disabling()));
  EXPECT_TRUE(writesOnHold());

  // A refused owner proof changes nothing here; a device without keys sends nothing.
  store.saveAccountKeys(held);
  ring.reset();
  changeBundle([](KeyBundle& bundle) {
    bundle.state = KeyState::enabled();
    bundle.ownerProofHash = base64URLEncode(sha256(asBytes("another account")));
  });
  EXPECT_EQ(refusalOf([&] { manager.disableEncryption(); }), KeyManagerError::Kind::keysChanged);
  EXPECT_EQ(storedKeys(), held);
  manager.dropAccountKeys();
  server->clearLog();
  EXPECT_EQ(refusalOf([&] { manager.disableEncryption(); }), KeyManagerError::Kind::locked);
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(KeyManagerTest, StatusNeedsApprovalWithoutAUsableGrant) {
  const SymmetricKey master = SymmetricKey::random(32);
  const RecoveryKey recoveryKey = RecoveryKey::generate();
  const std::function<void(DeviceKeys&)> spoilers[] = {
      [](DeviceKeys& keys) { keys.grant.reset(); },
      [](DeviceKeys& keys) {
        keys.publicKey = base64URLEncode(DeviceKey::generate(false).publicKeyData());
      },
      [](DeviceKeys& keys) { keys.publicKey.reset(); },
      [](DeviceKeys& keys) { keys.grant->wrap = "not base64url!"; },
      [](DeviceKeys& keys) { keys.grant->approverPublicKey = base64URLEncode(Bytes(65, 4)); },
      [](DeviceKeys& keys) { keys.grant->wrap = base64URLEncode(Bytes(61, 1)); },
  };
  for (const auto& spoil : spoilers) {
    // A device without account keys whose recovery the server kept, but whose answer was lost.
    startAsANewDevice();
    accountSetUpElsewhere(master, recoveryKey);
    server->script("PUT", "keys/device", {FakeResponse::error(500, "Try later")});
    EXPECT_THROW(manager.recover(recoveryKey.displayString(), kUserId), APIError);
    serverKeepsLastRegistration();
    const DeviceKeys registration =
        server->withState([](FakeDriveState& state) { return state.deviceKeys; });
    const int expectedPosts = posts();
    server->withState([&](FakeDriveState& state) { spoil(state.deviceKeys); });
    EXPECT_EQ(manager.status(kUserId), KeyStatus::needsApproval());
    EXPECT_EQ(storedKeys(), std::nullopt);
    EXPECT_EQ(posts(), expectedPosts);
    // The grant made for this device opens again.
    server->withState([&](FakeDriveState& state) { state.deviceKeys = registration; });
    EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
    EXPECT_EQ(posts(), expectedPosts + 1);
  }
}

// The server chooses the approver key and the wrap of the grant it serves, and knows this device's
// public key: a master key of its own, sealed to that key with a bundle made for it, is never taken
// up by a device without keys, whichever way it got there. Only a grant this device made itself,
// or one from an approver whose code its user confirmed, is.
TEST_F(KeyManagerTest, NoDeviceWithoutKeysTakesUpAMasterKeyTheServerChose) {
  const SymmetricKey accountMaster = SymmetricKey::random(32);
  const RecoveryKey recoveryKey = RecoveryKey::generate();
  const SymmetricKey serverMaster = SymmetricKey::random(32);
  const AccountKeys serverKeys(serverMaster);
  struct Way {
    const char* what;
    std::function<void()> reach;
  };
  // Each way ends with the approver key the server may use: the one it answered a pairing with,
  // else one of its own.
  std::optional<P256PrivateKey> answeredWith;
  const Way ways[] = {
      {"a new device whose pairing request waits for an approver",
       [&] {
         accountSetUpElsewhere(accountMaster, recoveryKey);
         manager.startPairing();
       }},
      {"a new device shown a code for the server's own answer, which its user did not confirm",
       [&] {
         accountSetUpElsewhere(accountMaster, recoveryKey);
         PairingRequester requester = manager.startPairing();
         answeredWith = P256PrivateKey::generate();
         server->withState([&](FakeDriveState& state) {
           PairingRequest& request = state.pairings.at(requester.id);
           request.status = PairingStatus::responded();
           request.approverPublicKey =
               base64URLEncode(answeredWith->publicKey().x963Representation());
         });
         EXPECT_EQ(manager.pairingProgress(requester, kUserId).kind(),
                   PairingProgress::Kind::confirm);
       }},
      {"the account's first device whose set-up the server answered 500",
       [&] {
         server->script("POST", "keys/setup", {FakeResponse::error(500, "Try later")});
         EXPECT_THROW(manager.setUp(kUserId), APIError);
       }},
      {"a device whose recovery the server answered 500",
       [&] {
         accountSetUpElsewhere(accountMaster, recoveryKey);
         server->script("PUT", "keys/device", {FakeResponse::error(500, "Try later")});
         EXPECT_THROW(manager.recover(recoveryKey.displayString(), kUserId), APIError);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    startAsANewDevice();
    server->withState([](FakeDriveState& state) { state.keyBundle.reset(); });
    server->clearLog();
    answeredWith.reset();
    way.reach();
    // The server's grant under an approver key of its own (or the one it answered the pairing
    // with), and one labelled with the approver key this device last sent it.
    std::vector<std::optional<std::string>> labels{std::nullopt};
    for (const auto& [method, path, key] : {std::tuple{"POST", "keys/setup", "deviceGrant"},
                                            std::tuple{"PUT", "keys/device", "grant"}}) {
      if (requests(method, path) > 0) {
        labels.push_back(
            lastRequest(method, path).json()[key]["approverPublicKey"].get<std::string>());
      }
    }
    const int postsBefore = posts();
    for (const std::optional<std::string>& label : labels) {
      serverGrantsItsOwnKey(serverMaster, answeredWith.value_or(P256PrivateKey::generate()), label);
      EXPECT_EQ(manager.status(kUserId), KeyStatus::needsApproval());
      EXPECT_EQ(storedKeys(), std::nullopt);
      EXPECT_EQ(posts(), postsBefore);
      // Nothing this device makes now is sealed with the server's key: it has none to seal with.
      EXPECT_TRUE(throwsLocked([&] { ring.newFileKey(); }));
      EXPECT_TRUE(throwsLocked([&] { ring.encryptName("Payroll.xlsx"); }));
    }
  }
}

// A set-up or recovery whose answer was lost: when the server kept it, the device takes up its
// own grant (also after a restart); when it did not, the step is run again.
TEST_F(KeyManagerTest, ASetUpOrRecoveryWhoseAnswerWasLostIsTakenUpOrRunAgain) {
  server->script("POST", "keys/setup", {FakeResponse::error(500, "Try later")});
  EXPECT_THROW(manager.setUp(kUserId), APIError);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  RecoveryKey recoveryKey = manager.setUp(kUserId);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));

  startAsANewDevice();
  server->script("POST", "keys/setup", {FakeResponse::error(500, "Try later")});
  server->withState([](FakeDriveState& state) { state.keyBundle.reset(); });
  EXPECT_THROW(manager.setUp(kUserId), APIError);
  serverKeepsLastSetUp();
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  const StoredAccountKeys ownSetUp = *storedKeys();
  const AccountKeys own(SymmetricKey(ownSetUp.masterKey));
  EXPECT_EQ(
      server->withState([](FakeDriveState& state) { return state.keyBundle->ownerProofHash; }),
      base64URLEncode(own.ownerProofHash()));
  // Another process of the device, or this one after a restart, whose account keys are gone.
  store.deleteAccountKeys();
  KeyRing otherRing{store, clock};
  KeyManager otherManager{api, store, otherRing, false, {}, clock};
  EXPECT_EQ(otherManager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  EXPECT_EQ(storedKeys(), ownSetUp);
  NewFileKey fileKey = otherRing.newFileKey();
  EXPECT_EQ(own.unwrapFileKey(*base64URLDecode(fileKey.encryption.wrappedKey)), fileKey.key);
  recoveryKey = manager.newRecoveryKey(kUserId);

  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "the server kept the registration" : "the server lost it");
    startAsANewDevice();
    server->script("PUT", "keys/device", {FakeResponse::error(500, "Try later")});
    EXPECT_THROW(manager.recover(recoveryKey.displayString(), kUserId), APIError);
    if (kept) {
      serverKeepsLastRegistration();
    } else {
      EXPECT_EQ(manager.status(kUserId), KeyStatus::needsApproval());
      manager.recover(recoveryKey.displayString(), kUserId);
    }
    EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
    EXPECT_EQ(storedKeys()->masterKey, ownSetUp.masterKey);
  }
}

// The user id is the server's word. Keys of a user that a sign-in no longer names are set aside
// for that user: neither the lying sign-in nor the set-up it invites takes anything from them, and
// the honest sign-in after it opens the earlier files without recovery. A device used by two
// accounts in turn uses each account's own keys.
TEST_F(KeyManagerTest, KeysOfAUserASignInNoLongerNamesAreKeptForThatUser) {
  manager.setUp(kUserId);
  const StoredAccountKeys heldA = *storedKeys();
  const EncryptedName earlierName = ring.encryptName("Earlier report.pdf");
  const NewFileKey earlierFileKey = ring.newFileKey();
  auto serverSide = [&] {
    return server->withState([](FakeDriveState& state) {
      return std::pair{state.keyBundle, state.deviceKeys};
    });
  };
  auto serve = [&](const std::pair<std::optional<KeyBundle>, DeviceKeys>& side) {
    server->withState([&](FakeDriveState& state) {
      state.keyBundle = side.first;
      state.deviceKeys = side.second;
    });
  };
  const auto accountA = serverSide();

  // The server names another user, for whom it shows no keys, or keys but no grant.
  const std::pair<std::optional<KeyBundle>, KeyStatus> lies[] = {
      {std::nullopt, KeyStatus::notSetUp()}, {accountA.first, KeyStatus::needsApproval()}};
  for (const auto& [bundle, expected] : lies) {
    serve({bundle, DeviceKeys{server->withState([](FakeDriveState& s) { return s.newId(); }),
                              std::nullopt, std::nullopt}});
    EXPECT_EQ(manager.status(kOtherUserId), expected);
    EXPECT_EQ(storedKeys(), std::nullopt) << "not used for the user the server named";
    EXPECT_TRUE(throwsLocked([&] { ring.newFileKey(); }));
    EXPECT_EQ(store.loadSetAsideKeys(), std::vector<StoredAccountKeys>{heldA});
  }
  // The set-up that is then advised, which the lying server accepts.
  serve({std::nullopt, DeviceKeys{"65a1b2c3d4e5f60718290000", std::nullopt, std::nullopt}});
  manager.setUp(kOtherUserId);
  manager.recoveryKeyShown(kOtherUserId);
  const StoredAccountKeys heldB = *storedKeys();
  EXPECT_EQ(heldB.userId, kOtherUserId);
  const auto accountB = serverSide();

  // The honest sign-in: the earlier name and file open, without recovery.
  serve(accountA);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  EXPECT_EQ(storedKeys(), heldA);
  EXPECT_EQ(ring.decryptName(earlierName.encryptedName), "Earlier report.pdf");
  EXPECT_EQ(ring.fileKey(earlierFileKey.encryption), earlierFileKey.key);

  // Two accounts in turn.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [userId, side, held] :
         {std::tuple{kOtherUserId, accountB, heldB}, std::tuple{kUserId, accountA, heldA}}) {
      SCOPED_TRACE(userId);
      serve(side);
      EXPECT_EQ(manager.status(userId), KeyStatus::ready(KeyState::enabled()));
      EXPECT_EQ(storedKeys(), held);
      Bytes name = *base64URLDecode(ring.encryptName("Notes.txt").encryptedName);
      EXPECT_EQ(AccountKeys(SymmetricKey(held.masterKey)).decryptName(name), "Notes.txt");
      EXPECT_EQ(store.loadSetAsideKeys().size(), 1u);
    }
  }
}

// A grant whose approver this device recorded (its own recovery, whose answer was lost) is taken
// up only by the user it was recorded for, and only until that user's keys are dropped, reset or
// signed out: after any of these, the same grant served again is not taken up.
TEST_F(KeyManagerTest, ARecordedApproverEndsWithTheKeysAndWithTheUserItWasRecordedFor) {
  const SymmetricKey master = SymmetricKey::random(32);
  const RecoveryKey recoveryKey = RecoveryKey::generate();
  struct Ending {
    const char* what;
    std::function<void()> end;
  };
  const Ending endings[] = {
      {"another user's sign-in",
       [&] { EXPECT_EQ(manager.status(kOtherUserId), KeyStatus::needsApproval()); }},
      {"the account keys dropped", [&] { manager.dropAccountKeys(); }},
      {"a reset",
       [&] {
         manager.requestReset();
         manager.reset(server->withState([](FakeDriveState& s) { return *s.keyResetCode; }),
                       kUserId);
       }},
      {"a sign-out",
       [&] {
         manager.forgetLocalKeys(kUserId);
         manager.ensureDeviceKey();
       }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.what);
    startAsANewDevice();
    accountSetUpElsewhere(master, recoveryKey);
    server->script("PUT", "keys/device", {FakeResponse::error(500, "Try later")});
    EXPECT_THROW(manager.recover(recoveryKey.displayString(), kUserId), APIError);
    serverKeepsLastRegistration();
    const auto kept = server->withState([](FakeDriveState& state) {
      return std::pair{*state.keyBundle, state.deviceKeys};
    });
    ending.end();
    server->withState([&](FakeDriveState& state) {
      state.keyBundle = kept.first;
      state.deviceKeys = kept.second;
    });
    EXPECT_EQ(manager.status(kUserId), KeyStatus::needsApproval());
    EXPECT_EQ(storedKeys(), std::nullopt);
  }
}

// A set-up whose answer was lost after the server stored it: the keys it made are kept on the
// device until the user has seen the recovery key, so the next command works with them and a retry
// shows that same recovery key, which opens the account on a new device. A set-up the server never
// stored is sent again with the same keys.
TEST_F(KeyManagerTest, ASetUpWhoseAnswerWasLostKeepsItsKeysUntilItsRecoveryKeyWasShown) {
  struct Case {
    const char* what;
    bool serverStores;
    bool commandBeforeRetry;
  };
  const Case cases[] = {{"stored, the next command, then a retry", true, true},
                        {"stored, a retry at once", true, false},
                        {"not stored, a retry", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startAsANewDevice();
    server->withState([](FakeDriveState& state) { state.keyBundle.reset(); });
    testing::ScriptedAnswer lost;
    if (c.serverStores) {
      lost.handled = true;
      lost.dropsConnection = true;
    } else {
      lost.response = FakeResponse::error(500, "Try later");
    }
    server->script("POST", "keys/setup", lost);
    EXPECT_ANY_THROW(manager.setUp(kUserId));
    ASSERT_EQ(store.loadPendingSetUps().size(), 1u) << "kept in the secret store";
    EXPECT_TRUE(manager.holdsUnfinishedSetUp(kUserId));
    EXPECT_FALSE(manager.holdsUnfinishedSetUp(kOtherUserId));
    if (c.commandBeforeRetry) {
      EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
      EXPECT_TRUE(ring.accountKeys());
      EXPECT_TRUE(manager.unshownRecoveryKey(kUserId));
      EXPECT_FALSE(manager.holdsUnfinishedSetUp(kUserId));
    }
    server->clearLog();
    const RecoveryKey shown = manager.setUp(kUserId);
    EXPECT_FALSE(manager.holdsUnfinishedSetUp(kUserId));
    EXPECT_EQ(requests("POST", "keys/setup"), c.serverStores ? 0u : 1u);
    EXPECT_EQ(manager.unshownRecoveryKey(kUserId)->displayString(), shown.displayString());
    manager.recoveryKeyShown(kUserId);
    EXPECT_TRUE(store.loadPendingSetUps().empty());
    EXPECT_EQ(manager.unshownRecoveryKey(kUserId), std::nullopt);
    EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
    const StoredAccountKeys held = *storedKeys();
    EXPECT_EQ(refusalOf([&] { manager.setUp(kUserId); }), KeyManagerError::Kind::keysHeld);

    // A new device opens the account with the recovery key shown.
    testing::TempDir other;
    KeychainKeyStore otherStore{std::make_shared<FileSecretStore>(other / "secrets"),
                                testing::kKeyService};
    KeyRing otherRing{otherStore, clock};
    KeyManager otherDevice{api, otherStore, otherRing, false, {}, clock};
    switchServerToNewDevice();
    otherDevice.recover(shown.displayString(), kUserId);
    EXPECT_EQ(otherStore.loadAccountKeys()->masterKey, held.masterKey);
  }
}

// Set-up makes a new master key: on a device holding keys it would take their place, and what they
// sealed would no longer open here. It refuses, whatever the server says, and changes nothing.
TEST_F(KeyManagerTest, SetUpRefusesOnADeviceThatHoldsKeys) {
  manager.setUp(kUserId);
  manager.recoveryKeyShown(kUserId);
  const StoredAccountKeys held = *storedKeys();
  const std::optional<DeviceKey> device = store.loadDeviceKey();
  // The server no longer shows the account's keys.
  server->withState([](FakeDriveState& state) { state.keyBundle.reset(); });
  EXPECT_EQ(manager.status(kUserId), KeyStatus::disputed());
  const int postsBefore = posts();
  server->clearLog();
  EXPECT_EQ(refusalOf([&] { manager.setUp(kUserId); }), KeyManagerError::Kind::keysHeld);
  EXPECT_EQ(server->requestCount(), 0u);
  EXPECT_EQ(storedKeys(), held);
  EXPECT_EQ(store.loadDeviceKey(), device);
  EXPECT_EQ(posts(), postsBefore);
  EXPECT_STREQ(KeyManagerError(KeyManagerError::Kind::keysHeld).what(),
               "This device already has encryption keys. Sign out or reset encryption before "
               "setting it up again.");
  // Keys of another user are set aside for that user, and kept; they are no reason to refuse.
  StoredAccountKeys otherUsers = held;
  otherUsers.userId = kOtherUserId;
  store.saveAccountKeys(otherUsers);
  EXPECT_NO_THROW(manager.setUp(kUserId));
  EXPECT_EQ(store.loadSetAsideKeys(), std::vector<StoredAccountKeys>{otherUsers});
  EXPECT_NE(storedKeys()->masterKey, held.masterKey);
}

TEST_F(KeyManagerTest, StatusAnswersFromStoredKeysOnlyWhenTheServerCannotBeReached) {
  manager.setUp(kUserId);
  server->script("GET", "keys/device", {FakeResponse::error(503, "Down for maintenance")});
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  server->script("GET", "keys/bundle", {FakeResponse::error(500, "Internal error")});
  EXPECT_THROW(manager.status(kOtherUserId), APIError);

  server->script("GET", "keys/device", {FakeResponse::error(404, "No device")});
  EXPECT_THROW(manager.status(kUserId), APIError);
  server->script("GET", "keys/bundle",
                 {.response = FakeResponse::error(401, "Expired"), .times = 0});
  EXPECT_THROW(manager.status(kUserId), APIClientError);
  int postsBefore = posts();

  server.reset();  // nothing listens on the port any more
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  StoredAccountKeys onHold = *storedKeys();
  onHold.writesOnHold = true;
  store.saveAccountKeys(onHold);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::disabling()));
  StoredAccountKeys disabling = *storedKeys();
  disabling.encryptsWrites = false;
  disabling.writesOnHold = false;
  store.saveAccountKeys(disabling);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::disabling()));
  EXPECT_THROW(manager.status(kOtherUserId), TransportError);
  // Set aside for their user, never dropped: theirs again once that user's status is asked.
  EXPECT_EQ(storedKeys(), std::nullopt);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::ready(KeyState::disabling()));
  EXPECT_EQ(storedKeys(), disabling);
  EXPECT_EQ(posts(), postsBefore + 2);
  store.deleteAccountKeys();
  EXPECT_THROW(manager.status(kUserId), TransportError);
}

TEST_F(KeyManagerTest, TheUsersResetDropsLocalKeysAndLocksOtherProcesses) {
  manager.setUp(kUserId);
  manager.requestReset();
  std::string code = server->withState([](FakeDriveState& state) { return *state.keyResetCode; });

  // Another process of this device, with a key ring over the same container.
  NotificationStream ready = DarwinNotifier::observe("app.quillbox.test.watcher-ready");
  testing::ChildProcess watcher(testing::testBinary("key_device"),
                                {"watch", container.string(), "app.quillbox.test.watcher-ready"});
  SystemClock realClock;
  ASSERT_EQ(ready.wait(realClock, realClock.monotonicNow() + std::chrono::seconds(60)),
            NotificationStream::Event::signal);

  int postsBefore = posts();
  manager.reset(code, kUserId);
  EXPECT_EQ(storedKeys(), std::nullopt);
  EXPECT_TRUE(store.loadDeviceKey());
  EXPECT_FALSE(ring.accountKeys());
  EXPECT_EQ(posts(), postsBefore + 1);
  EXPECT_EQ(watcher.wait(), 0);
}

TEST_F(KeyManagerTest, RecoveryRefusesWrongKeysBeforeWritingAnything) {
  EXPECT_EQ(refusalOf([&] { manager.recover("not a recovery key", kUserId); }),
            KeyManagerError::Kind::invalidRecoveryKey);
  EXPECT_EQ(server->requestCount(), 0u);
  EXPECT_EQ(refusalOf([&] { manager.recover(RecoveryKey::generate().displayString(), kUserId); }),
            KeyManagerError::Kind::notSetUp);

  RecoveryKey recoveryKey = manager.setUp(kUserId);
  manager.dropAccountKeys();
  EXPECT_EQ(refusalOf([&] { manager.recover(RecoveryKey::generate().displayString(), kUserId); }),
            KeyManagerError::Kind::wrongRecoveryKey);
  EXPECT_EQ(refusalOf([&] { manager.recover(recoveryKey.displayString(), kOtherUserId); }),
            KeyManagerError::Kind::wrongRecoveryKey);
  // The same hash with "=" padding is not strict base64url.
  changeBundle([](KeyBundle& bundle) { bundle.ownerProofHash += "="; });
  EXPECT_EQ(refusalOf([&] { manager.recover(recoveryKey.displayString(), kUserId); }),
            KeyManagerError::Kind::ownerProofMismatch);
  EXPECT_EQ(requests("PUT", "keys/device"), 0u);
  EXPECT_EQ(storedKeys(), std::nullopt);

  changeBundle([](KeyBundle& bundle) { bundle.ownerProofHash.pop_back(); });
  manager.recover(recoveryKey.displayString(), kUserId);
  EXPECT_EQ(requests("PUT", "keys/device"), 1u);
  EXPECT_TRUE(storedKeys());
}

TEST_F(KeyManagerTest, NewRecoveryKeyReplacesTheOldOne) {
  EXPECT_EQ(refusalOf([&] { manager.newRecoveryKey(kUserId); }), KeyManagerError::Kind::locked);
  EXPECT_EQ(server->requestCount(), 0u);

  RecoveryKey first = manager.setUp(kUserId);
  int postsBefore = posts();
  RecoveryKey second = manager.newRecoveryKey(kUserId);
  EXPECT_EQ(posts(), postsBefore);
  EXPECT_EQ(refusalOf([&] { manager.recover(first.displayString(), kUserId); }),
            KeyManagerError::Kind::wrongRecoveryKey);
  EXPECT_NO_THROW(manager.recover(second.displayString(), kUserId));
}

TEST_F(KeyManagerTest, ResetNeedsTheMailedCodeAndThenDropsLocalKeys) {
  manager.setUp(kUserId);
  Date expiresAt = manager.requestReset();
  auto [code, expected] = server->withState([](FakeDriveState& state) {
    return std::pair{*state.keyResetCode, *state.keyResetCodeExpiresAt};
  });
  EXPECT_EQ(expiresAt, expected);

  EXPECT_THROW(manager.reset(code == "000000" ? "000001" : "000000", kUserId), APIError);
  EXPECT_TRUE(storedKeys());
  int postsBefore = posts();
  const std::pair<KeyBundle, DeviceKeys> before = server->withState([](FakeDriveState& state) {
    return std::pair{*state.keyBundle, state.deviceKeys};
  });
  manager.reset(code, kUserId);
  EXPECT_EQ(storedKeys(), std::nullopt);
  EXPECT_TRUE(store.loadDeviceKey());
  EXPECT_EQ(posts(), postsBefore + 1);
  EXPECT_EQ(manager.status(kUserId), KeyStatus::notSetUp());
  // The keys of before the reset are void: a server bringing back their bundle and this device's
  // grant of them has none taken up.
  server->withState([&](FakeDriveState& state) {
    state.keyBundle = before.first;
    state.deviceKeys = before.second;
  });
  EXPECT_EQ(manager.status(kUserId), KeyStatus::needsApproval());
  EXPECT_EQ(storedKeys(), std::nullopt);
}

TEST_F(KeyManagerTest, ForgettingLocalKeysRemovesTheDeviceKeyToo) {
  DeviceKey first = manager.ensureDeviceKey();
  EXPECT_EQ(manager.ensureDeviceKey(), first);
  manager.forgetLocalKeys(kUserId);
  EXPECT_EQ(store.loadDeviceKey(), std::nullopt);
  EXPECT_EQ(posts(), 1);
  EXPECT_NE(manager.ensureDeviceKey(), first);
}

TEST_F(KeyManagerTest, DamagedDeviceKeyIsReportedAndNeverReplaced) {
  const std::string damaged = R"({"kind":"secureEnclave","data":"AAAA"})";
  secrets->save(SecretItem{testing::kKeyService, "device-key"}, asBytes(damaged));
  EXPECT_THROW(manager.ensureDeviceKey(), CryptoProviderError);
  EXPECT_THROW(manager.setUp(kUserId), CryptoProviderError);
  EXPECT_EQ(secrets->load(SecretItem{testing::kKeyService, "device-key"}), toBytes(damaged));
  EXPECT_EQ(requests("POST", "keys/setup"), 0u);
}

}  // namespace
}  // namespace varnel
