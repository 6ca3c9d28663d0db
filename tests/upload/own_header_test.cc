// A file this device uploaded, listed afterwards by a server that lies about its header. A
// file-key wrap names no file, so the server can list the file with another file's wrapped key;
// the header this device made for a version it uploaded is the only one it takes for that
// version, whatever the listings in between said.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/share_link.h"
#include "Varnel/sharing/share_sealer.h"
#include "Varnel/sync/sync_engine.h"
#include "Varnel/upload/uploader.h"
#include "tests/filesystem/core_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class OwnHeaderTest : public testing::CoreFixture {
 protected:
  OwnHeaderTest()
      : uploader_(
            api_, database_, keyRing_, stagingDirectory_, transport_,
            [] { return DriveSettings{}; }, 4, Uploader::CacheSeeder{}, [](DarwinNotification) {},
            folder_ / "uploader.lock", clock_, Logger("upload", "own-header", logSink_)),
        sync_(
            api_, database_, keyRing_, transport_, 1, [](DarwinNotification) {},
            SyncReconnectPolicy(1s, 30s, 0), 90s, clock_, Logger("sync", "own-header", logSink_)) {}

  // Writes `content` to a new file `name` at the root through the core and uploads it; returns
  // its inode.
  std::uint64_t writeAndUpload(const std::string& name, const std::string& content) {
    const std::uint64_t inode =
        core().createItem(name, ItemAttributes::Kind::file, DriveFileSystemCore::rootInode).inode;
    core().open(inode, OpenModes::write);
    EXPECT_EQ(core().write(inode, 0, testing::bytesOf(content)),
              static_cast<std::int64_t>(content.size()));
    core().close(inode, {});
    clock_->advance(3s);
    uploader_.processDueUploads({});
    EXPECT_FALSE(database_->uploadForNode(static_cast<std::int64_t>(inode)))
        << "the upload did not complete";
    return inode;
  }

  // The server lists `node` once more as it is, but for `versionId` and `enc`: one more page of
  // the change feed, which this device then pulls.
  void listAndPull(const std::string& id, const std::string& versionId,
                   const std::optional<FileEncryption>& enc) {
    server_.withState([&](testing::FakeDriveState& state) {
      DriveNode listed = state.nodes.at(id);
      listed.versionId = versionId;
      listed.enc = enc;
      state.putNode(listed);
    });
    sync_.pull();
  }

  // The file key the link `share`, made with `sealer`, hands its holders.
  SymmetricKey linkFileKey(const ShareSealer& sealer, const Share& share) {
    const std::string url =
        sealer.linkURL(share, *Url::parse("https://web.example.test/")).absoluteString();
    ShareLink::Secrets secrets = ShareLink::secrets(
        ShareLink::parseFragment(url.substr(url.find('#') + 1)), share.id, std::nullopt);
    std::optional<std::string> payload = server_.withState(
        [&](testing::FakeDriveState& state) { return state.shareSeals[share.id].payload; });
    std::optional<Bytes> sealed = payload ? base64URLDecode(*payload) : std::nullopt;
    EXPECT_TRUE(sealed) << "no payload sealed for the link";
    std::optional<SymmetricKey> key =
        ShareLink::openPayload(sealed.value_or(Bytes{}), secrets.shareKey, share.id).fileKey;
    EXPECT_TRUE(key) << "the link carries no file key";
    return key.value_or(SymmetricKey(Bytes(32, 0)));
  }

  Uploader uploader_;
  SyncEngine sync_;
};

TEST_F(OwnHeaderTest, AListingUnderAnotherVersionLeavesTheHeaderOfTheVersionThisDeviceUploaded) {
  core().activate();
  // Another file of the account, with a key of its own, synced here.
  DriveNode other =
      addEncryptedServerFile(std::nullopt, "other.txt", testing::bytesOf("the other file"));
  server_.withState([&](testing::FakeDriveState& state) { state.putNode(other); });
  sync_.pull();

  const std::string content = "written and uploaded on this device";
  const std::uint64_t inode = writeAndUpload("mine.txt", content);
  std::optional<NodeRecord> row = database_->node(static_cast<std::int64_t>(inode));
  ASSERT_TRUE(row && row->id && row->versionId && row->enc);
  const std::string id = *row->id;
  const std::string ownVersion = *row->versionId;
  const SymmetricKey ownKey = keyRing_->fileKey(*row->enc);

  // Page one: the file under a version the server made up; page two: the file's own version, with
  // the other file's header.
  listAndPull(id, "v-made-up-" + id, other.enc);
  ASSERT_EQ(database_->node(static_cast<std::int64_t>(inode))->versionId, "v-made-up-" + id);
  listAndPull(id, ownVersion, other.enc);
  row = database_->node(static_cast<std::int64_t>(inode));
  ASSERT_EQ(row->versionId, ownVersion);
  ASSERT_TRUE(row->enc);
  EXPECT_EQ(keyRing_->fileKey(*row->enc), ownKey);

  // A link of the file carries the key this device drew.
  ShareSealer sealer(*api_, *database_, *keyRing_, Logger("sharing", "own-header", logSink_));
  const SymmetricKey linked = linkFileKey(sealer, sealer.createNodeLink(id));
  EXPECT_EQ(linked, ownKey);

  // And the file still reads here, fetched and decrypted.
  core().open(inode, OpenModes::read);
  EXPECT_EQ(core().read(inode, 0, 1024), testing::bytesOf(content));
  core().close(inode, {});
  core().deactivate();
}

}  // namespace
}  // namespace varnel
