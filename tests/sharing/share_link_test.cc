// New links against the fake server. What the server keeps is opened here as a link's holder
// would: with the secret taken from the link's URL alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/sharing/share_sealer.h"
#include "tests/sharing/sharing_fixture.h"
#include "tests/support/thrown_error.h"

namespace varnel {
namespace {

using testing::decoded;
using testing::FakeResponse;
using testing::OpenedLink;
using testing::thrownBy;
using testing::webBase;

class ShareLinkTest : public testing::SharingFixture {
 protected:
  // The progress reports of one sealing run.
  std::vector<ShareSealProgress> reports;
  ShareSealer::ProgressHandler recordProgress = [this](const ShareSealProgress& progress) {
    reports.push_back(progress);
  };

  // The body of the one seal request the server received.
  nlohmann::json sealBody() {
    std::vector<nlohmann::json> bodies;
    for (const testing::RecordedRequest& request : server.requests()) {
      if (request.method == "PUT" && request.path.ends_with("/seal")) {
        bodies.push_back(request.json());
      }
    }
    EXPECT_EQ(bodies.size(), 1u);
    return bodies.empty() ? nlohmann::json() : bodies.back();
  }

  // The link secret the wrapped owner material of `share` holds, opened with the account's keys.
  Bytes ownerSecretOf(const Share& share) {
    return ShareLink::openSecret(decoded(share.ownerWrap), account, share.id);
  }

  // The share as the server now has it.
  Share serverShare(const std::string& id) {
    return server.withState([&](testing::FakeDriveState& state) { return state.shares.at(id); });
  }
};

// What a link's holder has: the share's id and its secret, read from the URL alone.
struct Holder {
  std::string shareId;
  Bytes secret;
  ShareLink::Secrets secrets;
};

Holder holderOf(const Url& url, const std::optional<std::string>& password = std::nullopt) {
  const std::string& text = url.absoluteString();
  std::size_t hash = text.find('#');
  std::string path = text.substr(0, hash);
  std::string shareId = path.substr(path.rfind('/') + 1);
  Bytes secret = ShareLink::parseFragment(text.substr(hash + 1));
  ShareLink::Secrets secrets = ShareLink::secrets(secret, shareId, password);
  return Holder{shareId, secret, secrets};
}

TEST_F(ShareLinkTest, AFolderOf1234RowsGoes500InlineThenInRoundsAndOpensFromItsURL) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Album", true);
  addFiles(folder.id, 1200, true, "photo");
  DriveNode deep = addNode(DriveNodeType::folder, folder.id, "Deep", true);
  names.insert_or_assign(deep.id, "Deep");
  addFiles(deep.id, 33, true, "deep");
  std::vector<NodeRecord> rows = database->descendants(folder.id);
  ASSERT_EQ(rows.size(), 1234u);

  server.clearLog();
  Share share = sealer.createNodeLink(folder.id, recordProgress);

  EXPECT_EQ(reports, (std::vector<ShareSealProgress>{{500, 1234}, {1000, 1234}, {1234, 1234}}));
  nlohmann::json body = sealBody();
  ASSERT_EQ(body["items"].size(), 500u);
  for (std::size_t index = 0; index < 500; ++index) {
    EXPECT_EQ(body["items"][index]["nodeId"], *rows[index].id) << "not in depth order at " << index;
  }
  EXPECT_EQ(body["versionId"], nullptr);
  EXPECT_EQ(body["passwordProtected"], false);
  EXPECT_TRUE(api.fetchPendingShares().shares.empty());

  // The holder, given only the URL: the access hash matches, the payload opens, and every item
  // below the folder opens to its own name and file key.
  Holder holder = holderOf(sealer.linkURL(share, webBase()));
  EXPECT_EQ(holder.shareId, share.id);
  testing::FakeShareSeals seals = sealsOf(share.id);
  EXPECT_EQ(seals.accessHash, holder.secrets.accessHash);
  EXPECT_EQ(ShareLink::openPayload(decoded(seals.payload), holder.secrets.shareKey, share.id),
            (ShareLink::Payload{std::nullopt, "Album", std::nullopt}));
  ASSERT_EQ(seals.items.size(), 1234u);
  for (const NodeRecord& row : rows) {
    const ShareItemSeal& item = seals.items.at(*row.id);
    ShareLink::Payload payload =
        ShareLink::openItem(decoded(item.sealed), holder.secrets.shareKey, *row.id);
    EXPECT_EQ(payload.name, names.at(*row.id));
    if (row.isFolder()) {
      EXPECT_EQ(payload.fileKey, std::nullopt);
      EXPECT_EQ(item.versionId, std::nullopt);
    } else {
      EXPECT_EQ(payload.fileKey, fileKeys.at(*row.id)) << payload.name;
      EXPECT_EQ(item.versionId, row.versionId);
    }
  }
}

TEST_F(ShareLinkTest, AFileLinkCarriesItsVersionAndAnEmptyFolderAnEmptyItemList) {
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "song.mp3", true);
  server.clearLog();
  Share fileShare = sealer.createNodeLink(file.id, recordProgress);
  nlohmann::json body = sealBody();
  EXPECT_EQ(body["versionId"], *file.versionId);
  EXPECT_FALSE(body.contains("items"));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(server.count("GET", "shares/pending"), 0u);
  Holder holder = holderOf(sealer.linkURL(fileShare, webBase()));
  EXPECT_EQ(ShareLink::openPayload(decoded(sealsOf(fileShare.id).payload), holder.secrets.shareKey,
                                   fileShare.id),
            (ShareLink::Payload{fileKeys.at(file.id), "song.mp3", "audio/mpeg"}));

  DriveNode empty = addNode(DriveNodeType::folder, std::nullopt, "Nothing", true);
  server.clearLog();
  sealer.createNodeLink(empty.id, recordProgress);
  body = sealBody();
  EXPECT_EQ(body["items"], nlohmann::json::array());
  EXPECT_EQ(body["versionId"], nullptr);
  EXPECT_EQ(reports, (std::vector<ShareSealProgress>{{0, 0}}));
  EXPECT_EQ(server.count("GET", "shares/pending"), 1u);
}

TEST_F(ShareLinkTest, ASealedShareComesBackAsItIsAndAPendingOneGetsAFreshSecret) {
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "a.txt", true);
  Share first = sealer.createNodeLink(file.id);
  server.clearLog();
  Share again = sealer.createNodeLink(file.id);
  EXPECT_EQ(again, first);
  EXPECT_EQ(server.requestCount(), 1u) << "only the POST";

  // Pending again, though it still carries owner material: sealed anew with another secret.
  server.withState([&](testing::FakeDriveState& state) {
    state.shares.at(first.id).status = ShareStatus("pending");
  });
  Share resealed = sealer.createNodeLink(file.id);
  EXPECT_TRUE(resealed.isSealed());
  EXPECT_NE(ownerSecretOf(resealed), ownerSecretOf(first));
  EXPECT_EQ(resealed.generation, first.generation + 1);
}

TEST_F(ShareLinkTest, AnEmptyPasswordSealsLikeNoneAndTheLinkKeepsItsSecret) {
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "b.txt", true);
  Share share = sealer.createNodeLink(file.id);
  Url url = sealer.linkURL(share, webBase());
  struct Case {
    std::optional<std::string> password;
    bool protectedByIt;
  } cases[] = {{std::nullopt, false}, {"", false}, {"correct horse", true}};
  std::vector<std::string> hashes;
  for (const Case& c : cases) {
    server.clearLog();
    share = sealer.resumeSeal(c.password, share);
    nlohmann::json body = sealBody();
    EXPECT_EQ(body["passwordProtected"], c.protectedByIt);
    hashes.push_back(body["accessHash"]);
    EXPECT_EQ(sealer.linkURL(share, webBase()), url);
  }
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_EQ(hashes[0], holderOf(url).secrets.accessHash);
  EXPECT_EQ(hashes[2], holderOf(url, "correct horse").secrets.accessHash);
}

// A secret the server was once given in the clear is no secret from it: a reseal while the
// account encrypts its writes makes a new one, so that the new share key is the owner's alone. An
// account that writes in the clear keeps its link as it is.
TEST_F(ShareLinkTest, ResumeSealReplacesASecretTheServerHeldInTheClear) {
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "c.txt", true);
  Share share = sealer.createNodeLink(file.id);
  Bytes plainSecret = ShareLink::newSecret();
  Share plain = makePlainOnServer(share.id, plainSecret);

  Share resealed = sealer.resumeSeal(std::nullopt, plain);
  ASSERT_TRUE(resealed.ownerWrap);
  EXPECT_FALSE(resealed.ownerSecret);
  Bytes secret = ownerSecretOf(resealed);
  EXPECT_NE(secret, plainSecret);
  EXPECT_EQ(
      ShareLink::openPayload(decoded(sealsOf(share.id).payload),
                             ShareLink::secrets(secret, share.id, std::nullopt).shareKey, share.id)
          .fileKey,
      fileKeys.at(file.id));

  unlock(false);
  DriveNode open = addNode(DriveNodeType::file, std::nullopt, "open.txt", false);
  Share openShare = sealer.createNodeLink(open.id);
  Url url = sealer.linkURL(openShare, webBase());
  Share openResealed = sealer.resumeSeal("pw", openShare);
  EXPECT_EQ(openResealed.ownerSecret, openShare.ownerSecret);
  EXPECT_EQ(sealer.linkURL(openResealed, webBase()), url);
}

// A server that answers the creation of a link as sealed already, with plain owner material, has
// chosen the link's secret itself. On an account that encrypts its writes the link is sealed
// again with a secret made here, which the server receives only wrapped; the URL carries that
// secret and opens. Only an account that writes in the clear takes such a link as it is.
TEST_F(ShareLinkTest, ALinkTheServerSealedInTheClearGetsASecretOfThisDevice) {
  const Bytes serverSecret = ShareLink::newSecret();
  UploadRecord row(std::nullopt, 100, "staging-3", std::nullopt, "root", "memo.txt", 10,
                   std::nullopt, std::nullopt, UploadStatus::uploading, clock->now());
  row.uploadId = "upload-3";
  row.versionId = "v-upload-3";
  database->insertUpload(row);
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "ledger.txt", true);
  struct Case {
    const char* what;
    std::function<Share()> create;  // the server's share of the item
    std::function<Share()> link;    // the link as this device makes it
    ShareLink::Payload payload;     // what its holder opens
  } cases[] = {
      {"a node",
       [&] { return createShare(file.id); },
       [&] { return sealer.createNodeLink(file.id); },
       {fileKeys.at(file.id), "ledger.txt", "text/plain"}},
      {"an uploading file",
       [&] { return api.createUploadShare("upload-3", std::nullopt); },
       [&] { return sealer.createUploadLink(row); },
       {std::nullopt, "memo.txt", "text/plain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Share chosen = makePlainOnServer(c.create().id, serverSecret);
    server.clearLog();
    Share share = c.link();
    Url url = sealer.linkURL(share, webBase());
    Holder holder = holderOf(url);
    EXPECT_NE(holder.secret, serverSecret);
    EXPECT_EQ(ownerSecretOf(share), holder.secret);
    EXPECT_GT(share.generation, chosen.generation);
    nlohmann::json body = sealBody();
    EXPECT_TRUE(body.contains("ownerWrap") && body.contains("keyWrap"));
    EXPECT_FALSE(body.contains("ownerSecret") || body.contains("ownerShareKey"));
    for (const testing::RecordedRequest& request : server.requests()) {
      EXPECT_EQ(request.body.find(base64URLEncode(holder.secret)), std::string::npos)
          << request.method << " " << request.path;
      EXPECT_EQ(request.body.find(base64URLEncode(holder.secrets.shareKey.bytes())),
                std::string::npos)
          << request.method << " " << request.path;
    }
    std::optional<OpenedLink> opened = openAsHolder(url);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload, c.payload);
  }

  // Another device's seal met after "SHARE_CHANGED" counts only when it is not in the clear.
  DriveNode raced = addNode(DriveNodeType::file, std::nullopt, "raced.txt", true);
  Share rivalShare = createShare(raced.id);
  makePlainOnServer(rivalShare.id, serverSecret);
  server.script("POST", "shares", {FakeResponse::json(201, APICoding::encodeJSON(rivalShare))});
  server.script("PUT", "shares/" + rivalShare.id + "/seal",
                {FakeResponse::error(409, "The share changed", "SHARE_CHANGED")});
  std::optional<APIError> error = thrownBy<APIError>([&] { sealer.createNodeLink(raced.id); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, DriveErrorCode::shareChanged());

  unlock(false);
  DriveNode open = addNode(DriveNodeType::file, std::nullopt, "open.txt", false);
  Share openChosen = makePlainOnServer(createShare(open.id).id, serverSecret);
  server.clearLog();
  EXPECT_EQ(sealer.createNodeLink(open.id), openChosen);
  EXPECT_EQ(server.requestCount(), 1u) << "only the POST";
}

TEST_F(ShareLinkTest, ShareChangedInTheMiddleOfEachOperation) {
  // createNodeLink: another device sealed the share between its POST and this seal.
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "d.txt", true);
  Share pending = api.createShare(file.id, std::nullopt);
  Share theirs = sealThroughServer(pending, ShareLink::newSecret());
  server.script("POST", "shares", {FakeResponse::json(201, APICoding::encodeJSON(pending))});
  Share got = sealer.createNodeLink(file.id);
  EXPECT_EQ(got.ownerWrap, theirs.ownerWrap);
  EXPECT_EQ(got.generation, theirs.generation);

  // ... and when the share is still not sealed, the change is the caller's to see.
  DriveNode other = addNode(DriveNodeType::file, std::nullopt, "e.txt", true);
  Share otherShare = api.createShare(other.id, std::nullopt);
  server.script("PUT", "shares/" + otherShare.id + "/seal",
                {FakeResponse::error(409, "The share changed", "SHARE_CHANGED")});
  std::optional<APIError> error = thrownBy<APIError>([&] { sealer.createNodeLink(other.id); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, DriveErrorCode::shareChanged());

  // resumeSeal with a share another device has resealed since.
  Share stale = theirs;
  stale.generation -= 1;
  std::optional<ShareError> changed =
      thrownBy<ShareError>([&] { sealer.resumeSeal(std::nullopt, stale); });
  EXPECT_EQ(changed, ShareError::changed());

  // createUploadLink: the second POST finds the share sealed by the other device.
  UploadRecord row(std::nullopt, 100, "staging-1", std::nullopt, "root", "clip.mov", 10,
                   std::nullopt, std::nullopt, UploadStatus::uploading, clock->now());
  row.uploadId = "upload-7";
  row.versionId = "v-upload-7";
  database->insertUpload(row);
  Share uploadPending = api.createUploadShare("upload-7", std::nullopt);
  Share uploadTheirs = sealThroughServer(uploadPending, ShareLink::newSecret());
  server.script("POST", "shares", {FakeResponse::json(201, APICoding::encodeJSON(uploadPending))});
  server.clearLog();
  EXPECT_EQ(sealer.createUploadLink(row).ownerWrap, uploadTheirs.ownerWrap);
  EXPECT_EQ(server.count("POST", "shares"), 2u);

  // In the rounds after a seal: they end, and the sealed share is returned.
  unlock(false);
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Rounds", false);
  addFiles(folder.id, 600, false);
  Share folderShare = api.createShare(folder.id, std::nullopt);
  server.script("PUT", "shares/" + folderShare.id + "/items",
                {FakeResponse::error(409, "The share changed", "SHARE_CHANGED")});
  Share sealed = sealer.createNodeLink(folder.id, recordProgress);
  EXPECT_TRUE(sealed.isSealed());
  EXPECT_EQ(reports, (std::vector<ShareSealProgress>{{500, 600}}));
  EXPECT_EQ(sealsOf(folderShare.id).items.size(), 500u);
}

TEST_F(ShareLinkTest, AnUploadingFilesLinkIsSealedFromItsUploadRow) {
  NewFileKey key = keyRing.newFileKey();
  UploadRecord row(std::nullopt, 100, "staging-2", std::nullopt, "root", "draft.pdf", 10,
                   std::nullopt, std::nullopt, UploadStatus::uploading, clock->now());
  server.clearLog();
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.createUploadLink(row); }),
            ShareError::uploadReplaced());
  row.uploadId = "upload-9";
  EXPECT_EQ(thrownBy<ShareError>([&] { sealer.createUploadLink(row); }),
            ShareError::uploadReplaced());
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_STREQ(ShareError::uploadReplaced().what(),
               "The upload of this file restarted, so this link no longer works. Share the file "
               "again.");

  row.versionId = "v-upload-9";
  row.enc = key.encryption;
  database->insertUpload(row);
  Share share = sealer.createUploadLink(row, recordProgress);
  EXPECT_EQ(share.uploadId, "upload-9");
  EXPECT_EQ(sealBody()["versionId"], "v-upload-9");
  EXPECT_TRUE(reports.empty());
  Holder holder = holderOf(sealer.linkURL(share, webBase()));
  EXPECT_EQ(
      ShareLink::openPayload(decoded(sealsOf(share.id).payload), holder.secrets.shareKey, share.id),
      (ShareLink::Payload{key.key, "draft.pdf", "application/pdf"}));
}

TEST_F(ShareLinkTest, NothingIsSentForASecretOfTheWrongLengthOrACancelledSeal) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "F", true);
  addFiles(folder.id, 3, true);
  Share share = api.createShare(folder.id, std::nullopt);
  server.clearLog();
  std::optional<E2ECryptoError> error =
      thrownBy<E2ECryptoError>([&] { sealer.sealShare(share, Bytes(15, 1), std::nullopt); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "invalid-input: share secret must be 16 bytes, got 15");

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(thrownBy<TransportError>([&] {
              sealer.sealShare(share, ShareLink::newSecret(), std::nullopt, {}, stop.get_token());
            })->kind(),
            TransportError::Kind::cancelled);
  EXPECT_EQ(server.count("PUT", "shares/" + share.id + "/seal"), 0u);
}

TEST(ShareSealProgress, FractionIsOneWithoutATotal) {
  struct Case {
    ShareSealProgress progress;
    double fraction;
  } cases[] = {{{0, 0}, 1.0}, {{5, -1}, 1.0}, {{3, 4}, 0.75}, {{500, 1234}, 500.0 / 1234.0}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.progress.fraction(), c.fraction)
        << c.progress.done << "/" << c.progress.total;
  }
  EXPECT_NE(std::hash<ShareSealProgress>{}({3, 4}), std::hash<ShareSealProgress>{}({4, 3}));
}

}  // namespace
}  // namespace varnel
