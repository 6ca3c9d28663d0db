// Maintenance passes against the fake server, whose pending list follows its folder trees: every
// seal a pass sends is opened here with the share key derived from the link's own secret.

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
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
using testing::thrownBy;
using testing::webBase;

class ShareMaintenanceTest : public testing::SharingFixture {
 protected:
  // A link of `node` sealed with a new secret and no items; the secret is kept in `secrets`.
  Share link(const DriveNode& node) {
    Bytes secret = ShareLink::newSecret();
    Share sealed = sealThroughServer(createShare(node.id), secret);
    secrets.insert_or_assign(sealed.id, secret);
    return sealed;
  }

  SymmetricKey shareKeyOf(const std::string& shareId) {
    return ShareLink::secrets(secrets.at(shareId), shareId, std::nullopt).shareKey;
  }

  // Every item seal the server keeps for the share, opened with the share key; checks each against
  // the node's own name and file key and returns how many there were.
  std::size_t checkItems(const std::string& shareId) {
    SymmetricKey shareKey = shareKeyOf(shareId);
    std::map<std::string, ShareItemSeal> items = sealsOf(shareId).items;
    for (const auto& [nodeId, item] : items) {
      ShareLink::Payload payload = ShareLink::openItem(decoded(item.sealed), shareKey, nodeId);
      EXPECT_EQ(payload.name, names.at(nodeId));
      auto key = fileKeys.find(nodeId);
      EXPECT_EQ(payload.fileKey, key == fileKeys.end() ? std::nullopt : std::optional(key->second));
    }
    return items.size();
  }

  std::map<std::string, Bytes> secrets;
};

TEST_F(ShareMaintenanceTest, AnEmptyPendingListMakesOneRequestAndAnEmptyReport) {
  link(addNode(DriveNodeType::folder, std::nullopt, "Empty", true));
  server.clearLog();
  EXPECT_EQ(sealer.maintain(), ShareMaintenanceReport{});
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].path, "shares/pending");
}

// New files below a shared folder, a shared file with a new version, a share whose owner material
// does not open here, and shares listed at a generation the share list no longer shows or missing
// from it.
TEST_F(ShareMaintenanceTest, APassSealsNewItemsAndStalePayloadsAndReportsTheRest) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Team", true);
  Share folderLink = link(folder);
  addFiles(folder.id, 3, true);
  DriveNode sub = addNode(DriveNodeType::folder, folder.id, "Sub", true);
  names.insert_or_assign(sub.id, "Sub");
  addFiles(sub.id, 2, true, "s");

  DriveNode file = addNode(DriveNodeType::file, std::nullopt, "plan.pdf", true);
  Share fileLink = link(file);
  SymmetricKey newKey = newVersion(file, "plan.pdf");

  DriveNode foreignFolder = addNode(DriveNodeType::folder, std::nullopt, "Foreign", true);
  Share foreign = link(foreignFolder);
  addFiles(foreignFolder.id, 1, true, "x");
  AccountKeys stranger(SymmetricKey(Bytes(32, 9)));
  server.withState([&](testing::FakeDriveState& state) {
    Share& share = state.shares.at(foreign.id);
    share.keyWrap = base64URLEncode(
        ShareLink::sealShareKey(SymmetricKey(Bytes(32, 1)), stranger.wrapKey(), share.id));
  });
  // Listed stale by the server, but resealed on another device just before the share list is read.
  DriveNode movedFolder = addNode(DriveNodeType::folder, std::nullopt, "Moved", true);
  Share moved = link(movedFolder);
  server.withState([&](testing::FakeDriveState& state) { state.stalePayloads.insert(moved.id); });
  // And one the share list does not have at all.
  SharePendingResponse listing = api.fetchPendingShares();
  const std::string gone = "ffffffffffffffffffffffff";
  listing.shares.push_back(SharePendingShare{gone, 4, true, {}});
  server.script("GET", "shares/pending", {FakeResponse::json(200, APICoding::encodeJSON(listing))});
  sealThroughServer(api.fetchShareForNode(movedFolder.id).value(), ShareLink::newSecret());

  server.clearLog();
  ShareMaintenanceReport report = sealer.maintain();

  EXPECT_EQ(report.itemsSealed, 6);
  EXPECT_EQ(report.payloadsResealed, 1);
  EXPECT_EQ(report.changed, (std::vector<std::string>{moved.id, gone}));
  EXPECT_EQ(
      report.failures,
      (std::map<std::string, std::string>{{foreign.id, E2ECryptoError::authentication().what()}}));
  EXPECT_EQ(checkItems(folderLink.id), 6u);
  EXPECT_EQ(ShareLink::openPayload(decoded(sealsOf(fileLink.id).payload), shareKeyOf(fileLink.id),
                                   fileLink.id),
            (ShareLink::Payload{newKey, "plan.pdf", "application/pdf"}));
  EXPECT_EQ(sealsOf(fileLink.id).payloadVersionId, "v2-" + file.id);
  EXPECT_EQ(server.count("GET", "shares"), 1u);
  // What is left: the share that failed; the next pass tries it again.
  server.clearLog();
  ShareMaintenanceReport again = sealer.maintain();
  EXPECT_EQ(again.failures.size(), 1u);
  EXPECT_EQ(again.itemsSealed, 0);
}

// Another sweep follows only a sweep in which a share listed 500 items or more and something was
// sealed: the pass stops after a listing of 499, after a sweep that sealed nothing, and at the
// 40th sweep.
TEST_F(ShareMaintenanceTest, SweepsGoOnOnlyAfterAFullListingThatSealedSomething) {
  unlock(false);  // plain names and contents: the counts are what matter here
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Big", false);
  Share folderLink = link(folder);
  std::vector<DriveNode> files = addFiles(folder.id, 1100, false);

  // One pass with the server listing at most `limit` items of a share; its sweeps and seals.
  auto pass = [&](std::size_t limit) {
    server.withState([&](testing::FakeDriveState& state) { state.pendingNodesPerShare = limit; });
    server.clearLog();
    std::int64_t sealed = sealer.maintain().itemsSealed;
    EXPECT_LE(server.count("GET", "shares"), 1u);
    return std::pair{server.count("GET", "shares/pending"), sealed};
  };
  EXPECT_EQ(pass(499), (std::pair<std::size_t, std::int64_t>{1, 499})) << "a short listing";
  EXPECT_EQ(pass(500), (std::pair<std::size_t, std::int64_t>{2, 601})) << "500 listed, then 101";

  // A sweep whose items are all refused seals nothing: the pass ends although 500 were listed.
  server.withState([&](testing::FakeDriveState& state) {
    state.shareSeals[folderLink.id].items.clear();
    for (const DriveNode& file : files) state.refusedItemSeals.insert(file.id);
  });
  EXPECT_EQ(pass(500), (std::pair<std::size_t, std::int64_t>{1, 0})) << "nothing sealed";
  server.withState([](testing::FakeDriveState& state) { state.refusedItemSeals.clear(); });
  EXPECT_EQ(pass(500), (std::pair<std::size_t, std::int64_t>{3, 1100})) << "500, 500, 100";
}

TEST_F(ShareMaintenanceTest, APassMakesAtMostFortySweepsAndSealsAStalePayloadOnce) {
  unlock(false);
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Endless", false);
  Share folderLink = link(folder);
  addFiles(folder.id, 1, false);
  server.withState(
      [&](testing::FakeDriveState& state) { state.stalePayloads.insert(folderLink.id); });
  // A server that takes the item and yet lists it again, with a stale payload, together with 499
  // items this device has never seen (skipped without a seal): a full listing every time.
  SharePendingResponse listing = api.fetchPendingShares();
  ASSERT_EQ(listing.shares.size(), 1u);
  std::vector<SharePendingNode>& nodes = listing.shares[0].nodes;
  ASSERT_EQ(nodes.size(), 1u);
  for (int index = 0; index < 499; ++index) {
    SharePendingNode unknown = nodes[0];
    char id[32];
    std::snprintf(id, sizeof id, "%024x", 0xf00000 + index);
    unknown.id = id;
    nodes.push_back(unknown);
  }
  server.script("GET", "shares/pending",
                {FakeResponse::json(200, APICoding::encodeJSON(listing)), {}, false, false, 0});

  server.clearLog();
  ShareMaintenanceReport report = sealer.maintain();
  EXPECT_EQ(server.count("GET", "shares/pending"), 40u);
  EXPECT_EQ(server.count("GET", "shares"), 1u);
  EXPECT_EQ(report.itemsSealed, 40);
  EXPECT_EQ(report.payloadsResealed, 1);
  EXPECT_EQ(server.count("PUT", "shares/" + folderLink.id + "/payload"), 1u);
  for (const testing::RecordedRequest& request : server.requests()) {
    if (request.method == "PUT" && request.path.ends_with("/items")) {
      EXPECT_EQ(request.json()["items"].size(), 1u) << "an item not known here was sealed";
    }
  }
}

// "SHARE_CHANGED" in the middle of a pass: the share is given up for the rest of the pass and the
// others go on; a payload that failed is not tried again in the pass, and a payload that was
// sealed counts even when its items then fail.
TEST_F(ShareMaintenanceTest, ASharesChangeOrFailureGivesUpOnlyThatShareForThePass) {
  unlock(false);
  DriveNode big = addNode(DriveNodeType::folder, std::nullopt, "Big", false);
  Share bigLink = link(big);
  addFiles(big.id, 700, false, "b");
  DriveNode changing = addNode(DriveNodeType::folder, std::nullopt, "Changing", false);
  Share changingLink = link(changing);
  addFiles(changing.id, 600, false, "c");
  DriveNode staleOnly = addNode(DriveNodeType::folder, std::nullopt, "Stale", false);
  Share staleLink = link(staleOnly);
  DriveNode half = addNode(DriveNodeType::folder, std::nullopt, "Half", false);
  Share halfLink = link(half);
  addFiles(half.id, 2, false, "h");
  server.withState([&](testing::FakeDriveState& state) {
    state.stalePayloads.insert(staleLink.id);
    state.stalePayloads.insert(halfLink.id);
  });
  server.script("PUT", "shares/" + changingLink.id + "/items",
                {FakeResponse::error(409, "The share changed", "SHARE_CHANGED")});
  server.script("PUT", "shares/" + staleLink.id + "/payload",
                {FakeResponse::error(500, "Payload store down")});
  server.script("PUT", "shares/" + halfLink.id + "/items",
                {FakeResponse::error(403, "Items refused")});

  server.clearLog();
  ShareMaintenanceReport report = sealer.maintain();

  EXPECT_EQ(report.changed, std::vector<std::string>{changingLink.id});
  EXPECT_EQ(report.failures,
            (std::map<std::string, std::string>{{staleLink.id, "Payload store down"},
                                                {halfLink.id, "Items refused"}}));
  EXPECT_EQ(report.payloadsResealed, 1) << "the payload of the share whose items then failed";
  EXPECT_EQ(report.itemsSealed, 700);
  EXPECT_EQ(server.count("GET", "shares/pending"), 2u) << "500 of the big share, then its 200";
  EXPECT_EQ(server.count("PUT", "shares/" + changingLink.id + "/items"), 1u);
  EXPECT_EQ(server.count("PUT", "shares/" + staleLink.id + "/payload"), 1u);
  EXPECT_EQ(server.count("PUT", "shares/" + halfLink.id + "/items"), 1u);

  // The next pass takes them on again.
  server.clearLog();
  ShareMaintenanceReport next = sealer.maintain();
  EXPECT_TRUE(next.changed.empty());
  EXPECT_TRUE(next.failures.empty());
  EXPECT_EQ(next.payloadsResealed, 1);
  EXPECT_EQ(next.itemsSealed, 602);
}

TEST_F(ShareMaintenanceTest, UploadLinksAreLeftAndFailuresOfTheListsEndThePass) {
  // A listed share that the share list shows as the link of an upload: passed over silently.
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Up", true);
  Share folderLink = link(folder);
  addFiles(folder.id, 2, true);
  nlohmann::ordered_json listing = APICoding::encodeJSON(api.fetchPendingShares());
  server.script("GET", "shares/pending", {FakeResponse::json(200, listing)});
  server.withState([&](testing::FakeDriveState& state) {
    state.shares.at(folderLink.id).uploadId = "upload-1";
  });
  EXPECT_EQ(sealer.maintain(), ShareMaintenanceReport{});
  server.withState(
      [&](testing::FakeDriveState& state) { state.shares.at(folderLink.id).uploadId.reset(); });

  for (const char* path : {"shares/pending", "shares"}) {
    server.script("GET", path, {FakeResponse::error(502, "Bad gateway")});
    std::optional<APIError> error = thrownBy<APIError>([&] { sealer.maintain(); });
    ASSERT_TRUE(error) << path;
    EXPECT_EQ(error->status, 502) << path;
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(thrownBy<TransportError>([&] { sealer.maintain(stop.get_token()); })->kind(),
            TransportError::Kind::cancelled);
  EXPECT_EQ(sealer.maintain().itemsSealed, 2);
}

// Renames and a move made after the links were sealed, sent as the file-system core sends them and
// stored as it stores the server's answer: once a pass has run, the folder's link and the file's
// link show the new names, sealed from this device's rows, and the file moved out of the shared
// folder is no item of the folder's link any more.
TEST_F(ShareMaintenanceTest, RenamesReachTheLinksNamesAndAFileMovedOutLeavesTheFoldersLink) {
  DriveNode folder = addNode(DriveNodeType::folder, std::nullopt, "Team", true);
  DriveNode in1 = addNode(DriveNodeType::file, folder.id, "in1.txt", true);
  DriveNode in2 = addNode(DriveNodeType::file, folder.id, "in2.txt", true);
  DriveNode plan = addNode(DriveNodeType::file, std::nullopt, "plan.pdf", true);
  Url folderURL = sealer.linkURL(sealer.createNodeLink(folder.id), webBase());
  Url planURL = sealer.linkURL(sealer.createNodeLink(plan.id), webBase());
  auto itemNames = [&]() {
    std::map<std::string, std::string> named;
    std::optional<testing::OpenedLink> opened = openAsHolder(folderURL);
    if (!opened) return named;
    for (const auto& [nodeId, item] : opened->items) named.insert_or_assign(nodeId, item.name);
    return named;
  };
  ASSERT_EQ(itemNames(),
            (std::map<std::string, std::string>{{in1.id, "in1.txt"}, {in2.id, "in2.txt"}}));

  auto move = [&](const DriveNode& node, std::optional<std::string> name,
                  std::optional<ParentReference> parent) {
    std::optional<NodeName> sent;
    if (name) sent = keyRing.encryptNameIfNeeded(*name);
    DriveNode answer = api.moveNode(node.id, sent, parent);
    storeLocally(answer, name.value_or(database->nodeById(node.id)->name));
  };
  move(in2, "in2 final.txt", std::nullopt);
  move(plan, "plan final.pdf", std::nullopt);
  move(folder, "Team 2024", std::nullopt);
  move(in1, std::nullopt, ParentReference::root());

  ShareMaintenanceReport report = sealer.maintain();
  EXPECT_EQ(report.itemsSealed, 1);
  EXPECT_EQ(report.payloadsResealed, 2);
  EXPECT_EQ(itemNames(), (std::map<std::string, std::string>{{in2.id, "in2 final.txt"}}));
  std::optional<testing::OpenedLink> folderLink = openAsHolder(folderURL);
  ASSERT_TRUE(folderLink);
  EXPECT_EQ(folderLink->payload.name, "Team 2024");
  EXPECT_EQ(folderLink->items.at(in2.id).fileKey, fileKeys.at(in2.id));
  std::optional<testing::OpenedLink> planLink = openAsHolder(planURL);
  ASSERT_TRUE(planLink);
  EXPECT_EQ(planLink->payload,
            (ShareLink::Payload{fileKeys.at(plan.id), "plan final.pdf", "application/pdf"}));
  EXPECT_TRUE(api.fetchPendingShares().shares.empty());

  // Moved back in, under the name and at the version its seal was made for, it is an item again.
  move(in1, std::nullopt, ParentReference::folder(folder.id));
  EXPECT_EQ(itemNames(),
            (std::map<std::string, std::string>{{in1.id, "in1.txt"}, {in2.id, "in2 final.txt"}}));
}

TEST(ShareMaintenanceReport, ComparesFailuresAsAMapAndHashesAllFields) {
  ShareMaintenanceReport a{3, 1, {"s1"}, {{"s2", "x"}, {"s3", "y"}}};
  ShareMaintenanceReport b{3, 1, {"s1"}, {{"s3", "y"}, {"s2", "x"}}};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ShareMaintenanceReport>{}(a), std::hash<ShareMaintenanceReport>{}(b));
  ShareMaintenanceReport c = a;
  c.failures["s2"] = "z";
  EXPECT_NE(a, c);
  EXPECT_NE(std::hash<ShareMaintenanceReport>{}(a), std::hash<ShareMaintenanceReport>{}(c));
  EXPECT_EQ(ShareMaintenanceReport{}, (ShareMaintenanceReport{0, 0, {}, {}}));
}

}  // namespace
}  // namespace varnel
