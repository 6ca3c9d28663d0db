// The links of a replaced upload follow the upload that replaces it: the fake server moves them to
// the new session, the sealer gives each a payload for the new version, and a link that cannot be
// resealed never holds the upload back.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Varnel/models/create_upload_payload.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/sharing/share_sealer.h"
#include "tests/sharing/sharing_fixture.h"
#include "tests/support/thrown_error.h"

namespace varnel {
namespace {

using testing::decoded;
using testing::FakeDriveState;
using testing::FakeResponse;
using testing::FakeShareSeals;
using testing::thrownBy;

class ShareResealTest : public testing::SharingFixture {
 protected:
  // The upload of a new end-to-end file of `size` bytes in the drive's root: its session on the
  // server and its row in the database, as the uploader holds them once the session is prepared.
  struct Upload {
    UploadRecord row;
    UploadSession session;
    SymmetricKey fileKey;
  };

  // With `target`, the upload of a new version of that file instead.
  Upload openUpload(const std::string& name, std::int64_t size = 10,
                    const std::optional<DriveNode>& target = std::nullopt) {
    NewFileKey key = keyRing.newFileKey();
    std::optional<std::string> nodeId = target ? std::optional(target->id) : std::nullopt;
    std::optional<std::string> baseVersionId = target ? target->versionId : std::nullopt;
    CreateUploadPayload body(std::nullopt, name, size, std::nullopt, nodeId, baseVersionId,
                             std::nullopt);
    body.enc = key.encryption;
    UploadSession session = api.createUpload(body);
    UploadRecord row(std::nullopt, 1000, "staging-" + name, nodeId, "root", name, size,
                     std::nullopt, baseVersionId, UploadStatus::uploading, clock->now());
    row.uploadId = session.uploadId;
    row.versionId = session.versionId;
    row.enc = key.encryption;
    return Upload{database->insertUpload(row), session, key.key};
  }

  // A new session for the same file that replaces the row's current one, as the uploader opens it
  // after a restart: the server moves the links of the old session to it.
  Upload replaceUpload(const Upload& earlier) {
    NewFileKey key = keyRing.newFileKey();
    UploadRecord row = earlier.row;
    row.resetSession();
    CreateUploadPayload body(std::nullopt, row.name, row.size, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt);
    body.enc = key.encryption;
    body.replacesUploadId = row.replacesUploadId;
    UploadSession session = api.createUpload(body);
    row.uploadId = session.uploadId;
    row.versionId = session.versionId;
    row.enc = key.encryption;
    database->writeUpload(row);
    return Upload{row, session, key.key};
  }

  // Plants a share of the upload `uploadId` on the server, as another device or an earlier run
  // left it, and returns it.
  Share plantShare(const std::string& uploadId, const std::function<void(Share&)>& change) {
    return server.withState([&](FakeDriveState& state) {
      Share share{};
      share.id = state.newId();
      share.uploadId = uploadId;
      share.kind = DriveNodeType::file;
      share.status = ShareStatus("pending");
      share.generation = 3;
      change(share);
      return state.shares.insert_or_assign(share.id, share).first->second;
    });
  }

  // Gives the share on the server wrapped owner material of `secret`, as a seal made here would.
  void wrapOnServer(const std::string& shareId, ByteView secret) {
    SymmetricKey shareKey = ShareLink::secrets(secret, shareId, std::nullopt).shareKey;
    Share planted =
        server.withState([&](FakeDriveState& state) { return state.shares.at(shareId); });
    ShareOwnerKeys keys =
        sealer.makeOwnerKeys(secret, shareKey, shareId, *sealer.subjectOf(planted));
    const auto& wrapped = std::get<ShareOwnerKeys::Wrapped>(keys.value());
    server.withState([&](FakeDriveState& state) {
      Share& stored = state.shares.at(shareId);
      stored.status = ShareStatus("active");
      stored.ownerWrap = wrapped.ownerWrap;
      stored.keyWrap = wrapped.keyWrap;
    });
  }

  // The payload the server keeps for the share, opened with the key of `secret`.
  ShareLink::Payload openedPayload(const std::string& shareId, ByteView secret) {
    SymmetricKey shareKey = ShareLink::secrets(secret, shareId, std::nullopt).shareKey;
    return ShareLink::openPayload(decoded(sealsOf(shareId).payload), shareKey, shareId);
  }

  // Sends the upload's content (its stored size, all zero) and completes it.
  CompleteUploadResponse complete(const Upload& upload) {
    HTTPRequest put(upload.session.parts.at(0).url);
    put.method = "PUT";
    put.body = Bytes(static_cast<std::size_t>(*upload.session.storedSize), 0);
    EXPECT_EQ(transport->send(put).status, 200);
    return api.completeUpload(*upload.row.uploadId, {});
  }

  std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>();
};

TEST_F(ShareResealTest, TheLinksOfTheReplacedUploadOpenTheNewVersion) {
  Upload first = openUpload("report.pdf");
  Bytes secret = ShareLink::newSecret();
  Share link = sealThroughServer(api.createUploadShare(*first.row.uploadId, std::nullopt), secret);
  ASSERT_EQ(openedPayload(link.id, secret).fileKey, first.fileKey);
  // A link of another upload stays as it is.
  Upload other = openUpload("other.txt");
  Bytes otherSecret = ShareLink::newSecret();
  Share otherLink =
      sealThroughServer(api.createUploadShare(*other.row.uploadId, std::nullopt), otherSecret);
  FakeShareSeals otherBefore = sealsOf(otherLink.id);

  Upload second = replaceUpload(first);
  server.clearLog();
  sealer.resealReplacedUpload(second.row);

  EXPECT_EQ(openedPayload(link.id, secret),
            (ShareLink::Payload{second.fileKey, "report.pdf", "application/pdf"}));
  EXPECT_EQ(sealsOf(link.id).payloadVersionId, second.row.versionId);
  EXPECT_EQ(sealsOf(otherLink.id).payload, otherBefore.payload);
  EXPECT_EQ(requestsTo("GET", "shares"), 1u);
  EXPECT_EQ(requestsTo("PUT", "shares/"), 1u);
  // Restarted once more, the link follows again.
  Upload third = replaceUpload(second);
  sealer.resealReplacedUpload(third.row);
  EXPECT_EQ(openedPayload(link.id, secret).fileKey, third.fileKey);
  // The link then belongs to the node the upload becomes, and opens its content's key.
  CompleteUploadResponse done = complete(third);
  EXPECT_EQ(api.fetchShareForNode(done.node.id)->id, link.id);
}

// The server lists the link of another file as a link of the upload: the new version's name and
// key are never sealed under that link's key, while the upload's own link gets its payload.
TEST_F(ShareResealTest, ALinkTheServerCountsAsTheUploadsOwnIsLeftAsItIs) {
  Upload first = openUpload("report.pdf");
  Bytes secret = ShareLink::newSecret();
  Share link = sealThroughServer(api.createUploadShare(*first.row.uploadId, std::nullopt), secret);
  DriveNode taxes = addNode(DriveNodeType::file, std::nullopt, "taxes.txt", true);
  Share taxesLink = sealer.createNodeLink(taxes.id);
  FakeShareSeals taxesBefore = sealsOf(taxesLink.id);
  Upload second = replaceUpload(first);
  server.withState([&](FakeDriveState& state) {
    state.shareClaims[taxesLink.id] = testing::FakeShareClaim{std::nullopt, second.row.uploadId};
  });

  server.clearLog();
  sealer.resealReplacedUpload(second.row);

  EXPECT_EQ(openedPayload(link.id, secret).fileKey, second.fileKey);
  EXPECT_EQ(sealsOf(taxesLink.id).payload, taxesBefore.payload);
  EXPECT_EQ(requestsTo("PUT", "shares/" + taxesLink.id), 0u);
  EXPECT_EQ(requestsTo("PUT", "shares/"), 1u);
  std::vector<std::string> messages = logSink->messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& line) {
    return line.find(taxesLink.id) != std::string::npos;
  }));
}

// A link made while its new file was uploading names the upload, not the node the file became:
// afterwards it is still handed out, but nothing proves it to be the node's, so no payload of a
// later version is sealed for it.
TEST_F(ShareResealTest, ALinkMadeWhileUploadingIsHandedOutAfterwardsButNotKeptUp) {
  Upload upload = openUpload("draft.txt");
  Share link = sealer.createUploadLink(upload.row);
  CompleteUploadResponse done = complete(upload);
  storeLocally(done.node, "draft.txt");

  server.clearLog();
  Share handedOut = sealer.createNodeLink(done.node.id);
  EXPECT_EQ(handedOut.id, link.id);
  EXPECT_EQ(handedOut.nodeId, done.node.id);
  EXPECT_EQ(server.requestCount(), 1u) << "only the POST";

  server.withState([&](FakeDriveState& state) { state.stalePayloads.insert(link.id); });
  FakeShareSeals before = sealsOf(link.id);
  server.clearLog();
  ShareMaintenanceReport report = sealer.maintain();
  EXPECT_EQ(report.failures,
            (std::map<std::string, std::string>{{link.id, ShareError::unbound().what()}}));
  EXPECT_EQ(requestsTo("PUT", "shares/"), 0u);
  EXPECT_EQ(sealsOf(link.id).payload, before.payload);
}

// A link made while a new version of a file uploaded names that file's node: once the upload is
// done, the link is kept up like any link of the node.
TEST_F(ShareResealTest, ALinkMadeWhileANewVersionUploadedFollowsTheFilesLaterVersions) {
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "plan.txt", true);
  Upload upload = openUpload("plan.txt", 10, file);
  Share link = sealer.createUploadLink(upload.row);
  Bytes secret = sealer.shareSecret(link);
  CompleteUploadResponse done = complete(upload);
  ASSERT_EQ(done.node.id, file.id);
  storeLocally(done.node, "plan.txt");
  EXPECT_EQ(sealer.createNodeLink(file.id).id, link.id);

  SymmetricKey newKey = newVersion(file, "plan.txt");
  ShareMaintenanceReport report = sealer.maintain();
  EXPECT_EQ(report.payloadsResealed, 1);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(openedPayload(link.id, secret).fileKey, newKey);
}

TEST_F(ShareResealTest, NothingIsAskedWithoutASessionAndOnlyTheListWithoutALinkOfIt) {
  Upload upload = openUpload("a.txt");
  struct Case {
    const char* what;
    std::function<void(UploadRecord&)> change;
    std::size_t requests;
  } cases[] = {
      {"no upload id", [](UploadRecord& row) { row.uploadId.reset(); }, 0},
      {"no version", [](UploadRecord& row) { row.versionId.reset(); }, 0},
      {"no link of the upload", [](UploadRecord&) {}, 1},
  };
  for (const Case& c : cases) {
    UploadRecord row = upload.row;
    c.change(row);
    server.clearLog();
    sealer.resealReplacedUpload(row);
    EXPECT_EQ(server.requestCount(), c.requests) << c.what;
  }
}

// A stale link once blocked its file's upload for good: every retry failed on it. Now each link
// that cannot be resealed is left with a log line, the others get their payload, and the upload
// completes.
TEST_F(ShareResealTest, ALinkThatCannotBeResealedIsLeftAndTheUploadStillCompletes) {
  Upload first = openUpload("photo.jpg");
  // Never sealed: the link of the first session, still pending.
  Share unsealed = api.createUploadShare(*first.row.uploadId, std::nullopt);
  Upload second = replaceUpload(first);
  const std::string& uploadId = *second.row.uploadId;

  // Owner material of another account: it does not open here.
  AccountKeys stranger(SymmetricKey(Bytes(32, 9)));
  Share foreign = plantShare(uploadId, [&](Share& share) {
    share.status = ShareStatus("active");
    share.ownerWrap =
        base64URLEncode(ShareLink::sealSecret(ShareLink::newSecret(), stranger, share.id));
    share.keyWrap = base64URLEncode(
        ShareLink::sealShareKey(SymmetricKey(Bytes(32, 1)), stranger.wrapKey(), share.id));
  });
  // Plain owner material: the server holds its key, so the file's key is never sealed under it.
  Share plain = plantShare(uploadId, [](Share& share) { share.status = ShareStatus("active"); });
  makePlainOnServer(plain.id, ShareLink::newSecret());
  // Sealed here, but changed on another device, or deleted, by the time its payload arrives.
  Share changed = plantShare(uploadId, [](Share&) {});
  wrapOnServer(changed.id, ShareLink::newSecret());
  Share deleted = plantShare(uploadId, [](Share&) {});
  wrapOnServer(deleted.id, ShareLink::newSecret());
  Bytes goodSecret = ShareLink::newSecret();
  Share good = plantShare(uploadId, [](Share&) {});
  wrapOnServer(good.id, goodSecret);
  server.script("PUT", "shares/" + changed.id + "/payload",
                {FakeResponse::error(409, "The share changed", "SHARE_CHANGED")});
  server.script("PUT", "shares/" + deleted.id + "/payload",
                {FakeResponse::error(404, "Share not found", "NOT_FOUND")});

  server.clearLog();
  EXPECT_NO_THROW(sealer.resealReplacedUpload(second.row));

  EXPECT_EQ(openedPayload(good.id, goodSecret),
            (ShareLink::Payload{second.fileKey, "photo.jpg", "image/jpeg"}));
  for (const Share* left : {&unsealed, &foreign, &plain, &changed, &deleted}) {
    EXPECT_FALSE(sealsOf(left->id).payload) << left->id;
    std::vector<std::string> messages = logSink->messages();
    EXPECT_TRUE(std::any_of(
        messages.begin(), messages.end(),
        [&](const std::string& line) { return line.find(left->id) != std::string::npos; }))
        << "no log line for " << left->id;
  }
  // Only the links that could be sealed were sent anything.
  EXPECT_EQ(requestsTo("PUT", "shares/"), 3u);
  CompleteUploadResponse done = complete(second);
  EXPECT_EQ(done.node.versionId, second.row.versionId);
}

TEST_F(ShareResealTest, AFailureThatMayPassEndsTheResealAndReachesTheUploader) {
  Upload first = openUpload("a.txt");
  Bytes secret = ShareLink::newSecret();
  Share link = sealThroughServer(api.createUploadShare(*first.row.uploadId, std::nullopt), secret);
  Upload second = replaceUpload(first);
  // A second link of the same upload, after the first in the list.
  Share later = plantShare(*second.row.uploadId, [](Share&) {});
  wrapOnServer(later.id, ShareLink::newSecret());

  struct Case {
    const char* what;
    std::string method;
    std::string path;
    int status;
  } cases[] = {
      {"the list fails", "GET", "shares", 500},
      {"the payload meets a busy server", "PUT", "shares/" + link.id + "/payload", 503},
      {"the payload is rate limited", "PUT", "shares/" + link.id + "/payload", 429},
  };
  for (const Case& c : cases) {
    server.script(c.method, c.path, {FakeResponse::error(c.status, "try later")});
    server.clearLog();
    std::optional<APIError> error =
        thrownBy<APIError>([&] { sealer.resealReplacedUpload(second.row); });
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->status, c.status) << c.what;
    EXPECT_EQ(requestsTo("PUT", "shares/" + later.id), 0u) << c.what << ": went on after it";
  }

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(thrownBy<TransportError>([&] {
              sealer.resealReplacedUpload(second.row, stop.get_token());
            })->kind(),
            TransportError::Kind::cancelled);
}

}  // namespace
}  // namespace varnel
