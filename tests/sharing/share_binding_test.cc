// A server that lies about which item a link is for: it answers the creation of one node's link
// with another item's share, or names another root for a link in its share list, its seal answer
// and its pending list. What reached the server is read from its request log: no seal of an item
// outside the link's own may be there. Links whose owner material predates the binding are kept
// working where nothing is sealed for them, and get nothing new sealed otherwise.

#include "Varnel/sharing/share_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/sharing/share_sealer.h"
#include "tests/sharing/sharing_fixture.h"
#include "tests/support/thrown_error.h"

namespace varnel {
namespace {

using testing::decoded;
using testing::FakeDriveState;
using testing::FakeResponse;
using testing::FakeShareClaim;
using testing::thrownBy;
using testing::webBase;

TEST(ShareBinding, ABoundOwnerSealOpensAsBeforeAndNamesOnlyItsOwnItem) {
  AccountKeys keys(testing::fixedMasterKey());
  const std::string shareId = "65a1b2c3d4e5f60718293a4b";
  const ShareSubject file = ShareSubject::node("65a1b2c3d4e5f60718293a4c");
  Bytes secret = ShareLink::newSecret();
  SymmetricKey shareKey = ShareLink::secrets(secret, shareId, std::nullopt).shareKey;
  Bytes sealedSecret = ShareLink::sealSecret(
      secret, keys, shareId,
      shareBindingNonce(keys, Seal::Label::shareSecret, shareId, secret, file));
  Bytes sealedKey = ShareLink::sealShareKey(
      shareKey, keys.wrapKey(), shareId,
      shareBindingNonce(keys, Seal::Label::shareKey, shareId, shareKey.bytes(), file));
  // Every reader of owner seals opens them as it always did.
  ASSERT_EQ(ShareLink::openSecret(sealedSecret, keys, shareId), secret);
  ASSERT_EQ(ShareLink::openShareKey(sealedKey, keys.wrapKey(), shareId), shareKey);

  struct Case {
    const char* what;
    ShareSubject subject;
    ShareBinding binding;
  } cases[] = {
      {"its own node", file, ShareBinding::bound},
      {"another node", ShareSubject::node("65a1b2c3d4e5f60718293a4d"), ShareBinding::otherSubject},
      {"an upload row of the same text", ShareSubject::upload("65a1b2c3d4e5f60718293a4c"),
       ShareBinding::otherSubject},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        shareBindingOf(sealedSecret, secret, keys, Seal::Label::shareSecret, shareId, c.subject),
        c.binding)
        << c.what;
    EXPECT_EQ(shareBindingOf(sealedKey, shareKey.bytes(), keys, Seal::Label::shareKey, shareId,
                             c.subject),
              c.binding)
        << c.what;
  }
  // A seal with a random nonce, as made before links were bound, names no item at all.
  Bytes unbound = ShareLink::sealSecret(secret, keys, shareId);
  EXPECT_EQ(shareBindingOf(unbound, secret, keys, Seal::Label::shareSecret, shareId, file),
            ShareBinding::unbound);
  // One made for a file while it was uploading neither proves nor disproves the node it became.
  const ShareSubject upload = ShareSubject::upload("w-0f2b7c1e");
  Bytes forUpload = ShareLink::sealSecret(
      secret, keys, shareId,
      shareBindingNonce(keys, Seal::Label::shareSecret, shareId, secret, upload));
  EXPECT_EQ(shareBindingOf(forUpload, secret, keys, Seal::Label::shareSecret, shareId, upload),
            ShareBinding::bound);
  EXPECT_EQ(shareBindingOf(forUpload, secret, keys, Seal::Label::shareSecret, shareId, file),
            ShareBinding::unbound);
  EXPECT_EQ(shareBindingOf(forUpload, secret, keys, Seal::Label::shareSecret, shareId,
                           ShareSubject::upload("w-other")),
            ShareBinding::otherSubject);

  // No two seals of different secrets, shares or labels share a nonce.
  std::set<Bytes> nonces;
  for (int round = 0; round < 200; ++round) {
    Bytes another = ShareLink::newSecret();
    nonces.insert(shareBindingNonce(keys, Seal::Label::shareSecret, shareId, another, file));
    nonces.insert(shareBindingNonce(keys, Seal::Label::shareKey, shareId, another, file));
    nonces.insert(shareBindingNonce(keys, Seal::Label::shareSecret, "65a1b2c3d4e5f60718293a4e",
                                    another, file));
  }
  EXPECT_EQ(nonces.size(), 600u);
}

class ShareBindingTest : public testing::SharingFixture {
 protected:
  ShareBindingTest() {
    docs = addNode(DriveNodeType::folder, std::nullopt, "Docs", true);
    taxes = addNode(DriveNodeType::file, docs.id, "taxes.txt", true);
    shareme = addNode(DriveNodeType::file, docs.id, "shareme.txt", true);
    sub = addNode(DriveNodeType::folder, docs.id, "Sub", true);
    inSub = addNode(DriveNodeType::file, sub.id, "a.txt", true);
  }

  // What the seal, item and payload requests since the log was cleared carried: the ids of the
  // nodes item seals were sent for, and the shares that got a payload.
  struct Sent {
    std::set<std::string> items;
    std::set<std::string> payloads;
  };
  Sent sent() const {
    Sent what;
    for (const testing::RecordedRequest& request : server.requests()) {
      if (request.method != "PUT" || !request.path.starts_with("shares/")) continue;
      const std::size_t start = std::string_view("shares/").size();
      std::string shareId = request.path.substr(start, request.path.find('/', start) - start);
      nlohmann::json body = request.json();
      if (body.contains("payload")) what.payloads.insert(shareId);
      if (body.contains("items") && body["items"].is_array()) {
        for (const nlohmann::json& item : body["items"]) what.items.insert(item["nodeId"]);
      }
    }
    return what;
  }

  // The ids of the nodes below `folder` in this device's database.
  std::set<std::string> below(const DriveNode& folder) {
    std::set<std::string> ids;
    for (const NodeRecord& row : database->descendants(folder.id)) ids.insert(*row.id);
    return ids;
  }

  void lie(const std::function<void(FakeDriveState&)>& change) { server.withState(change); }
  void stopLying() {
    lie([](FakeDriveState& state) {
      state.shareNodeSwaps.clear();
      state.shareClaims.clear();
    });
  }

  DriveNode docs, taxes, shareme, sub, inSub;
};

// Asked for the link of one file, the server answers with another item's share: pending, sealed,
// or on the second look after "SHARE_CHANGED". The link is refused, and no seal of the other item
// (no payload, no item) reaches the server.
TEST_F(ShareBindingTest, ACreationAnswerForAnotherItemIsRefusedBeforeAnythingIsSealed) {
  Share taxesLink = sealer.createNodeLink(taxes.id);
  Share sharemeShare = api.createShare(shareme.id, std::nullopt);
  const auto claimTaxesLinkIsShareme = [&](FakeDriveState& state) {
    state.shareNodeSwaps[shareme.id] = taxes.id;
    state.shareClaims[taxesLink.id] = FakeShareClaim{shareme.id, std::nullopt};
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool sealSent;  // the seal of the file's own share went out (and was refused)
  } cases[] = {
      {"the pending share of another file",
       [&] { lie([&](FakeDriveState& state) { state.shareNodeSwaps[shareme.id] = inSub.id; }); },
       false},
      {"the share of the folder the file is in",
       [&] { lie([&](FakeDriveState& state) { state.shareNodeSwaps[shareme.id] = docs.id; }); },
       false},
      {"the sealed link of another file, named as the file asked for",
       [&] { lie(claimTaxesLinkIsShareme); }, false},
      {"the same, answered by the lookup after the file's own seal was refused",
       [&] {
         server.script("POST", "shares",
                       {FakeResponse::json(201, APICoding::encodeJSON(sharemeShare))});
         server.script("PUT", "shares/" + sharemeShare.id + "/seal",
                       {FakeResponse::error(409, "The share changed", "SHARE_CHANGED")});
         lie(claimTaxesLinkIsShareme);
       },
       true},
  };
  for (const Case& c : cases) {
    stopLying();
    c.arrange();
    server.clearLog();
    EXPECT_EQ(thrownBy<ShareError>([&] { sealer.createNodeLink(shareme.id); }),
              ShareError::otherItem())
        << c.what;
    // Nothing of another item was sealed: no item at all, and a payload only for the file's own
    // share, when its seal went out.
    Sent what = sent();
    EXPECT_TRUE(what.items.empty()) << c.what;
    EXPECT_EQ(what.payloads,
              c.sealSent ? std::set<std::string>{sharemeShare.id} : std::set<std::string>{})
        << c.what;
  }

  // Told the truth, the same call makes the file's link, which opens the file asked for.
  stopLying();
  Share link = sealer.createNodeLink(shareme.id);
  EXPECT_EQ(link.nodeId, shareme.id);
  Bytes secret = sealer.shareSecret(link);
  SymmetricKey shareKey = ShareLink::secrets(secret, link.id, std::nullopt).shareKey;
  EXPECT_EQ(ShareLink::openPayload(decoded(sealsOf(link.id).payload), shareKey, link.id).fileKey,
            fileKeys.at(shareme.id));
}

// The server hands out encrypted names that are another node's: in its answer for the shared
// node, and in its pending list. The names sealed are the ones this device holds for those nodes.
TEST_F(ShareBindingTest, NamesAreThisDevicesNeverAnotherNodesTheServerHandsOut) {
  const auto taxesName = [&](const std::string& id) {
    lie([&](FakeDriveState& state) {
      state.nodes.at(id).encryptedName = state.nodes.at(taxes.id).encryptedName;
    });
  };
  taxesName(shareme.id);
  Share link = sealer.createNodeLink(shareme.id);
  SymmetricKey shareKey =
      ShareLink::secrets(sealer.shareSecret(link), link.id, std::nullopt).shareKey;
  EXPECT_EQ(ShareLink::openPayload(decoded(sealsOf(link.id).payload), shareKey, link.id).name,
            "shareme.txt");

  Share subLink = sealer.createNodeLink(sub.id);
  DriveNode added = addNode(DriveNodeType::file, sub.id, "new.txt", true);
  taxesName(added.id);
  EXPECT_EQ(sealer.maintain().itemsSealed, 1);
  SymmetricKey subKey =
      ShareLink::secrets(sealer.shareSecret(subLink), subLink.id, std::nullopt).shareKey;
  EXPECT_EQ(
      ShareLink::openItem(decoded(sealsOf(subLink.id).items.at(added.id).sealed), subKey, added.id)
          .name,
      "new.txt");

  // A node this device cannot read is not shared under a name from the server's answer.
  DriveNode unsynced = addNode(DriveNodeType::folder, std::nullopt, "Unsynced", true, false);
  taxesName(unsynced.id);
  server.clearLog();
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.createNodeLink(unsynced.id); }),
            ShareError::unreadable());
  EXPECT_EQ(requestsTo("PUT", "shares/"), 0u);
}

// The server claims that the root of the link of Docs/Sub is Docs, lists Docs/taxes.txt as
// pending and the payload as stale. The upkeep, which runs with nobody watching, seals nothing for
// that link, reports it, and takes it up again once the server tells the truth.
TEST_F(ShareBindingTest, UpkeepSealsNothingForALinkWhoseRootTheServerMoved) {
  Share subLink = sealer.createNodeLink(sub.id);
  DriveNode added = addNode(DriveNodeType::file, sub.id, "new.txt", true);
  lie([&](FakeDriveState& state) {
    state.shareClaims[subLink.id] = FakeShareClaim{docs.id, std::nullopt};
    state.stalePayloads.insert(subLink.id);
  });
  SharePendingResponse pending = api.fetchPendingShares();
  ASSERT_EQ(pending.shares.size(), 1u);
  std::set<std::string> listed;
  for (const SharePendingNode& node : pending.shares[0].nodes) listed.insert(node.id);
  ASSERT_TRUE(listed.contains(taxes.id));

  server.clearLog();
  ShareMaintenanceReport report = sealer.maintain();

  EXPECT_EQ(report.itemsSealed, 0);
  EXPECT_EQ(report.payloadsResealed, 0);
  EXPECT_EQ(report.failures,
            (std::map<std::string, std::string>{{subLink.id, ShareError::otherItem().what()}}));
  EXPECT_EQ(requestsTo("PUT", "shares/"), 0u);
  EXPECT_FALSE(sealsOf(subLink.id).items.contains(taxes.id));

  // Told the truth, the next pass seals the new file of the link, and only that.
  stopLying();
  server.withState([&](FakeDriveState& state) { state.stalePayloads.clear(); });
  server.clearLog();
  report = sealer.maintain();
  EXPECT_EQ(report.itemsSealed, 1);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(sent().items, std::set<std::string>{added.id});
  SymmetricKey shareKey =
      ShareLink::secrets(sealer.shareSecret(subLink), subLink.id, std::nullopt).shareKey;
  EXPECT_EQ(ShareLink::openItem(decoded(sealsOf(subLink.id).items.at(added.id).sealed), shareKey,
                                added.id)
                .fileKey,
            fileKeys.at(added.id));
}

// The seal of Docs/Sub is answered as the share of Docs, and the pending list after it lists all
// of Docs: the rounds after the seal keep to the link as it was sealed.
TEST_F(ShareBindingTest, TheRoundsAfterASealKeepToTheLinkAsSealed) {
  Share share = api.createShare(sub.id, std::nullopt);
  lie([&](FakeDriveState& state) {
    state.shareClaims[share.id] = FakeShareClaim{docs.id, std::nullopt};
  });

  server.clearLog();
  Share sealed = sealer.sealShare(share, ShareLink::newSecret(), std::nullopt);

  EXPECT_EQ(sealed.nodeId, docs.id);  // the answer as the server gave it
  std::set<std::string> items = sent().items;
  EXPECT_FALSE(items.empty());
  for (const std::string& id : items) {
    EXPECT_TRUE(below(sub).contains(id)) << id << " is not below the shared folder";
  }
  EXPECT_GE(server.count("GET", "shares/pending"), 1u);
}

// Owner material made before links were bound names no item. Handing out such a link seals
// nothing and still works; sealing more for it does not happen; sealing it again with a password
// gives it a new secret, bound to its item, after which its upkeep works.
TEST_F(ShareBindingTest, ALinkMadeBeforeBindingIsHandedOutButGetsNothingNewUntilSealedAgain) {
  Bytes oldSecret = ShareLink::newSecret();
  Share legacy = sealThroughServer(createShare(sub.id), oldSecret, /*bound=*/false);
  DriveNode added = addNode(DriveNodeType::file, sub.id, "new.txt", true);

  server.clearLog();
  Share handedOut = sealer.createNodeLink(sub.id);
  EXPECT_EQ(handedOut.id, legacy.id);
  EXPECT_EQ(server.requestCount(), 1u) << "only the POST";
  EXPECT_EQ(sealer.shareSecret(handedOut), oldSecret);

  server.clearLog();
  ShareMaintenanceReport report = sealer.maintain();
  EXPECT_EQ(report.failures,
            (std::map<std::string, std::string>{{legacy.id, ShareError::unbound().what()}}));
  EXPECT_EQ(requestsTo("PUT", "shares/"), 0u);
  std::vector<std::string> messages = logSink->messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& line) {
    return line.find(legacy.id) != std::string::npos;
  }));

  Share resealed = sealer.resumeSeal("pass word", api.listShares().at(0));
  Bytes newSecret = sealer.shareSecret(resealed);
  EXPECT_NE(newSecret, oldSecret);
  ShareLink::Secrets secrets = ShareLink::secrets(newSecret, legacy.id, "pass word");
  EXPECT_EQ(sealsOf(legacy.id).accessHash, secrets.accessHash);
  EXPECT_EQ(ShareLink::openItem(decoded(sealsOf(legacy.id).items.at(added.id).sealed),
                                secrets.shareKey, added.id)
                .fileKey,
            fileKeys.at(added.id));
  DriveNode later = addNode(DriveNodeType::file, sub.id, "later.txt", true);
  EXPECT_EQ(sealer.maintain().itemsSealed, 1);
  EXPECT_TRUE(sealsOf(legacy.id).items.contains(later.id));
}

// Sealing an existing link again with its own secret: refused, with nothing sent, when the share
// list names another item for it; its holders keep what they were given.
TEST_F(ShareBindingTest, AResealOfALinkTheServerNamesForAnotherItemIsRefused) {
  Share subLink = sealer.createNodeLink(sub.id);
  std::optional<std::string> payloadBefore = sealsOf(subLink.id).payload;
  lie([&](FakeDriveState& state) {
    state.shareClaims[subLink.id] = FakeShareClaim{taxes.id, std::nullopt};
  });
  Share listed = api.listShares().at(0);
  ASSERT_EQ(listed.nodeId, taxes.id);
  server.clearLog();
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.resumeSeal("secret", listed); }),
            ShareError::otherItem());
  EXPECT_EQ(requestsTo("PUT", "shares/"), 0u);
  EXPECT_EQ(sealsOf(subLink.id).payload, payloadBefore);

  // Told the truth, the reseal keeps the link's secret.
  stopLying();
  Share resealed = sealer.resumeSeal("secret", api.listShares().at(0));
  EXPECT_EQ(sealer.shareSecret(resealed), sealer.shareSecret(subLink));
}

// A device that did not make a link keeps it up as well: the binding opens with the account's keys
// and the subtree comes from that device's own database.
TEST_F(ShareBindingTest, AnotherDeviceOfTheAccountKeepsTheLinkUp) {
  Share subLink = sealer.createNodeLink(sub.id);
  DriveNode added = addNode(DriveNodeType::file, sub.id, "new.txt", true);

  testing::TempDir otherTemp;
  std::shared_ptr<DriveDatabase> otherDatabase =
      DriveDatabase::open(AppGroup("test.group", otherTemp / "group"), clock);
  for (const DriveNode* node : {&docs, &taxes, &shareme, &sub, &inSub, &added}) {
    DriveNode copy =
        server.withState([&](FakeDriveState& state) { return state.nodes.at(node->id); });
    copy.name = database->nodeById(node->id)->name;
    otherDatabase->applyRemote(copy);
  }
  testing::CountingKeyStore otherStore;
  otherStore.inner.saveAccountKeys(testing::storedKeysWith(testing::fixedMasterKey(), true));
  KeyRing otherRing{otherStore, *clock};
  ShareSealer otherDevice(api, *otherDatabase, otherRing, Logger("test", "ShareSealer", logSink));

  server.clearLog();
  ShareMaintenanceReport report = otherDevice.maintain();
  EXPECT_EQ(report.itemsSealed, 1);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(sent().items, std::set<std::string>{added.id});
}

}  // namespace
}  // namespace varnel
