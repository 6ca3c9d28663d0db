// A file renamed or moved through the file-system core while its first upload is on its way ends on
// the server under the name and in the folder the user gave it last: the session, opened under
// the earlier name, creates the file, and the rename follows it (also after a kill -9 of the
// uploading process, and also when the name was taken on the server meanwhile). A file removed
// while its upload completes does not come back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "Varnel/upload/uploader.h"
#include "tests/crypto/crypto_test_support.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/filesystem/posix_error_matcher.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/gated_processes.h"
#include "tests/upload/upload_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriveState;

constexpr std::uint64_t kRoot = DriveFileSystemCore::rootInode;

// The name and folder ("root" at the top) of a node as the server holds it.
struct Place {
  std::string name;
  std::string parentId;
  friend bool operator==(const Place&, const Place&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Place& place) {
    return out << place.parentId << "/" << place.name;
  }
};

class UploadRenameTest : public testing::CoreFixture {
 protected:
  UploadRenameTest() {
    // The keys of the upload runner, so that a name it sends reads here too.
    keyStore_.saveAccountKeys(testing::storedKeysWith(testing::fixedMasterKey(), true));
    keyRing_->reset();
    core().activate();
    uploader_ = std::make_unique<Uploader>(
        api_, database_, keyRing_, stagingDirectory_, transport_, [] { return DriveSettings{}; }, 4,
        Uploader::CacheSeeder{}, [](DarwinNotification) {}, folder_ / "uploader.lock", clock_,
        Logger("upload", "rename", logSink_));
    docs_ = addServerNode(DriveNodeType::folder, std::nullopt, "Docs").id;
    docsInode_ =
        static_cast<std::uint64_t>(*database_
                                        ->applyRemote(server_.withState([&](FakeDriveState& state) {
                                          return state.nodes.at(docs_);
                                        }))
                                        ->inode);
  }

  ~UploadRenameTest() override { core().deactivate(); }

  // A file written and closed through the core in the root; its upload row is pending.
  std::uint64_t writeThroughCore(const std::string& name, const std::string& content) {
    const std::uint64_t inode = core().createItem(name, ItemAttributes::Kind::file, kRoot).inode;
    core().open(inode, OpenModes::write);
    EXPECT_EQ(core().write(inode, 0, Bytes(content.begin(), content.end())),
              static_cast<std::int64_t>(content.size()));
    core().close(inode, {});
    return inode;
  }

  UploadRecord uploadRow(std::uint64_t inode) {
    std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
    EXPECT_TRUE(row.has_value());
    return row.value_or(UploadRecord{});
  }

  // The upload of the file's row, on a thread of its own.
  std::future<void> uploadInBackground(std::uint64_t inode) {
    return std::async(std::launch::async,
                      [this, row = uploadRow(inode)] { uploader_->upload(row, {}); });
  }

  // The upload of the file's row, with `during` run while its parts are held at the storage (the
  // session names the file by then); returns once the upload has ended.
  void uploadWhile(std::uint64_t inode, const std::function<void()>& during) {
    const std::size_t putsBefore = server_.storage().puts().size();
    server_.storage().setPartBehaviour({.hangs = true});
    std::future<void> upload = uploadInBackground(inode);
    ASSERT_TRUE(testing::eventually([&] { return server_.storage().puts().size() > putsBefore; }));
    during();
    server_.storage().setPartBehaviour({});
    server_.storage().releaseHangs();
    upload.get();
  }

  std::size_t requestsTo(const std::string& method, const std::string& pathPrefix) const {
    std::size_t count = 0;
    for (const testing::RecordedRequest& request : server_.requests()) {
      if (request.method == method && request.path.starts_with(pathPrefix)) ++count;
    }
    return count;
  }

  // Where the server holds the node, its name decrypted.
  Place onServer(const std::string& id) {
    DriveNode node = server_.withState([&](FakeDriveState& state) { return state.nodes.at(id); });
    node = keyRing_->withPlainName(std::move(node));
    return Place{node.name.value_or("?"), node.parentId.value_or("root")};
  }

  // Where the database holds the file's row, and its server id.
  std::pair<Place, std::optional<std::string>> locally(std::uint64_t inode) {
    std::optional<NodeRecord> row = database_->node(static_cast<std::int64_t>(inode));
    if (!row) return {Place{"(gone)", ""}, std::nullopt};
    return {Place{row->name, row->parentId.value_or("")}, row->id};
  }

  // Read from the table itself: the database's own queries read a rename through its node row,
  // and would not show one left for a row that is gone.
  bool pendingRenameOf(std::uint64_t inode) {
    return database_->writer().read([&](Transaction& tx) {
      return tx
          .fetchOne("SELECT 1 AS found FROM pending_renames WHERE inode = ?",
                    {static_cast<std::int64_t>(inode)}, [](const Row&) { return true; })
          .has_value();
    });
  }

  RenameResult rename(std::uint64_t inode, const std::string& newName, std::uint64_t destination) {
    return core().rename(inode, kRoot, "", newName, destination, std::nullopt);
  }

  // The snapshot files in the staging folder.
  std::set<std::string> snapshotFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(stagingDirectory_)) {
      std::string name = entry.path().filename().string();
      if (name.find(".snap-") != std::string::npos) names.insert(std::move(name));
    }
    return names;
  }

  testing::FakeUpload::State sessionState(const std::string& uploadId) {
    return server_.withState(
        [&](FakeDriveState& state) { return state.uploads.sessions.at(uploadId).state; });
  }

  std::unique_ptr<Uploader> uploader_;
  std::string docs_;
  std::uint64_t docsInode_ = 0;

  // The pull: every node of the server stored as the change feed gives it, names decrypted.
  void pullEveryNode() {
    std::vector<DriveNode> listed = server_.withState([](FakeDriveState& state) {
      std::vector<DriveNode> all;
      for (const auto& [id, node] : state.nodes) all.push_back(node);
      return all;
    });
    database_->writer().write([&](Transaction& tx) {
      for (DriveNode& node : listed) database_->applyRemote(tx, keyRing_->withPlainName(node));
    });
  }

  // What the file `name` of the root reads through the core.
  std::string contentOf(const std::string& name) {
    ItemAttributes found = core().lookup(name, kRoot);
    Bytes bytes = core().read(found.inode, 0, static_cast<std::int64_t>(found.size));
    return std::string(bytes.begin(), bytes.end());
  }
};

// Renames while the upload's parts are under way, that is after its session named the file.
TEST_F(UploadRenameTest, RenamesWhileTheSessionRunsReachTheServerAfterTheUpload) {
  struct Step {
    std::string name;
    bool intoDocs;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    Place expected;  // "docs" stands for the folder's id
    // A name another device gives an item on the server after this one last pulled.
    std::optional<std::string> takenOnServer = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a rename", {{"renamed.txt", false}}, {"renamed.txt", "root"}},
      {"a move", {{"draft-1.txt", true}}, {"draft-1.txt", "docs"}},
      {"two renames and a move", {{"a.txt", false}, {"b.txt", true}}, {"b.txt", "docs"}},
      {"a rename back", {{"other.txt", true}, {"draft-3.txt", false}}, {"draft-3.txt", "root"}},
      {"a name another device took meanwhile",
       {{"taken.txt", false}},
       {"taken (1).txt", "root"},
       "taken.txt"},
  };

  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.what);
    const std::string content = "content of case " + std::to_string(index);
    const std::uint64_t inode =
        writeThroughCore("draft-" + std::to_string(index) + ".txt", content);
    uploadWhile(inode, [&] {
      if (test.takenOnServer) {
        api_->createFolder(std::nullopt, keyRing_->encryptNameIfNeeded(*test.takenOnServer));
      }
      for (const Step& step : test.steps) {
        EXPECT_EQ(rename(inode, step.name, step.intoDocs ? docsInode_ : kRoot).name, step.name);
      }
    });

    // Bound to the server's node, and still showing what the user named it.
    const Place expectedLocally{test.steps.back().name,
                                test.steps.back().intoDocs ? docs_ : std::string("root")};
    auto [place, id] = locally(inode);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(place, expectedLocally);
    // A pull of the server's state before the rename is sent changes neither.
    syncFromServer();
    EXPECT_EQ(locally(inode).first, expectedLocally);

    EXPECT_FALSE(uploader_->sendPendingRenames({}));
    Place expected = test.expected;
    if (expected.parentId == "docs") expected.parentId = docs_;
    EXPECT_EQ(onServer(*id), expected);
    EXPECT_EQ(locally(inode), std::make_pair(expected, id));
    EXPECT_TRUE(database_->sendablePendingRenames().empty());
  }
}

TEST_F(UploadRenameTest, ARenameBeforeTheSessionGoesWithItAndOneWhileItOpensFollowsIt) {
  // Before the upload started: the session itself carries the name; no rename is sent.
  const std::uint64_t early = writeThroughCore("early.txt", "early");
  rename(early, "early-renamed.txt", docsInode_);
  uploadInBackground(early).get();
  ASSERT_TRUE(locally(early).second);
  EXPECT_FALSE(uploader_->sendPendingRenames({}));
  EXPECT_EQ(onServer(*locally(early).second), (Place{"early-renamed.txt", docs_}));
  EXPECT_EQ(requestsTo("PATCH", "nodes/"), 0u);

  // While the session is being opened: the request was built with the earlier name, and the row
  // had no session yet when it was renamed.
  const std::uint64_t racing = writeThroughCore("racing.txt", "racing");
  server_.script("POST", "uploads", {.response = {}, .hangs = true, .handled = true});
  std::future<void> upload = uploadInBackground(racing);
  ASSERT_TRUE(testing::eventually([&] { return server_.count("POST", "uploads") == 2; }));
  rename(racing, "racing-renamed.txt", kRoot);
  server_.releaseHangs();
  upload.get();
  ASSERT_TRUE(locally(racing).second);
  EXPECT_FALSE(uploader_->sendPendingRenames({}));
  EXPECT_EQ(onServer(*locally(racing).second), (Place{"racing-renamed.txt", "root"}));
  EXPECT_EQ(requestsTo("PATCH", "nodes/"), 1u);
}

TEST_F(UploadRenameTest, ARenameMadeWhileThePendingOneIsSentIsSentInItsTurn) {
  const std::uint64_t inode = writeThroughCore("first.txt", "content");
  uploadWhile(inode, [&] { rename(inode, "second.txt", kRoot); });

  // The server takes "second.txt" only once the user has renamed the file again, through the
  // core, which must not send it itself: the server does not know "second.txt" yet.
  server_.scriptMatching("PATCH", "nodes/[^/]+", {.response = {}, .hangs = true, .handled = true});
  std::future<bool> sending =
      std::async(std::launch::async, [&] { return uploader_->sendPendingRenames({}); });
  ASSERT_TRUE(testing::eventually([&] { return requestsTo("PATCH", "nodes/") == 1; }));
  EXPECT_EQ(rename(inode, "third.txt", docsInode_).name, "third.txt");
  EXPECT_EQ(requestsTo("PATCH", "nodes/"), 1u);
  server_.releaseHangs();
  EXPECT_FALSE(sending.get());

  const std::string id = *locally(inode).second;
  EXPECT_EQ(onServer(id), (Place{"third.txt", docs_}));
  EXPECT_EQ(locally(inode).first, (Place{"third.txt", docs_}));
  EXPECT_EQ(requestsTo("PATCH", "nodes/"), 2u);

  // With nothing pending, a rename goes to the server at once, as for any synchronised file.
  EXPECT_EQ(rename(inode, "fourth.txt", kRoot).name, "fourth.txt");
  EXPECT_EQ(onServer(id), (Place{"fourth.txt", "root"}));
}

TEST_F(UploadRenameTest, ARenameTheServerCannotTakeNowIsSentAgainByTheLoop) {
  const std::uint64_t inode = writeThroughCore("later.txt", "content");
  uploadWhile(inode, [&] { rename(inode, "sooner.txt", kRoot); });
  server_.scriptMatching("PATCH", "nodes/[^/]+",
                         {.response = testing::FakeResponse::error(503, "busy"), .times = 1});

  // The loop's first pass fails to send it.
  std::jthread loop([this](std::stop_token stop) { uploader_->run(stop); });
  ASSERT_TRUE(testing::eventually([&] { return requestsTo("PATCH", "nodes/") == 1; }));
  // The loop's timer waits the rename's retry delay, then the pass sends it again.
  ASSERT_TRUE(testing::eventually([&] {
    std::vector<std::chrono::nanoseconds> waits = clock_->pendingSleeps();
    return std::find(waits.begin(), waits.end(), Uploader::kRenameRetryDelay) != waits.end();
  }));
  EXPECT_EQ(requestsTo("PATCH", "nodes/"), 1u);
  clock_->advance(Uploader::kRenameRetryDelay);
  ASSERT_TRUE(testing::eventually([&] { return database_->sendablePendingRenames().empty(); }));
  EXPECT_EQ(requestsTo("PATCH", "nodes/"), 2u);
  EXPECT_EQ(onServer(*locally(inode).second), (Place{"sooner.txt", "root"}));
}

// Also when the file was renamed first (its session opened under its earlier name, that rename
// waits for the upload): the rename goes with the file, as nothing can send it any more.
TEST_F(UploadRenameTest, AFileRenamedOverASynchronisedOneWhileItsPartsGoBecomesItsNextVersion) {
  auto liveFiles = [&] {
    return server_.withState([](FakeDriveState& state) {
      std::set<std::string> found;
      for (const auto& [id, node] : state.nodes) {
        if (node.type == DriveNodeType::file && !node.trashedAt) found.insert(id);
      }
      return found;
    });
  };
  for (const bool renamedFirst : {false, true}) {
    SCOPED_TRACE(renamedFirst ? "renamed, then renamed over the file" : "renamed over the file");
    const std::string tag = renamedFirst ? "-2" : "-1";
    const std::set<std::string> before = liveFiles();
    DriveNode existing = addServerFile(std::nullopt, "existing" + tag, Bytes{'o', 'l', 'd'});
    const auto existingInode = static_cast<std::uint64_t>(*storeNode(existing).inode);
    const std::uint64_t inode = writeThroughCore("new" + tag, "new content");
    std::string firstSession;
    // The session the upload runs is dropped under it: it ends without completing it.
    uploadWhile(inode, [&] {
      firstSession = uploadRow(inode).uploadId.value_or("");
      if (renamedFirst) rename(inode, "between" + tag, kRoot);
      EXPECT_EQ(rename(inode, "existing" + tag, kRoot).inode, existingInode);
      // No rename is left for the file that went: nothing could send it, nor drop it.
      EXPECT_FALSE(pendingRenameOf(inode));
    });

    uploadInBackground(existingInode).get();
    std::set<std::string> files = liveFiles();
    for (const std::string& id : before) files.erase(id);
    EXPECT_EQ(files, std::set<std::string>{existing.id});
    EXPECT_NE(server_.withState([&](FakeDriveState& state) { return state.nodes.at(existing.id); })
                  .versionId,
              existing.versionId);
    EXPECT_EQ(sessionState(firstSession), testing::FakeUpload::State::aborted);
    EXPECT_TRUE(snapshotFiles().empty());
    EXPECT_EQ(locally(existingInode).second, existing.id);
    EXPECT_FALSE(database_->node(static_cast<std::int64_t>(inode)).has_value());
    // And none once the file is up: the queue is quiet.
    EXPECT_FALSE(pendingRenameOf(inode));
    EXPECT_FALSE(uploader_->sendPendingRenames({}));
  }
}

// The file whose parts go is replaced by another one renamed over it, or removed, while its
// snapshot is copied or once it is whole: its row goes under the attempt, which then leaves
// neither the snapshot nor an open session behind.
TEST_F(UploadRenameTest, AFileReplacedOrRemovedWhileItsPartsGoLeavesNoSnapshotAndNoSession) {
  // In parts of 1 MiB, so that the first part goes while the rest of a large file is copied.
  server_.withState([](FakeDriveState& state) {
    state.uploads.rules.multipartThreshold = testing::kMiB;
    state.uploads.rules.partSize = testing::kMiB;
  });
  struct Case {
    std::string what;
    std::int64_t size;
    std::function<void(std::uint64_t inode, const std::string& name)> replace;
  };
  const std::vector<Case> cases = {
      {"another file renamed over it, its snapshot whole", 3 * testing::kMiB,
       [&](std::uint64_t, const std::string& name) {
         rename(writeThroughCore("other-1.txt", "the other file"), name, kRoot);
       }},
      {"another file renamed over it, its snapshot being copied", 48 * testing::kMiB,
       [&](std::uint64_t, const std::string& name) {
         rename(writeThroughCore("other-2.txt", "the other file"), name, kRoot);
       }},
      {"removed", 3 * testing::kMiB,
       [&](std::uint64_t inode, const std::string& name) { core().remove(inode, name, kRoot); }},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.what);
    const std::string name = "replaced-" + std::to_string(index) + ".txt";
    const std::uint64_t inode = writeThroughCore(
        name, std::string(static_cast<std::size_t>(test.size), static_cast<char>('a' + index)));
    std::string session;
    uploadWhile(inode, [&] {
      UploadRecord row = uploadRow(inode);
      session = row.uploadId.value_or("");
      EXPECT_TRUE(row.snapshotName.has_value());
      test.replace(inode, name);
    });

    ASSERT_FALSE(session.empty());
    EXPECT_EQ(sessionState(session), testing::FakeUpload::State::aborted);
    EXPECT_EQ(snapshotFiles(), std::set<std::string>{});
  }
}

TEST_F(UploadRenameTest, AFileRemovedWhileItsUploadCompletesGoesToTheTrash) {
  const std::uint64_t inode = writeThroughCore("removed.txt", "content");
  server_.scriptMatching("POST", "uploads/[^/]+/complete",
                         {.response = {}, .hangs = true, .handled = true});
  std::future<void> upload = uploadInBackground(inode);
  ASSERT_TRUE(testing::eventually([&] { return requestsTo("POST", "uploads/") == 1; }));
  core().remove(inode, "removed.txt", kRoot);
  server_.releaseHangs();
  upload.get();

  std::vector<DriveNode> made = server_.withState([](FakeDriveState& state) {
    std::vector<DriveNode> files;
    for (const auto& [id, node] : state.nodes) {
      if (node.type == DriveNodeType::file) files.push_back(node);
    }
    return files;
  });
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].trashedAt.has_value());
  EXPECT_FALSE(database_->nodeById(made[0].id).has_value());
  EXPECT_FALSE(database_->node(static_cast<std::int64_t>(inode)).has_value());
}

// The move to the trash of a removed file's node is a call after the completion's commit: one the
// server does not take (as one a kill cuts off) is asked again by the next run, rather than leaving
// the node on the server for the next pull to list again.
TEST_F(UploadRenameTest, AStrayNodeTheServerDidNotTrashIsTrashedByTheNextRun) {
  const std::uint64_t inode = writeThroughCore("removed.txt", "content");
  server_.scriptMatching("POST", "uploads/[^/]+/complete",
                         {.response = {}, .hangs = true, .handled = true});
  server_.scriptMatching("POST", "nodes/[^/]+/trash",
                         {.response = testing::FakeResponse::json(403, {{"error", "refused"}})});
  std::future<void> upload = uploadInBackground(inode);
  ASSERT_TRUE(testing::eventually([&] { return requestsTo("POST", "uploads/") == 1; }));
  core().remove(inode, "removed.txt", kRoot);
  server_.releaseHangs();
  upload.get();
  auto madeFiles = [&] {
    return server_.withState([](FakeDriveState& state) {
      std::vector<DriveNode> files;
      for (const auto& [id, node] : state.nodes) {
        if (node.type == DriveNodeType::file) files.push_back(node);
      }
      return files;
    });
  };
  ASSERT_EQ(madeFiles().size(), 1u);
  ASSERT_FALSE(madeFiles()[0].trashedAt.has_value());

  // The next run, in a process of its own.
  uploader_.reset();
  uploader_ = std::make_unique<Uploader>(
      api_, database_, keyRing_, stagingDirectory_, transport_, [] { return DriveSettings{}; }, 4,
      Uploader::CacheSeeder{}, [](DarwinNotification) {}, folder_ / "uploader.lock", clock_,
      Logger("upload", "rename", logSink_));
  uploader_->processDueUploads({});

  std::vector<DriveNode> made = madeFiles();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].trashedAt.has_value());
  EXPECT_EQ(database_->strayNodes(), std::vector<std::string>{});
  EXPECT_FALSE(database_->nodeById(made[0].id).has_value());
}

// A new file is replaced through a temporary name while its completion is on the wire: the node
// the completion made is stray, and its move to the trash waits (refused here, as when the call is
// still going or a kill cut it off). A pull of the change feed meanwhile lists that node under the
// file's name. It must not come back beside the file that replaced it: a lookup of the name, or
// the next replace through a temporary name, would take it for the file, and the content the user
// saved next would go with it to the trash.
TEST_F(UploadRenameTest, AStrayNodeThatAPullListsBeforeItsTrashNeverTakesTheFilesName) {
  const std::uint64_t first = writeThroughCore("f.bin", "the first content");
  server_.scriptMatching("POST", "uploads/[^/]+/complete",
                         {.response = {}, .hangs = true, .handled = true});
  server_.scriptMatching("POST", "nodes/[^/]+/trash",
                         {.response = testing::FakeResponse::json(403, {{"error", "refused"}})});
  std::future<void> upload = uploadInBackground(first);
  ASSERT_TRUE(testing::eventually([&] { return requestsTo("POST", "uploads/") == 1; }));
  rename(writeThroughCore(".f.bin.1.tmp", "the second content"), "f.bin", kRoot);
  server_.releaseHangs();
  upload.get();
  ASSERT_EQ(database_->strayNodes().size(), 1u);
  const std::string stray = database_->strayNodes()[0];

  pullEveryNode();

  EXPECT_FALSE(database_->nodeById(stray).has_value());
  EXPECT_EQ(contentOf("f.bin"), "the second content");
  rename(writeThroughCore(".f.bin.2.tmp", "the third content"), "f.bin", kRoot);
  EXPECT_EQ(contentOf("f.bin"), "the third content");
  std::optional<UploadRecord> row =
      database_->uploadForNode(static_cast<std::int64_t>(core().lookup("f.bin", kRoot).inode));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->nodeId, std::nullopt);
  EXPECT_EQ(row->size, static_cast<std::int64_t>(std::string("the third content").size()));
}

// As above, but the pull comes between the completion's answer and its record: the node is on the
// server, no upload row holds its session any more, and no stray record names it yet. Stored, it
// stood beside the file that replaced it and the lookup found it first (an older save showed); the
// next replace saved over it, and the file ended twice under one name.
TEST_F(UploadRenameTest,
       AStrayNodeThatAPullListsBeforeItsCompletionIsRecordedNeverTakesTheFilesName) {
  const std::uint64_t first = writeThroughCore("f.bin", "the first content");
  auto answer = std::make_shared<testing::Gate>();
  auto reached = std::make_shared<std::atomic<bool>>(false);
  uploader_->TEST_setCompletionAnsweredHook([answer, reached] {
    *reached = true;
    answer->wait();
  });
  std::future<void> upload = uploadInBackground(first);
  ASSERT_TRUE(testing::eventually([&] { return reached->load(); }));
  rename(writeThroughCore(".f.bin.1.tmp", "the second content"), "f.bin", kRoot);

  pullEveryNode();
  EXPECT_EQ(contentOf("f.bin"), "the second content");
  rename(writeThroughCore(".f.bin.2.tmp", "the third content"), "f.bin", kRoot);
  answer->open();
  upload.get();
  uploader_->TEST_setCompletionAnsweredHook({});

  EXPECT_EQ(contentOf("f.bin"), "the third content");
  std::size_t named = 0;
  for (const NodeRecord& row : database_->children(NodeRecord::rootInode)) {
    if (row.name == "f.bin") ++named;
  }
  EXPECT_EQ(named, 1u);
}

// As above, but the completion's answer never arrives (as when the process is killed before it
// records it): only the record made as the rename let the session go tells the pull that the node
// is no file of this device's. It is not stored, and goes to the trash.
TEST_F(UploadRenameTest, ANodeWhoseCompletionAnswerIsLostAfterItsFileWasReplacedGoesToTheTrash) {
  const std::uint64_t first = writeThroughCore("f.bin", "the first content");
  server_.scriptMatching("POST", "uploads/[^/]+/complete",
                         {.response = {}, .hangs = true, .dropsConnection = true, .handled = true});
  std::future<void> upload = uploadInBackground(first);
  ASSERT_TRUE(testing::eventually([&] { return requestsTo("POST", "uploads/") == 1; }));
  rename(writeThroughCore(".f.bin.1.tmp", "the second content"), "f.bin", kRoot);
  server_.releaseHangs();
  upload.get();

  auto liveFiles = [&] {
    return server_.withState([](FakeDriveState& state) {
      std::vector<DriveNode> files;
      for (const auto& [id, node] : state.nodes) {
        if (node.type == DriveNodeType::file && !node.trashedAt && !node.deleted) {
          files.push_back(node);
        }
      }
      return files;
    });
  };
  ASSERT_EQ(liveFiles().size(), 1u);
  const std::string made = liveFiles()[0].id;
  database_->writer().write([&](Transaction& tx) {
    for (DriveNode& node : liveFiles()) {
      database_->applyRemote(tx, keyRing_->withPlainName(node));
    }
  });
  EXPECT_FALSE(database_->nodeById(made).has_value());
  ItemAttributes shown = core().lookup("f.bin", kRoot);
  Bytes bytes = core().read(shown.inode, 0, static_cast<std::int64_t>(shown.size));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the second content");

  for (int pass = 0; pass < 4 && !database_->allUploads().empty(); ++pass) {
    clock_->advance(1h);
    server_.withState([&](FakeDriveState& state) { state.now = clock_->now(); });
    uploader_->processDueUploads({});
  }
  std::vector<DriveNode> live = liveFiles();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live[0].id, made);
  EXPECT_EQ(database_->strayNodes(), std::vector<std::string>{});
}

// The uploading process is killed after the upload completed and before the server took the
// rename; the next run sends it.
TEST_F(UploadRenameTest, KilledBeforeTheRenameIsSentTheNextRunSendsIt) {
  const std::uint64_t inode = writeThroughCore("killed.txt", "content of a killed run");
  server_.storage().setPartBehaviour({.hangs = true});
  server_.scriptMatching("PATCH", "nodes/[^/]+", {.response = {}, .hangs = true});  // never handled
  // The runner keeps the real time: the server's addresses must be valid in it.
  server_.withState([](FakeDriveState& state) { state.now = SystemClock().now(); });
  // The runner opens the folder as the container of the account, which is private.
  for (const char* name : {"chunks", "staging"}) {
    std::filesystem::permissions(folder_ / name, std::filesystem::perms::owner_all);
  }
  const std::string runner = testing::testBinary("upload_runner");
  const std::vector<std::string> arguments{folder_.path().string(),
                                           server_.baseURL().absoluteString(), "2"};
  {
    testing::ChildProcess host(runner, arguments);
    ASSERT_TRUE(testing::eventually([&] { return server_.storage().puts().size() == 1; }));
    rename(inode, "survivor.txt", docsInode_);
    server_.storage().setPartBehaviour({});
    server_.storage().releaseHangs();
    ASSERT_TRUE(testing::eventually([&] { return requestsTo("PATCH", "nodes/") == 1; }));
    EXPECT_EQ(host.kill(), 137);
  }
  auto [place, id] = locally(inode);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(place, (Place{"survivor.txt", docs_}));
  EXPECT_EQ(onServer(*id), (Place{"killed.txt", "root"}));
  EXPECT_EQ(database_->sendablePendingRenames().size(), 1u);

  testing::ChildProcess host(runner, arguments);
  ASSERT_TRUE(testing::eventually([&] { return database_->sendablePendingRenames().empty(); }));
  EXPECT_EQ(onServer(*id), (Place{"survivor.txt", docs_}));
  EXPECT_EQ(locally(inode), std::make_pair(Place{"survivor.txt", docs_}, id));
}

// A new file whose name a node of this device still held on the server when its session opened
// (that node's rename away from it had not been sent yet) was created there under "name (1)",
// and the completion, or a pull that found the node first, gave the file that name here: a lookup
// of the name the user gave it found nothing, so a rename or an open of it failed with ENOENT. The
// file keeps its name, which reaches the server once the name is free, whichever of the two
// renames is sent first; a name another device holds still ends in an alternative.
TEST_F(UploadRenameTest, ANewFileWhoseNameItsOwnDeviceStillHeldOnTheServerKeepsIt) {
  enum class Holder { fileMadeBefore, fileMadeAfter, anotherDevice };
  struct Case {
    std::string what;
    Holder holder;
    bool pulledBeforeTheAnswer = false;  // the pull binds the node before the completion does
  };
  const std::vector<Case> cases = {
      {"held by a file made before it", Holder::fileMadeBefore},
      {"held by a file made after it", Holder::fileMadeAfter},
      {"held by another device's item", Holder::anotherDevice},
      {"bound by a pull before the completion's answer", Holder::fileMadeBefore, true},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.what);
    const std::string suffix = "-" + std::to_string(index);
    const std::string held = "held" + suffix + ".bin";
    const std::string alternative = "held" + suffix + " (1).bin";
    std::optional<std::uint64_t> taker;
    if (test.holder == Holder::fileMadeAfter) {
      taker = writeThroughCore("taker" + suffix + ".bin", "the taker's content");
    }
    std::optional<std::string> holderId;
    if (test.holder == Holder::anotherDevice) {
      api_->createFolder(std::nullopt, keyRing_->encryptNameIfNeeded(held));
    } else {
      // The holder's session creates it under the name; the user renames it meanwhile, and that
      // rename waits for the uploader.
      const std::uint64_t holder = writeThroughCore(held, "the holder's content");
      uploadWhile(holder, [&] { rename(holder, "moved" + suffix + ".bin", kRoot); });
      holderId = locally(holder).second;
      ASSERT_TRUE(holderId.has_value());
      ASSERT_EQ(onServer(*holderId), (Place{held, "root"}));
    }
    if (taker) {
      rename(*taker, held, kRoot);
    } else {
      taker = writeThroughCore(held, "the taker's content");
    }
    if (test.pulledBeforeTheAnswer) {
      auto answer = std::make_shared<testing::Gate>();
      auto reached = std::make_shared<std::atomic<bool>>(false);
      uploader_->TEST_setCompletionAnsweredHook([answer, reached] {
        *reached = true;
        answer->wait();
      });
      std::future<void> upload = uploadInBackground(*taker);
      ASSERT_TRUE(testing::eventually([&] { return reached->load(); }));
      pullEveryNode();
      EXPECT_EQ(locally(*taker).first, (Place{held, "root"}));
      answer->open();
      upload.get();
      uploader_->TEST_setCompletionAnsweredHook({});
    } else {
      uploadInBackground(*taker).get();
    }
    auto [place, id] = locally(*taker);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(onServer(*id), (Place{alternative, "root"}));

    EXPECT_EQ(place, (Place{held, "root"}));
    EXPECT_NO_THROW(EXPECT_EQ(core().lookup(held, kRoot).inode, *taker));
    EXPECT_FALSE(uploader_->sendPendingRenames({}));
    const Place expected{test.holder == Holder::anotherDevice ? alternative : held, "root"};
    EXPECT_EQ(onServer(*id), expected);
    EXPECT_EQ(locally(*taker), std::make_pair(expected, id));
    if (holderId) {
      EXPECT_EQ(onServer(*holderId), (Place{"moved" + suffix + ".bin", "root"}));
    }
    EXPECT_TRUE(database_->sendablePendingRenames().empty());
  }
}

// A file whose first upload the server refused for good, after the user had renamed it while its
// session ran, keeps that rename recorded: it cannot go before the user saves the file again, and
// its node, which the session never made, holds no name. A rename of another file into a name that
// another device's item holds must not wait for it: renamed while its session ran, the file ends
// under the alternative name once the uploader's passes have sent the rename, and the uploader goes
// quiet; a synchronised file is refused at once (EEXIST), keeping its name on both sides.
TEST_F(UploadRenameTest, ARenameIntoANameAnotherDeviceHoldsDoesNotWaitForAFailedFilesRename) {
  // The host's loop runs with the account's run claim, which settles what the refused session left.
  std::optional<Uploader::RunClaim> claim = uploader_->tryClaimRun();
  ASSERT_TRUE(claim.has_value());
  const std::uint64_t failed = writeThroughCore("refused.bin", "refused content");
  server_.scriptMatching("POST", "uploads/[^/]+/complete",
                         {.response = testing::FakeResponse::json(403, {{"error", "refused"}})});
  uploadWhile(failed, [&] { rename(failed, "refused-renamed.bin", kRoot); });
  server_.clearScripts();
  ASSERT_EQ(uploadRow(failed).status, UploadStatus::failed);
  ASSERT_FALSE(locally(failed).second);
  ASSERT_TRUE(database_->writer().read([&](Transaction& tx) {
    return database_->pendingRename(tx, static_cast<std::int64_t>(failed)).has_value();
  })) << "the failed file's rename is no longer recorded: this test shows nothing";

  struct Case {
    std::string what;
    bool whileItsSessionRuns;
  };
  const std::vector<Case> cases = {
      {"a new file renamed while its session runs", true},
      {"a synchronised file", false},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.what);
    const std::string suffix = "-" + std::to_string(index);
    const std::string taken = "taken" + suffix + ".bin";
    const std::string mine = "mine" + suffix + ".bin";
    const auto takeName = [&] {
      api_->createFolder(std::nullopt, keyRing_->encryptNameIfNeeded(taken));
    };
    std::uint64_t inode = 0;
    if (test.whileItsSessionRuns) {
      inode = writeThroughCore(mine, "my content");
      uploadWhile(inode, [&] {
        takeName();
        EXPECT_EQ(rename(inode, taken, kRoot).name, taken);
      });
    } else {
      inode = static_cast<std::uint64_t>(
          *storeNode(addServerFile(std::nullopt, mine, Bytes{'m', 'i', 'n', 'e'})).inode);
      takeName();
      EXPECT_EQ(testing::thrownErrno([&] { rename(inode, taken, kRoot); }), EEXIST);
    }
    const std::optional<std::string> id = locally(inode).second;
    ASSERT_TRUE(id.has_value());

    for (int pass = 0; pass < 3 && !database_->sendablePendingRenames().empty(); ++pass) {
      clock_->advance(Uploader::kRenameRetryDelay);
      uploader_->processDueUploads({});
    }
    const Place expected{test.whileItsSessionRuns ? "taken" + suffix + " (1).bin" : mine, "root"};
    EXPECT_EQ(onServer(*id), expected);
    EXPECT_EQ(locally(inode), std::make_pair(expected, id));
    EXPECT_TRUE(database_->sendablePendingRenames().empty());
    EXPECT_FALSE(uploader_->sendPendingRenames({})) << "the uploader would try again for ever";
  }
  // The failed file is left as it was, for the user to see.
  EXPECT_EQ(uploadRow(failed).status, UploadStatus::failed);
  EXPECT_EQ(locally(failed).first, (Place{"refused-renamed.bin", "root"}));
}

// Two new files swap names while their sessions run (a.bin through a temporary name to b.bin, then
// b.bin to a.bin): the server creates each under its first name, so each pending rename is held
// by the other's node. Neither may keep an alternative name once the other freed its name: both
// files end under the names the user gave them, on the server and here, and the uploader goes
// quiet.
TEST_F(UploadRenameTest, TwoNewFilesThatSwappedNamesWhileTheirSessionsRanEndUnderTheirNewNames) {
  std::optional<Uploader::RunClaim> claim = uploader_->tryClaimRun();
  ASSERT_TRUE(claim.has_value());
  const std::uint64_t first = writeThroughCore("a.bin", "first content");
  const std::uint64_t second = writeThroughCore("b.bin", "second content");
  uploadWhile(first, [&] {
    uploadWhile(second, [&] {
      rename(first, "a.bin.tmp", kRoot);
      rename(second, "a.bin", kRoot);
      rename(first, "b.bin", kRoot);
    });
  });
  const std::optional<std::string> firstId = locally(first).second;
  const std::optional<std::string> secondId = locally(second).second;
  ASSERT_TRUE(firstId && secondId);
  ASSERT_EQ(onServer(*firstId), (Place{"a.bin", "root"}));
  ASSERT_EQ(onServer(*secondId), (Place{"b.bin", "root"}));

  for (int pass = 0; pass < 3 && !database_->sendablePendingRenames().empty(); ++pass) {
    clock_->advance(Uploader::kRenameRetryDelay);
    uploader_->processDueUploads({});
  }
  EXPECT_EQ(onServer(*firstId), (Place{"b.bin", "root"}));
  EXPECT_EQ(onServer(*secondId), (Place{"a.bin", "root"}));
  EXPECT_EQ(locally(first), std::make_pair(Place{"b.bin", "root"}, firstId));
  EXPECT_EQ(locally(second), std::make_pair(Place{"a.bin", "root"}, secondId));
  EXPECT_EQ(contentOf("b.bin"), "first content");
  EXPECT_EQ(contentOf("a.bin"), "second content");
  EXPECT_TRUE(database_->sendablePendingRenames().empty());
  EXPECT_FALSE(uploader_->sendPendingRenames({})) << "the uploader would try again for ever";
}

}  // namespace
}  // namespace varnel
