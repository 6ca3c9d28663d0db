// The preparation of upload sessions against the fake drive server's POST "uploads": the bodies as
// the server received them, the rows and snapshot files left behind, the reuse of a stored session,
// the recoveries and clean-ups after failures, and one file key per snapshot.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "Varnel/crypto/encoding.h"
#include "Varnel/models/api_error.h"
#include "Varnel/upload/upload_error.h"
#include "tests/support/eventually.h"
#include "tests/support/thrown_error.h"
#include "tests/upload/uploader_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeDriveState;
using testing::FakeResponse;
using testing::FakeUpload;
using testing::kMiB;
using testing::ScriptedAnswer;

// Releases the server's hanging answers when it goes. Declared after a thread that waits for such
// an answer, it lets the thread end, and so the test, when an assertion returns early: the thread
// is joined only after it.
struct HangsReleasedAtExit {
  // Held by reference, so the server must outlive this object; in the tests below it is the
  // fixture's member and the guard is a local of the test body.
  testing::FakeDriveServer& server;
  ~HangsReleasedAtExit() { server.releaseHangs(); }
};

// The helpers here read what a call to prepareSession left in three places: the request log of the
// fake server, the row in the database and the files of the staging folder. The tests compare all
// three, because a failure has to leave them agreeing with each other.
class UploaderSessionTest : public testing::UploaderFixture {
 protected:
  // The keys of the last create body, in the order sent.
  std::vector<std::string> lastBodyKeys() const {
    // Each create request starts the list afresh, so the last one wins; with no create request in
    // the log the result is empty. The body is parsed as ordered_json because plain json sorts its
    // keys and would lose the order sent.
    std::vector<std::string> keys;
    for (const testing::RecordedRequest& request : server_.requests()) {
      if (request.method != "POST" || request.path != "uploads") continue;
      keys.clear();
      ordered_json body = ordered_json::parse(request.body);
      for (const auto& [key, value] : body.items()) keys.push_back(key);
    }
    return keys;
  }

  // The value must be a string of valid base64url: the decoded result is dereferenced without a
  // check.
  std::string decryptName(const json& sealed) const {
    return account_.decryptName(*base64URLDecode(sealed.get<std::string>()));
  }

  // Checks the snapshot the row names: a 0600 file in the staging folder holding `content`.
  void expectSnapshot(const UploadRecord& row, const std::string& content) {
    // A failed ASSERT returns from this helper only, not from the test that called it, so the
    // caller goes on with its next line.
    ASSERT_TRUE(row.snapshotName);
    EXPECT_TRUE(row.snapshotName->starts_with(row.stagingName + ".snap-"));
    // The 6 is the length of ".snap-", and 36 characters follow it. For the staging name "st-1"
    // the whole name is 4 + 6 + 36 = 46 characters long.
    EXPECT_EQ(row.snapshotName->size(), row.stagingName.size() + 6 + 36);
    std::filesystem::path path = staging(*row.snapshotName);
    EXPECT_EQ(contentOf(path), content);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits that stat also returns, and keeps the permission bits with
    // setuid, setgid and sticky, so none of those may be set either.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }

  // The snapshot files in the staging folder.
  std::set<std::string> snapshots() const {
    // Staging files themselves, such as "st-1", are left out. Being a set, the result can be
    // compared without regard to the order in which the folder lists its files.
    std::set<std::string> names;
    for (const std::string& name : stagingNames()) {
      if (name.find(".snap-") != std::string::npos) names.insert(name);
    }
    return names;
  }

  // A session answer the server did not make, for scripted answers.
  static FakeResponse sessionAnswer(const std::string& uploadId, std::int64_t storedSize) {
    // One part as large as the whole stored object, with an empty list of parts. The caller picks
    // storedSize, which lets a test answer with a size that does not fit the file.
    return FakeResponse::json(200, ordered_json{{"uploadId", uploadId},
                                                {"versionId", "v-" + uploadId},
                                                {"mode", "single"},
                                                {"partSize", storedSize},
                                                {"partCount", 1},
                                                {"storedSize", storedSize},
                                                {"parts", ordered_json::array()},
                                                {"expiresAt", "2024-01-02T00:00:00.000Z"}});
  }

  // Makes the server cut every session into numbered parts of `partSize` bytes.
  void withMultipartRules(std::int64_t partSize) {
    // Call it before the session is prepared. With a part size of 4, a file of 10 bytes is cut
    // into 4 + 4 + 2, so 3 parts.
    server_.withState([&](FakeDriveState& state) {
      state.uploads.rules.multipartThreshold = 0;
      state.uploads.rules.partSize = partSize;
    });
  }
};

TEST_F(UploaderSessionTest, PlainSessionForANewFile) {
  std::unique_ptr<Uploader> uploader = makeUploader(false);
  NodeRecord node = newLocalFile("notes.txt", "text/markdown");
  UploadRecord row = pendingRow(node, "st-1", "hello world");

  Uploader::PreparedSession prepared = uploader->prepareSession(row, node);

  std::vector<json> bodies = createBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (json{{"parentId", nullptr},
                             {"name", "notes.txt"},
                             {"size", 11},
                             {"mimeType", "text/markdown"}}));
  // Comparing json objects ignores the order of their keys, so the order is checked on its own.
  EXPECT_EQ(lastBodyKeys(), (std::vector<std::string>{"parentId", "name", "size", "mimeType"}));

  const UploadRecord& written = prepared.row;
  // The lambda returns a copy of the session, which stays valid after withState ends. The at()
  // throws if the server does not know the id in the row, so this also checks that the id came
  // from the server.
  FakeUpload session = server_.withState(
      [&](FakeDriveState& state) { return state.uploads.sessions.at(*written.uploadId); });
  // The returned row must be the stored one, field for field: callers go on working with it
  // without reading the database again.
  EXPECT_EQ(written, rowNow(*row.id));
  EXPECT_EQ(written.versionId, session.versionId);
  EXPECT_EQ(written.mode, UploadMode::single);
  // A single session has one part, and it is the whole file: "hello world" is 11 bytes, so
  // partSize is 11 and partCount 1.
  EXPECT_EQ(written.partSize, 11);
  EXPECT_EQ(written.partCount, 1);
  EXPECT_EQ(written.sessionExpiresAt, session.expiresAt);
  EXPECT_EQ(written.size, 11);
  EXPECT_FALSE(written.enc);
  EXPECT_FALSE(written.replacesUploadId);
  EXPECT_TRUE(written.completedParts.empty());
  EXPECT_EQ(prepared.partURLs.size(), 1u);
  expectSnapshot(written, "hello world");
  // The uploader lists a snapshot as live only while its session is being created. By now the row
  // names the file, so the list is empty again.
  EXPECT_TRUE(uploader->liveSnapshots().empty());
}

// A node the server already knows adds nodeId and baseVersionId to the body. They come from the
// node row unless the upload row has its own, which the second half of the test checks.
TEST_F(UploaderSessionTest, PlainSessionForAChangeStillSendsTheNameAndTheNodesMimeType) {
  std::unique_ptr<Uploader> uploader = makeUploader(false);
  NodeRecord node = knownFile("Report.pdf");
  UploadRecord row = pendingRow(node, "st-2", "v2 content");

  uploader->prepareSession(row, node);

  std::vector<json> bodies = createBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (json{{"parentId", nullptr},
                             {"name", "Report.pdf"},
                             {"size", 10},
                             {"mimeType", "application/pdf"},
                             {"nodeId", *node.id},
                             {"baseVersionId", *node.versionId}}));

  // A row that names its own target and base version sends those, not the node row's.
  server_.clearLog();
  // The update below changes the stored row, not this copy. That is why prepareSession is given
  // rowNow(): passing `second` would hand it a row without the two ids.
  UploadRecord second = pendingRow(node, "st-3", "v3");
  uploader->updateRecord(*second.id, [](UploadRecord& record) {
    record.nodeId = "aaaaaaaaaaaaaaaaaaaaaaaa";
    record.baseVersionId = "v-old";
  });
  EXPECT_THROW(uploader->prepareSession(rowNow(*second.id), node), APIError);  // no such node
  // The log holds the body although the server refused the request, so what was sent can still be
  // checked after the exception.
  EXPECT_EQ(createBodies().at(0)["nodeId"], "aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(createBodies().at(0)["baseVersionId"], "v-old");
}

TEST_F(UploaderSessionTest, EncryptedSessionForANewFile) {
  setEncryption(true);
  std::unique_ptr<Uploader> uploader = makeUploader(true);
  // This sibling must exist before the session is prepared, since the alternatives are worked out
  // from the siblings known at that time.
  newLocalFile("a (2).txt");  // a sibling whose name the alternatives skip
  NodeRecord node = newLocalFile("a (1).txt");
  UploadRecord row = pendingRow(node, "st-4", std::string(kMiB + 1, 'z'), "text/plain");

  Uploader::PreparedSession prepared = uploader->prepareSession(row, node);

  json body = createBodies().at(0);
  // With encryption on, neither the plain name nor the MIME type may appear in the body, though
  // the row was given "text/plain". Only the sealed name, its HMAC and the size describe the file.
  EXPECT_EQ(lastBodyKeys(), (std::vector<std::string>{"parentId", "encryptedName", "nameHmac",
                                                      "size", "enc", "altNames"}));
  EXPECT_TRUE(body["parentId"].is_null());
  EXPECT_EQ(decryptName(body["encryptedName"]), "a (1).txt");
  EXPECT_EQ(body["nameHmac"], account_.nameHmac("a (1).txt"));
  EXPECT_EQ(body["size"], kMiB + 1);
  // Its own name is free for it: the file's own row is not among the siblings.
  std::vector<std::string> alternatives;
  // Each alternative is opened to learn its name, and its HMAC is then checked against that plain
  // name, so a pair whose two halves belong to different names fails here.
  for (const json& alternative : body["altNames"]) {
    alternatives.push_back(decryptName(alternative["encryptedName"]));
    EXPECT_EQ(alternative["nameHmac"], account_.nameHmac(alternatives.back()));
  }
  // The numbers run from 1 to 21 with 2 left out for the sibling, which makes 20 names: index 0 is
  // (1), index 1 jumps to (3), and index 19 is (21).
  ASSERT_EQ(alternatives.size(), 20u);
  EXPECT_EQ(alternatives[0], "a (1).txt");
  EXPECT_EQ(alternatives[1], "a (3).txt");
  EXPECT_EQ(alternatives[19], "a (21).txt");

  // The file key in the body opens with the account's keys, and the row keeps that header.
  FileEncryption enc = APICoding::decodeJSON<FileEncryption>(body["enc"]);
  EXPECT_EQ(enc.v, 1);
  // Unwrapping gives the plain file key, 32 bytes long. It needs the account's keys, so a header
  // made for another account would not pass.
  EXPECT_EQ(account_.unwrapFileKey(*base64URLDecode(enc.wrappedKey)).bytes().size(), 32u);
  // The row must keep exactly the header that was sent. A later reuse of this session encrypts
  // with the key in the row, and the server hands out the header in the body.
  EXPECT_EQ(prepared.row.enc, enc);
  EXPECT_EQ(prepared.row.size, kMiB + 1);
  expectSnapshot(prepared.row, std::string(kMiB + 1, 'z'));
}

TEST_F(UploaderSessionTest, EncryptedSessionForAChangeSendsNoNameAndADatedConflictName) {
  setEncryption(true);
  std::unique_ptr<Uploader> uploader = makeUploader(true);
  NodeRecord node = knownFile("Report.pdf");
  UploadRecord row = pendingRow(node, "st-5", "new");

  uploader->prepareSession(row, node);

  json body = createBodies().at(0);
  // A change carries no encryptedName or nameHmac, unlike a new file; the node is named by its id.
  // The name travels only in sealed form, in altNames and conflictName.
  EXPECT_EQ(lastBodyKeys(), (std::vector<std::string>{"parentId", "size", "nodeId", "baseVersionId",
                                                      "enc", "altNames", "conflictName"}));
  EXPECT_EQ(body["nodeId"], *node.id);
  EXPECT_EQ(body["baseVersionId"], *node.versionId);
  // The stamp goes between the stem and the extension, so "Report.pdf" stays a .pdf under its
  // conflict name.
  EXPECT_EQ(decryptName(body["conflictName"]["encryptedName"]),
            "Report (conflict 2024-01-01 0000).pdf");
}

TEST_F(UploaderSessionTest, TheSnapshotsSizeIsSentAndAWriteAfterItDoesNotReachIt) {
  std::unique_ptr<Uploader> uploader = makeUploader(false);
  NodeRecord node = newLocalFile("grow.txt");
  UploadRecord row = pendingRow(node, "st-6", "0123456789");
  // Stale: the file is being written again since its commit recorded 3 bytes.
  uploader->updateRecord(*row.id, [](UploadRecord& record) {
    // The row claims 3 bytes while the staging file holds 10. If the size were taken from the row,
    // the session would be too small for the snapshot that is uploaded.
    record.size = 3;
    record.status = UploadStatus::writing;
  });

  // The status `writing` does not stop this call; it freezes whatever the file holds at this
  // moment.
  Uploader::PreparedSession prepared = uploader->prepareSession(rowNow(*row.id), node);
  writeStaging("st-6", "written after the snapshot");

  EXPECT_EQ(createBodies().at(0)["size"], 10);
  // The row is corrected from 3 to 10 along with the request, so that row, snapshot and session
  // all describe the same bytes.
  EXPECT_EQ(prepared.row.size, 10);
  expectSnapshot(prepared.row, "0123456789");
}

TEST_F(UploaderSessionTest, AStoredSizeOtherThanTheEncryptedSizeIsRefused) {
  setEncryption(true);
  std::unique_ptr<Uploader> uploader = makeUploader(true);
  NodeRecord node = newLocalFile("sized.bin");
  UploadRecord row = pendingRow(node, "st-7", std::string(100, 's'));
  server_.script("POST", "uploads", ScriptedAnswer{sessionAnswer("bbbbbbbbbbbbbbbbbbbbbbbb", 100)});

  // The encrypted size of 100 bytes is 116, so an answer of 100 is the plain size. Uploading into
  // such a session could not work, and it has to fail before any part is sent.
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { uploader->prepareSession(row, node); }),
            UploadError::sessionUnusable("storedSize 100 is not encSize(100)"));

  // The row remembers the session the server made, so the next request replaces it.
  UploadRecord after = rowNow(*row.id);
  // The id moves from uploadId to replacesUploadId: the session cannot be used, but the server
  // still has to be told about it.
  EXPECT_EQ(after.replacesUploadId, "bbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_FALSE(after.uploadId);
  EXPECT_FALSE(after.snapshotName);
  EXPECT_TRUE(snapshots().empty());
  // No abort is sent here, because the next create request names the session as the one it
  // replaces.
  EXPECT_EQ(server_.count("DELETE", "uploads/bbbbbbbbbbbbbbbbbbbbbbbb"), 0u);
  EXPECT_TRUE(uploader->liveSnapshots().empty());

  // The right size passes.
  server_.script("POST", "uploads", ScriptedAnswer{sessionAnswer("cccccccccccccccccccccccc", 116)});
  // The row is read again since the failed attempt changed it; the old `row` would lack
  // replacesUploadId.
  EXPECT_EQ(uploader->prepareSession(rowNow(*row.id), node).row.uploadId,
            "cccccccccccccccccccccccc");
}

TEST_F(UploaderSessionTest, ASessionItsRowLostIsAborted) {
  std::unique_ptr<Uploader> uploader = makeUploader(false);
  NodeRecord node = newLocalFile("gone.txt");
  UploadRecord row = pendingRow(node, "st-8", "x");
  ScriptedAnswer hanging{sessionAnswer("dddddddddddddddddddddddd", 1)};
  hanging.hangs = true;
  server_.script("POST", "uploads", hanging);

  // Declared before the thread that writes it, so it is destroyed only after the thread has been
  // joined, on an early return too.
  std::optional<UploadError> error;
  std::jthread preparing([&] {
    error = testing::thrownBy<UploadError>([&] { uploader->prepareSession(row, node); });
  });
  const HangsReleasedAtExit released{server_};
  // Waiting for the request to arrive fixes the order: the row still exists when the attempt
  // starts, and is deleted while the answer hangs. Deleting it earlier would test a different
  // path.
  ASSERT_TRUE(testing::eventually([&] { return server_.count("POST", "uploads") == 1; }));
  database_->deleteUpload(*row.id);
  server_.releaseHangs();
  // The join comes before `error` is read; without it the two threads would race on it.
  preparing.join();

  EXPECT_EQ(error, UploadError::uploadRemoved());
  // With the row gone nothing would remember the session, so the uploader itself has to abort it,
  // and remove the snapshot as well.
  EXPECT_EQ(server_.count("DELETE", "uploads/dddddddddddddddddddddddd"), 1u);
  EXPECT_TRUE(snapshots().empty());
}

TEST_F(UploaderSessionTest, AStaleReplacedSessionIsAbortedAndTheRequestSentOnceMoreWithoutIt) {
  std::unique_ptr<Uploader> uploader = makeUploader(false);
  NodeRecord node = newLocalFile("retry.txt");
  UploadRecord row = pendingRow(node, "st-9", "abc");
  // A session the server no longer knows, left in the row by an earlier attempt.
  uploader->updateRecord(*row.id, [](UploadRecord& record) {
    record.uploadId = "eeeeeeeeeeeeeeeeeeeeeeee";
    record.mode = UploadMode::single;
  });

  Uploader::PreparedSession prepared = uploader->prepareSession(rowNow(*row.id), node);

  std::vector<json> bodies = createBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["replacesUploadId"], "eeeeeeeeeeeeeeeeeeeeeeee");
  // The second body is sent without the field after the old session was aborted. Repeating the
  // first body would only be refused again.
  EXPECT_FALSE(bodies[1].contains("replacesUploadId"));
  EXPECT_EQ(server_.count("DELETE", "uploads/eeeeeeeeeeeeeeeeeeeeeeee"), 1u);
  EXPECT_FALSE(prepared.row.replacesUploadId);
  EXPECT_TRUE(prepared.row.uploadId);
  expectSnapshot(prepared.row, "abc");

  // A 400 to a body that replaces nothing is the request's failure, sent once.
  server_.clearLog();
  server_.script("POST", "uploads",
                 ScriptedAnswer{FakeResponse::error(400, "bad body", "VALIDATION_ERROR")});
  UploadRecord other = pendingRow(newLocalFile("other.txt"), "st-10", "def");
  std::optional<APIError> refused = testing::thrownBy<APIError>(
      [&] { uploader->prepareSession(other, *database_->node(other.nodeInode)); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(createBodies().size(), 1u);
  // Only the first row's snapshot is left: the one made for the refused request was removed with
  // its failure.
  EXPECT_EQ(snapshots(), (std::set<std::string>{*prepared.row.snapshotName}));
}

TEST_F(UploaderSessionTest, AFailedRequestRemovesTheSnapshotAndKeepsTheOldSessionToReplace) {
  std::unique_ptr<Uploader> uploader = makeUploader(false);
  NodeRecord node = newLocalFile("busy.txt");
  UploadRecord row = pendingRow(node, "st-11", "abc");
  UploadRecord first = uploader->prepareSession(row, node).row;
  // The file counts as written again since its snapshot, so the next call has to drop the first
  // session and freeze a new copy.
  uploader->updateRecord(*row.id, [](UploadRecord& record) { record.dirty = true; });
  server_.script("POST", "uploads", ScriptedAnswer{FakeResponse::error(503, "busy")});

  EXPECT_THROW(uploader->prepareSession(rowNow(*row.id), node), APIError);

  UploadRecord after = rowNow(*row.id);
  // The failed request must not lose the first session's id, or the server would keep a session
  // that no row names. It stays here for the next attempt to replace.
  EXPECT_EQ(after.replacesUploadId, first.uploadId);
  EXPECT_FALSE(after.uploadId);
  // The flag was cleared for the new snapshot and stays cleared after the failure. Nothing is lost
  // by that, as the next attempt has no session to reuse and takes a fresh copy.
  EXPECT_FALSE(after.dirty);
  EXPECT_TRUE(snapshots().empty());  // the old one went with the reset, the new one on failure
  EXPECT_TRUE(uploader->liveSnapshots().empty());
}

TEST_F(UploaderSessionTest, AFailedCloneFailsWithTheStagingFileMissing) {
  std::unique_ptr<Uploader> uploader = makeUploader(false);
  NodeRecord node = newLocalFile("vanished.txt");
  UploadRecord row = pendingRow(node, "st-12", "abc");
  std::filesystem::remove(staging("st-12"));

  EXPECT_EQ(testing::thrownBy<UploadError>([&] { uploader->prepareSession(row, node); }),
            UploadError::stagingFileMissing());
  EXPECT_TRUE(snapshots().empty());
  // The copy is made before the request, so a missing file costs no session on the server.
  EXPECT_EQ(createBodies().size(), 0u);
  EXPECT_TRUE(uploader->liveSnapshots().empty());

  // A link in the staging file's place is not followed.
  std::filesystem::create_symlink(temp_ / "elsewhere", staging("st-12"));
  // The link may be made before its target exists. The temporary stream closes at the end of this
  // statement, so the target is a readable file by the next call, and following the link would
  // succeed.
  std::ofstream(temp_ / "elsewhere") << "not the user's file";
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { uploader->prepareSession(row, node); }),
            UploadError::stagingFileMissing());
  EXPECT_TRUE(snapshots().empty());

  // A row without an id was never stored or is stored no longer. The link is still in place here,
  // and yet the error is uploadRemoved: the missing id is noticed before the staging file matters.
  UploadRecord unsaved = row;
  unsaved.id.reset();
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { uploader->prepareSession(unsaved, node); }),
            UploadError::uploadRemoved());
}

TEST_F(UploaderSessionTest, AStoredSessionIsReusedWhenItCanServe) {
  std::unique_ptr<Uploader> uploader = makeUploader(true);
  NodeRecord node = newLocalFile("reuse.bin");
  UploadRecord row = pendingRow(node, "st-13", "content");
  UploadRecord prepared = uploader->prepareSession(row, node).row;
  // Copied out because every case starts again from this name, and some cases replace the name in
  // the row.
  std::string snapshot = *prepared.snapshotName;

  struct Case {
    std::string what;
    std::function<void(UploadRecord&)> change;
    bool reused;
  };
  Date past = clock_->now() - 1s;
  Date future = clock_->now() + 1h;
  // Gives the row a session of two parts; `done` lists the numbers already sent. The order of the
  // numbers does not matter, as the case with {2, 1} shows.
  auto multipart = [](UploadRecord& record, Date expiresAt, std::vector<std::int64_t> done) {
    record.mode = UploadMode::multipart;
    record.partCount = 2;
    record.sessionExpiresAt = expiresAt;
    record.completedParts.clear();
    for (std::int64_t number : done) record.completedParts.push_back({number, "e"});
  };
  // With all parts sent, an expired or dirty session is still reused, since only its completion is
  // left. With a part missing, either one rules it out. A single session is reused only once its
  // one part is sent. Whatever the parts say, the row needs an upload id and a snapshot file that
  // is there.
  std::vector<Case> cases{
      {"live multipart", [&](UploadRecord& r) { multipart(r, future, {}); }, true},
      {"expired multipart, all parts sent",
       [&](UploadRecord& r) {
         multipart(r, past, {2, 1});
       },
       true},
      {"expired multipart, a part missing", [&](UploadRecord& r) { multipart(r, past, {1}); },
       false},
      {"dirty multipart, all parts sent",
       [&](UploadRecord& r) {
         multipart(r, future, {1, 2});
         r.dirty = true;
       },
       true},
      {"dirty multipart, all parts sent, the file grown since",
       [&](UploadRecord& r) {
         multipart(r, future, {1, 2});
         r.dirty = true;
         r.size = 100;
       },
       true},
      {"live multipart, a snapshot shorter than its row (its copy cut off)",
       [&](UploadRecord& r) {
         multipart(r, future, {});
         std::filesystem::resize_file(staging(snapshot), 3);
       },
       false},
      {"dirty multipart, a part missing",
       [&](UploadRecord& r) {
         multipart(r, future, {2});
         r.dirty = true;
       },
       false},
      {"single, sent",
       [](UploadRecord& r) {
         r.completedParts = {{1, ""}};
       },
       true},
      {"single, not sent", [](UploadRecord& r) { r.completedParts.clear(); }, false},
      {"encryption switched on since",
       [&](UploadRecord& r) {
         multipart(r, future, {});
         r.enc = FileEncryption{1, "k", 1};
       },
       false},
      {"snapshot gone, all parts sent",
       [&](UploadRecord& r) {
         r.completedParts = {{1, ""}};
         r.snapshotName = "st-13.snap-gone";
       },
       false},
      {"no upload id", [](UploadRecord& r) { r.uploadId.reset(); }, false},
  };
  for (const Case& c : cases) {
    // Assigning `prepared` first wipes what the case before left in the row, so the cases do not
    // depend on each other. The stored result is what prepareSession gets and what a reuse must
    // return unchanged.
    UploadRecord stored = uploader->updateRecord(*row.id, [&](UploadRecord& record) {
      record = prepared;
      c.change(record);
    });
    // Cleared for each case, so the counts below belong to this call alone.
    server_.clearLog();
    Uploader::PreparedSession result = uploader->prepareSession(stored, node);
    if (c.reused) {
      EXPECT_EQ(result.row, stored) << c.what;
      // Reuse sends no request, so there are no part URLs to return; a caller must expect an empty
      // list here.
      EXPECT_TRUE(result.partURLs.empty()) << c.what;
      EXPECT_EQ(rowNow(*row.id), stored) << c.what;
      EXPECT_EQ(server_.requestCount(), 0u) << c.what;
    } else {
      // (A second body when the server no longer knows the session the new one replaces.)
      EXPECT_FALSE(createBodies().empty()) << c.what;
      // A new session always comes with a new snapshot. The copy below brings back the file the
      // table's rows name, which also undoes the case that cut it from 7 bytes to 3.
      EXPECT_NE(result.row.snapshotName, snapshot) << c.what;
      // Back to the session of the table's rows, with a snapshot file of their name.
      std::filesystem::copy_file(staging(*result.row.snapshotName), staging(snapshot),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

TEST_F(UploaderSessionTest, ASessionIsReusedByTheNextProcess) {
  // Needed for the reuse: a single session with nothing sent is made anew, while a live multipart
  // one is kept.
  withMultipartRules(4);
  NodeRecord node = newLocalFile("restart.bin");
  UploadRecord row = pendingRow(node, "st-14", "0123456789");
  // This uploader is a temporary and is gone at the end of the statement, so whatever the next one
  // knows comes from the database and the staging folder.
  UploadRecord prepared = makeUploader(false)->prepareSession(row, node).row;
  ASSERT_EQ(prepared.mode, UploadMode::multipart);
  ASSERT_EQ(prepared.partCount, 3);

  // Another process: its own database connection and uploader, reading the row afresh.
  std::shared_ptr<DriveDatabase> reopened = DriveDatabase::open(group_, clock_);
  auto uploader = std::make_unique<Uploader>(
      api_, reopened, nullptr, group_.stagingDirectory(), transport_, Uploader::Settings{}, 2,
      Uploader::CacheSeeder{}, DarwinNotificationHook{}, group_.containerURL() / "uploader.lock",
      clock_, Logger("test", "uploader", log_));
  server_.clearLog();
  Uploader::PreparedSession again = uploader->prepareSession(*reopened->upload(*row.id), node);
  // The whole row must match, not just the upload id: a different snapshot or part count would mix
  // two versions of the file in one session.
  EXPECT_EQ(again.row, prepared);
  EXPECT_EQ(server_.requestCount(), 0u);
  expectSnapshot(again.row, "0123456789");
}

TEST_F(UploaderSessionTest, EveryNewSnapshotGetsANewFileKeyAndAReusedOneKeepsItsOwn) {
  setEncryption(true);
  withMultipartRules(kMiB);  // sessions that stay live while the file is not written
  std::unique_ptr<Uploader> uploader = makeUploader(true);
  NodeRecord node = newLocalFile("nonce.bin");
  UploadRecord row = pendingRow(node, "st-15", "first bytes");
  std::set<std::string> wrappedKeys;
  std::set<std::string> snapshotNames;
  std::set<Bytes> fileKeys;

  UploadRecord current = row;
  // Round 0 makes the first snapshot, rounds 1, 3 and 5 write the file and need a new one, and
  // rounds 2 and 4 change nothing and reuse what the round before made.
  for (int round = 0; round < 6; ++round) {
    bool changeContent = round % 2 == 1;
    if (changeContent) {
      const std::string content = "bytes of round " + std::to_string(round);
      writeStaging("st-15", content);
      // Writing the staging file is not enough in this test: the dirty flag is what tells
      // prepareSession that the snapshot is out of date.
      current = uploader->updateRecord(*row.id, [&](UploadRecord& record) {
        // The file system's commit of a written file.
        record.dirty = true;
        record.size = static_cast<std::int64_t>(content.size());
      });
    }
    UploadRecord before = current;
    current = uploader->prepareSession(current, node).row;
    ASSERT_TRUE(current.enc && current.snapshotName);
    if (round > 0 && !changeContent) {
      // Nothing changed: the same snapshot with the same key (its parts encrypt to the same
      // bytes on every try).
      EXPECT_EQ(current.enc, before.enc);
      EXPECT_EQ(current.snapshotName, before.snapshotName);
      continue;
    }
    // A new snapshot: never a key seen before, never a name seen before, the old file gone.
    EXPECT_TRUE(wrappedKeys.insert(current.enc->wrappedKey).second) << round;
    EXPECT_TRUE(snapshotNames.insert(*current.snapshotName).second) << round;
    // Different wrapped keys do not prove different file keys, as one key can be wrapped twice.
    // The unwrapped bytes are therefore compared too.
    SymmetricKey unwrapped = account_.unwrapFileKey(*base64URLDecode(current.enc->wrappedKey));
    Bytes key(unwrapped.bytes().begin(), unwrapped.bytes().end());
    EXPECT_TRUE(fileKeys.insert(key).second) << round;
    EXPECT_EQ(snapshots(), (std::set<std::string>{*current.snapshotName}));
  }
  // New snapshots come from rounds 0, 1, 3 and 5, which makes 4 of the 6.
  EXPECT_EQ(wrappedKeys.size(), 4u);
}

TEST_F(UploaderSessionTest, AFreshSnapshotIsNotSweptWhileItsSessionIsBeingCreated) {
  std::unique_ptr<Uploader> uploader = makeUploader(false);
  std::optional<Uploader::RunClaim> claim = uploader->tryClaimRun();
  ASSERT_TRUE(claim);
  NodeRecord node = newLocalFile("live.txt");
  UploadRecord row = pendingRow(node, "st-16", "live bytes");
  // The stored size must fit the plain snapshot: "live bytes" is 10 bytes long.
  ScriptedAnswer hanging{sessionAnswer("ffffffffffffffffffffffff", 10)};
  hanging.hangs = true;
  server_.script("POST", "uploads", hanging);

  std::optional<Uploader::PreparedSession> prepared;
  // Nothing catches in this thread: an exception from prepareSession would end the whole test
  // program, not just fail this test.
  std::jthread preparing([&] { prepared = uploader->prepareSession(row, node); });
  const HangsReleasedAtExit released{server_};
  ASSERT_TRUE(testing::eventually([&] { return server_.count("POST", "uploads") == 1; }));
  // The snapshot is on disk before the answer has come, so a sweep at this point finds a file
  // whose session does not exist yet.
  ASSERT_EQ(snapshots().size(), 1u);
  // The live list protects the file during the request. Without it, the sweep below could delete
  // the bytes that are about to be uploaded.
  EXPECT_EQ(uploader->liveSnapshots(), snapshots());
  uploader->sweepSnapshots();
  EXPECT_EQ(snapshots().size(), 1u);
  server_.releaseHangs();
  preparing.join();

  ASSERT_TRUE(prepared);
  EXPECT_TRUE(uploader->liveSnapshots().empty());
  // The live list is empty now, so in this second sweep it is the row naming the snapshot that
  // keeps it.
  uploader->sweepSnapshots();
  expectSnapshot(prepared->row, "live bytes");
}

}  // namespace
}  // namespace varnel
