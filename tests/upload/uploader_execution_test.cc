// One upload attempt of the uploader against the fake drive server: the whole road of an
// encrypted multipart upload, the faults of the storage and the server and what each leaves in the
// row, the snapshot and the server's session, the cases in which nothing is sent, and the content
// of a file whose folder went away on the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Varnel/platform/http/transport_error.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/upload_error.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"
#include "tests/upload/uploader_execution_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriveState;
using testing::FakeUpload;

class UploaderExecutionTest : public testing::UploaderExecutionFixture {
 protected:
  // The distinct part numbers the row has recorded.
  static std::set<std::int64_t> recordedParts(const UploadRecord& row) {
    std::set<std::int64_t> numbers;
    for (const CompletedPart& part : row.completedParts) numbers.insert(part.partNumber);
    return numbers;
  }

  bool exists(const std::optional<std::string>& name) const {
    return name && std::filesystem::exists(staging(*name));
  }

  // A pending row of a change to the known file `node`, naming it and the version the change was
  // made on, as the file system leaves it.
  UploadRecord pendingChange(const NodeRecord& node, const std::string& stagingName,
                             const std::string& content) {
    UploadRecord row = pendingRow(node, stagingName, content);
    row.nodeId = node.id;
    row.baseVersionId = node.versionId;
    database_->writeUpload(row);
    return rowNow(*row.id);
  }
};

TEST_F(UploaderExecutionTest, AnEncryptedMultipartUploadReachesTheServerExactly) {
  setEncryption(true);
  std::unique_ptr<Uploader> uploader = makeExecutingUploader(3);
  ChannelReceiver<UploadProgress> progress = uploader->progressUpdates();
  const std::string content = patternText(5 * MiB + 123, 1);
  UploadRecord row = pendingRow(newLocalFile("movie.bin"), "w-movie", content);

  uploader->upload(row, {});

  FakeUpload session = lastSession();
  EXPECT_EQ(session.state, FakeUpload::State::completed);
  EXPECT_EQ(session.mode, UploadMode::multipart);
  EXPECT_EQ(session.partCount, 6);
  EXPECT_EQ(storedPlaintext(session), bytesOf(content));
  // Each part went once, without the API's credentials, sealed: never the plaintext.
  std::vector<testing::StoragePut> puts = server_.storage().puts();
  EXPECT_EQ(puts.size(), 6u);
  for (const testing::StoragePut& put : puts) EXPECT_FALSE(put.hasAuthorization);
  EXPECT_NE(*storedObject(session.versionId), bytesOf(content));

  // The row is done with; the node is bound; the staging file and the snapshot are gone; the
  // cache got the sent bytes with the new version; the other processes were told.
  EXPECT_FALSE(database_->upload(*row.id));
  EXPECT_EQ(database_->node(row.nodeInode)->id, session.nodeIdCompleted);
  EXPECT_EQ(stagingNames(), std::set<std::string>{});
  EXPECT_EQ(seeded_,
            (std::vector<std::pair<std::string, std::string>>{{content, session.versionId}}));
  EXPECT_EQ(notifications_->count(DarwinNotification::dbChanged), 1u);

  // Progress: the start, one event per recorded part with running plaintext bytes, the end.
  std::vector<std::int64_t> sent;
  std::optional<UploadProgress> event;
  while ((event = progress.tryNext())) {
    sent.push_back(event->bytesSent);
    if (event->state == UploadProgress::State::completed()) break;
    EXPECT_EQ(event->state, UploadProgress::State::uploading());
  }
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent.front(), 0);
  EXPECT_EQ(sent[6], 5 * MiB + 123);
  EXPECT_EQ(sent.back(), 5 * MiB + 123);
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
}

TEST_F(UploaderExecutionTest, FaultsLeaveTheRowTheSnapshotAndTheServersSessionAsTheyShould) {
  setEncryption(true);
  struct Case {
    const char* name;
    std::function<void(testing::FakeDriveServer&)> fault;
    // The outcome.
    bool completed;
    UploadStatus status;  // of the row, when it stays
    std::int64_t attempts;
    bool sessionKept;  // the row still names its session and its snapshot
    FakeUpload::State serverState;
    std::size_t putsOfPart1;  // the first part meets the fault
  } cases[] = {
      {"403 then stored: the address is asked for anew",
       [](auto& server) { server.storage().failNextPuts(403, 1); }, true, UploadStatus::pending, 0,
       false, FakeUpload::State::completed, 2},
      {"500 three times then stored", [](auto& server) { server.storage().failNextPuts(500, 3); },
       true, UploadStatus::pending, 0, false, FakeUpload::State::completed, 4},
      {"404 from the storage ends the attempt and drops the session",
       [](auto& server) { server.storage().failNextPuts(404, 1); }, false, UploadStatus::pending, 1,
       false, FakeUpload::State::open, 1},
      {"no entity tag: counted, the session stays for the next attempt",
       [](auto& server) { server.storage().setPartBehaviour({.omitsETag = true}); }, false,
       UploadStatus::pending, 1, true, FakeUpload::State::open, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.storage().setPartBehaviour({});
    server_.storage().clearLog();
    server_.storage().releaseHangs();
    std::unique_ptr<Uploader> uploader = makeExecutingUploader(1);
    const std::string content = patternText(3 * MiB, 2);
    UploadRecord row = pendingRow(newLocalFile(std::string("fault-") + c.name), "w-fault", content);
    c.fault(server_);

    uploadAdvancing(*uploader, row);
    server_.storage().releaseHangs();

    FakeUpload session = lastSession();
    EXPECT_EQ(session.state, c.serverState);
    EXPECT_EQ(server_.storage().putCount(session.uploadId, 1), c.putsOfPart1);
    if (c.completed) {
      EXPECT_FALSE(database_->upload(*row.id));
      EXPECT_EQ(storedPlaintext(session), bytesOf(content));
      EXPECT_EQ(stagingNames(), std::set<std::string>{});
      continue;
    }
    UploadRecord after = rowNow(*row.id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.attempts, c.attempts);
    EXPECT_TRUE(after.lastError.has_value());
    EXPECT_EQ(after.nextAttemptAt, clock_->now() + 10s);
    if (c.sessionKept) {
      EXPECT_EQ(after.uploadId, session.uploadId);
      EXPECT_TRUE(exists(after.snapshotName));
      EXPECT_EQ(stagingNames(), (std::set<std::string>{"w-fault", *after.snapshotName}));
    } else {
      EXPECT_EQ(after.uploadId, std::nullopt);
      EXPECT_EQ(after.replacesUploadId, session.uploadId);  // replaced by the next session
      EXPECT_EQ(stagingNames(), std::set<std::string>{"w-fault"});
    }
    database_->deleteUpload(*row.id);
    std::filesystem::remove_all(group_.stagingDirectory());
    std::filesystem::create_directories(group_.stagingDirectory());
  }
}

TEST_F(UploaderExecutionTest, AStorageThatHangsCostsSixtySecondsATryOnTheClock) {
  setEncryption(true);
  std::unique_ptr<Uploader> uploader = makeExecutingUploader(1);
  UploadRecord row = pendingRow(newLocalFile("hang.bin"), "w-hang", patternText(2 * MiB, 7));
  server_.storage().setPartBehaviour({.hangs = true});
  std::future<void> attempt = std::async(std::launch::async, [&] { uploader->upload(row, {}); });
  for (std::size_t put = 1; put <= 4; ++put) {
    SCOPED_TRACE(put);
    // Each try reaches the storage, gets no answer, and is given up 60 s later on the clock...
    ASSERT_TRUE(testing::eventually([&] { return server_.storage().puts().size() == put; }));
    ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + 60s));
    clock_->advance(59s);
    EXPECT_EQ(attempt.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(server_.storage().puts().size(), put);
    clock_->advance(1s);
    // ... and the next waits 1 s, 2 s, 4 s.
    if (put < 4) {
      const std::chrono::seconds delay(1 << (put - 1));
      ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + delay));
      clock_->advance(delay);
    }
  }
  attempt.get();
  server_.storage().releaseHangs();
  UploadRecord after = rowNow(*row.id);
  EXPECT_EQ(after.status, UploadStatus::pending);
  EXPECT_EQ(after.attempts, 1);
  EXPECT_TRUE(after.lastError && after.lastError->find("60 seconds") != std::string::npos)
      << after.lastError.value_or("");
  EXPECT_TRUE(exists(after.snapshotName));
  EXPECT_EQ(sessionOnServer(*after.uploadId).state, FakeUpload::State::open);
}

TEST_F(UploaderExecutionTest, AConflictOnCompletionKeepsTheFileAndStoresTheCopyBesideIt) {
  NodeRecord node = knownFile("report.pdf");
  const std::string content = patternText(1000, 3);
  UploadRecord row = pendingChange(node, "w-report", content);
  // Somebody else's change reached the server first.
  server_.withState(
      [&](FakeDriveState& state) { state.nodes.at(*node.id).versionId = "v2-other"; });

  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  uploader->upload(rowNow(*row.id), {});

  FakeUpload session = lastSession();
  EXPECT_EQ(session.state, FakeUpload::State::completed);
  ASSERT_TRUE(session.nodeIdCompleted);
  EXPECT_NE(*session.nodeIdCompleted, *node.id);
  std::optional<NodeRecord> copy = database_->nodeById(*session.nodeIdCompleted);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "report.pdf (conflict)");
  EXPECT_EQ(database_->node(*node.inode)->id, node.id);  // the file itself is left as it was
  EXPECT_FALSE(database_->upload(*row.id));
  EXPECT_EQ(storedPlaintext(session), bytesOf(content));
}

// A completion that puts another node in place of the file it replaces is refused: bound to the
// file's row, that node would take the file's place here while the file itself came back with the
// next change feed, and the folder would show it twice. The session is dropped and the file sent
// again with a new one.
TEST_F(UploaderExecutionTest, ACompletionNamingAnotherNodeIsRefusedAndTheFileSentAgain) {
  NodeRecord node = knownFile("notes.txt");
  const std::string content = patternText(1000, 5);
  UploadRecord row = pendingChange(node, "w-notes", content);
  DriveNode other = server_.withState([](FakeDriveState& state) {
    DriveNode& stored = state.addNode(DriveNodeType::file, std::nullopt, "notes.txt", 1000);
    stored.versionId = "v1-" + stored.id;
    return stored;
  });
  server_.scriptMatching(
      "POST", "uploads/[^/]+/complete",
      {.response = testing::modelResponse(CompleteUploadResponse{other, false})});

  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  uploader->upload(rowNow(*row.id), {});

  const FakeUpload refused = lastSession();
  EXPECT_EQ(database_->node(*node.inode)->id, node.id);
  EXPECT_FALSE(database_->nodeById(other.id));
  UploadRecord after = rowNow(*row.id);
  EXPECT_EQ(after.status, UploadStatus::pending);
  EXPECT_EQ(after.attempts, 1);
  EXPECT_EQ(after.lastError,
            "Upload session unusable: the completion names node " + other.id + ", not " + *node.id);
  EXPECT_EQ(after.uploadId, std::nullopt);
  EXPECT_EQ(after.replacesUploadId, refused.uploadId);
  EXPECT_EQ(stagingNames(), std::set<std::string>{"w-notes"});

  // The change feed brings the file's node back: it is the one row of the file.
  database_->applyRemote(
      server_.withState([&](FakeDriveState& state) { return state.nodes.at(*node.id); }));
  clock_->advance(10s);
  uploader->upload(rowNow(*row.id), {});

  FakeUpload session = lastSession();
  EXPECT_EQ(session.state, FakeUpload::State::completed);
  EXPECT_EQ(session.nodeIdCompleted, node.id);
  EXPECT_EQ(storedPlaintext(session), bytesOf(content));
  EXPECT_FALSE(database_->upload(*row.id));
  EXPECT_EQ(database_->node(*node.inode)->versionId, session.versionId);
  std::vector<NodeRecord> listed = database_->children(2);  // the root
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const NodeRecord& child) { return child.name == "notes.txt"; }),
            1);
}

TEST_F(UploaderExecutionTest, ACancelledAttemptGoesBackToPendingWithoutCountingIt) {
  setEncryption(true);
  std::unique_ptr<Uploader> uploader = makeExecutingUploader(2);
  ChannelReceiver<UploadProgress> progress = uploader->progressUpdates();
  UploadRecord row = pendingRow(newLocalFile("cancelled.bin"), "w-cancel", patternText(3 * MiB, 4));
  server_.storage().setPartBehaviour({.hangs = true});
  std::stop_source stop;
  std::future<void> attempt =
      std::async(std::launch::async, [&] { uploader->upload(row, stop.get_token()); });
  ASSERT_TRUE(testing::eventually([&] { return server_.storage().puts().size() == 2; }));
  stop.request_stop();
  attempt.get();

  UploadRecord after = rowNow(*row.id);
  EXPECT_EQ(after.status, UploadStatus::pending);
  EXPECT_EQ(after.attempts, 0);
  EXPECT_EQ(after.lastError, std::nullopt);
  EXPECT_EQ(after.nextAttemptAt, row.nextAttemptAt);
  EXPECT_TRUE(exists(after.snapshotName));
  EXPECT_EQ(sessionOnServer(*after.uploadId).state, FakeUpload::State::open);
  std::optional<UploadProgress> last;
  while (std::optional<UploadProgress> event = progress.tryNext()) last = event;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, UploadProgress::State::waiting());
  EXPECT_EQ(last->bytesSent, 0);
}

// The row of an upload whose parts are under way goes, or drops its session (as the file system
// does when the file is renamed over another): while the attempt runs, the sweep of this process
// keeps its snapshot; the attempt stops at the next finished part, aborts the session and removes
// the snapshot, and a row that stays is charged with nothing.
TEST_F(UploaderExecutionTest, ASessionItsRowDroppedUnderTheAttemptIsAbortedAndItsSnapshotRemoved) {
  struct Case {
    const char* what;
    std::function<void(std::int64_t id)> drop;
    bool rowStays;
  } cases[] = {
      {"the row goes", [&](std::int64_t id) { database_->deleteUpload(id); }, false},
      {"the row drops its session",
       [&](std::int64_t id) {
         database_->writer().write([&](Transaction& tx) {
           modifyUploadRecord(
               tx, id, [](UploadRecord& r) { r.clearSession(); }, *clock_);
         });
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Uploader> uploader = makeExecutingUploader(2);
    std::optional<Uploader::RunClaim> claim = uploader->tryClaimRun();
    ASSERT_TRUE(claim);
    UploadRecord row = pendingRow(newLocalFile(std::string("dropped ") + c.what), "w-dropped",
                                  patternText(3 * MiB, 6));
    server_.storage().clearLog();
    server_.storage().setPartBehaviour({.hangs = true});
    std::future<void> attempt = std::async(std::launch::async, [&] { uploader->upload(row, {}); });
    ASSERT_TRUE(testing::eventually([&] { return server_.storage().puts().size() == 2; }));
    const UploadRecord sending = rowNow(*row.id);
    ASSERT_TRUE(sending.uploadId && exists(sending.snapshotName));

    c.drop(*row.id);
    uploader->sweepSnapshots();
    EXPECT_TRUE(exists(sending.snapshotName));  // the attempt still reads it
    server_.storage().setPartBehaviour({});
    server_.storage().releaseHangs();
    attempt.get();

    EXPECT_EQ(sessionOnServer(*sending.uploadId).state, FakeUpload::State::aborted);
    // The record the database made of the session as the row let go of it went with the abort.
    EXPECT_EQ(database_->abandonedSessions(), std::vector<std::string>{});
    EXPECT_EQ(stagingNames(), std::set<std::string>{"w-dropped"});
    if (c.rowStays) {
      UploadRecord after = rowNow(*row.id);
      EXPECT_EQ(after.attempts, 0);
      EXPECT_EQ(after.lastError, std::nullopt);
      EXPECT_TRUE(after.completedParts.empty());
      database_->deleteUpload(*row.id);
    }
    std::filesystem::remove(staging("w-dropped"));
  }
}

TEST_F(UploaderExecutionTest, TheNextAttemptSendsOnlyThePartsNotYetRecorded) {
  setEncryption(true);
  std::unique_ptr<Uploader> uploader = makeExecutingUploader(1);
  const std::string content = patternText(5 * MiB + 10, 5);
  UploadRecord row = pendingRow(newLocalFile("resumed.bin"), "w-resume", content);
  // Parts 1 and 2 are answered; the PUTs from part 3 on hang until the attempt is stopped.
  server_.storage().setPartBehaviour({.hangsFromPart = 3});
  std::stop_source stop;
  std::future<void> attempt =
      std::async(std::launch::async, [&] { uploader->upload(row, stop.get_token()); });
  // Stopped once part 3's PUT has reached the server, so that no PUT of this attempt is logged
  // after the log is cleared below.
  ASSERT_TRUE(testing::eventually([&] {
    return rowNow(*row.id).completedParts.size() >= 2 &&
           server_.storage().putCount(*rowNow(*row.id).uploadId, 3) >= 1;
  }));
  stop.request_stop();
  attempt.get();
  UploadRecord interrupted = rowNow(*row.id);
  std::set<std::int64_t> recorded = recordedParts(interrupted);
  EXPECT_EQ(recorded, (std::set<std::int64_t>{1, 2}));
  server_.storage().setPartBehaviour({});
  server_.storage().releaseHangs();
  server_.storage().clearLog();

  uploader->upload(interrupted, {});

  FakeUpload session = sessionOnServer(*interrupted.uploadId);
  EXPECT_EQ(session.state, FakeUpload::State::completed);
  for (std::int64_t part = 1; part <= 6; ++part) {
    EXPECT_EQ(server_.storage().putCount(session.uploadId, part), recorded.contains(part) ? 0u : 1u)
        << part;
  }
  EXPECT_EQ(storedPlaintext(session), bytesOf(content));
}

TEST_F(UploaderExecutionTest, AFailedAttemptCountsThePlaintextOfEachRecordedPartOnce) {
  setEncryption(true);
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  UploadRecord row = pendingRow(newLocalFile("counted.bin"), "w-counted", patternText(5, 6));
  // A session of three encrypted parts of 1 MiB for 2.5 MiB, with part 2 recorded twice.
  uploader->updateRecord(*row.id, [](UploadRecord& r) {
    r.size = 5 * MiB / 2;
    r.uploadId = "u";
    r.enc = FileEncryption{1, "k", 1};
    r.mode = UploadMode::multipart;
    r.partSize = MiB + 16;
    r.partCount = 3;
    r.completedParts = {{2, "a"}, {3, "b"}, {2, "c"}};
  });
  ChannelReceiver<UploadProgress> progress = uploader->progressUpdates();
  uploader->handleFailure(std::make_exception_ptr(UploadError::storage(500)), *row.id, true, {});
  std::optional<UploadProgress> event = progress.tryNext();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, UploadProgress::State::waiting());
  EXPECT_EQ(event->bytesSent, MiB + MiB / 2);  // part 2 (1 MiB) and the last part (0.5 MiB)
}

TEST_F(UploaderExecutionTest, WhenTheLinksOfTheReplacedUploadCannotBeResealedNoPartIsSent) {
  setEncryption(true);
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  UploadRecord row =
      pendingRow(newLocalFile("replacing.bin"), "w-replacing", patternText(3 * MiB, 8));
  // The row's earlier session, still open on the server, is replaced by the next one.
  uploader->prepareSession(row, *database_->node(row.nodeInode));
  const std::string earlier = *rowNow(*row.id).uploadId;
  uploader->updateRecord(*row.id, [](UploadRecord& r) { r.dirty = true; });
  server_.script("GET", "shares", {.response = testing::FakeResponse::error(503, "Busy")});
  server_.storage().clearLog();

  uploader->upload(rowNow(*row.id), {});

  EXPECT_TRUE(server_.storage().puts().empty());
  UploadRecord after = rowNow(*row.id);
  EXPECT_EQ(after.replacesUploadId, earlier);  // the next attempt reseals first again
  EXPECT_EQ(after.status, UploadStatus::pending);
  EXPECT_EQ(after.attempts, 1);
  EXPECT_EQ(server_.count("GET", "shares"), 1u);

  // Once the share list answers, the attempt goes on and completes.
  clock_->advance(10s);
  uploader->upload(after, {});
  EXPECT_FALSE(database_->upload(*row.id));
}

TEST_F(UploaderExecutionTest, ASingleRequestLargerThanAnyPartIsRefusedBeforeItIsRead) {
  // A server that would take 40 MiB in one request: the uploader never holds that much at once.
  server_.withState(
      [](FakeDriveState& state) { state.uploads.rules.multipartThreshold = 1 << 30; });
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  UploadRecord row = pendingRow(newLocalFile("whole.bin"), "w-whole", "x");
  std::filesystem::resize_file(staging("w-whole"), 40 * MiB);
  row = uploader->updateRecord(*row.id, [](UploadRecord& r) { r.size = 40 * MiB; });
  uploader->upload(row, {});
  EXPECT_TRUE(server_.storage().puts().empty());
  UploadRecord after = rowNow(*row.id);
  EXPECT_EQ(after.status, UploadStatus::pending);
  EXPECT_EQ(after.uploadId, std::nullopt);  // the session is dropped
  ASSERT_TRUE(after.lastError);
  EXPECT_NE(after.lastError->find("larger than"), std::string::npos) << *after.lastError;
}

TEST_F(UploaderExecutionTest, NothingIsSentForARowThatIsGoneWrittenOrFailed) {
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  UploadRecord writing = pendingRow(newLocalFile("w.txt"), "w-w", "x");
  uploader->updateRecord(*writing.id, [](UploadRecord& r) { r.status = UploadStatus::writing; });
  UploadRecord failed = pendingRow(newLocalFile("f.txt"), "w-f", "y");
  uploader->updateRecord(*failed.id, [](UploadRecord& r) { r.status = UploadStatus::failed; });
  UploadRecord gone = pendingRow(newLocalFile("g.txt"), "w-g", "z");
  database_->deleteUpload(*gone.id);
  server_.clearLog();
  for (const UploadRecord& row : {writing, failed, gone}) uploader->upload(row, {});
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(rowNow(*writing.id).status, UploadStatus::writing);
  EXPECT_EQ(rowNow(*failed.id).status, UploadStatus::failed);
}

TEST_F(UploaderExecutionTest, AMissingStagingFileFailsTheRowForGood) {
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  UploadRecord row = pendingRow(newLocalFile("lost.txt"), "w-lost", "x");
  std::filesystem::remove(staging("w-lost"));
  uploader->upload(row, {});
  UploadRecord after = rowNow(*row.id);
  EXPECT_EQ(after.status, UploadStatus::failed);
  EXPECT_EQ(after.lastError, "The staged file is missing");
}

TEST_F(UploaderExecutionTest, ContentOfAFileWhoseFolderWentAwayIsKeptAndTold) {
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  ChannelReceiver<UploadProgress> progress = uploader->progressUpdates();
  DriveNode folder = server_.withState([](FakeDriveState& state) {
    return state.addNode(DriveNodeType::folder, std::nullopt, "F");
  });
  NodeRecord node =
      database_->createLocal(*database_->applyRemote(folder)->inode, "unsent.txt", "text/plain");
  UploadRecord row = pendingRow(node, "w-unsent", "written here, never sent");
  uploader->updateRecord(*row.id, [](UploadRecord& r) { r.uploadId = "old-session"; });
  // The folder went on the server; the sync engine removed its rows.
  database_->writer().write([&](Transaction& tx) { database_->deleteSubtree(tx, folder.id); });

  uploader->upload(rowNow(*row.id), {});

  UploadRecord after = rowNow(*row.id);
  EXPECT_EQ(after.status, UploadStatus::failed);
  ASSERT_TRUE(after.lastError);
  EXPECT_NE(after.lastError->find("kept on this computer"), std::string::npos);
  EXPECT_EQ(after.uploadId, std::nullopt);
  EXPECT_EQ(contentOf(staging("w-unsent")), "written here, never sent");
  EXPECT_EQ(server_.count("DELETE", "uploads/old-session"), 1u);
  EXPECT_EQ(notifications_->count(DarwinNotification::dbChanged), 1u);
  std::optional<UploadProgress> event = progress.tryNext();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, UploadProgress::State::failed(*after.lastError));
  std::vector<std::string> messages = log_->messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
    return message.find("its content stays in the staging file w-unsent") != std::string::npos;
  }));

  // Without content there is nothing to keep: the row goes.
  NodeRecord other = newLocalFile("empty-handed.txt");
  UploadRecord nothing = pendingRow(other, "w-nothing", "x");
  std::filesystem::remove(staging("w-nothing"));
  database_->writer().write(
      [&](Transaction& tx) { tx.execute("DELETE FROM nodes WHERE inode = ?", {*other.inode}); });
  uploader->upload(nothing, {});
  EXPECT_FALSE(database_->upload(*nothing.id));
}

// The node row of a file goes while its folder stays (the file was trashed on the server): its
// upload is over, and nobody is told that a folder went. The row goes with its staging file and
// its session.
TEST_F(UploaderExecutionTest, AFileGoneFromAFolderStillThereEndsItsUploadWithoutAFailure) {
  std::unique_ptr<Uploader> uploader = makeExecutingUploader();
  ChannelReceiver<UploadProgress> progress = uploader->progressUpdates();
  NodeRecord node = newLocalFile("trashed.txt");
  UploadRecord row = pendingRow(node, "w-trashed", "written here");
  uploader->updateRecord(*row.id, [](UploadRecord& r) { r.uploadId = "its-session"; });
  database_->writer().write(
      [&](Transaction& tx) { tx.execute("DELETE FROM nodes WHERE inode = ?", {*node.inode}); });

  uploader->upload(rowNow(*row.id), {});

  EXPECT_FALSE(database_->upload(*row.id));
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(staging("w-trashed")); }));
  EXPECT_EQ(server_.count("DELETE", "uploads/its-session"), 1u);
  EXPECT_FALSE(progress.tryNext());
  std::vector<std::string> messages = log_->messages();
  EXPECT_FALSE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
    return message.find("folder is gone") != std::string::npos;
  }));
}

}  // namespace
}  // namespace varnel
