// The sync engine against the fake drive server and a real database file: its status and pairing
// streams, pulls page by page with their cursors, the failures of a pull and the status they
// leave, names decrypted before they are stored, pages that would make a node its own ancestor,
// coalesced pulls and the resync from cursor 0.

#include "Varnel/sync/sync_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/openssl/secure_random.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "tests/store/store_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/thrown_error.h"
#include "tests/sync/sync_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeDriveState;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::ScriptedAnswer;
using testing::sealedName;
using testing::thrownBy;

constexpr const char* kStuckCursor = "sync/changes: hasMore without advancing the cursor";

// The answer of the change feed with exactly `page`.
FakeResponse pageAnswer(const SyncChangesResponse& page) {
  return FakeResponse{200, APICoding::encode(page), {{"Content-Type", "application/json"}}};
}

std::vector<std::string> names(const std::vector<NodeRecord>& rows) {
  std::vector<std::string> result;
  for (const NodeRecord& row : rows) result.push_back(row.name);
  return result;
}

class SyncEngineTest : public testing::SyncEngineFixture {};

// ---- Construction, status and subscriptions
// ------------------------------------------------------

TEST_F(SyncEngineTest, ThePageSizeIsClampedIntoTheLimitOfEveryRequest) {
  addFolder(std::nullopt, "Docs");
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "1"}, {-7, "1"}, {1, "1"}, {250, "250"}, {1000, "1000"}, {5000, "1000"}};
  for (const auto& [given, sent] : cases) {
    server_.clearLog();
    database_->writer().write([&](Transaction& tx) { database_->setCursor(tx, 0); });
    auto engine = makeEngine(given);
    EXPECT_EQ(engine->pull(), 1) << given;
    ASSERT_FALSE(server_.requests().empty());
    const testing::RecordedRequest request = server_.requests().front();
    EXPECT_EQ(request.query,
              (std::vector<std::pair<std::string, std::string>>{{"cursor", "0"}, {"limit", sent}}))
        << given;
  }
}

TEST_F(SyncEngineTest, AStatusStreamStartsWithTheCurrentStatusAndKeepsOnlyTheNewest) {
  auto engine = makeEngine();
  ChannelReceiver<SyncStatus> first = engine->statusUpdates();
  EXPECT_EQ(first.tryNext(), SyncStatus::idle());
  EXPECT_EQ(first.tryNext(), std::nullopt);

  engine->setStatus(SyncStatus::syncing());
  engine->setStatus(SyncStatus::syncing());  // the same status again is not published again
  EXPECT_EQ(first.tryNext(), SyncStatus::syncing());
  EXPECT_EQ(first.tryNext(), std::nullopt);

  // A slow reader finds the latest status, not every one.
  engine->setStatus(SyncStatus::upToDate(4));
  engine->setStatus(SyncStatus::error("Service unavailable"));
  engine->setStatus(SyncStatus::offline(1500ms));
  ChannelReceiver<SyncStatus> second = engine->statusUpdates();
  EXPECT_EQ(first.tryNext(), SyncStatus::offline(1500ms));
  EXPECT_EQ(first.tryNext(), std::nullopt);
  EXPECT_EQ(second.tryNext(), SyncStatus::offline(1500ms));
  EXPECT_EQ(engine->status(), SyncStatus::offline(1500ms));
}

TEST_F(SyncEngineTest, APairingStreamKeepsTheSixteenNewestEventsAndStartsEmpty) {
  auto engine = makeEngine();
  ChannelReceiver<PairingEvent> reader = engine->pairingEvents();
  EXPECT_EQ(reader.tryNext(), std::nullopt);
  for (int i = 0; i < 20; ++i) {
    engine->publishPairingEvent(
        PairingEvent{"pairing-" + std::to_string(i), PairingStatus::pending()});
  }
  ChannelReceiver<PairingEvent> later = engine->pairingEvents();
  std::vector<std::string> received;
  while (std::optional<PairingEvent> event = reader.tryNext()) received.push_back(event->id);
  ASSERT_EQ(received.size(), 16u);
  EXPECT_EQ(received.front(), "pairing-4");
  EXPECT_EQ(received.back(), "pairing-19");
  EXPECT_EQ(later.tryNext(), std::nullopt);  // no past events
}

TEST_F(SyncEngineTest, AStreamWhoseReaderGoesAwayRemovesItself) {
  auto engine = makeEngine();
  std::optional<ChannelReceiver<SyncStatus>> status(engine->statusUpdates());
  ChannelReceiver<PairingEvent> dropped = engine->pairingEvents();
  ChannelReceiver<PairingEvent> kept = engine->pairingEvents();
  EXPECT_EQ(engine->TEST_state().statusSubscribers, 1u);
  EXPECT_EQ(engine->TEST_state().pairingSubscribers, 2u);

  status.reset();
  dropped.cancel();
  EXPECT_EQ(engine->TEST_state().statusSubscribers, 0u);
  EXPECT_EQ(engine->TEST_state().pairingSubscribers, 1u);
  engine->removePairingSubscriber("no such subscriber");
  engine->publishPairingEvent(PairingEvent{"p", PairingStatus::approved()});
  EXPECT_EQ(kept.tryNext(), (PairingEvent{"p", PairingStatus::approved()}));

  // A reader that outlives the engine takes what it has, then sees the end; going away later finds
  // nothing to remove.
  ChannelReceiver<SyncStatus> late = engine->statusUpdates();
  engine.reset();
  EXPECT_EQ(late.next(), SyncStatus::idle());
  EXPECT_EQ(late.next(), std::nullopt);
  EXPECT_TRUE(kept.finished());
}

// ---- Pulls ------------------------------------------------------------------------------------

TEST_F(SyncEngineTest, APullStoresEachPageWithItsCursorAndNotifiesAfterEach) {
  DriveNode docs = addFolder(std::nullopt, "Docs");
  for (int i = 0; i < 4; ++i) addFile(docs.id, "file " + std::to_string(i));
  auto engine = makeEngine(2);

  EXPECT_EQ(engine->pull(), 5);
  EXPECT_EQ(requestedCursors(), (std::vector<std::string>{"0", "2", "4"}));
  EXPECT_EQ(pagesNotified_, 3);
  EXPECT_EQ(database_->cursor(), 5);
  EXPECT_EQ(engine->status(), SyncStatus::upToDate(5));
  EXPECT_THAT(names(database_->children(*database_->nodeById(docs.id)->inode)),
              ElementsAre("file 0", "file 1", "file 2", "file 3"));

  // Nothing new: one request, no write, no notification.
  std::string stateRow = shell("SELECT * FROM sync_state");
  clock_->advance(1h);
  EXPECT_EQ(engine->pull(), 0);
  EXPECT_EQ(requestedCursors().back(), "5");
  EXPECT_EQ(pagesNotified_, 3);
  EXPECT_EQ(shell("SELECT * FROM sync_state"), stateRow);
  EXPECT_EQ(engine->status(), SyncStatus::upToDate(5));

  // No item but a new cursor: the cursor is stored and announced.
  onServer([](FakeDriveState& state) { state.changeFeed.skip(3); });
  EXPECT_EQ(engine->pull(), 0);
  EXPECT_EQ(database_->cursor(), 8);
  EXPECT_EQ(pagesNotified_, 4);
  EXPECT_EQ(engine->status(), SyncStatus::upToDate(8));
}

// A file the change feed brings that an upload of this device made for a file that went (its row
// let go of the session after its last part, and the completion's answer never came) is not
// listed, and the uploader is told, so that it moves the node to the trash.
TEST_F(SyncEngineTest, ANodeOfASessionARowDroppedIsNotStoredAndTheUploaderIsWoken) {
  std::atomic<int> uploadsPending{0};
  auto engine = makeEngine(1000, true, [&](DarwinNotification notification) {
    if (notification == DarwinNotification::uploadsPending) ++uploadsPending;
  });
  UploadRecord row(std::nullopt, 7, "staging", std::nullopt, "root", "gone.txt", 10, std::nullopt,
                   std::nullopt, UploadStatus::uploading, clock_->now());
  row.uploadId = "session-1";
  row.versionId = "version-of-session-1";
  row.mode = UploadMode::single;
  row.completedParts = {CompletedPart{1, "etag"}};
  database_->deleteUpload(*database_->insertUpload(row).id);
  DriveNode made = onServer([&](FakeDriveState& state) {
    DriveNode node{};
    node.id = state.newId();
    node.type = DriveNodeType::file;
    node.name = "gone.txt";
    node.size = 10;
    node.versionId = row.versionId;
    node.createdAt = state.now;
    return state.putNode(node);
  });
  DriveNode kept = addFile(std::nullopt, "kept.txt");

  EXPECT_EQ(engine->pull(), 2);
  EXPECT_EQ(storedName(made.id), "");
  EXPECT_EQ(storedName(kept.id), "kept.txt");
  EXPECT_EQ(database_->strayNodes(), std::vector<std::string>{made.id});
  EXPECT_EQ(uploadsPending, 1);

  // A page without such a node wakes nobody.
  addFile(std::nullopt, "other.txt");
  EXPECT_EQ(engine->pull(), 1);
  EXPECT_EQ(uploadsPending, 1);
}

// A missing sync-state row must not swallow the cursor of a stored page: the next pull would
// start over from the beginning.
TEST_F(SyncEngineTest, TheCursorIsStoredEvenWhenItsRowIsMissing) {
  shell("DELETE FROM sync_state");
  for (int i = 0; i < 3; ++i) addFolder(std::nullopt, "Folder " + std::to_string(i));
  auto engine = makeEngine(2);
  EXPECT_EQ(engine->pull(), 3);
  EXPECT_EQ(shell("SELECT id, cursor FROM sync_state"), "1|3");

  addFile(std::nullopt, "later.txt");
  EXPECT_EQ(engine->pull(), 1);
  EXPECT_EQ(requestedCursors().back(), "3");
  EXPECT_EQ(database_->cursor(), 4);
}

TEST_F(SyncEngineTest, APageWhoseCursorDoesNotMoveOnFailsThePullAfterItIsStored) {
  struct Case {
    const char* name;
    int folders;                  // on the server before the pull
    std::int64_t scriptedAt;      // the request cursor whose page is scripted
    bool scriptedPageHasItem;     // the scripted page carries one more folder
    std::int64_t expectedCursor;  // stored afterwards
    std::int64_t expectedRows;    // nodes rows afterwards, the root included
    int expectedNotifications;
  };
  const Case cases[] = {
      {"an empty first page that says more follows", 0, 0, false, 0, 1, 0},
      {"a first page of items whose cursor stands still", 0, 0, true, 0, 2, 1},
      {"a later page with the cursor of the page before", 3, 2, false, 2, 3, 1},
      {"a later page of items with the cursor of the page before", 3, 2, true, 2, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database_->resetAll();
    pagesNotified_ = 0;
    onServer([&](FakeDriveState& state) {
      state.nodes.clear();
      state.changeFeed = testing::FakeChangeFeed();
      for (int i = 0; i < c.folders; ++i) {
        state.addNode(DriveNodeType::folder, std::nullopt, "Folder " + std::to_string(i));
      }
      std::vector<DriveNode> items;
      if (c.scriptedPageHasItem)
        items.push_back(testing::serverFolder("extra", std::nullopt, "Extra"));
      state.changeFeed.scriptPage(c.scriptedAt, SyncChangesResponse{items, c.scriptedAt, true});
    });
    auto engine = makeEngine(2);
    std::optional<APIClientError> error = thrownBy<APIClientError>([&] { engine->pull(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, APIClientError::invalidResponse(kStuckCursor));
    EXPECT_EQ(database_->cursor(), c.expectedCursor);
    EXPECT_EQ(shell("SELECT count(*) FROM nodes"), std::to_string(c.expectedRows));
    EXPECT_EQ(pagesNotified_, c.expectedNotifications);
    EXPECT_EQ(engine->status(),
              SyncStatus::error(std::string("invalid response: ") + kStuckCursor));
  }
}

TEST_F(SyncEngineTest, AFailedPullSetsTheStatusForItsError) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool loopRunning;
    SyncStatus expected;
  };
  auto serviceUnavailable = [this] {
    server_.script("GET", "sync/changes",
                   {FakeResponse::error(503, "The drive is being maintained")});
  };
  auto bareBadGateway = [this] {
    server_.script("GET", "sync/changes", {FakeResponse{502, "", {}}});
  };
  auto noTokens = [this] { tokens_->clear(); };
  auto refreshRefused = [this] {
    onServer([](FakeDriveState& state) {
      state.accessTokenExpired = true;
      state.refreshRefusal = 401;
    });
  };
  const Case cases[] = {
      {"a server error", serviceUnavailable, false,
       SyncStatus::error("The drive is being maintained")},
      {"a server error without a message", bareBadGateway, false, SyncStatus::error("bad gateway")},
      {"no stored session", noTokens, false, SyncStatus::signedOut()},
      {"a refused refresh", refreshRefused, false, SyncStatus::signedOut()},
      // The loop reports only the failures of the pulls it waits for; a pull of the host shows
      // its own, so that `syncing` is not left showing.
      {"a server error while the loop runs", serviceUnavailable, true,
       SyncStatus::error("The drive is being maintained")},
      {"no stored session while the loop runs", noTokens, true, SyncStatus::signedOut()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tokens_->save(AuthTokens{"access-1", "refresh-1"});
    onServer([](FakeDriveState& state) {
      state.tokens = AuthTokens{"access-1", "refresh-1"};
      state.accessTokenExpired = false;
      state.refreshRefusal.reset();
    });
    auto engine = makeEngine();
    engine->TEST_setEventLoopRunning(c.loopRunning);
    c.arrange();
    EXPECT_ANY_THROW(engine->pull());
    EXPECT_EQ(engine->status(), c.expected);
    EXPECT_FALSE(engine->TEST_state().currentPull);  // a failed pull releases its slot
  }
}

TEST_F(SyncEngineTest, APageTheDatabaseRefusesIsNotStoredAtAll) {
  DriveNode first = addFolder(std::nullopt, "First");
  addFolder(std::nullopt, "Second");
  DriveNode refused = addFile(first.id, "refused.txt");
  shell("CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.id = '" + refused.id +
        "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto engine = makeEngine();

  std::optional<DatabaseError> error = thrownBy<DatabaseError>([&] { engine->pull(); });
  ASSERT_TRUE(error);
  EXPECT_THAT(error->what(), HasSubstr("refused by the test"));
  EXPECT_EQ(shell("SELECT count(*) FROM nodes; SELECT cursor FROM sync_state"), "1\n0");
  EXPECT_EQ(pagesNotified_, 0);
  EXPECT_EQ(engine->status().kind(), SyncStatus::Case::error);

  shell("DROP TRIGGER refuse");
  EXPECT_EQ(engine->pull(), 3);
  EXPECT_EQ(requestedCursors(), (std::vector<std::string>{"0", "0"}));
}

// ---- Names ------------------------------------------------------------------------------------

TEST_F(SyncEngineTest, NamesAreDecryptedBeforeTheyAreStoredAndUnreadableOnesGetAPlaceholder) {
  const std::string longest(1056, 'n');  // seals to 1,085 bytes, the most a sealed name can be
  ASSERT_EQ(AccountKeys(testing::fixedMasterKey()).encryptName(longest).size(), 1085u);
  struct Case {
    std::string id;
    std::optional<std::string> name;
    bool encrypted;
    std::optional<std::string> encryptedName;
    std::string expectedName;  // "" for the unreadable placeholder
  };
  const SymmetricKey otherMaster(randomBytes(32));
  const Case cases[] = {
      {"encrypted", std::nullopt, true, sealedName("Résumé.pdf"), "Résumé.pdf"},
      {"longest", std::nullopt, true, sealedName(longest), longest},
      {"too-long", std::nullopt, true, base64URLEncode(randomBytes(1101)), ""},
      {"other-account", std::nullopt, true,
       base64URLEncode(AccountKeys(otherMaster).encryptName("x")), ""},
      {"not-base64url", std::nullopt, true, "not*base64url", ""},
      {"padded-base64", std::nullopt, true, sealedName("a") + "=", ""},
      {"no-sealed-name", std::nullopt, true, std::nullopt, ""},
      {"plain-beside-sealed", "Plain.txt", false, sealedName("Other"), "Plain.txt"},
      {"marked-encrypted", "Plain.txt", true, sealedName("Sealed.txt"), "Sealed.txt"},
  };
  onServer([&](FakeDriveState& state) {
    for (const Case& c : cases) {
      DriveNode node = testing::serverNode(c.id, std::nullopt, c.name);
      node.encrypted = c.encrypted;
      node.encryptedName = c.encryptedName;
      state.putNode(node);
    }
  });
  auto engine = makeEngine();
  EXPECT_EQ(engine->pull(), std::ssize(cases));
  for (const Case& c : cases) {
    std::optional<NodeRecord> row = database_->nodeById(c.id);
    ASSERT_TRUE(row) << c.id;
    bool unreadable = c.expectedName.empty();
    EXPECT_EQ(row->name, unreadable ? NodeRecord::unreadableName(c.id) : c.expectedName) << c.id;
    EXPECT_EQ(row->unreadable, unreadable) << c.id;
    EXPECT_EQ(row->encrypted, c.encrypted) << c.id;
  }

  // Without a key ring, and with a locked one, names are stored as the server sends them.
  for (bool withKeyRing : {false, true}) {
    keyStore_.deleteAccountKeys();
    keyRing_->reset();
    database_->resetAll();
    auto other = makeEngine(1000, withKeyRing);
    other->pull();
    EXPECT_EQ(storedName("encrypted"), NodeRecord::unreadableName("encrypted")) << withKeyRing;
    EXPECT_EQ(storedName("plain-beside-sealed"), "Plain.txt") << withKeyRing;
    EXPECT_EQ(storedName("marked-encrypted"),
              withKeyRing ? NodeRecord::unreadableName("marked-encrypted") : "Plain.txt")
        << withKeyRing;
  }
}

// ---- A node is never its own ancestor -----------------------------------------------------------

TEST_F(SyncEngineTest, APageNeverMakesANodeItsOwnAncestor) {
  DriveNode a = addFolder(std::nullopt, "A");
  DriveNode b = addFolder(a.id, "B");
  DriveNode c = addFolder(b.id, "C");
  auto engine = makeEngine();
  ASSERT_EQ(engine->pull(), 3);
  const std::string rootRow = shell("SELECT * FROM nodes WHERE inode = 2");

  // The server (wrongly) sends the root itself, a folder inside itself and A moved below its own
  // grandchild; the rest of the page is stored as usual.
  DriveNode renamedC = c;
  renamedC.name = "C renamed";
  onServer([&](FakeDriveState& state) {
    state.changeFeed.record(testing::serverFolder("root", std::nullopt, "Hijacked root"));
    DriveNode selfParent = b;
    selfParent.parentId = b.id;
    state.changeFeed.record(selfParent);
    DriveNode movedBelowGrandchild = a;
    movedBelowGrandchild.parentId = c.id;
    state.changeFeed.record(movedBelowGrandchild);
    state.putNode(renamedC);
  });
  DriveNode file = addFile(c.id, "inside.txt");
  EXPECT_EQ(engine->pull(), 5);

  EXPECT_EQ(shell("SELECT * FROM nodes WHERE inode = 2"), rootRow);
  EXPECT_EQ(database_->nodeById(a.id)->parentId, "root");
  EXPECT_EQ(database_->nodeById(b.id)->parentId, a.id);
  EXPECT_EQ(storedName(c.id), "C renamed");
  EXPECT_THAT(names(database_->descendants(a.id)), ElementsAre("B", "C renamed", "inside.txt"));
  EXPECT_EQ(database_->pathComponents(*database_->nodeById(file.id)->inode),
            (std::vector<std::string>{"A", "B", "C renamed", "inside.txt"}));
  EXPECT_EQ(database_->cursor(), 8);
  int skipped = 0;
  for (const std::string& line : log_->messages()) {
    if (line.find("would become its own ancestor") != std::string::npos) ++skipped;
  }
  EXPECT_EQ(skipped, 3);
}

// Rows written by another process (an older version, a damaged file) may already form a cycle:
// every walk of the tree a pull makes must still end.
TEST_F(SyncEngineTest, APullEndsOverParentCyclesAnotherProcessWrote) {
  DriveNode p = addFolder(std::nullopt, "P");
  DriveNode q = addFolder(std::nullopt, "Q");
  DriveNode s = addFolder(std::nullopt, "S");
  auto engine = makeEngine();
  ASSERT_EQ(engine->pull(), 3);
  shell("UPDATE nodes SET parentId = '" + q.id + "' WHERE id = '" + p.id + "'; " +
        "UPDATE nodes SET parentId = '" + p.id + "' WHERE id = '" + q.id + "'; " +
        "UPDATE nodes SET parentId = '" + s.id + "' WHERE id = '" + s.id + "'");

  DriveNode x = addFolder(p.id, "X");
  DriveNode inS = addFile(s.id, "in S.txt");
  onServer([&](FakeDriveState& state) { state.removeNode(q.id); });
  EXPECT_EQ(engine->pull(), 3);

  // Removing Q removed the whole cycle with X in it; S and its file stay, outside the tree.
  EXPECT_FALSE(database_->nodeById(p.id));
  EXPECT_FALSE(database_->nodeById(x.id));
  EXPECT_THAT(names(database_->descendants(s.id)), ElementsAre("in S.txt"));
  EXPECT_EQ(database_->pathComponents(*database_->nodeById(inS.id)->inode), std::nullopt);
}

// ---- Coalesced pulls ----------------------------------------------------------------------------

TEST_F(SyncEngineTest, PullsDuringARunningPullShareOneQueuedPull) {
  for (int i = 0; i < 3; ++i) addFolder(std::nullopt, "Early " + std::to_string(i));
  // The first request hangs until released, then answers the three early folders.
  std::vector<DriveNode> early;
  onServer([&](FakeDriveState& state) {
    for (const auto& change : state.changeFeed.changes()) early.push_back(change.node);
  });
  ScriptedAnswer hanging{pageAnswer(SyncChangesResponse{early, 3, false})};
  hanging.hangs = true;
  server_.script("GET", "sync/changes", hanging);
  auto engine = makeEngine();

  std::optional<std::int64_t> firstCount;
  std::jthread first([&] { firstCount = engine->pull(); });
  ASSERT_TRUE(eventually([&] { return server_.count("GET", "sync/changes") == 1; }));
  // Meanwhile two more folders reach the server.
  addFolder(std::nullopt, "Late 0");
  addFolder(std::nullopt, "Late 1");

  std::vector<std::optional<std::int64_t>> counts(3);
  std::vector<std::jthread> joiners;
  for (int i = 0; i < 3; ++i) joiners.emplace_back([&, i] { counts[i] = engine->pull(); });
  std::stop_source gaveUp;
  std::jthread impatient(
      [&] { EXPECT_THROW(engine->pull(gaveUp.get_token()), CancellationError); });
  ASSERT_TRUE(eventually([&] { return engine->TEST_state().queuedPullCallers == 4; }));
  SyncEngine::TestState slots = engine->TEST_state();
  EXPECT_EQ(slots.currentPull, 0u);
  EXPECT_EQ(slots.queuedPull, 1u);
  EXPECT_EQ(slots.currentPullCallers, 1);
  // A caller that stops waiting does not cancel the pull the others wait for.
  gaveUp.request_stop();
  impatient.join();
  EXPECT_EQ(server_.count("GET", "sync/changes"), 1u);  // the queued pull waits for the first

  server_.releaseHangs();
  first.join();
  joiners.clear();
  EXPECT_EQ(firstCount, 3);
  for (const auto& count : counts) EXPECT_EQ(count, 2);
  EXPECT_EQ(requestedCursors(), (std::vector<std::string>{"0", "3"}));
  EXPECT_EQ(database_->cursor(), 5);
  SyncEngine::TestState after = engine->TEST_state();
  EXPECT_FALSE(after.currentPull);
  EXPECT_FALSE(after.queuedPull);
  // The next pull is a new one.
  EXPECT_EQ(engine->pull(), 0);
  EXPECT_EQ(server_.count("GET", "sync/changes"), 3u);
}

TEST_F(SyncEngineTest, DestroyingTheEngineCancelsAPullThatHangs) {
  ScriptedAnswer hanging{pageAnswer(SyncChangesResponse{{}, 0, false})};
  hanging.hangs = true;
  server_.script("GET", "sync/changes", hanging);
  auto engine = makeEngine();
  std::stop_source gaveUp;
  std::jthread caller([&] { EXPECT_THROW(engine->pull(gaveUp.get_token()), CancellationError); });
  ASSERT_TRUE(eventually([&] { return server_.count("GET", "sync/changes") == 1; }));
  ASSERT_TRUE(eventually([&] { return engine->TEST_state().currentPullCallers == 1; }));
  gaveUp.request_stop();
  caller.join();
  // The pull goes on without its caller; the engine's end cancels it instead of waiting for the
  // server, and a cancelled pull leaves the status alone.
  EXPECT_EQ(engine->status(), SyncStatus::syncing());
  ChannelReceiver<SyncStatus> statuses = engine->statusUpdates();
  engine.reset();
  EXPECT_EQ(statuses.next(), SyncStatus::syncing());
  EXPECT_EQ(statuses.next(), std::nullopt);
}

// ---- Resync
// ---------------------------------------------------------------------------------------

TEST_F(SyncEngineTest, AResyncStoresCursorZeroFirstAndRepairsUnreadableNames) {
  addFile(std::nullopt, "plain.txt");
  auto engine = makeEngine();
  ASSERT_EQ(engine->pull(), 1);
  server_.clearLog();
  engine->resyncIfNeeded();  // nothing encrypted or unreadable: nothing to do
  EXPECT_EQ(server_.requestCount(), 0u);

  // An encrypted name arrives while this device has no keys.
  onServer([&](FakeDriveState& state) {
    DriveNode secret = testing::serverNode("secret", std::nullopt, std::nullopt);
    secret.encrypted = true;
    secret.encryptedName = sealedName("Secret.txt");
    state.putNode(secret);
  });
  keyStore_.deleteAccountKeys();
  keyRing_->reset();
  ASSERT_EQ(engine->pull(), 1);
  ASSERT_EQ(storedName("secret"), NodeRecord::unreadableName("secret"));
  ASSERT_EQ(database_->cursor(), 2);

  // The keys arrive. The reset of the cursor is stored before the first request goes out.
  keyStore_.saveAccountKeys(testing::storedKeysWith(testing::fixedMasterKey()));
  clock_->advance(KeyRing::recheckInterval);
  server_.clearLog();
  server_.script("GET", "sync/changes", {FakeResponse::error(503, "busy")});
  EXPECT_THROW(engine->resyncIfNeeded(), APIError);
  EXPECT_EQ(database_->cursor(), 0);
  EXPECT_FALSE(engine->TEST_state().resyncPending);

  EXPECT_NO_THROW(engine->resyncIfNeeded());
  EXPECT_EQ(requestedCursors(), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(storedName("secret"), "Secret.txt");
  EXPECT_EQ(shell("SELECT unreadable, encrypted FROM nodes WHERE id = 'secret'"), "0|1");
  EXPECT_EQ(database_->cursor(), 2);
}

TEST_F(SyncEngineTest, AFailedCursorResetIsTriedAgainByTheNextPull) {
  onServer([&](FakeDriveState& state) {
    DriveNode unreadable = testing::serverNode("unreadable", std::nullopt, std::nullopt);
    state.putNode(unreadable);
  });
  auto engine = makeEngine();
  ASSERT_EQ(engine->pull(), 1);
  server_.clearLog();
  shell(
      "CREATE TRIGGER keepInsert BEFORE INSERT ON sync_state BEGIN SELECT RAISE(ABORT, 'kept'); "
      "END; CREATE TRIGGER keepUpdate BEFORE UPDATE ON sync_state BEGIN SELECT RAISE(ABORT, "
      "'kept'); END");

  EXPECT_THROW(engine->resyncIfNeeded(), DatabaseError);
  EXPECT_TRUE(engine->TEST_state().resyncPending);
  EXPECT_EQ(server_.requestCount(), 0u);

  shell("DROP TRIGGER keepInsert; DROP TRIGGER keepUpdate");
  EXPECT_EQ(engine->pull(), 1);
  EXPECT_EQ(requestedCursors(), std::vector<std::string>{"0"});
  EXPECT_FALSE(engine->TEST_state().resyncPending);
}

}  // namespace
}  // namespace varnel
