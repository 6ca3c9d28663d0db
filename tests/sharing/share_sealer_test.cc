/*
 * Runs ShareSealer against a fake server, a local database and a key store whose state can be
 * changed, and opens what it seals with the link format's own functions. Most tests add nodes,
 * create a share, seal it with a secret through sealThroughServer and unwrap the share key from
 * the share that comes back. That key then goes to sealItems, sealPayload or exposureOf. Refusals
 * are mostly checked twice, by the error thrown and by the server's request log. Because the log
 * keeps growing, a test clears it right before the call whose requests it counts.
 */
#include "Varnel/sharing/share_sealer.h"

#include <gtest/gtest.h>

#include <set>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/upload_database.h"
#include "tests/sharing/sharing_fixture.h"
#include "tests/support/thrown_error.h"

namespace varnel {
namespace {

using testing::decoded;
using testing::kWebBase;
using testing::opensWith;
using testing::thrownBy;
using testing::webBase;

// Both accessors must give the same text, so code that only knows what() still shows the user the
// intended wording.
TEST(ShareError, SaysWhatTheUserIsShown) {
  struct Case {
    ShareError error;
    const char* text;
  } cases[] = {
      {ShareError::unreadable(), "This item can't be read on this Mac."},
      {ShareError::keysUnavailable(),
       "This Mac doesn't have the keys for your encrypted files yet."},
      {ShareError::notSealed(), "This link isn't ready yet."},
      {ShareError::changed(),
       "This link was just changed on another device. Check it and try again."},
      {ShareError::uploadReplaced(),
       "The upload of this file restarted, so this link no longer works. Share the file again."},
      {ShareError::otherItem(),
       "The server tied this link to another item than it was made for, so nothing was shared."},
      {ShareError::unbound(),
       "Nothing shows which item this link was made for, so it can't be kept up to date. Remove "
       "the link and share the item again."},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.error.errorDescription(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

// An empty list gives no slice at all rather than one empty slice, and a list of exactly 500 gives
// one full slice with nothing after it. 1234 elements are cut as 500 + 500 + 234.
TEST(Chunked, CutsConsecutiveSlicesWithAShorterLastOne) {
  struct Case {
    std::size_t count;
    std::vector<std::size_t> sizes;
  } cases[] = {{0, {}}, {1, {1}}, {500, {500}}, {501, {500, 1}}, {1234, {500, 500, 234}}};
  for (const Case& c : cases) {
    // The elements are their own indices, so each value is unique and a lost, repeated or moved
    // element shows up when the slices are joined again. The sizes alone would not reveal that.
    std::vector<std::size_t> list(c.count);
    for (std::size_t i = 0; i < c.count; ++i) list[i] = i;
    std::vector<std::vector<std::size_t>> slices = chunked(500, list);
    std::vector<std::size_t> sizes, joined;
    for (const auto& slice : slices) {
      sizes.push_back(slice.size());
      joined.insert(joined.end(), slice.begin(), slice.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.count;
    EXPECT_EQ(joined, list) << c.count;
  }
}

// Adds nothing to the fixture and only gives these tests their own suite name. GoogleTest builds a
// new fixture object for each test, so key store and server changes made through its members do
// not carry over.
class ShareSealerTest : public testing::SharingFixture {};

// The form must be chosen from what the key store records. Plain material needs a positive sign,
// either stored keys marked as not encrypting or a record of an unencrypted account. When that
// sign is missing or can't be read, makeOwnerKeys throws instead of falling back to plain.
TEST_F(ShareSealerTest, OwnerMaterialFollowsTheStoredEndToEndStateNotWhetherKeysAreLoaded) {
  enum class Form { wrapped, plain, refused };
  struct Case {
    const char* what;
    std::optional<StoredAccountKeys> stored;
    bool storeFails;
    Form form;
    // Defaults to false so that only the row about this record has to name it. It is separate from
    // the stored keys, because two rows have no keys and differ in nothing but this flag: one
    // gives plain material, the other a refusal.
    bool recordedWithoutEncryption = false;
  } cases[] = {
      {"account encrypts, keys usable", testing::storedKeysWith(testing::fixedMasterKey(), true),
       false, Form::wrapped},
      {"account writes plain", testing::storedKeysWith(testing::fixedMasterKey(), false), false,
       Form::plain},
      {"an account recorded without encryption", std::nullopt, false, Form::plain, true},
      // Keys removed under the process, or not there yet: nothing says the account is plain.
      {"no keys and no record", std::nullopt, false, Form::refused},
      // The two ways the keys can be missing while the account encrypts: never plain.
      {"account encrypts, stored key unusable",
       testing::storedKeysWith(SymmetricKey(Bytes(31, 7)), true), false, Form::refused},
      {"key store unreadable", testing::storedKeysWith(testing::fixedMasterKey(), true), true,
       Form::refused},
  };
  Share share = createShare(addNode(DriveNodeType::folder, std::nullopt, "Folder", false).id);
  const std::string shareId = "65a1b2c3d4e5f60718293a4b";
  // The subject, secret and share key are made once and used for all rows, so a different outcome
  // can only come from the key store's state.
  const ShareSubject subject = *sealer.subjectOf(share);
  Bytes secret = ShareLink::newSecret();
  SymmetricKey shareKey = ShareLink::secrets(secret, shareId, std::nullopt).shareKey;
  for (const Case& c : cases) {
    // Changes go to the inner store, past the failure switch, which still has the previous row's
    // value at this point. Both the keys and the unencrypted record are cleared first, or a row
    // that expects neither would inherit them.
    keyStore.inner.deleteAccountKeys();
    keyStore.inner.saveUnencryptedAccount(std::nullopt);
    if (c.stored) keyStore.inner.saveAccountKeys(*c.stored);
    if (c.recordedWithoutEncryption) keyStore.inner.saveUnencryptedAccount(testing::kUserId);
    keyStore.failing = c.storeFails;
    // The reset comes after the store has its new content, so that the ring answers from this
    // row's state and not from keys it loaded for an earlier row.
    keyRing.reset();
    if (c.form == Form::refused) {
      EXPECT_EQ(
          thrownBy<ShareError>([&] { sealer.makeOwnerKeys(secret, shareKey, shareId, subject); }),
          ShareError::keysUnavailable())
          << c.what;
      // A seal built on it sends nothing: neither the secret nor the share key in the clear.
      server.clearLog();
      EXPECT_THROW(sealThroughServer(share, secret), ShareError) << c.what;
      EXPECT_EQ(requestsTo("PUT", "shares/"), 0u) << c.what;
      continue;
    }
    ShareOwnerKeys keys = sealer.makeOwnerKeys(secret, shareKey, shareId, subject);
    if (c.form == Form::wrapped) {
      const auto* wrapped = std::get_if<ShareOwnerKeys::Wrapped>(&keys.value());
      ASSERT_TRUE(wrapped) << c.what;
      // The two wraps are opened independently of each other. The secret is opened with the
      // account's keys and the share key with its wrap key, both for this share id.
      EXPECT_EQ(ShareLink::openSecret(decoded(wrapped->ownerWrap), account, shareId), secret);
      EXPECT_EQ(ShareLink::openShareKey(decoded(wrapped->keyWrap), account.wrapKey(), shareId),
                shareKey);
    } else {
      const auto* plain = std::get_if<ShareOwnerKeys::Plain>(&keys.value());
      ASSERT_TRUE(plain) << c.what;
      // The plain form is nothing but base64url text, so decoding alone must give back the secret
      // and the share key without any account key.
      EXPECT_EQ(decoded(plain->ownerSecret), secret);
      EXPECT_EQ(SymmetricKey(decoded(plain->ownerShareKey)), shareKey);
    }
  }
}

// Every seal is opened here, never by the sealer: with the expected key, label and context it
// opens through the format's own open function; with any other key, label or context of the table
// it does not open at all.
TEST_F(ShareSealerTest, EverySealOpensOnlyWithItsOwnKeyLabelAndContext) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Holiday", true);
  DriveNode file = addNode(DriveNodeType::file, folder.id, "beach.jpg", true);
  Share share = createShare(folder.id);
  Bytes secret = ShareLink::newSecret();
  SymmetricKey shareKey = ShareLink::secrets(secret, share.id, std::nullopt).shareKey;

  ShareOwnerKeys ownerKeys =
      sealer.makeOwnerKeys(secret, shareKey, share.id, *sealer.subjectOf(share));
  const auto& wrapped = std::get<ShareOwnerKeys::Wrapped>(ownerKeys.value());
  // The exposure is read from the owner keys just made, because this share has not been sealed on
  // the server yet and has no stored material to judge by. The static exposureOf exists for this
  // moment; the member function judges a share that already has material.
  Bytes payload = sealer.makeSealedPayload(sealer.resolveRoot(share), shareKey, share.id,
                                           ShareSealer::exposureOf(ownerKeys));
  // The item is sealed from its local row, so the file must be in the database. The result is
  // optional because a row may have nothing that can be sealed under the given exposure.
  std::optional<ShareItemSeal> item =
      sealer.makeRecordItemSeal(*database->nodeById(file.id), shareKey, ShareKeyExposure::endToEnd);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->nodeId, file.id);
  EXPECT_EQ(item->versionId, file.versionId);

  // Through the formats' own open functions, with the expected key and id only.
  EXPECT_EQ(ShareLink::openSecret(decoded(wrapped.ownerWrap), account, share.id), secret);
  EXPECT_EQ(ShareLink::openShareKey(decoded(wrapped.keyWrap), account.wrapKey(), share.id),
            shareKey);
  // A folder's payload has just its name, since a folder has neither a file key nor a MIME type.
  // The file's item below has all three.
  EXPECT_EQ(ShareLink::openPayload(payload, shareKey, share.id),
            (ShareLink::Payload{std::nullopt, "Holiday", std::nullopt}));
  EXPECT_EQ(ShareLink::openItem(decoded(item->sealed), shareKey, file.id),
            (ShareLink::Payload{fileKeys.at(file.id), "beach.jpg", "image/jpeg"}));

  using Label = Seal::Label;
  // The context is the id in byte form. The share's and the file's ids differ, which is what keeps
  // a root payload from opening as an item and the other way round.
  const Bytes shareContext = objectIdBytes(share.id);
  const Bytes itemContext = objectIdBytes(file.id);
  struct Row {
    const char* seal;
    Bytes blob;
    const SymmetricKey* key;
    Label label;
    const Bytes* context;
  } table[] = {
      {"root payload", payload, &shareKey, Label::share, &shareContext},
      {"folder item", decoded(item->sealed), &shareKey, Label::shareItem, &itemContext},
      {"owner secret", decoded(wrapped.ownerWrap), &account.wrapKey(), Label::shareSecret,
       &shareContext},
      {"owner share key", decoded(wrapped.keyWrap), &account.wrapKey(), Label::shareKey,
       &shareContext},
  };
  // The lists hold the same addresses as the rows above. The expectation compares keys and
  // contexts by pointer, so a copy of a key here would count as a different key and turn a correct
  // opening into a failure.
  const SymmetricKey* keys[] = {&shareKey, &account.wrapKey()};
  const Label labels[] = {Label::share, Label::shareItem, Label::shareSecret, Label::shareKey};
  const Bytes* contexts[] = {&shareContext, &itemContext};
  // Each blob is tried with 2 keys, 4 labels and 2 contexts, which makes 16 attempts, and exactly
  // one of them may succeed. Over the four rows that is 64 attempts and 4 openings.
  for (const Row& row : table) {
    for (const SymmetricKey* key : keys) {
      for (Label label : labels) {
        for (const Bytes* context : contexts) {
          bool expected = key == row.key && label == row.label && context == row.context;
          EXPECT_EQ(opensWith(row.blob, *key, label, *context), expected)
              << row.seal << " label " << static_cast<int>(label);
        }
      }
    }
  }
}

// Covers nesting and mixed encryption in one pass: draft.txt lies two levels below the shared
// folder, and notes.md is not encrypted.
TEST_F(ShareSealerTest, SealItemsSealsThePendingItemsBelowTheShareAndCountsWhatTheServerTook) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Project", true);
  DriveNode report = addNode(DriveNodeType::file, folder.id, "report.pdf", true);
  DriveNode sub = addNode(DriveNodeType::folder, folder.id, "Drafts", true);
  DriveNode draft = addNode(DriveNodeType::file, sub.id, "draft.txt", true);
  DriveNode notes = addNode(DriveNodeType::file, folder.id, "notes.md", false);
  Bytes secret = ShareLink::newSecret();
  Share sealed = sealThroughServer(createShare(folder.id), secret);
  // The key unwrapped from the stored owner material must equal the one derived from the secret
  // and the share id. If the two differed, a link holder could not open what the owner's device
  // seals later.
  SymmetricKey shareKey = sealer.unwrapShareKey(sealed);
  EXPECT_EQ(shareKey, ShareLink::secrets(secret, sealed.id, std::nullopt).shareKey);

  SharePendingResponse pending = api.fetchPendingShares();
  ASSERT_EQ(pending.shares.size(), 1u);
  // Four nodes are pending: two files and a folder directly below the share, and one file in that
  // subfolder. The shared folder itself is not among them, because its name travels in the share's
  // payload.
  ASSERT_EQ(pending.shares[0].nodes.size(), 4u);
  EXPECT_EQ(
      sealer.sealItems(pending.shares[0].nodes, sealed, pending.shares[0].generation, shareKey), 4);

  std::map<std::string, ShareItemSeal> items = sealsOf(sealed.id).items;
  ASSERT_EQ(items.size(), 4u);
  struct Expected {
    const DriveNode* node;
    ShareLink::Payload payload;
  } expected[] = {
      {&report, {fileKeys.at(report.id), "report.pdf", "application/pdf"}},
      {&sub, {std::nullopt, "Drafts", std::nullopt}},
      {&draft, {fileKeys.at(draft.id), "draft.txt", "text/plain"}},
      {&notes, {std::nullopt, "notes.md", "text/markdown"}},
  };
  // Encrypted files carry their file key, while the subfolder and the unencrypted notes.md have
  // none. The notes.md name is still sealed, so a link holder reads all names in the same way.
  for (const Expected& e : expected) {
    const ShareItemSeal& item = items.at(e.node->id);
    EXPECT_EQ(item.versionId, e.node->versionId) << e.payload.name;
    EXPECT_EQ(ShareLink::openItem(decoded(item.sealed), shareKey, e.node->id), e.payload);
  }
  // An empty pending list shows that the server accepted the seals for the current versions, so a
  // later pass has nothing to repeat.
  EXPECT_TRUE(api.fetchPendingShares().shares.empty());
}

TEST_F(ShareSealerTest, SealItemsSendsBatchesOf500AndCountsNoRejectedItem) {
  unlock(false);  // plain names and contents: the count is what matters here
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Photos", false);
  Share sealed = sealThroughServer(createShare(folder.id), ShareLink::newSecret());
  SymmetricKey shareKey = sealer.unwrapShareKey(sealed);
  // 1,003 rows below the folder, of which the server knows 1,001: it rejects the other two.
  std::vector<DriveNode> made = server.withState([&](testing::FakeDriveState& state) {
    std::vector<DriveNode> nodes;
    for (int index = 0; index < 1003; ++index) {
      DriveNode& node =
          state.addNode(DriveNodeType::file, folder.id, "p" + std::to_string(index) + ".png");
      // The node is a reference into the server's state, so the version is set there too. The copy
      // is taken afterwards, which gives the local row, the pending entry and the server the same
      // version.
      node.versionId = "v1-" + node.id;
      nodes.push_back(node);
    }
    return nodes;
  });
  // sealItems needs a local row for each item, so the nodes are stored here first. One transaction
  // covers them all.
  database->writer().write([&](Transaction& transaction) {
    for (const DriveNode& node : made) database->applyRemote(transaction, node);
  });
  // Positions 10 and 700 fall into the first and the second batch, so rejections have to be
  // subtracted across batches and not just in one. The nodes are erased on the server only; their
  // local rows remain, so this device still seals and sends them.
  std::set<std::string> unknown{made[10].id, made[700].id};
  server.withState([&](testing::FakeDriveState& state) {
    for (const std::string& id : unknown) state.nodes.erase(id);
  });
  // The list is built by hand from the nodes made above so that it includes the two the server has
  // since erased.
  std::vector<SharePendingNode> nodes;
  for (const DriveNode& node : made) {
    nodes.push_back(SharePendingNode{node.id, folder.id, node.type, node.name, false, std::nullopt,
                                     node.versionId, std::nullopt});
  }
  server.clearLog();
  EXPECT_EQ(sealer.sealItems(nodes, sealed, sealed.generation, shareKey), 1001);

  std::vector<std::size_t> batchSizes;
  // Each batch must name the share's generation, because each is a request of its own that the
  // server has to check. The sizes 500, 500 and 3 add up to 1003 items sent, two more than the
  // count returned.
  for (const testing::RecordedRequest& request : server.requests()) {
    if (request.method != "PUT") continue;
    EXPECT_EQ(request.path, "shares/" + sealed.id + "/items");
    EXPECT_EQ(request.json()["generation"], sealed.generation);
    batchSizes.push_back(request.json()["items"].size());
  }
  EXPECT_EQ(batchSizes, (std::vector<std::size_t>{500, 500, 3}));
  std::map<std::string, ShareItemSeal> items = sealsOf(sealed.id).items;
  EXPECT_EQ(items.size(), 1001u);
  for (const std::string& id : unknown) EXPECT_FALSE(items.contains(id));
}

// A server that lists what it likes as pending must not make this device seal keys the share does
// not cover: only items whose local row lies below the shared folder are sealed, each with the key
// of its own row's header.
TEST_F(ShareSealerTest, PendingItemsOutsideTheShareAreNeverSealed) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Shared", true);
  DriveNode inside = addNode(DriveNodeType::file, folder.id, "inside.txt", true);
  DriveNode privateFolder = addNode(DriveNodeType::folder, std::nullopt, "Private", true);
  DriveNode secretFile = addNode(DriveNodeType::file, privateFolder.id, "secret.txt", true);
  DriveNode notSynced = addNode(DriveNodeType::file, folder.id, "new.txt", true, false);
  Share sealed = sealThroughServer(createShare(folder.id), ShareLink::newSecret());
  SymmetricKey shareKey = sealer.unwrapShareKey(sealed);
  // The parent is passed separately so that a listing can claim another place for a node than its
  // local row has.
  auto pendingOf = [](const DriveNode& node, const std::string& parent) {
    return SharePendingNode{
        node.id,        parent,
        node.type,      std::nullopt,
        true,           node.encryptedName,
        node.versionId, node.enc ? std::optional(node.enc->wrappedKey) : std::nullopt};
  };
  SharePendingNode outside = pendingOf(secretFile, folder.id);  // claimed to be in the folder
  // The shared folder is the root of the share and not an item below it. It belongs in the
  // payload, so an entry for it is skipped.
  SharePendingNode root = pendingOf(folder, "root");            // the shared folder itself
  SharePendingNode unknownHere = pendingOf(notSynced, folder.id);
  SharePendingNode newerVersion = pendingOf(inside, folder.id);
  // The listing names a version other than the local row's. Sealing it would label the key of the
  // old content with the new version, so the item has to wait until this device has the newer row.
  newerVersion.versionId = "v2-" + inside.id;

  server.clearLog();
  // When no item is left after the checks, no request is sent, not even one with an empty list.
  EXPECT_EQ(sealer.sealItems({outside, root, unknownHere, newerVersion}, sealed, sealed.generation,
                             shareKey),
            0);
  EXPECT_EQ(requestsTo("PUT", "shares/"), 0u);

  // An item of the share whose listed key is another file's is sealed with its own key.
  SharePendingNode swapped = pendingOf(inside, folder.id);
  swapped.wrappedKey = secretFile.enc->wrappedKey;
  // A skipped item does not hold up the others: the list still yields one request, with the one
  // item that belongs to the share.
  EXPECT_EQ(sealer.sealItems({outside, swapped}, sealed, sealed.generation, shareKey), 1);
  EXPECT_EQ(requestsTo("PUT", "shares/"), 1u);
  std::map<std::string, ShareItemSeal> items = sealsOf(sealed.id).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(ShareLink::openItem(decoded(items.at(inside.id).sealed), shareKey, inside.id).fileKey,
            fileKeys.at(inside.id));
}

// A share whose owner material is plain has a key the server holds: nothing end-to-end (a file
// key, an encrypted name) is ever sealed under it, whatever the server lists.
TEST_F(ShareSealerTest, EndToEndMaterialIsNeverSealedUnderAKeyTheServerHolds) {
  // The folder itself is plain, so its share can exist in plain form, while two of its three
  // children are encrypted. The second share has an encrypted file as its root, which tests the
  // payload instead of the items.
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Team", false);
  addNode(DriveNodeType::file, folder.id, "plan.txt", true);
  addNode(DriveNodeType::folder, folder.id, "Budget", true);
  DriveNode plainFile = addNode(DriveNodeType::file, folder.id, "readme.txt", false);
  DriveNode encryptedRoot = addNode(DriveNodeType::file, std::nullopt, "keys.txt", true);
  Bytes secret = ShareLink::newSecret();
  Share folderShare = makePlainOnServer(createShare(folder.id).id, secret);
  Share fileShare = makePlainOnServer(createShare(encryptedRoot.id).id, secret);
  SymmetricKey folderKey = sealer.unwrapShareKey(folderShare);
  // The exposure is judged from the share's stored material together with the key. Plain material
  // makes the key readable by the server, even though this device unwrapped it without trouble.
  EXPECT_EQ(sealer.exposureOf(folderShare, folderKey), ShareKeyExposure::serverReadable);

  SharePendingResponse pending = api.fetchPendingShares();
  ASSERT_EQ(pending.shares.size(), 2u);
  server.clearLog();
  std::vector<SharePendingNode> endToEndOnly;
  // Index 0 is taken to be the folder's share. Its encrypted children are tried alone first, to
  // show that nothing is sent, and then with the plain file, to show that they are left out of a
  // request that is sent.
  for (const SharePendingNode& node : pending.shares[0].nodes) {
    if (node.id != plainFile.id) endToEndOnly.push_back(node);
  }
  EXPECT_EQ(sealer.sealItems(endToEndOnly, folderShare, folderShare.generation, folderKey), 0);
  EXPECT_EQ(requestsTo("PUT", "shares/"), 0u);

  EXPECT_EQ(
      sealer.sealItems(pending.shares[0].nodes, folderShare, folderShare.generation, folderKey), 1);
  std::map<std::string, ShareItemSeal> items = sealsOf(folderShare.id).items;
  EXPECT_EQ(items.size(), 1u);
  EXPECT_TRUE(items.contains(plainFile.id));

  server.clearLog();
  // An item that can't be sealed is skipped and merely lowers the count, but the payload is a
  // single value with nothing to skip, so sealPayload throws. It does so before the PUT, and the
  // server's payload stays unset.
  SymmetricKey fileKey = sealer.unwrapShareKey(fileShare);
  EXPECT_EQ(
      thrownBy<ShareError>([&] { sealer.sealPayload(fileShare, fileShare.generation, fileKey); }),
      ShareError::keysUnavailable());
  EXPECT_EQ(requestsTo("PUT", "shares/"), 0u);
  EXPECT_FALSE(sealsOf(fileShare.id).payload);
}

// endToEnd has to be proven: the wrapped material must open for this very share and give this very
// key, with no plain key beside it. Everything else counts as serverReadable, the answer that
// withholds file keys.
TEST_F(ShareSealerTest, OnlyAKeyThatItsWrappedMaterialHoldsIsEndToEnd) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "A", false);
  DriveNode other = addNode(DriveNodeType::folder, std::nullopt, "B", false);
  Bytes secret = ShareLink::newSecret();
  Share share = sealThroughServer(createShare(folder.id), secret);
  Share otherShare = sealThroughServer(createShare(other.id), ShareLink::newSecret());
  SymmetricKey key = sealer.unwrapShareKey(share);

  Share replayed = share;  // another share's material, which opens only for that share's id
  replayed.ownerWrap = otherShare.ownerWrap;
  replayed.keyWrap = otherShare.keyWrap;
  // The wrapped material here is intact and would open to the right key. The plain copy beside it
  // decides the matter, because the server can read the key from there.
  Share withPlainToo = share;
  withPlainToo.ownerShareKey = base64URLEncode(key.bytes());
  Share plain = share;
  plain.ownerWrap.reset();
  plain.keyWrap.reset();
  plain.ownerSecret = base64URLEncode(secret);
  plain.ownerShareKey = base64URLEncode(key.bytes());
  struct Case {
    const char* what;
    const Share* share;
    SymmetricKey key;
    ShareKeyExposure exposure;
  } cases[] = {
      {"wrapped, its own key", &share, key, ShareKeyExposure::endToEnd},
      {"wrapped, another key", &share, SymmetricKey::random(), ShareKeyExposure::serverReadable},
      {"replayed material", &replayed, key, ShareKeyExposure::serverReadable},
      {"plain key beside the wrapped one", &withPlainToo, key, ShareKeyExposure::serverReadable},
      {"plain material", &plain, key, ShareKeyExposure::serverReadable},
  };
  for (const Case& c : cases) EXPECT_EQ(sealer.exposureOf(*c.share, c.key), c.exposure) << c.what;

  // The same share and key were endToEnd a moment ago. Without account keys the wrap can't be
  // opened to compare, so the answer falls back to serverReadable although nothing about the share
  // has changed.
  keyStore.inner.deleteAccountKeys();
  keyRing.reset();
  EXPECT_EQ(sealer.exposureOf(share, key), ShareKeyExposure::serverReadable);
}

TEST_F(ShareSealerTest, OwnerMaterialReadsBackInBothForms) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Docs", false);
  Bytes secret = ShareLink::newSecret();
  Share wrapped = sealThroughServer(createShare(folder.id), secret);
  // The plain share is a copy that holds the same secret and key in the other form, so both shares
  // must read back to identical values.
  Share plain = wrapped;
  plain.ownerWrap.reset();
  plain.keyWrap.reset();
  plain.ownerSecret = base64URLEncode(secret);
  plain.ownerShareKey = base64URLEncode(sealer.unwrapShareKey(wrapped).bytes());
  SymmetricKey shareKey = ShareLink::secrets(secret, wrapped.id, std::nullopt).shareKey;
  for (const Share* share : {&wrapped, &plain}) {
    EXPECT_EQ(sealer.unwrapShareKey(*share), shareKey);
    EXPECT_EQ(sealer.shareSecret(*share), secret);
  }

  // A new share has no owner material until it is sealed. That is reported as not ready, which is
  // a different case from material that exists but can't be opened.
  Share unsealed = createShare(addNode(DriveNodeType::file, std::nullopt, "x", false).id);
  EXPECT_STREQ(thrownBy<ShareError>([&] { sealer.unwrapShareKey(unsealed); })->what(),
               "This link isn't ready yet.");
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.shareSecret(unsealed); }), ShareError::notSealed());

  Share badText = plain;
  // The text is valid apart from the added padding sign. Base64url is accepted only without
  // padding here, and malformed text is reported as a crypto error and not as a ShareError.
  badText.ownerShareKey = *plain.ownerShareKey + "=";
  EXPECT_EQ(thrownBy<E2ECryptoError>([&] { sealer.unwrapShareKey(badText); }),
            E2ECryptoError::invalidInput("invalid base64url"));

  // The share is sealed and its material is present, but the keys to open it are gone. The error
  // must therefore be keysUnavailable and not notSealed.
  keyStore.inner.deleteAccountKeys();
  keyRing.reset();
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.unwrapShareKey(wrapped); }),
            ShareError::keysUnavailable());
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.shareSecret(wrapped); }),
            ShareError::keysUnavailable());
}

// A plain share key of another length than 32 bytes would select a weaker cipher or make the
// cipher read past the key: it is refused, and nothing is sealed with it.
TEST_F(ShareSealerTest, APlainShareKeyMustHaveExactly32Bytes) {
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "short.txt", false);
  Share share = createShare(file.id);
  // The lengths lie on both sides of 32, with 31 and 33 right next to it. Length 0 encodes to an
  // empty string, which must count as a present key of 0 bytes and not as a missing one.
  for (std::size_t length : {0u, 16u, 24u, 31u, 33u, 64u}) {
    // The share first gets complete plain material, and then only the key text is replaced, so the
    // length is the one thing that can cause the refusal.
    makePlainOnServer(share.id, ShareLink::newSecret());
    server.withState([&](testing::FakeDriveState& state) {
      state.shares.at(share.id).ownerShareKey = base64URLEncode(Bytes(length, 0x5a));
    });
    server.clearLog();
    // As a maintenance pass goes: the share list, then the key, then the payload.
    auto attempt = [&] {
      // The key is unwrapped while the arguments of sealPayload are evaluated, so a bad length
      // throws before sealPayload starts and no further request is made.
      for (const Share& listed : api.listShares()) {
        sealer.sealPayload(listed, listed.generation, sealer.unwrapShareKey(listed));
      }
    };
    EXPECT_EQ(
        thrownBy<E2ECryptoError>(attempt),
        E2ECryptoError::invalidInput("share key must be 32 bytes, got " + std::to_string(length)));
    EXPECT_EQ(server.requestCount(), 1u);  // the share list only
    EXPECT_EQ(requestsTo("GET", "shares"), 1u);
  }
  // The counterpart to the loop: the same repeated byte at the right length is accepted, so the
  // refusals above depend on the length and not on the content.
  server.withState([&](testing::FakeDriveState& state) {
    state.shares.at(share.id).ownerShareKey = base64URLEncode(Bytes(32, 0x5a));
  });
  EXPECT_EQ(sealer.unwrapShareKey(api.listShares().at(0)), SymmetricKey(Bytes(32, 0x5a)));
}

TEST_F(ShareSealerTest, ResolveRootTakesTheServersNodeOrTheLocalUploadRow) {
  DriveNode plainFile = addNode(DriveNodeType::file, std::nullopt, "a.txt", false);
  DriveNode encryptedFolder = addNode(DriveNodeType::folder, std::nullopt, "Vault", true);
  // Encrypted on the server and not readable here: its row was stored without a name.
  DriveNode unreadable = addNode(DriveNodeType::file, std::nullopt, "lost.txt", true, false);
  // The name is encrypted under a different master key, so this account can't decrypt it. This has
  // to happen before the node is copied into the database below, or the local row would be stored
  // from the old name.
  server.withState([&](testing::FakeDriveState& state) {
    state.nodes.at(unreadable.id).encryptedName =
        base64URLEncode(AccountKeys(SymmetricKey(Bytes(32, 3))).encryptName("lost.txt"));
  });
  database->applyRemote(server.withState(
      [&](testing::FakeDriveState& state) { return state.nodes.at(unreadable.id); }));
  UploadRecord upload(std::nullopt, 100, "staging-1", std::nullopt, "root", "movie.mp4", 10,
                      "video/mp4", std::nullopt, UploadStatus::uploading, clock->now());
  upload.uploadId = "upload-1";
  upload.versionId = "v-upload-1";
  database->insertUpload(upload);
  // The copy differs in its upload id and in having no version. Without a version a payload could
  // not say which content it belongs to, so such a row is treated like an upload that no longer
  // exists.
  UploadRecord noVersion = upload;
  noVersion.uploadId = "upload-2";
  noVersion.versionId.reset();
  database->insertUpload(noVersion);

  using Root = ShareSealer::Root;
  Share uploadShare = api.createUploadShare("upload-1", std::nullopt);
  EXPECT_EQ(sealer.resolveRoot(createShare(plainFile.id)),
            (Root{false, "a.txt", plainFile.versionId, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(sealer.resolveRoot(createShare(encryptedFolder.id)),
            (Root{true, "Vault", std::nullopt, std::nullopt, std::nullopt, true}));
  // An upload's root takes its name, version and MIME type from the local upload row. The roots
  // taken from nodes above have no MIME type.
  EXPECT_EQ(sealer.resolveRoot(uploadShare),
            (Root{false, "movie.mp4", "v-upload-1", std::nullopt, "video/mp4", false}));
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.resolveRoot(createShare(unreadable.id)); }),
            ShareError::unreadable());
  for (const char* uploadId : {"upload-2", "upload-gone"}) {
    EXPECT_EQ(thrownBy<ShareError>(
                  [&] { sealer.resolveRoot(api.createUploadShare(uploadId, std::nullopt)); }),
              ShareError::uploadReplaced());
  }
  // A share that names neither a node nor an upload has no root to look up, and gets the same
  // error as a replaced upload.
  Share neither = uploadShare;
  neither.uploadId.reset();
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.resolveRoot(neither); }),
            ShareError::uploadReplaced());
}

// The server names the header of a shared file; a hostile one could name another file's, whose
// key the link would then hand to its holders. The header comes from the local row of the version
// the server names; without such a row nothing is sealed.
TEST_F(ShareSealerTest, AFilesKeyNeverComesFromTheServersHeader) {
  DriveNode shared = addNode(DriveNodeType::file, std::nullopt, "shared.txt", true);
  DriveNode secret = addNode(DriveNodeType::file, std::nullopt, "secret.txt", true);
  Share share = createShare(shared.id);
  // Only the server's copy gets the other file's header. The local row keeps its own, so the
  // comparison below shows which of the two was used.
  server.withState([&](testing::FakeDriveState& state) {
    state.nodes.at(shared.id).enc = state.nodes.at(secret.id).enc;
  });
  EXPECT_EQ(sealer.resolveRoot(share).enc, database->nodeById(shared.id)->enc);
  Bytes linkSecret = ShareLink::newSecret();
  Share sealed = sealThroughServer(share, linkSecret);
  SymmetricKey shareKey = ShareLink::secrets(linkSecret, sealed.id, std::nullopt).shareKey;
  // Follows the key through to the sealed payload: what a link holder would open contains the
  // shared file's key, even though the server names the other file's header.
  EXPECT_EQ(
      ShareLink::openPayload(decoded(sealsOf(sealed.id).payload), shareKey, sealed.id).fileKey,
      fileKeys.at(shared.id));

  // A version this device does not hold: refused before anything is sent.
  server.withState([&](testing::FakeDriveState& state) {
    state.nodes.at(shared.id).versionId = "v9-" + shared.id;
  });
  // The share object was fetched before the version changed, and the local database is untouched.
  // The refusal therefore shows that resolveRoot asks the server for the node again instead of
  // relying on what it saw earlier.
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.resolveRoot(sealed); }), ShareError::unreadable());
  server.clearLog();
  EXPECT_THROW(sealer.sealPayload(sealed, sealed.generation, shareKey), ShareError);
  EXPECT_EQ(requestsTo("PUT", "shares/"), 0u);
}

// File-key wraps name no node, so a server may list a file with another file's wrapped key. For a
// version this device uploaded, the header it made stays: neither the completion's answer nor a
// later listing of that version replaces it, and a link of the file carries the key this device
// drew. A version uploaded elsewhere takes the server's header, as any other file's does.
TEST_F(ShareSealerTest, AListingOfThisDevicesOwnVersionKeepsTheHeaderItMade) {
  DriveNode secret = addNode(DriveNodeType::file, std::nullopt, "secret.txt", true);
  const FileEncryption secretHeader = *secret.enc;
  // The file exists only locally at first and has no server id. Its inode is what connects this
  // row, the upload and the later completion.
  NodeRecord local = database->createLocal(NodeRecord::rootInode, "mine.txt", "text/plain");
  NewFileKey own = keyRing.newFileKey();
  UploadRecord upload(std::nullopt, *local.inode, "staging-mine", std::nullopt, "root", "mine.txt",
                      5, "text/plain", std::nullopt, UploadStatus::uploading, clock->now());
  upload.uploadId = "upload-mine";
  upload.versionId = "v1-mine";
  // The header made here is recorded on the upload row together with the version id. This is how
  // the device can later recognise that version as its own.
  upload.enc = own.encryption;
  // The stored row is assigned back because inserting gives it the id that applyCompletedUpload
  // needs below.
  upload = database->insertUpload(upload);
  DriveNode mine = server.withState([&](testing::FakeDriveState& state) {
    DriveNode& stored = state.addNode(DriveNodeType::file, std::nullopt, "mine.txt");
    stored.versionId = "v1-mine";
    stored.name.reset();
    stored.encrypted = true;
    stored.encryptedName = base64URLEncode(account.encryptName("mine.txt"));
    stored.enc = secretHeader;
    return stored;
  });
  // The server's node has only an encrypted name, so the copy used as the completion's answer gets
  // the readable one. Its header is still the secret file's, which is the value that must not be
  // taken over.
  DriveNode answered = mine;
  answered.name = "mine.txt";
  database->writer().write([&](Transaction& transaction) {
    applyCompletedUpload(*database, transaction, CompleteUploadResponse{answered, false},
                         *local.inode, *upload.id, std::nullopt, "v1-mine");
  });
  // The lookup by server id works because the completion has tied the local row to the node. The
  // row must still have the header from the upload.
  EXPECT_EQ(database->nodeById(mine.id)->enc, own.encryption);

  storeLocally(mine, "mine.txt");  // the pull lists the version with the secret file's header
  EXPECT_EQ(database->nodeById(mine.id)->enc, own.encryption);
  Bytes linkSecret = ShareLink::newSecret();
  Share sealed = sealThroughServer(createShare(mine.id), linkSecret);
  SymmetricKey shareKey = ShareLink::secrets(linkSecret, sealed.id, std::nullopt).shareKey;
  EXPECT_EQ(
      ShareLink::openPayload(decoded(sealsOf(sealed.id).payload), shareKey, sealed.id).fileKey,
      own.key);

  // This version did not come from an upload of this device, so there is no own header to protect.
  // Keeping the old one would leave the row with a key that does not open the new content.
  SymmetricKey later = newVersion(mine, "mine.txt");
  std::optional<NodeRecord> row = database->nodeById(mine.id);
  EXPECT_EQ(row->enc, server.withState([&](testing::FakeDriveState& state) {
    return state.nodes.at(mine.id).enc;
  }));
  // Own headers are looked up by node and version together. Having made v1 gives this device no
  // claim on v2 of the same file.
  EXPECT_EQ(database->writer().read([&](Transaction& transaction) {
    return database->ownHeader(transaction, mine.id, "v2-" + mine.id);
  }),
            std::nullopt);
  EXPECT_EQ(keyRing.fileKey(*row->enc), later);
}

TEST_F(ShareSealerTest, SealPayloadSendsTheRootsNewPayloadForTheGivenGeneration) {
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "paper.pdf", true);
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Papers", true);
  Share fileShare = sealThroughServer(createShare(file.id), ShareLink::newSecret());
  Share folderShare = sealThroughServer(createShare(folder.id), ShareLink::newSecret());

  // The file gets a new version, which this device has synced: the server flags the payload
  // stale.
  SymmetricKey newKey = newVersion(file, "paper.pdf");
  SharePendingResponse pending = api.fetchPendingShares();
  // Only the file's share is listed. The folder has no version that could go stale and no children
  // waiting for a seal.
  ASSERT_EQ(pending.shares.size(), 1u);
  EXPECT_TRUE(pending.shares[0].payloadStale);

  SymmetricKey fileShareKey = sealer.unwrapShareKey(fileShare);
  // The generation comes from the pending list, so the payload is sent for the state of the share
  // that the server reported as stale.
  sealer.sealPayload(fileShare, pending.shares[0].generation, fileShareKey);
  testing::FakeShareSeals seals = sealsOf(fileShare.id);
  EXPECT_EQ(seals.payloadVersionId, "v2-" + file.id);
  EXPECT_EQ(ShareLink::openPayload(decoded(seals.payload), fileShareKey, fileShare.id),
            (ShareLink::Payload{newKey, "paper.pdf", "application/pdf"}));
  EXPECT_TRUE(api.fetchPendingShares().shares.empty());

  SymmetricKey folderShareKey = sealer.unwrapShareKey(folderShare);
  sealer.sealPayload(folderShare, folderShare.generation, folderShareKey);
  // A folder has no version, so the request's versionId is null. The last logged request is the
  // PUT, because resolving the root comes before sending.
  EXPECT_EQ(server.requests().back().json()["versionId"], nullptr);
  EXPECT_EQ(ShareLink::openPayload(decoded(sealsOf(folderShare.id).payload), folderShareKey,
                                   folderShare.id),
            (ShareLink::Payload{std::nullopt, "Papers", std::nullopt}));

  // One generation behind stands for a share that was changed elsewhere in the meantime. The
  // server refuses it, and the refusal reaches the caller as an APIError with its code intact, so
  // the caller can tell it from a local ShareError.
  std::optional<APIError> refused = thrownBy<APIError>(
      [&] { sealer.sealPayload(folderShare, folderShare.generation - 1, folderShareKey); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, DriveErrorCode::shareChanged());
}

TEST_F(ShareSealerTest, LinkURLCarriesTheSixteenByteSecretAsItsFragment) {
  const std::string shareId = "65a1b2c3d4e5f60718293a4b";
  Bytes secret(16);
  // The bytes run from 0xf0 to 0xff so that the text needs both characters in which base64url
  // differs from plain base64. For example, fc fd fe becomes "_P3-", where plain base64 would give
  // "/P3+".
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xf0 + i);
  std::string url = ShareSealer::linkURL(shareId, secret, webBase()).absoluteString();
  EXPECT_EQ(url, std::string(kWebBase) + "s/" + shareId + "#" + base64URLEncode(secret));
  std::string fragment = url.substr(url.find('#') + 1);
  // 16 bytes are 128 bits, and at 6 bits a character that takes 22 characters. Padding would make
  // it 24, so the length and the missing "=" are checked together.
  EXPECT_EQ(fragment.size(), 22u);
  EXPECT_EQ(fragment.find('='), std::string::npos);
  EXPECT_EQ(ShareLink::parseFragment(fragment), secret);

  EXPECT_EQ(
      thrownBy<E2ECryptoError>([&] { ShareSealer::linkURL(shareId, Bytes(15, 1), webBase()); }),
      E2ECryptoError::invalidInput("share secret must be 16 bytes, got 15"));

  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "f.txt", false);
  Bytes linkSecret = ShareLink::newSecret();
  Share sealed = sealThroughServer(createShare(file.id), linkSecret);
  // The member function reads the secret back from the share's owner material. It must build the
  // same link as the static function does from the original secret, or copying a link again later
  // would give a different one.
  EXPECT_EQ(sealer.linkURL(sealed, webBase()),
            ShareSealer::linkURL(sealed.id, linkSecret, webBase()));
}

TEST(MimeTypeForName, NamesTheSystemsTypeOfTheExtension) {
  // Only the last path component counts, with a trailing slash ignored: "folder.pdf/" has a type,
  // while "dir.pdf/readme" has none. The text after the last dot decides, in either case, so
  // "archive.tar.gz" is gzip. A missing, empty or unknown extension gives no type instead of a
  // generic default.
  struct Case {
    const char* name;
    std::optional<std::string> type;
  } cases[] = {
      {"report.pdf", "application/pdf"},
      {"PHOTO.JPG", "image/jpeg"},
      {"a.b.c.txt", "text/plain"},
      {"archive.tar.gz", "application/gzip"},
      {"folder.pdf/", "application/pdf"},
      {"dir.pdf/readme", std::nullopt},
      {"README", std::nullopt},
      {"trailing.", std::nullopt},
      {"", std::nullopt},
      {"file.no-such-extension", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mimeTypeForName(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace varnel
