// What a lying server can make of this device's uploads through the account's key state: a device
// of an encrypting account whose key manager was told "disabling", a master key of the server's,
// or that the account has no keys, uploads nothing in the clear and nothing the server can open.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Varnel/crypto/device_grant.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/keys/key_manager.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/platform/openssl/p256.h"
#include "tests/upload/uploader_execution_fixture.h"

namespace varnel {
namespace {

using testing::FakeDriveState;
using testing::FakeUpload;
using testing::kUserId;

const std::string kName = "Salaries 2025.xlsx";
const std::string kContent = "Alice 120000; Bob 98000; Carol 143000";

class UploaderKeyStateTest : public testing::UploaderExecutionFixture {
 protected:
  // The account's keys set up on this device, as its user does.
  UploaderKeyStateTest() {
    keyStore_.inner.deleteAccountKeys();
    keyRing_->reset();
    manager_.setUp(kUserId);
  }

  // Whether anything the server received or stored holds `text`: a request's path or body, or an
  // object in its storage.
  bool serverHolds(const std::string& text) {
    for (const testing::RecordedRequest& request : server_.requests()) {
      if (request.decodedPath.find(text) != std::string::npos) return true;
      if (request.body.find(text) != std::string::npos) return true;
    }
    std::vector<std::string> versions = server_.withState([](FakeDriveState& state) {
      std::vector<std::string> ids;
      for (const auto& [id, upload] : state.uploads.sessions) ids.push_back(upload.versionId);
      return ids;
    });
    for (const std::string& version : versions) {
      std::optional<Bytes> object = storedObject(version);
      if (object && std::string(object->begin(), object->end()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  UploadRecord pendingSalaries() { return pendingRow(newLocalFile(kName), "w-salaries", kContent); }

  KeyManager manager_{*api_, keyStore_, *keyRing_, false, {}, *clock_};

  // Nothing of the file reached the server, and row `id` waits, pending, with `message`.
  void expectWaiting(std::int64_t id, const std::string& message) {
    EXPECT_TRUE(createBodies().empty()) << "no session was asked for";
    EXPECT_FALSE(serverHolds(kName));
    EXPECT_FALSE(serverHolds(kContent));
    std::optional<UploadRecord> waiting = database_->upload(id);
    ASSERT_TRUE(waiting) << "the upload went through";
    EXPECT_EQ(waiting->status, UploadStatus::pending);
    EXPECT_EQ(waiting->lastError, message);
  }
};

TEST_F(UploaderKeyStateTest, DisablingSaidByTheServerHoldsUploadsUntilTheUserTurnsEncryptionOff) {
  server_.withState([](FakeDriveState& state) { state.keyBundle->state = KeyState::disabling(); });
  EXPECT_EQ(manager_.status(kUserId), KeyStatus::ready(KeyState::disabling()));
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  UploadRecord row = pendingSalaries();

  uploader->upload(row, {});
  expectWaiting(*row.id, KeyRingError::writesOnHold().what());

  // The user turns encryption off on this device: from then on its files go in the clear.
  manager_.disableEncryption();
  uploader->upload(rowNow(*row.id), {});
  ASSERT_EQ(createBodies().size(), 1u);
  EXPECT_EQ(createBodies()[0]["name"], kName);
  FakeUpload session = lastSession();
  EXPECT_FALSE(session.enc);
  EXPECT_EQ(storedPlaintext(session), bytesOf(kContent));
}

TEST_F(UploaderKeyStateTest, KeysRemovedUnderTheProcessHoldUploadsUntilTheyAreBack) {
  const StoredAccountKeys held = *keyStore_.inner.loadAccountKeys();
  const AccountKeys keys(SymmetricKey(held.masterKey));
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  UploadRecord row = pendingSalaries();
  // Another process of this device removes the keys (a sign-out, a reset) before this one read
  // them: the file waits here.
  keyStore_.inner.deleteAccountKeys();

  uploader->upload(row, {});
  expectWaiting(*row.id, KeyRingError::locked().what());

  // The keys come back (recovered in another process): the file goes, encrypted.
  keyStore_.inner.saveAccountKeys(held);
  clock_->advance(KeyRing::recheckInterval);
  uploader->upload(rowNow(*row.id), {});
  ASSERT_EQ(createBodies().size(), 1u);
  EXPECT_FALSE(createBodies()[0].contains("name"));
  EXPECT_EQ(
      keys.decryptName(*base64URLDecode(createBodies()[0]["encryptedName"].get<std::string>())),
      kName);
  EXPECT_EQ(storedPlaintext(lastSession()), bytesOf(kContent));
  EXPECT_FALSE(serverHolds(kName));
  EXPECT_FALSE(serverHolds(kContent));
}

TEST_F(UploaderKeyStateTest, AnAccountConfirmedWithoutEncryptionStillUploadsInTheClear) {
  // A new device of an account that never set up encryption: nothing of the fixture's keys, nor
  // of their ever having been held here.
  keyStore_.inner.deleteAll();
  keyStore_.inner.saveAccountsOnceHeld({});
  server_.withState([](FakeDriveState& state) { state.keyBundle.reset(); });
  EXPECT_EQ(manager_.status(kUserId), KeyStatus::notSetUp());
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  UploadRecord row = pendingSalaries();

  uploader->upload(row, {});
  ASSERT_EQ(createBodies().size(), 1u);
  EXPECT_EQ(createBodies()[0]["name"], kName);
  FakeUpload session = lastSession();
  EXPECT_FALSE(session.enc);
  EXPECT_EQ(storedPlaintext(session), bytesOf(kContent));
  EXPECT_FALSE(database_->upload(*row.id)) << "the upload is done";
}

TEST_F(UploaderKeyStateTest, NoAnswerOfTheServerMakesAnUploadOpenWithAnyKeyButTheHeldOne) {
  const AccountKeys held = *keyRing_->accountKeys();
  SymmetricKey serverMaster = SymmetricKey::random(32);
  AccountKeys serverKeys(serverMaster);
  const std::function<void(FakeDriveState&)> lies[] = {
      // A master key of the server's, sealed to this device's public key, with its bundle.
      [&](FakeDriveState& state) {
        DeviceGrant grant = DeviceGrant::create(serverMaster, state.deviceKeys.deviceId,
                                                *base64URLDecode(*state.deviceKeys.publicKey),
                                                P256PrivateKey::generate());
        state.deviceKeys.grant = DeviceGrantPayload{base64URLEncode(grant.approverPublicKey),
                                                    base64URLEncode(grant.wrap), std::nullopt};
        state.keyBundle->ownerProofHash = base64URLEncode(serverKeys.ownerProofHash());
      },
      // The account has no keys any more.
      [](FakeDriveState& state) { state.keyBundle.reset(); },
  };
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  for (std::size_t index = 0; index < std::size(lies); ++index) {
    SCOPED_TRACE(index);
    server_.clearLog();
    server_.withState(lies[index]);
    EXPECT_EQ(manager_.status(kUserId), KeyStatus::disputed());

    UploadRecord row = pendingRow(newLocalFile(std::to_string(index) + " " + kName),
                                  "w-" + std::to_string(index), kContent);
    uploader->upload(row, {});
    ASSERT_EQ(createBodies().size(), 1u);
    nlohmann::json body = createBodies()[0];
    Bytes name = *base64URLDecode(body["encryptedName"].get<std::string>());
    EXPECT_EQ(held.decryptName(name), std::to_string(index) + " " + kName);
    EXPECT_ANY_THROW(serverKeys.decryptName(name));
    FileEncryption enc = APICoding::decodeJSON<FileEncryption>(body["enc"]);
    Bytes wrapped = *base64URLDecode(enc.wrappedKey);
    EXPECT_NO_THROW(held.unwrapFileKey(wrapped));
    EXPECT_ANY_THROW(serverKeys.unwrapFileKey(wrapped));
    EXPECT_EQ(storedPlaintext(lastSession()), bytesOf(kContent));
    EXPECT_FALSE(serverHolds(kName));
    EXPECT_FALSE(serverHolds(kContent));
  }
}

}  // namespace
}  // namespace varnel
