// The fake drive server's own route behaviour, driven through the API client: later suites rely
// on it acting like the drive.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/pairing.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/openssl/p256.h"
#include "Varnel/platform/openssl/sha256.h"
#include "tests/api/api_test_support.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using FakeDriveRoutesTest = APIClientFixture;

std::vector<std::string> names(const std::vector<DriveNode>& nodes) {
  std::vector<std::string> found;
  for (const DriveNode& node : nodes) found.push_back(node.displayName());
  return found;
}

TEST_F(FakeDriveRoutesTest, FoldersAreCreatedListedPagedMovedTrashedAndRestored) {
  DriveNode docs = client_.createPlainFolder(std::nullopt, "Docs");
  DriveNode photos = client_.createPlainFolder(std::nullopt, "Photos");
  DriveNode inner = client_.createFolder(docs.id, NodeName::encrypted({"sealed", "hash"}));
  EXPECT_EQ(names(client_.listChildren(std::nullopt)),
            (std::vector<std::string>{"Docs", "Photos"}));
  EXPECT_EQ(client_.fetchNode(inner.id).path.at(0).id, docs.id);

  auto conflict = thrownBy<APIError>([&] { client_.createPlainFolder(std::nullopt, "Docs"); });
  EXPECT_EQ(conflict->status, 409);
  conflict = thrownBy<APIError>([&] {
    client_.createFolder(docs.id, NodeName::encrypted({"x", "hash"}));
  });
  EXPECT_EQ(conflict->status, 409);

  Bytes page =
      client_.perform(Request::bare("GET", "nodes", {{"parentId", "root"}, {"limit", "1"}}), true);
  EXPECT_EQ(nlohmann::json::parse(toString(page))["nextCursor"], "1");

  DriveNode moved = client_.moveNode(photos.id, std::nullopt, ParentReference::folder(docs.id));
  EXPECT_EQ(moved.parentId, docs.id);
  client_.trashNode(docs.id);
  EXPECT_EQ(names(client_.listTrash()), std::vector<std::string>{"Docs"});
  EXPECT_TRUE(client_.listChildren(std::nullopt).empty());
  client_.restoreNode(docs.id, NodeName::plain("Documents"));
  EXPECT_EQ(names(client_.listChildren(std::nullopt)), std::vector<std::string>{"Documents"});
}

// A name conflicts in the folder its node stands in now, under the name it has now: also after a
// move and a rename, and for a node a test stored in the state directly.
TEST_F(FakeDriveRoutesTest, NamesConflictWhereTheirNodesStandNow) {
  DriveNode docs = client_.createPlainFolder(std::nullopt, "Docs");
  DriveNode draft = client_.createPlainFolder(std::nullopt, "Draft");
  client_.moveNode(draft.id, NodeName::plain("Final"), ParentReference::folder(docs.id));
  EXPECT_NO_THROW(client_.createPlainFolder(std::nullopt, "Draft"));
  EXPECT_EQ(thrownBy<APIError>([&] { client_.createPlainFolder(docs.id, "Final"); })->status, 409);
  server_.withState([&](FakeDriveState& state) {
    DriveNode stored = state.nodes.at(draft.id);
    stored.id = "stored-directly";
    stored.name = "Direct";
    state.nodes[stored.id] = stored;
  });
  EXPECT_EQ(thrownBy<APIError>([&] { client_.createPlainFolder(docs.id, "Direct"); })->status, 409);
  EXPECT_NO_THROW(client_.createPlainFolder(std::nullopt, "Direct"));
}

// Every change of a node on the server reaches the change feed, in order, as the node stood
// after it; removals stay as tombstones and a restored folder brings what is below it back.
TEST_F(FakeDriveRoutesTest, TheChangeFeedPagesEveryChangeInOrder) {
  DriveNode docs = client_.createPlainFolder(std::nullopt, "Docs");
  DriveNode inner = client_.createPlainFolder(docs.id, "Inner");
  DriveNode photos = client_.createPlainFolder(std::nullopt, "Photos");
  client_.moveNode(photos.id, std::nullopt, ParentReference::folder(docs.id));
  client_.trashNode(docs.id);
  client_.restoreNode(docs.id, std::nullopt);
  client_.trashNode(inner.id);
  client_.deleteTrashedNode(inner.id);

  SyncChangesResponse first = client_.fetchSyncChanges(0, 3);
  EXPECT_EQ(names(first.items), (std::vector<std::string>{"Docs", "Inner", "Photos"}));
  EXPECT_EQ(first.cursor, 3);
  EXPECT_TRUE(first.hasMore);
  SyncChangesResponse rest = client_.fetchSyncChanges(first.cursor, 1000);
  EXPECT_FALSE(rest.hasMore);
  EXPECT_EQ(rest.cursor, 10);
  ASSERT_EQ(rest.items.size(), 7u);
  EXPECT_EQ(rest.items[0].parentId, docs.id);  // the move
  EXPECT_TRUE(rest.items[1].trashedAt);        // the trash
  EXPECT_FALSE(rest.items[2].trashedAt);       // the restore, then what it brings back
  EXPECT_EQ(std::set<std::string>({rest.items[3].id, rest.items[4].id}),
            std::set<std::string>({inner.id, photos.id}));
  EXPECT_TRUE(rest.items[5].trashedAt);
  EXPECT_TRUE(rest.items[6].deleted);  // the tombstone

  // Nothing new; a cursor beyond the end hears the feed's own; a limit is kept within 1...1000.
  EXPECT_EQ(client_.fetchSyncChanges(10, 5), (SyncChangesResponse{{}, 10, false}));
  EXPECT_EQ(client_.fetchSyncChanges(99, 5), (SyncChangesResponse{{}, 10, false}));
  EXPECT_EQ(client_.fetchSyncChanges(0, 0).items.size(), 1u);
  server_.withState([](FakeDriveState& state) { state.changeFeed.skip(5); });
  EXPECT_EQ(client_.fetchSyncChanges(10, 5), (SyncChangesResponse{{}, 15, false}));

  // Scripted pages for a cursor, and scripted answers for requests carrying a query item.
  server_.withState([](FakeDriveState& state) {
    state.changeFeed.scriptPage(4, SyncChangesResponse{{}, 4, true});
  });
  server_.script(
      "GET", "sync/changes",
      {FakeResponse::error(500, "page 2 broke"), 0ms, false, false, 1, {{"cursor", "2"}}});
  EXPECT_EQ(client_.fetchSyncChanges(1, 1).cursor, 2);
  EXPECT_EQ(thrownBy<APIError>([&] { client_.fetchSyncChanges(2, 1); })->message, "page 2 broke");
  EXPECT_EQ(client_.fetchSyncChanges(4, 1), (SyncChangesResponse{{}, 4, true}));
  EXPECT_EQ(client_.fetchSyncChanges(4, 1).cursor, 5);  // once only
  EXPECT_EQ(thrownBy<APIError>([&] {
              client_.perform(Request::bare("GET", "sync/changes", {{"cursor", "x"}}), true);
            })->status,
            400);
}

TEST_F(FakeDriveRoutesTest, PairingMovesThroughItsStepsAndKeepsTheProof) {
  // The requester is a second device of the account; the approver (client_) holds the keys whose
  // owner proof is 32 zero bytes.
  std::string token = server_.withState([](FakeDriveState& state) {
    state.keyBundle = KeyBundle{
        KeyState::enabled(), 1,           "recovery", base64URLEncode(sha256(Bytes(32, 0))), "drop",
        "drop-wrap",         std::nullopt};
    return state.addDevice();
  });
  APIClient requester(server_.baseURL(),
                      std::make_shared<InMemoryTokenStore>(AuthTokens{token, "unused"}),
                      std::make_shared<CurlTransport>());
  auto newKey = [] {
    P256PrivateKey key = P256PrivateKey::generate();
    ByteView x963 = key.publicKey().x963Representation();
    return Bytes(x963.begin(), x963.end());
  };
  Bytes deviceKey = newKey();
  Bytes nonce = Pairing::newNonce();
  CreatedPairing created = requester.createPairing(
      base64URLEncode(deviceKey), base64URLEncode(Pairing::commitment(deviceKey, nonce)));
  EXPECT_EQ(client_.listOpenPairings().size(), 1u);
  EXPECT_TRUE(requester.listOpenPairings().empty()) << "a device is not offered its own request";
  auto early = thrownBy<APIError>([&] { requester.revealPairing(created.id, "nonce"); });
  EXPECT_EQ(early->status, 409);
  std::string approverKey = base64URLEncode(newKey());
  client_.respondToPairing(created.id, approverKey);
  requester.revealPairing(created.id, base64URLEncode(nonce));
  PairingRequest approved = client_.approvePairing(created.id, "wrap", Bytes(32, 0));
  EXPECT_EQ(approved.status.rawValue, "approved");
  EXPECT_EQ(approved.grant->approverPublicKey, approverKey);
  EXPECT_EQ(server_.withState([](FakeDriveState& state) { return state.lastKeyProof; }),
            std::string(43, 'A'));
  EXPECT_TRUE(client_.listOpenPairings().empty());
}

TEST_F(FakeDriveRoutesTest, SharesAreCreatedSealedFoundAndDeleted) {
  DriveNode folder = client_.createPlainFolder(std::nullopt, "Shared");
  Share share = client_.createShare(folder.id, std::nullopt);
  EXPECT_EQ(share.status.rawValue, "pending");
  Share sealed = client_.sealShare(
      share.id, SealSharePayload{ShareOwnerKeys::wrapped("ow", "kw"), share.generation, "p",
                                 std::nullopt, std::string(64, 'a'), false, std::nullopt});
  std::optional<Share> found = client_.fetchShareForNode(folder.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ownerWrap, "ow");
  EXPECT_EQ(
      client_
          .putShareItems(share.id, sealed.generation, {ShareItemSeal{"unknown", std::nullopt, "s"}})
          .rejected,
      std::vector<std::string>{"unknown"});
  client_.deleteShare(share.id);
  EXPECT_EQ(client_.fetchShareForNode(folder.id), std::nullopt);
}

// More clients than a small server serves at once all reach it together (each held open by a
// hanging answer), so suites with many concurrent callers never stall on the server.
TEST_F(FakeDriveRoutesTest, ServesManyConnectionsAtOnce) {
  constexpr std::size_t kCallers = 40;
  ScriptedAnswer hanging{FakeResponse::json(200, {{"status", "ok"}})};
  hanging.hangs = true;
  hanging.times = 0;
  server_.script("GET", "health", hanging);
  std::vector<std::future<Bytes>> calls;
  for (std::size_t i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return client_.perform(Request::bare("GET", "health"), false);
    }));
  }
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_.count("GET", "health") < kCallers && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t arrived = server_.count("GET", "health");
  server_.releaseHangs();
  ASSERT_EQ(arrived, kCallers) << "the server stalled callers";
  for (auto& call : calls) EXPECT_EQ(toString(call.get()), R"({"status":"ok"})");
}

}  // namespace
}  // namespace varnel::testing
