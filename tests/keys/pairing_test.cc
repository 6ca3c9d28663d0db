// Device pairing between a device holding the account keys (the approver) and a new one (the
// requester), each with its own container, key store, key ring and key manager, against the fake
// drive server; and once between two real processes.

#include "Varnel/crypto/pairing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "Varnel/api/api_client.h"
#include "Varnel/crypto/device_grant.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/versioned_label.h"
#include "Varnel/keys/key_manager.h"
#include "Varnel/keys/keychain_key_store.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/openssl/sha256.h"
#include "tests/keys/keys_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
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
using Kind = KeyManagerError::Kind;

// One device: its own container with a key store, a key ring and a key manager, signed in to the
// server with `token`. Counts the keysChanged it posts.
struct TestDevice {
  TestDevice(const FakeDriveServer& server, const std::string& token, fs::path folder)
      : container(std::move(folder)),
        api(server.baseURL(), std::make_shared<InMemoryTokenStore>(AuthTokens{token, "unused"}),
            std::make_shared<CurlTransport>(0)) {}

  std::optional<StoredAccountKeys> storedKeys() { return store.loadAccountKeys(); }

  fs::path container;
  KeychainKeyStore store{std::make_shared<FileSecretStore>(container / "secrets"),
                         testing::kKeyService};
  testing::ManualClock clock;
  KeyRing ring{store, clock};
  APIClient api;
  int posts = 0;
  KeyManager manager{api, store, ring, false, [this](DarwinNotification) { ++posts; }, clock};
};

// What a hostile server searches: a nonce that makes the short code over the request, a device
// key and an approver key read `code`, about a million tries on average. The fixed front of the
// code's input is hashed once and each try hashes on from a copy of that state, so that a try costs
// one short hash; each digest is read with the short-code function itself, and the nonce found is
// checked with the whole code function.
Bytes nonceGivingCode(const std::string& code, const std::string& requestId, ByteView deviceKey,
                      ByteView approverKey) {
  using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Context front(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Context work(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes requestBytes = objectIdBytes(requestId);
  VersionedLabel label = versionedLabel(PurposeWord::pairingSas);
  bool ready = front && work && EVP_DigestInit_ex(front.get(), EVP_sha256(), nullptr) == 1;
  for (ByteView part : {label.bytes(), ByteView(requestBytes), deviceKey, approverKey}) {
    ready = ready && EVP_DigestUpdate(front.get(), part.data(), part.size()) == 1;
  }
  EXPECT_TRUE(ready);
  Bytes nonce(Pairing::nonceLength, 0);
  Bytes digest(Sha256::digestLength);
  for (std::uint64_t tries = 0; ready; ++tries) {
    std::memcpy(nonce.data(), &tries, sizeof tries);
    unsigned int length = 0;
    ready = EVP_MD_CTX_copy_ex(work.get(), front.get()) == 1 &&
            EVP_DigestUpdate(work.get(), nonce.data(), nonce.size()) == 1 &&
            EVP_DigestFinal_ex(work.get(), digest.data(), &length) == 1;
    if (ready && Pairing::shortCode(digest) == code) break;
  }
  EXPECT_EQ(Pairing::sas(requestId, deviceKey, approverKey, nonce), code);
  return nonce;
}

class PairingTest : public ::testing::Test {
 protected:
  PairingTest() { approver.manager.setUp(kUserId); }

  // The request as the server holds it now.
  PairingRequest serverRequest(const std::string& id) {
    return server.withState([&](FakeDriveState& state) { return state.pairings.at(id); });
  }
  // Changes the server's copy of request `id`, as a server that is not to be trusted would.
  void tamper(const std::string& id, const std::function<void(PairingRequest&)>& change) {
    server.withState([&](FakeDriveState& state) { change(state.pairings.at(id)); });
  }
  void setStatus(const std::string& id, const PairingStatus& status) {
    tamper(id, [&](PairingRequest& request) { request.status = status; });
  }
  std::size_t requests(std::string_view method, const std::string& path) {
    return server.count(method, path);
  }

  // Runs the pairing up to the point where both sides show their code and the user confirmed it
  // on the new device; returns the approval.
  PairingApproval bothShowCodes(PairingRequester& requester) {
    PairingApproval approval = approver.manager.respondToPairing(serverRequest(requester.id));
    PairingProgress requesterCode = newDevice.manager.pairingProgress(requester, kUserId);
    EXPECT_EQ(requesterCode.kind(), PairingProgress::Kind::confirm);
    ApprovalProgress approverCode = approver.manager.approvalProgress(approval);
    EXPECT_EQ(approverCode.kind(), ApprovalProgress::Kind::confirm);
    EXPECT_EQ(requesterCode.sas(), approverCode.sas());
    requester.confirmCode();
    return approval;
  }

  // The owner-proof hash of the account's bundle as the server holds it now.
  std::string serverRequestBundleHash() {
    return server.withState([](FakeDriveState& state) { return state.keyBundle->ownerProofHash; });
  }

  // The server identifier of the approving device.
  std::string approverDeviceId() {
    return server.withState([](FakeDriveState& state) { return state.deviceKeys.deviceId; });
  }

  // What the requester ends with: the error kind it throws, and that it adopted no keys.
  void expectRequesterRefused(PairingRequester& requester, Kind kind) {
    EXPECT_EQ(refusalOf([&] { newDevice.manager.pairingProgress(requester, kUserId); }), kind);
    EXPECT_EQ(newDevice.storedKeys(), std::nullopt);
    EXPECT_EQ(newDevice.posts, 0);
  }

  testing::TempDir temp;
  FakeDriveServer server;
  std::string newDeviceToken =
      server.withState([](FakeDriveState& state) { return state.addDevice(); });
  TestDevice approver{server, "access-1", temp / "approver"};
  TestDevice newDevice{server, newDeviceToken, temp / "new-device"};
};

TEST_F(PairingTest, BothShowOneCodeAndTheNewDeviceOpensWhatTheApproverMade) {
  EncryptedName name = approver.ring.encryptName("Tax return 2024.pdf");
  NewFileKey fileKey = approver.ring.newFileKey();
  EXPECT_EQ(newDevice.manager.status(kUserId), KeyStatus::needsApproval());

  PairingRequester requester = newDevice.manager.startPairing();
  EXPECT_EQ(refusalOf([&] { PairingRequester(requester).confirmCode(); }), Kind::pairingInvalid)
      << "no code shown yet";
  std::optional<DeviceKey> deviceKey = newDevice.store.loadDeviceKey();
  ASSERT_TRUE(deviceKey);
  EXPECT_TRUE(std::ranges::equal(requester.devicePublicKey, deviceKey->publicKeyData()));
  EXPECT_EQ(serverRequest(requester.id).nonce, std::nullopt) << "the nonce stays secret";
  server.clearLog();
  EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId), PairingProgress::waiting());
  EXPECT_EQ(server.requestCount(), 1u) << "one read of the request, nothing else";

  std::vector<PairingRequest> open = approver.manager.openPairingRequests();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(displayName(open[0]), "Unknown device");
  PairingApproval approval = approver.manager.respondToPairing(open[0]);
  EXPECT_EQ(approver.manager.approvalProgress(approval), ApprovalProgress::waiting());

  PairingProgress shown = newDevice.manager.pairingProgress(requester, kUserId);
  ASSERT_EQ(shown.kind(), PairingProgress::Kind::confirm);
  EXPECT_TRUE(std::regex_match(*shown.sas(), std::regex("[0-9]{3} [0-9]{3}")));
  EXPECT_EQ(requests("POST", "keys/pairing/" + requester.id + "/reveal"), 1u);
  EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId), shown);
  EXPECT_EQ(requests("POST", "keys/pairing/" + requester.id + "/reveal"), 1u);
  EXPECT_EQ(approver.manager.approvalProgress(approval), ApprovalProgress::confirm(*shown.sas()));
  EXPECT_EQ(approval.sas(), *shown.sas());

  approver.manager.approvePairing(approval);
  // Until the user confirmed the code on the new device too, it keeps showing it.
  EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId), shown);
  EXPECT_EQ(newDevice.storedKeys(), std::nullopt);
  EXPECT_EQ(newDevice.posts, 0);
  requester.confirmCode();
  EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId), PairingProgress::approved());
  EXPECT_EQ(newDevice.posts, 1);
  EXPECT_EQ(newDevice.storedKeys()->masterKey, approver.storedKeys()->masterKey);
  EXPECT_EQ(newDevice.storedKeys()->deviceId, requester.deviceId);
  EXPECT_EQ(newDevice.manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  EXPECT_EQ(newDevice.ring.decryptName(name.encryptedName), "Tax return 2024.pdf");
  EXPECT_EQ(newDevice.ring.fileKey(fileKey.encryption), fileKey.key);

  // Polling again after the approval receives the grant again and saves once more.
  EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId), PairingProgress::approved());
  EXPECT_EQ(newDevice.posts, 2);
  // A replayed approval: the approver's request now reads "approved".
  std::size_t approvals = requests("POST", "keys/pairing/" + requester.id + "/approve");
  EXPECT_EQ(refusalOf([&] { approver.manager.approvePairing(approval); }), Kind::pairingInvalid);
  EXPECT_EQ(refusalOf([&] { approver.manager.approvalProgress(approval); }), Kind::pairingInvalid);
  EXPECT_EQ(requests("POST", "keys/pairing/" + requester.id + "/approve"), approvals);
}

TEST_F(PairingTest, EachStatusActsAsItsTableSays) {
  PairingRequester requester = newDevice.manager.startPairing();
  PairingApproval approval = bothShowCodes(requester);
  std::string code = approval.sas();
  struct Row {
    PairingStatus status;
    bool withApproverKey;
    std::optional<PairingProgress> requesterAnswer;  // none: refused with requesterRefusal
    std::optional<Kind> requesterRefusal;
    std::optional<ApprovalProgress> approverAnswer;  // none: refused with approverRefusal
    std::optional<Kind> approverRefusal;
  };
  const Row rows[] = {
      {PairingStatus::pending(),
       false,
       PairingProgress::waiting(),
       {},
       ApprovalProgress::waiting(),
       {}},
      {PairingStatus::revealed(), false, {}, Kind::pairingInvalid, {}, Kind::pairingInvalid},
      {PairingStatus("migrated"),
       true,
       PairingProgress::confirm(code),
       {},
       ApprovalProgress::waiting(),
       {}},
      {PairingStatus("migrated"), false, {}, Kind::pairingInvalid, ApprovalProgress::waiting(), {}},
      {PairingStatus::approved(), true, {}, Kind::pairingInvalid, {}, Kind::pairingInvalid},
      {PairingStatus::denied(), false, {}, Kind::pairingDenied, {}, Kind::pairingDenied},
      {PairingStatus::expired(), false, {}, Kind::pairingExpired, {}, Kind::pairingExpired},
  };
  PairingRequest revealed = serverRequest(requester.id);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status.rawValue + (row.withApproverKey ? " with" : " without") +
                 " approver key");
    tamper(requester.id, [&](PairingRequest& request) {
      request = revealed;
      request.status = row.status;
      if (!row.withApproverKey) request.approverPublicKey.reset();
    });
    if (row.requesterAnswer) {
      EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId), *row.requesterAnswer);
    } else {
      EXPECT_EQ(refusalOf([&] { newDevice.manager.pairingProgress(requester, kUserId); }),
                row.requesterRefusal);
    }
    if (row.approverAnswer) {
      EXPECT_EQ(approver.manager.approvalProgress(approval), *row.approverAnswer);
    } else {
      EXPECT_EQ(refusalOf([&] { approver.manager.approvalProgress(approval); }),
                row.approverRefusal);
    }
    EXPECT_EQ(approval.request, serverRequest(requester.id)) << "the approval holds what it read";
  }
  EXPECT_EQ(newDevice.storedKeys(), std::nullopt) << "an approved request without grant";
}

TEST_F(PairingTest, ApproverRefusesAKeySwappedAfterTheCommitmentAndShowsNoCode) {
  PairingRequester requester = newDevice.manager.startPairing();
  PairingApproval approval = approver.manager.respondToPairing(serverRequest(requester.id));
  newDevice.manager.pairingProgress(requester, kUserId);
  // The server hands the approver its own key in place of the requester's.
  std::string attackerKey = base64URLEncode(DeviceKey::generate(false).publicKeyData());
  tamper(requester.id, [&](PairingRequest& request) { request.devicePublicKey = attackerKey; });

  EXPECT_EQ(refusalOf([&] { approver.manager.approvalProgress(approval); }), Kind::pairingInvalid);
  EXPECT_EQ(approval.request.devicePublicKey, attackerKey) << "the approval keeps what it read";
  EXPECT_EQ(refusalOf([&] { approver.manager.approvePairing(approval); }), Kind::pairingInvalid);
  EXPECT_EQ(requests("POST", "keys/pairing/" + requester.id + "/approve"), 0u);
  setStatus(requester.id, PairingStatus::approved());
  expectRequesterRefused(requester, Kind::pairingInvalid);
}

TEST_F(PairingTest, ApproverRefusesARevealedNonceThatDoesNotOpenTheCommitment) {
  PairingRequester requester = newDevice.manager.startPairing();
  PairingApproval approval = approver.manager.respondToPairing(serverRequest(requester.id));
  newDevice.manager.pairingProgress(requester, kUserId);
  const std::optional<std::string> badNonces[] = {base64URLEncode(Pairing::newNonce()),
                                                  base64URLEncode(Bytes(31, 7)), "not base64!",
                                                  std::nullopt};
  for (const auto& nonce : badNonces) {
    tamper(requester.id, [&](PairingRequest& request) { request.nonce = nonce; });
    EXPECT_EQ(refusalOf([&] { approver.manager.approvalProgress(approval); }),
              Kind::pairingInvalid);
    EXPECT_EQ(refusalOf([&] { approver.manager.approvePairing(approval); }), Kind::pairingInvalid);
  }
  EXPECT_EQ(requests("POST", "keys/pairing/" + requester.id + "/approve"), 0u);
}

TEST_F(PairingTest, GrantGoesOnlyToTheRequestTheUserConfirmed) {
  PairingRequester requester = newDevice.manager.startPairing();
  PairingApproval approval = bothShowCodes(requester);
  PairingRequest confirmed = approval.request;
  // After the code was shown, the server swaps in another device's key with a commitment and nonce
  // that match it; the approver must not grant to that request.
  DeviceKey other = DeviceKey::generate(false);
  Bytes otherNonce = Pairing::newNonce();
  tamper(requester.id, [&](PairingRequest& request) {
    request.devicePublicKey = other.publicKeyText();
    request.nonce = base64URLEncode(otherNonce);
    request.commitment = base64URLEncode(Pairing::commitment(other.publicKeyData(), otherNonce));
  });
  EXPECT_EQ(refusalOf([&] { approver.manager.approvePairing(approval); }), Kind::pairingInvalid);

  // An approval that never read the reveal has not shown any code.
  tamper(requester.id, [&](PairingRequest& request) { request = confirmed; });
  PairingApproval unchecked = approval;
  unchecked.request.nonce.reset();
  EXPECT_EQ(refusalOf([&] { approver.manager.approvePairing(unchecked); }), Kind::pairingInvalid);
  EXPECT_EQ(requests("POST", "keys/pairing/" + requester.id + "/approve"), 0u);

  approver.manager.approvePairing(approval);
  EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId), PairingProgress::approved());
}

// A server that has learnt the approver's key and the code the new device shows searches a nonce
// that gives the approver the same code over a device key of its own (nonceGivingCode). It then
// shows the approver that key, the nonce and a commitment that the nonce opens. The approver fixed
// the requester's key and commitment when the user picked the request, before its own key went out,
// so it refuses the forged request whatever code it gives, and no master key is sealed to the
// server's key.
TEST_F(PairingTest, AServerSplittingThePairingGetsNoKeyEvenWhenBothScreensShowOneCode) {
  PairingRequester requester = newDevice.manager.startPairing();
  PairingApproval approval = approver.manager.respondToPairing(serverRequest(requester.id));
  PairingProgress shown = newDevice.manager.pairingProgress(requester, kUserId);
  ASSERT_EQ(shown.kind(), PairingProgress::Kind::confirm);

  DeviceKey serverKey = DeviceKey::generate(false);
  Bytes approverKey = *base64URLDecode(*serverRequest(requester.id).approverPublicKey);
  Bytes nonce = nonceGivingCode(*shown.sas(), requester.id, serverKey.publicKeyData(), approverKey);
  std::string forgedCommitment =
      base64URLEncode(Pairing::commitment(serverKey.publicKeyData(), nonce));
  std::string approverId = approverDeviceId();
  server.withState([&](FakeDriveState& state) {
    state.rewritePairing = [&](PairingRequest& request, const std::string& deviceId) {
      if (deviceId != approverId || !request.nonce) return;
      request.devicePublicKey = serverKey.publicKeyText();
      request.commitment = forgedCommitment;
      request.nonce = base64URLEncode(nonce);
    };
  });

  // The user approves when both screens show one code.
  EXPECT_EQ(refusalOf([&] {
              ApprovalProgress progress = approver.manager.approvalProgress(approval);
              if (progress.sas() == shown.sas()) approver.manager.approvePairing(approval);
            }),
            Kind::pairingInvalid);
  for (const testing::RecordedRequest& request : server.requests()) {
    if (request.path != "keys/pairing/" + requester.id + "/approve") continue;
    std::optional<Bytes> wrap = base64URLDecode(request.json().value("wrap", ""));
    ASSERT_TRUE(wrap);
    EXPECT_ANY_THROW(DeviceGrant::open(DeviceGrant{approverKey, *wrap}, serverKey.privateKey(),
                                       requester.deviceId))
        << "the master key went out sealed to the server's key";
  }
  EXPECT_EQ(requests("POST", "keys/pairing/" + requester.id + "/approve"), 0u);
  server.withState([](FakeDriveState& state) { state.rewritePairing = nullptr; });
}

// The approver refuses its own key being replaced, and a request other than the one picked, as
// soon as the server shows them: in the answer to its response or in any later read.
TEST_F(PairingTest, ApproverRefusesARequestOtherThanThePickedOne) {
  DeviceKey serverKey = DeviceKey::generate(false);
  std::string serverKeyText = serverKey.publicKeyText();
  const std::function<void(PairingRequest&)> lies[] = {
      [&](PairingRequest& request) { request.devicePublicKey = serverKeyText; },
      [&](PairingRequest& request) {
        request.commitment =
            base64URLEncode(Pairing::commitment(serverKey.publicKeyData(), Pairing::newNonce()));
      },
      [&](PairingRequest& request) { request.deviceId = "ffffffffffffffffffffffff"; },
      [&](PairingRequest& request) { request.approverPublicKey = serverKeyText; },
  };
  std::string approverId = approverDeviceId();
  for (std::size_t index = 0; index < std::size(lies); ++index) {
    SCOPED_TRACE(index);
    PairingRequester requester = newDevice.manager.startPairing();
    PairingRequest picked = serverRequest(requester.id);
    auto lieToTheApprover = [&](bool lying) {
      server.withState([&](FakeDriveState& state) {
        state.rewritePairing = nullptr;
        if (!lying) return;
        state.rewritePairing = [&](PairingRequest& request, const std::string& deviceId) {
          if (deviceId == approverId) lies[index](request);
        };
      });
    };
    // In the answer to the response: the approver never shows a code for it.
    lieToTheApprover(true);
    EXPECT_EQ(refusalOf([&] { approver.manager.respondToPairing(picked); }), Kind::pairingInvalid);
    lieToTheApprover(false);
    approver.manager.denyPairing(requester.id);

    // In a later read, before or after the reveal.
    requester = newDevice.manager.startPairing();
    PairingApproval approval = approver.manager.respondToPairing(serverRequest(requester.id));
    lieToTheApprover(true);
    EXPECT_EQ(refusalOf([&] { approver.manager.approvalProgress(approval); }),
              Kind::pairingInvalid);
    newDevice.manager.pairingProgress(requester, kUserId);
    EXPECT_EQ(refusalOf([&] { approver.manager.approvalProgress(approval); }),
              Kind::pairingInvalid);
    EXPECT_EQ(refusalOf([&] { approver.manager.approvePairing(approval); }), Kind::pairingInvalid);
    lieToTheApprover(false);
    EXPECT_EQ(requests("POST", "keys/pairing/" + requester.id + "/approve"), 0u);
  }
}

// With no approving device at all, the server plays one to the new device: it answers with a key
// of its own, then with a grant of a master key it chose and a bundle made for that key. The new
// device shows its code but opens no grant before the user confirmed that code on it, and after a
// confirmation opens only a grant made with the key its code covers.
TEST_F(PairingTest, NewDeviceTakesNoGrantTheServerMadeUp) {
  P256PrivateKey serverKey = P256PrivateKey::generate();
  std::string serverKeyText = base64URLEncode(serverKey.publicKey().x963Representation());
  SymmetricKey serverMaster = SymmetricKey::random(32);
  server.withState([&](FakeDriveState& state) {
    state.keyBundle->ownerProofHash = base64URLEncode(AccountKeys(serverMaster).ownerProofHash());
  });
  auto serverGrant = [&](const PairingRequester& requester) {
    DeviceGrant grant =
        DeviceGrant::create(serverMaster, requester.deviceId, requester.devicePublicKey, serverKey);
    return DeviceGrantPayload{base64URLEncode(grant.approverPublicKey), base64URLEncode(grant.wrap),
                              std::nullopt};
  };
  auto approvedByServer = [&](const PairingRequester& requester, PairingRequest& request) {
    request.status = PairingStatus::approved();
    request.approverPublicKey = serverKeyText;
    request.grant = serverGrant(requester);
  };
  auto expectNothingTaken = [&] {
    EXPECT_EQ(newDevice.storedKeys(), std::nullopt);
    EXPECT_EQ(newDevice.posts, 0);
  };

  // Answers and approves on its own, after the code was shown.
  PairingRequester requester = newDevice.manager.startPairing();
  tamper(requester.id, [&](PairingRequest& request) {
    request.status = PairingStatus::responded();
    request.approverPublicKey = serverKeyText;
  });
  PairingProgress shown = newDevice.manager.pairingProgress(requester, kUserId);
  ASSERT_EQ(shown.kind(), PairingProgress::Kind::confirm);
  tamper(requester.id, [&](PairingRequest& request) { approvedByServer(requester, request); });
  EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId), shown);
  expectNothingTaken();

  // Answers the reveal itself with an approval: the code was never shown.
  requester = newDevice.manager.startPairing();
  tamper(requester.id, [&](PairingRequest& request) {
    request.status = PairingStatus::responded();
    request.approverPublicKey = serverKeyText;
  });
  std::string newDeviceId = requester.deviceId;
  server.withState([&](FakeDriveState& state) {
    state.rewritePairing = [&](PairingRequest& request, const std::string& deviceId) {
      if (deviceId == newDeviceId && request.nonce) approvedByServer(requester, request);
    };
  });
  EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId).kind(),
            PairingProgress::Kind::confirm);
  server.withState([](FakeDriveState& state) { state.rewritePairing = nullptr; });
  expectNothingTaken();

  // Reads "approved" at once: no key was fixed before a reveal, so no code covers the server's.
  requester = newDevice.manager.startPairing();
  tamper(requester.id, [&](PairingRequest& request) { approvedByServer(requester, request); });
  expectRequesterRefused(requester, Kind::pairingInvalid);

  // A real approver, whose code the user compared and confirmed; then the server swaps in its own
  // key, knowing the nonce, and grants with it.
  requester = newDevice.manager.startPairing();
  bothShowCodes(requester);
  tamper(requester.id, [&](PairingRequest& request) {
    request.status = PairingStatus::revealed();
    request.approverPublicKey = serverKeyText;
  });
  expectRequesterRefused(requester, Kind::pairingInvalid);
  tamper(requester.id, [&](PairingRequest& request) { approvedByServer(requester, request); });
  expectRequesterRefused(requester, Kind::pairingInvalid);
}

// The approval also registers the grant as the new device's own, where `status` finds it: it is
// taken up there only when the device's user confirmed the code shown for that approver's key,
// also when the pairing's record was lost since (the application restarted, say).
TEST_F(PairingTest, StatusTakesUpOnlyAGrantWhoseCodeTheNewDevicesUserConfirmed) {
  PairingRequester unconfirmed = newDevice.manager.startPairing();
  PairingApproval approval = approver.manager.respondToPairing(serverRequest(unconfirmed.id));
  PairingProgress shown = newDevice.manager.pairingProgress(unconfirmed, kUserId);
  ASSERT_EQ(shown.kind(), PairingProgress::Kind::confirm);
  EXPECT_EQ(approver.manager.approvalProgress(approval), ApprovalProgress::confirm(*shown.sas()));
  approver.manager.approvePairing(approval);
  EXPECT_EQ(newDevice.manager.pairingProgress(unconfirmed, kUserId), shown);
  EXPECT_EQ(newDevice.manager.status(kUserId), KeyStatus::needsApproval());
  EXPECT_EQ(newDevice.storedKeys(), std::nullopt);
  EXPECT_EQ(newDevice.posts, 0);

  std::optional<PairingRequester> confirmed = newDevice.manager.startPairing();
  PairingApproval second = bothShowCodes(*confirmed);
  EXPECT_EQ(newDevice.manager.pairingProgress(*confirmed, kUserId).kind(),
            PairingProgress::Kind::confirm);
  approver.manager.approvePairing(second);
  confirmed.reset();
  EXPECT_EQ(newDevice.manager.status(kUserId), KeyStatus::ready(KeyState::enabled()));
  EXPECT_EQ(newDevice.storedKeys()->masterKey, approver.storedKeys()->masterKey);
  EXPECT_EQ(newDevice.posts, 1);
}

TEST_F(PairingTest, RequesterAdoptsNoKeyFromAForeignOrReplayedGrant) {
  PairingRequester first = newDevice.manager.startPairing();
  approver.manager.approvePairing(bothShowCodes(first));
  DeviceGrantPayload firstGrant = *serverRequest(first.id).grant;

  PairingRequester second = newDevice.manager.startPairing();
  PairingApproval approval = bothShowCodes(second);
  approver.manager.approvePairing(approval);
  DeviceGrantPayload secondGrant = *serverRequest(second.id).grant;

  // The grant of the earlier pairing, replayed: another approver key.
  tamper(second.id, [&](PairingRequest& request) { request.grant = firstGrant; });
  expectRequesterRefused(second, Kind::pairingInvalid);
  // No grant at all.
  tamper(second.id, [&](PairingRequest& request) { request.grant.reset(); });
  expectRequesterRefused(second, Kind::pairingInvalid);
  // A grant sealed for another device's key under this pairing's approver key text.
  DeviceKey other = DeviceKey::generate(false);
  DeviceGrant foreign =
      DeviceGrant::create(approver.manager.currentKeys().masterKey(), second.deviceId,
                          other.publicKeyData(), P256PrivateKey::generate());
  tamper(second.id, [&](PairingRequest& request) {
    request.grant = DeviceGrantPayload{secondGrant.approverPublicKey, base64URLEncode(foreign.wrap),
                                       std::nullopt};
  });
  EXPECT_THROW(newDevice.manager.pairingProgress(second, kUserId), E2ECryptoError);
  tamper(second.id, [&](PairingRequest& request) { request.grant->wrap = "not base64!"; });
  EXPECT_THROW(newDevice.manager.pairingProgress(second, kUserId), E2ECryptoError);
  EXPECT_EQ(newDevice.storedKeys(), std::nullopt);
  EXPECT_EQ(newDevice.posts, 0);

  tamper(second.id, [&](PairingRequest& request) { request.grant = secondGrant; });
  EXPECT_EQ(newDevice.manager.pairingProgress(second, kUserId), PairingProgress::approved());
}

TEST_F(PairingTest, RequesterWhoseDeviceKeyChangedCannotOpenTheGrant) {
  PairingRequester requester = newDevice.manager.startPairing();
  approver.manager.approvePairing(bothShowCodes(requester));
  newDevice.manager.forgetLocalKeys(kUserId);
  newDevice.posts = 0;
  expectRequesterRefused(requester, Kind::pairingInvalid);
  newDevice.manager.ensureDeviceKey();
  expectRequesterRefused(requester, Kind::pairingInvalid);
}

TEST_F(PairingTest, AnApprovedPairingWithoutKeyBundleIsNotSetUp) {
  PairingRequester requester = newDevice.manager.startPairing();
  approver.manager.approvePairing(bothShowCodes(requester));
  server.withState([](FakeDriveState& state) { state.keyBundle.reset(); });
  expectRequesterRefused(requester, Kind::notSetUp);
}

TEST_F(PairingTest, DeniedCancelledAndExpiredRequestsEndBothSides) {
  const std::function<void(const PairingRequester&, const PairingApproval&)> endings[] = {
      [&](const PairingRequester&, const PairingApproval& approval) {
        approver.manager.denyPairing(approval.request.id);
      },
      [&](const PairingRequester& requester, const PairingApproval&) {
        newDevice.manager.cancelPairing(requester);
      },
      [&](const PairingRequester& requester, const PairingApproval&) {
        server.withState(
            [&](FakeDriveState& state) { state.now = state.pairings.at(requester.id).expiresAt; });
      },
      [&](const PairingRequester& requester, const PairingApproval&) {
        setStatus(requester.id, PairingStatus::expired());
      },
  };
  const Kind expected[] = {Kind::pairingDenied, Kind::pairingDenied, Kind::pairingExpired,
                           Kind::pairingExpired};
  for (std::size_t index = 0; index < std::size(endings); ++index) {
    SCOPED_TRACE(index);
    PairingRequester requester = newDevice.manager.startPairing();
    PairingApproval approval = bothShowCodes(requester);
    endings[index](requester, approval);
    expectRequesterRefused(requester, expected[index]);
    EXPECT_EQ(refusalOf([&] { approver.manager.approvalProgress(approval); }), expected[index]);
    EXPECT_EQ(
        refusalOf([&] { approver.manager.approvePairing(approval); }),
        expected[index] == Kind::pairingExpired ? Kind::pairingExpired : Kind::pairingInvalid);
    EXPECT_TRUE(approver.manager.openPairingRequests().empty());
  }
}

// A pairing that ended without a grant (denied, expired, withdrawn, or given up for a new one)
// leaves no trust behind: a grant under its approver key, which the server may hold the private
// half of when it played the approving device, is not taken up later, whatever the user confirmed.
TEST_F(PairingTest, APairingThatEndedTrustsItsApproverNoLonger) {
  const std::function<void(PairingRequester&)> endings[] = {
      [&](PairingRequester& requester) {
        setStatus(requester.id, PairingStatus::denied());
        expectRequesterRefused(requester, Kind::pairingDenied);
      },
      [&](PairingRequester& requester) {
        setStatus(requester.id, PairingStatus::expired());
        expectRequesterRefused(requester, Kind::pairingExpired);
      },
      [&](PairingRequester& requester) { newDevice.manager.cancelPairing(requester); },
      [&](PairingRequester&) { newDevice.manager.startPairing(); },
  };
  const SymmetricKey serverMaster = SymmetricKey::random(32);
  for (std::size_t index = 0; index < std::size(endings); ++index) {
    SCOPED_TRACE(index);
    PairingRequester requester = newDevice.manager.startPairing();
    PairingApproval approval = bothShowCodes(requester);
    // The poll after the user's confirmation records the approver.
    EXPECT_EQ(newDevice.manager.pairingProgress(requester, kUserId).kind(),
              PairingProgress::Kind::confirm);
    endings[index](requester);
    // The server, holding the approver key's private half, grants a master key of its own to this
    // device under it.
    DeviceKey device = *newDevice.store.loadDeviceKey();
    server.withState([&](FakeDriveState& state) {
      DeviceKeys& registration = state.deviceFor(newDeviceToken);
      DeviceGrant grant =
          DeviceGrant::create(serverMaster, registration.deviceId, device.publicKeyData(),
                              restorePrivateKey(approval.ephemeral));
      registration.publicKey = device.publicKeyText();
      registration.grant = DeviceGrantPayload{base64URLEncode(grant.approverPublicKey),
                                              base64URLEncode(grant.wrap), std::nullopt};
      state.keyBundle->ownerProofHash = base64URLEncode(AccountKeys(serverMaster).ownerProofHash());
    });
    EXPECT_EQ(newDevice.manager.status(kUserId), KeyStatus::needsApproval());
    EXPECT_EQ(newDevice.storedKeys(), std::nullopt);
    EXPECT_EQ(newDevice.posts, 0);
    server.withState([&](FakeDriveState& state) {
      state.keyBundle->ownerProofHash = base64URLEncode(
          AccountKeys(SymmetricKey(approver.storedKeys()->masterKey)).ownerProofHash());
    });
  }
}

// The user answered "y" to a code no second screen showed (the server played the approving
// device), and the pairing program then ended before any grant came: by a server error on a later
// read, by Ctrl-C, or killed outright. Whatever the ending, a later status of that device takes
// up no grant the server then makes under the approver key it showed.
TEST_F(PairingTest, APairingProgramThatEndsBeforeTheGrantLeavesNoApproverTrusted) {
  struct Case {
    const char* name;
    std::function<int(testing::ChildProcess&, const std::string&)> end;
  };
  const std::vector<Case> cases = {
      {"a server error on a later read",
       [&](testing::ChildProcess& child, const std::string& id) {
         server.script("GET", "keys/pairing/" + id,
                       {.response = FakeResponse::error(500, "Down"), .times = 0});
         return child.wait();
       }},
      {"Ctrl-C",
       [](testing::ChildProcess& child, const std::string&) {
         child.signal(SIGINT);
         return child.wait();
       }},
      {"SIGTERM",
       [](testing::ChildProcess& child, const std::string&) {
         child.signal(SIGTERM);
         return child.wait();
       }},
      {"kill -9", [](testing::ChildProcess& child, const std::string&) { return child.kill(); }},
  };
  // Keep the programs' notifications to this test.
  testing::ScopedEnvironment environment;
  environment.set("XDG_RUNTIME_DIR", (temp / "runtime").string());
  fs::create_directories(temp / "runtime");
  fs::permissions(temp / "runtime", fs::perms::owner_all);
  const SymmetricKey serverMaster = SymmetricKey::random(32);
  const std::string realMasterHash = serverRequestBundleHash();
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path container = temp / ("requester-" + std::to_string(++run));
    std::string token = server.withState([](FakeDriveState& state) { return state.addDevice(); });
    fs::path answers = temp / ("answers-" + std::to_string(run));
    std::ofstream(answers) << "y\n";
    FileDescriptor input(::open(answers.c_str(), O_RDONLY | O_CLOEXEC));
    testing::ChildProcess requester(
        PAIRING_DEVICE,
        {container.string(), server.baseURL().absoluteString(), token, kUserId, "request",
         (temp / ("code-" + std::to_string(run))).string()},
        input.get());
    // The server answers the request as an approving device, with a key of its own.
    std::string id;
    ASSERT_TRUE(testing::eventually([&] {
      return server.withState([&](FakeDriveState& state) {
        for (auto& [pairingId, request] : state.pairings) {
          if (request.status == PairingStatus::pending() &&
              request.deviceId == state.deviceFor(token).deviceId) {
            id = pairingId;
          }
        }
        return !id.empty();
      });
    }));
    P256PrivateKey serverApprover = P256PrivateKey::generate();
    tamper(id, [&](PairingRequest& request) {
      request.status = PairingStatus::responded();
      request.approverPublicKey = base64URLEncode(serverApprover.publicKey().x963Representation());
    });
    KeychainKeyStore store(std::make_shared<FileSecretStore>(container / "secrets"),
                           testing::kKeyService);
    // The user's "y" is in: the device trusts grants under the server's key while it pairs.
    ASSERT_TRUE(testing::eventually([&] { return store.loadGrantApprover().has_value(); }));

    EXPECT_NE(c.end(requester, id), 0);
    // The server grants a master key of its own under the key it showed.
    DeviceKey device = *store.loadDeviceKey();
    server.withState([&](FakeDriveState& state) {
      DeviceKeys& registration = state.deviceFor(token);
      DeviceGrant grant = DeviceGrant::create(serverMaster, registration.deviceId,
                                              device.publicKeyData(), serverApprover);
      registration.grant = DeviceGrantPayload{base64URLEncode(grant.approverPublicKey),
                                              base64URLEncode(grant.wrap), std::nullopt};
      state.keyBundle->ownerProofHash = base64URLEncode(AccountKeys(serverMaster).ownerProofHash());
    });
    testing::ManualClock clock;
    KeyRing ring(store, clock);
    APIClient api(server.baseURL(),
                  std::make_shared<InMemoryTokenStore>(AuthTokens{token, "unused"}),
                  std::make_shared<CurlTransport>(0));
    KeyManager later(api, store, ring, false, {}, clock, container);
    EXPECT_EQ(later.status(kUserId), KeyStatus::needsApproval());
    EXPECT_EQ(store.loadAccountKeys(), std::nullopt);
    EXPECT_EQ(store.loadGrantApprover(), std::nullopt);
    server.withState(
        [&](FakeDriveState& state) { state.keyBundle->ownerProofHash = realMasterHash; });
  }
}

TEST_F(PairingTest, CancelNeverFails) {
  PairingRequester requester = newDevice.manager.startPairing();
  newDevice.manager.cancelPairing(requester);
  EXPECT_EQ(serverRequest(requester.id).status, PairingStatus::denied());
  newDevice.manager.cancelPairing(requester);  // refused: no longer open
  PairingRequester unknown = requester;
  unknown.id = "ffffffffffffffffffffffff";
  newDevice.manager.cancelPairing(unknown);  // refused: no such request
  server.script("POST", "keys/pairing/" + requester.id + "/deny",
                {.response = FakeResponse::error(503, "Down"), .dropsConnection = true});
  newDevice.manager.cancelPairing(requester);  // no answer at all
  EXPECT_EQ(requests("POST", "keys/pairing/" + requester.id + "/deny"), 3u);
}

TEST_F(PairingTest, ApproverWithoutKeysNeitherListsNorAnswers) {
  PairingRequester requester = newDevice.manager.startPairing();
  approver.manager.dropAccountKeys();
  server.clearLog();
  EXPECT_TRUE(approver.manager.openPairingRequests().empty());
  EXPECT_EQ(refusalOf([&] { approver.manager.respondToPairing(serverRequest(requester.id)); }),
            Kind::locked);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(PairingTest, ApproverListsOnlyOtherDevicesOpenRequests) {
  PairingRequester newDeviceRequest = newDevice.manager.startPairing();
  PairingRequester ownRequest = approver.manager.startPairing();
  PairingRequester closed = newDevice.manager.startPairing();
  newDevice.manager.cancelPairing(closed);
  std::vector<PairingRequest> open = approver.manager.openPairingRequests();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, newDeviceRequest.id);
  // Even a server that lists this device's own request does not make it offered.
  server.script("GET", "keys/pairing",
                {FakeResponse::json(
                    200, {{"items", {APICoding::encodeJSON(serverRequest(ownRequest.id))}}})});
  EXPECT_TRUE(approver.manager.openPairingRequests().empty());
}

TEST_F(PairingTest, RefusedOwnerProofKeepsTheApproversKeys) {
  PairingRequester requester = newDevice.manager.startPairing();
  PairingApproval approval = bothShowCodes(requester);
  std::optional<StoredAccountKeys> held = approver.storedKeys();
  server.withState([](FakeDriveState& state) {
    state.keyBundle->ownerProofHash = base64URLEncode(sha256(asBytes("another account")));
  });
  int posts = approver.posts;
  EXPECT_EQ(refusalOf([&] { approver.manager.approvePairing(approval); }), Kind::keysChanged);
  EXPECT_EQ(approver.storedKeys(), held);
  EXPECT_EQ(approver.posts, posts);
  EXPECT_EQ(serverRequest(requester.id).status, PairingStatus::revealed());
}

// The fake server's own rules, which the tests above rely on: each step only from its state.
TEST_F(PairingTest, ServerRefusesEachStepFromTheWrongStateOrDevice) {
  PairingRequester requester = newDevice.manager.startPairing();
  const std::string& id = requester.id;
  std::string key = base64URLEncode(P256PrivateKey::generate().publicKey().x963Representation());
  std::string proofless = base64URLEncode(Bytes(61, 1));
  auto statusOf = [](const std::function<void()>& call) -> std::pair<int, std::string> {
    try {
      call();
    } catch (const APIError& error) {
      return {error.status, error.code ? error.code->rawValue : ""};
    }
    return {200, ""};
  };
  std::pair<int, std::string> stateError{409, "PAIRING_STATE"};
  APIClient& a = approver.api;
  APIClient& b = newDevice.api;
  std::string nonce = base64URLEncode(requester.nonce);
  AccountKeys keys = approver.manager.currentKeys();
  ByteView proof = keys.ownerProof();

  EXPECT_EQ(statusOf([&] { b.revealPairing(id, nonce); }), stateError);
  EXPECT_EQ(statusOf([&] { a.approvePairing(id, proofless, proof); }), stateError);
  EXPECT_EQ(statusOf([&] { b.respondToPairing(id, key); }),
            (std::pair<int, std::string>{403, "FORBIDDEN"}));
  EXPECT_EQ(statusOf([&] { a.respondToPairing(id, key); }).first, 200);
  EXPECT_EQ(statusOf([&] { a.respondToPairing(id, key); }), stateError);
  EXPECT_EQ(statusOf([&] { a.revealPairing(id, nonce); }),
            (std::pair<int, std::string>{403, "FORBIDDEN"}));
  EXPECT_EQ(statusOf([&] { b.revealPairing(id, base64URLEncode(Pairing::newNonce())); }),
            (std::pair<int, std::string>{400, "COMMITMENT_MISMATCH"}));
  EXPECT_EQ(statusOf([&] { b.revealPairing(id, nonce); }).first, 200);
  EXPECT_EQ(statusOf([&] { b.revealPairing(id, nonce); }), stateError);
  EXPECT_EQ(statusOf([&] { a.approvePairing(id, proofless, Bytes(32, 0)); }),
            (std::pair<int, std::string>{403, "INVALID_KEY_PROOF"}));
  EXPECT_EQ(statusOf([&] { b.approvePairing(id, proofless, proof); }),
            (std::pair<int, std::string>{403, "FORBIDDEN"}));
  EXPECT_EQ(statusOf([&] { a.approvePairing(id, proofless, proof); }).first, 200);
  EXPECT_EQ(statusOf([&] { a.approvePairing(id, proofless, proof); }), stateError);
  EXPECT_EQ(statusOf([&] { a.denyPairing(id); }), stateError);
  EXPECT_EQ(statusOf([&] { a.fetchPairing("ffffffffffffffffffffffff"); }),
            (std::pair<int, std::string>{404, "NOT_FOUND"}));

  PairingRequester late = newDevice.manager.startPairing();
  server.withState([&](FakeDriveState& state) { state.now += std::chrono::minutes(10); });
  EXPECT_EQ(a.fetchPairing(late.id).status, PairingStatus::expired());
  EXPECT_EQ(statusOf([&] { a.respondToPairing(late.id, key); }),
            (std::pair<int, std::string>{410, "PAIRING_EXPIRED"}));
  EXPECT_EQ(statusOf([&] { b.denyPairing(late.id); }),
            (std::pair<int, std::string>{410, "PAIRING_EXPIRED"}));
}

// Two real processes with their own containers: the approver sets up the keys and makes a file,
// the new device asks to be paired; both show one code; after the approval the new device is ready
// and opens the file's name and key.
TEST(PairingProcessesTest, TwoDevicesPairAndTheNewOneOpensTheApproversFile) {
  testing::TempDir temp;
  // Keep the devices' notifications to this test.
  testing::ScopedEnvironment environment;
  environment.set("XDG_RUNTIME_DIR", (temp / "runtime").string());
  fs::create_directories(temp / "runtime");
  fs::permissions(temp / "runtime", fs::perms::owner_all);
  FakeDriveServer server;
  std::string tokenB = server.withState([](FakeDriveState& state) { return state.addDevice(); });
  std::string url = server.baseURL().absoluteString();
  auto device = [&](const std::string& name, const std::string& token,
                    std::vector<std::string> command) {
    std::vector<std::string> args{(temp / name).string(), url, token, kUserId};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<testing::ChildProcess>(PAIRING_DEVICE, args);
  };
  fs::path file = temp / "file.json";
  ASSERT_EQ(device("a", "access-1", {"set-up"})->wait(), 0);
  ASSERT_EQ(
      device("a", "access-1", {"make-file", "Plans.txt", "Nine o'clock.", file.string()})->wait(),
      0);
  EXPECT_NE(device("b", tokenB, {"open", file.string()})->wait(), 0) << "B has no keys yet";

  auto requester =
      device("b", tokenB, {"request", (temp / "code-b").string(), (temp / "code-a").string()});
  auto approverProcess =
      device("a", "access-1", {"approve", (temp / "code-a").string(), (temp / "code-b").string()});
  EXPECT_EQ(approverProcess->wait(), 0);
  EXPECT_EQ(requester->wait(), 0);

  auto read = [](const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
  };
  EXPECT_TRUE(std::regex_match(read(temp / "code-a"), std::regex("[0-9]{3} [0-9]{3}")));
  EXPECT_EQ(read(temp / "code-a"), read(temp / "code-b"));
  EXPECT_EQ(device("b", tokenB, {"open", file.string(), "Plans.txt", "Nine o'clock."})->wait(), 0);
  EXPECT_TRUE(fs::exists(temp / "b" / "secrets")) << "B keeps its keys in its own container";
}

}  // namespace
}  // namespace varnel
