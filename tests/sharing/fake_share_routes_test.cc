// The fake drive server's share routes, as the sharing tests rely on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Varnel/api/node_bodies.h"
#include "tests/sharing/sharing_fixture.h"
#include "tests/support/thrown_error.h"

namespace varnel {
namespace {

using testing::thrownBy;
using testing::webBase;

class FakeShareRoutesTest : public testing::SharingFixture {
 protected:
  // The code of the APIError that `call` throws; none when it throws another error or nothing.
  std::optional<DriveErrorCode> refusalCode(const std::function<void()>& call) {
    // An empty result compares unequal to any code, so an expectation on a refusal also fails when
    // the call goes through.
    std::optional<APIError> error = thrownBy<APIError>(call);
    return error ? error->code : std::nullopt;
  }
};

TEST_F(FakeShareRoutesTest, AskingAgainForANodeOrUploadAnswersItsShare) {
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "a.txt", false);
  Share first = createShare(file.id);
  EXPECT_EQ(first.status, ShareStatus::pending());
  EXPECT_EQ(createShare(file.id).id, first.id);
  Share upload = api.createUploadShare("upload-1", std::nullopt);
  EXPECT_EQ(api.createUploadShare("upload-1", std::nullopt).id, upload.id);
  EXPECT_NE(upload.id, first.id);
  // Four creation calls, two for the node and two for the upload, leave two shares: a repeated
  // call adds no row.
  EXPECT_EQ(api.listShares().size(), 2u);
  EXPECT_EQ(api.fetchShareForNode(file.id)->id, first.id);
  // A node without a share is answered with an empty optional, not with an error.
  EXPECT_EQ(api.fetchShareForNode(addNode(DriveNodeType::file, std::nullopt, "b", false).id),
            std::nullopt);
}

TEST_F(FakeShareRoutesTest, EveryWriteOfSealedMaterialNamesTheCurrentGeneration) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "F", false);
  DriveNode file = addNode(DriveNodeType::file, folder.id, "f.txt", false);
  Share share = createShare(folder.id);
  // The generation is one ahead of the share's. Its refusal shows that the number must match
  // exactly; a check for "not older" would let it through.
  SealSharePayload seal{ShareOwnerKeys::plain("s", "k"),
                        share.generation + 1,
                        "p",
                        std::nullopt,
                        std::string(64, 'a'),
                        false,
                        std::vector<ShareItemSeal>{}};
  EXPECT_EQ(refusalCode([&] { api.sealShare(share.id, seal); }), DriveErrorCode::shareChanged());
  // The same payload is sent again with just the generation changed, so the refusal above can have
  // no other cause.
  seal.generation = share.generation;
  Share sealed = api.sealShare(share.id, seal);
  EXPECT_EQ(sealed.generation, share.generation + 1);  // a seal moves the generation on
  EXPECT_TRUE(sealed.isSealed());

  // From here share.generation is the number from before the seal. If the seal was made at g, the
  // share is now at g + 1, and both writes below still name g.
  ShareItemSeal item{file.id, file.versionId, "sealed"};
  EXPECT_EQ(refusalCode([&] { api.putShareItems(share.id, share.generation, {item}); }),
            DriveErrorCode::shareChanged());
  EXPECT_EQ(refusalCode([&] { api.putSharePayload(share.id, share.generation, "p2", {}); }),
            DriveErrorCode::shareChanged());
  // A rejected item does not fail the request: the folder's id comes back while the file's item,
  // sent beside it, is stored, as the last check of the test shows.
  EXPECT_EQ(api.putShareItems(share.id, sealed.generation, {item, {folder.id, {}, "x"}}).rejected,
            std::vector<std::string>{folder.id});  // the shared folder is no item of itself
  // The generation the seal returned is still accepted after the item write, so writing items does
  // not move it on. Replacing the payload also leaves the stored items in place.
  api.putSharePayload(share.id, sealed.generation, "p2", std::nullopt);
  testing::FakeShareSeals kept = sealsOf(share.id);
  EXPECT_EQ(kept.payload, "p2");
  EXPECT_EQ(kept.items.at(file.id), item);
}

TEST_F(FakeShareRoutesTest, PendingWorkFollowsTheFolderTreeAndTheFilesVersions) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "F", false);
  DriveNode sub = addNode(DriveNodeType::folder, folder.id, "S", false);
  DriveNode deep = addNode(DriveNodeType::file, sub.id, "d.txt", false);
  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "top.txt", false);
  addNode(DriveNodeType::file, std::nullopt, "unshared.txt", false);
  // This share stays pending and must be absent from the lists below, which hold work for sealed
  // shares.
  createShare(addNode(DriveNodeType::folder, std::nullopt, "never sealed", false).id);
  // The folder's share is made before the file's; the checks by index further down expect them in
  // that order.
  Share folderShare = sealThroughServer(createShare(folder.id), ShareLink::newSecret());
  Share fileShare = sealThroughServer(createShare(file.id), ShareLink::newSecret());

  SharePendingResponse pending = api.fetchPendingShares();
  // The file's share is sealed too but is not listed: it has no nodes below it and its payload is
  // still current.
  ASSERT_EQ(pending.shares.size(), 1u);
  EXPECT_EQ(pending.shares[0].id, folderShare.id);
  EXPECT_EQ(pending.shares[0].generation, folderShare.generation);
  EXPECT_FALSE(pending.shares[0].payloadStale);
  ASSERT_EQ(pending.shares[0].nodes.size(), 2u);
  // The subfolder comes before the file inside it, and a nested file counts as part of the shared
  // tree.
  EXPECT_EQ(pending.shares[0].nodes[0].id, sub.id);
  EXPECT_EQ(pending.shares[0].nodes[1].id, deep.id);
  EXPECT_EQ(pending.shares[0].nodes[1].parentId, sub.id);

  // The file's item names the version it was sealed for, which the change to "v2" below makes
  // outdated. A folder has no version to name.
  api.putShareItems(folderShare.id, folderShare.generation,
                    {{sub.id, std::nullopt, "a"}, {deep.id, deep.versionId, "b"}});
  EXPECT_TRUE(api.fetchPendingShares().shares.empty());

  // New versions: the item is pending again, the file share's payload stale.
  server.withState([&](testing::FakeDriveState& state) {
    state.nodes.at(deep.id).versionId = "v2";
    state.nodes.at(file.id).versionId = "v2";
    state.pendingNodesPerShare = 1;
    state.addNode(DriveNodeType::file, folder.id, "new.txt");
  });
  pending = api.fetchPendingShares();
  ASSERT_EQ(pending.shares.size(), 2u);
  // Two nodes qualify here, d.txt at its new version and new.txt, so a size of 1 comes from the
  // limit.
  EXPECT_EQ(pending.shares[0].nodes.size(), 1u);  // at most pendingNodesPerShare
  EXPECT_EQ(pending.shares[1].id, fileShare.id);
  EXPECT_TRUE(pending.shares[1].payloadStale);
  EXPECT_TRUE(pending.shares[1].nodes.empty());
}

// A rename is seen in the name the server holds (a new encrypted name whatever the new name is):
// the renamed item is pending again and a renamed shared node's payload stale. A node that leaves
// the shared folder is neither pending nor served by the link; nor is anything of a deleted share.
TEST_F(FakeShareRoutesTest, PendingWorkFollowsRenamesAndALinkServesOnlyTheItemsBelowItsFolder) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "F", true);
  DriveNode stays = addNode(DriveNodeType::file, folder.id, "stays.txt", true);
  DriveNode leaves = addNode(DriveNodeType::file, folder.id, "leaves.txt", true);
  Share share = sealer.createNodeLink(folder.id);
  // Nothing is pending right after the link is made, so whatever is listed later comes from the
  // moves below.
  ASSERT_TRUE(api.fetchPendingShares().shares.empty());
  Url url = sealer.linkURL(share, webBase());
  // A link that does not open gives an empty list, the same as a link without items.
  auto served = [&] {
    std::vector<std::string> ids;
    if (std::optional<testing::OpenedLink> opened = openAsHolder(url)) {
      for (const auto& [nodeId, item] : opened->items) ids.push_back(nodeId);
    }
    return ids;
  };
  std::vector<std::string> both{stays.id, leaves.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(served(), both);

  // The plain name stays the same and no parent is given, so the fresh encryption of the name is
  // the sole change to this node.
  api.moveNode(stays.id, keyRing.encryptNameIfNeeded("stays.txt"), std::nullopt);
  api.moveNode(folder.id, keyRing.encryptNameIfNeeded("F"), std::nullopt);
  api.moveNode(leaves.id, std::nullopt, ParentReference::root());
  SharePendingResponse pending = api.fetchPendingShares();
  ASSERT_EQ(pending.shares.size(), 1u);
  EXPECT_TRUE(pending.shares[0].payloadStale);
  ASSERT_EQ(pending.shares[0].nodes.size(), 1u);
  EXPECT_EQ(pending.shares[0].nodes[0].id, stays.id);
  // The renamed file is still served although it is pending: its earlier item stays in use until a
  // new one is sealed.
  EXPECT_EQ(served(), std::vector<std::string>{stays.id});

  api.deleteShare(share.id);
  EXPECT_EQ(served(), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnel
