// Creation and removal against the fake drive server and a real database: the three roads of
// creation, every road of removal, the refusals that never reach the server, and the deadline and
// retry discipline of the server calls, driven by the manual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>

#include "tests/filesystem/namespace_fixture.h"
#include "tests/filesystem/posix_error_matcher.h"
#include "tests/support/other_user.h"
#include "tests/support/patience.h"
#include "tests/support/peak_memory.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Each case arranges rows in the database and nodes on the fake server, then calls createItem or
// remove on the core. It judges the outcome by the requests the server received, the rows left in
// the database and the files left in the staging folder. Where requests are compared or counted,
// the log is cleared after the setup, or the script names the one path that is counted. Server
// failures are scripted before the call that is to meet them. Calls that pause between attempts
// run in the background, because the test has to move the manual clock while they wait.
class CreateTest : public NamespaceFixture {};
class RemoveTest : public NamespaceFixture {};
class NamespaceCallTest : public NamespaceFixture {};

// Builds a 503 answer. Without `retryAfter` the header is absent and the core's own growing pauses
// apply; with it, the header's seconds decide whether and when the next attempt comes.
FakeResponse busy(std::optional<std::string> retryAfter = std::nullopt) {
  FakeResponse response = FakeResponse::error(503, "busy");
  if (retryAfter) response.headers.push_back({"Retry-After", *retryAfter});
  return response;
}

// ---- Create ----

TEST_F(CreateTest, LocalOnlyNamesAndAnythingInALocalFolderStayOnThisMachine) {
  NodeRecord docs = serverFolder("Docs");
  // Items can be local for two reasons, and both need a parent: `docs` is a server folder, where
  // only the name can keep an item local, and this folder is local itself, so even ordinary names
  // inside it stay here.
  ItemAttributes localFolder =
      core().createItem(".TemporaryItems", Kind::directory, Core::rootInode);
  struct Case {
    std::string name;
    Kind kind;
    std::uint64_t parent;
  };
  // The first three are local by name although their parents are on the server. "report.pdf" and
  // "Inner" are ordinary names that are local only because of `localFolder`.
  const Case cases[] = {
      {"._notes.txt", Kind::file, inode(docs)},      {".DS_Store", Kind::file, Core::rootInode},
      {"~$draft.docx", Kind::file, inode(docs)},     {"report.pdf", Kind::file, localFolder.inode},
      {"Inner", Kind::directory, localFolder.inode},
  };
  // Starting from the folder's own inode makes every later one strictly greater than the one
  // before, which also rules out an inode handed out twice.
  std::uint64_t previous = localFolder.inode;
  for (const Case& test : cases) {
    ItemAttributes made = core().createItem(test.name, test.kind, test.parent);
    EXPECT_GT(made.inode, previous) << test.name;  // from 2^48 up, in order
    EXPECT_EQ(made.name, test.name);
    EXPECT_EQ(made.kind, test.kind);
    EXPECT_EQ(made.parentInode, test.parent);
    EXPECT_EQ(core().lookup(test.name, test.parent).inode, made.inode);
    previous = made.inode;
  }
  // Together with the rising order above, this one lower bound puts every item of the loop in the
  // local range.
  EXPECT_GE(localFolder.inode, Core::firstLocalInode);
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_THAT(stagingNames(), IsEmpty());
  EXPECT_THAT(database_->allUploads(), IsEmpty());
}

TEST_F(CreateTest, AFolderIsMadeOnTheServerWithItsParentAndStored) {
  NodeRecord docs = serverFolder("Docs");
  // Drops whatever the setup sent, so that log[0] and log[1] below are the two creations.
  server_.clearLog();

  ItemAttributes top = core().createItem("Top", Kind::directory, Core::rootInode);
  ItemAttributes inner = core().createItem("Inner", Kind::directory, inode(docs));

  std::vector<RecordedRequest> log = server_.requests();
  // Has to stop the test on failure, since the next lines index into the log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "nodes/folders");
  // The root travels as a JSON null, not as an inode or a name. Comparing the whole text also pins
  // the order of the fields.
  EXPECT_EQ(log[0].body, R"({"parentId":null,"name":"Top"})");
  EXPECT_EQ(log[1].body, R"({"parentId":")" + *docs.id + R"(","name":"Inner"})");

  // Follows the chain from the returned inode to the row, and from the row's server id to the
  // server's node, so a row stored under the wrong id would show.
  for (const ItemAttributes& made : {top, inner}) {
    std::optional<NodeRecord> stored = row(made.inode);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, made.name);
    EXPECT_TRUE(stored->isFolder());
    EXPECT_EQ(onServer(*stored->id).name, made.name);
    EXPECT_EQ(made.kind, Kind::directory);
    EXPECT_LT(made.inode, Core::firstLocalInode);
  }
  EXPECT_EQ(inner.parentInode, inode(docs));
  // Parents are kept in two forms: attributes carry the parent's inode, while the row carries its
  // server id.
  EXPECT_EQ(row(inner.inode)->parentId, docs.id);
  EXPECT_EQ(core().lookup("Top", Core::rootInode).inode, top.inode);
}

// A request carries either the plain name or the pair of encrypted name and HMAC, never both.
TEST_F(CreateTest, FolderNamesGoEncryptedWhenTheKeyRingWritesEncryptedAndPlainOtherwise) {
  struct Case {
    std::string name;
    bool keyRing;
    bool encrypts;
  };
  // The case without a key ring comes last because nothing in the loop puts the ring back once it
  // is reset.
  const Case cases[] = {{"Secret", true, true}, {"Open", true, false}, {"Bare", false, false}};
  for (const Case& test : cases) {
    if (!test.keyRing) {
      keyRing_.reset();
      // The core shares ownership of the ring it was built with, so resetting the fixture's
      // pointer alone would change nothing; a new core has to be built without one.
      makeCore();
    } else {
      encryptNames(test.encrypts);
    }
    server_.clearLog();
    ItemAttributes made = core().createItem(test.name, Kind::directory, Core::rootInode);

    nlohmann::json body = server_.requests().at(0).json();
    EXPECT_EQ(body.contains("name"), !test.encrypts) << body.dump();
    EXPECT_EQ(body.contains("encryptedName"), test.encrypts) << body.dump();
    EXPECT_EQ(body.contains("nameHmac"), test.encrypts) << body.dump();
    if (test.encrypts) {
      // Searching the whole body, not just one field, catches the readable name wherever it might
      // slip in.
      EXPECT_EQ(body.dump().find(test.name), std::string::npos);
      EXPECT_FALSE(onServer(*row(made.inode)->id).name);
    }
    // The stored row shows the readable name either way.
    EXPECT_EQ(made.name, test.name);
    EXPECT_EQ(row(made.inode)->name, test.name);
    EXPECT_FALSE(row(made.inode)->unreadable);
  }
}

// Creating a file makes no request. It leaves a node row without a server id, one upload row and
// one empty staging file, tied together by the inode and the staging name.
TEST_F(CreateTest, AFileWaitsForUploadWithItsRowItsUploadAndAnEmptyStagingFile) {
  NodeRecord docs = serverFolder("Docs");
  server_.clearLog();

  ItemAttributes made = core().createItem("notes.txt", Kind::file, inode(docs));

  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(made.size, 0u);
  EXPECT_EQ(made.kind, Kind::file);
  EXPECT_LT(made.inode, Core::firstLocalInode);
  std::optional<NodeRecord> stored = row(made.inode);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->id);
  EXPECT_EQ(stored->parentId, docs.id);
  // Nobody passed a type: it follows from the name "notes.txt", and the upload row below must
  // carry the same one.
  EXPECT_EQ(stored->mimeType, "text/plain");

  std::vector<UploadRecord> uploads = uploadsOf(made.inode);
  ASSERT_EQ(uploads.size(), 1u);
  const UploadRecord& upload = uploads[0];
  EXPECT_EQ(upload.status, UploadStatus::writing);
  EXPECT_EQ(upload.parentId, *docs.id);
  EXPECT_EQ(upload.name, "notes.txt");
  EXPECT_EQ(upload.size, 0);
  EXPECT_EQ(upload.mimeType, "text/plain");
  // A new file has neither a node nor an earlier version on the server, so the upload has nothing
  // to refer to yet.
  EXPECT_FALSE(upload.nodeId);
  EXPECT_FALSE(upload.baseVersionId);
  EXPECT_FALSE(upload.dirty);
  EXPECT_EQ(upload.attempts, 0);
  // Exact equality works because the manual clock has not been advanced since the creation.
  EXPECT_EQ(upload.createdAt, clock_->now());
  // The pattern has to match the whole name: "w-" and then a UUID in upper-case hex digits,
  // grouped 8-4-4-4-12.
  EXPECT_THAT(upload.stagingName,
              MatchesRegex("w-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
  EXPECT_THAT(stagingNames(), ElementsAre(upload.stagingName));
  EXPECT_EQ(std::filesystem::file_size(stagingDirectory_ / upload.stagingName), 0u);
  // Compares the complete mode, 0600, so one extra bit for the group or others fails the test.
  EXPECT_EQ(std::filesystem::status(stagingDirectory_ / upload.stagingName).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A file in the root names the root as its upload's parent.
  ItemAttributes top = core().createItem("top.txt", Kind::file, Core::rootInode);
  EXPECT_EQ(uploadsOf(top.inode).at(0).parentId, "root");
}

TEST_F(CreateTest, AnotherUserCannotReadOrChangeWhatANewFileHolds) {
  if (!canRunAsOtherUser()) GTEST_SKIP() << "needs root to start a second user";
  ItemAttributes made = core().createItem("secret.txt", Kind::file, Core::rootInode);
  core().write(made.inode, 0, toBytes("private words"));
  // Even with every folder on the way open to them.
  std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all |
                                                   std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_exec);
  // With the folders opened up, only the mode of the staging file itself is left to refuse the
  // other user.
  std::filesystem::permissions(stagingDirectory_, std::filesystem::perms::all);
  const std::string file = (stagingDirectory_ / uploadsOf(made.inode).at(0).stagingName).string();
  EXPECT_NE(runShellAsOtherUser("cat '" + file + "'"), 0);
  EXPECT_NE(runShellAsOtherUser("echo tampered >> '" + file + "'"), 0);
  // A failed exit code alone would not prove that the append had no effect, so the content is read
  // back as well.
  EXPECT_EQ(core().read(made.inode, 0, 100), toBytes("private words"));
}

TEST_F(CreateTest, RefusedNamesAndPlacesNeverReachTheServer) {
  NodeRecord docs = serverFolder("Docs");
  NodeRecord file = serverFile("file.txt");
  // Stored in upper case so that "report.txt" and "Report.Txt" below collide only if names are
  // compared without regard to case.
  serverFile("REPORT.TXT", docs);
  // A local sibling, so that "._LOCAL" shows the same comparison holds for items without a server
  // node.
  core().createItem("._local", Kind::file, inode(docs));
  server_.clearLog();
  struct Case {
    std::string name;
    Kind kind;
    std::uint64_t parent;
    int error;
  };
  // The name with a NUL gives its length, 3, because a string built from the bare literal would
  // end at "a". The bytes ff fe are not valid UTF-8. The two ENOENT parents lie on either side of
  // `firstLocalInode`, so a missing parent is tried in both inode ranges.
  const Case cases[] = {
      {"", Kind::directory, Core::rootInode, EINVAL},
      {".", Kind::directory, Core::rootInode, EINVAL},
      {"..", Kind::file, Core::rootInode, EINVAL},
      {"a/b", Kind::directory, Core::rootInode, EINVAL},
      {std::string("a\0b", 3), Kind::directory, Core::rootInode, EINVAL},
      {"\xff\xfe", Kind::directory, Core::rootInode, EINVAL},
      {std::string(256, 'x'), Kind::directory, Core::rootInode, ENAMETOOLONG},
      {".Trashes", Kind::directory, Core::rootInode, EACCES},
      {".fseventsd", Kind::file, inode(docs), EACCES},
      {"new", Kind::directory, 999'999, ENOENT},
      {"new", Kind::directory, Core::firstLocalInode + 77, ENOENT},
      {"new", Kind::directory, inode(file), ENOTDIR},
      {"report.txt", Kind::file, inode(docs), EEXIST},
      {"Report.Txt", Kind::directory, inode(docs), EEXIST},
      {"._LOCAL", Kind::file, inode(docs), EEXIST},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(thrownErrno([&] { core().createItem(test.name, test.kind, test.parent); }),
              test.error)
        << test.name;
  }
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_THAT(stagingNames(), IsEmpty());
  EXPECT_THAT(database_->allUploads(), IsEmpty());
}

TEST_F(CreateTest, AFolderTheServerRefusesLeavesNothingBehind) {
  serverFolder("Taken");
  // The server knows a sibling this database has not heard of yet.
  addServerNode(DriveNodeType::folder, std::nullopt, "Late");
  // The check against the database finds no sibling, so the request goes out and EEXIST can only
  // come from the server's answer.
  EXPECT_EQ(thrownErrno([&] { core().createItem("Late", Kind::directory, Core::rootInode); }),
            EEXIST);
  server_.script("POST", "nodes/folders", {FakeResponse::error(413, "over quota")});
  EXPECT_EQ(thrownErrno([&] { core().createItem("Big", Kind::directory, Core::rootInode); }),
            EDQUOT);
  // "Late" does exist on the server, but the refusal must not be taken as news of it: no row
  // appears.
  EXPECT_EQ(thrownErrno([&] { core().lookup("Late", Core::rootInode); }), ENOENT);
  EXPECT_EQ(thrownErrno([&] { core().lookup("Big", Core::rootInode); }), ENOENT);

  // A core without an API client has no server to ask.
  api_.reset();
  // The old core still holds its own reference to the client, so it is replaced by one built
  // without it.
  makeCore();
  EXPECT_EQ(thrownErrno([&] { core().createItem("Offline", Kind::directory, Core::rootInode); }),
            EIO);
}

// One mkdir through the volume answered with a body that never ends: the call fails once the
// answer passes the client's bound, long before its deadline, and holds no more than that bound.
TEST_F(CreateTest, AFolderAnswerThatNeverEndsFailsAtTheAnswerBound) {
  // The body opens an `id` string and never closes it, so no amount of reading yields a complete
  // JSON value.
  ScriptedAnswer endless{FakeResponse{201, R"({"id":")" + std::string(65536, '0'), {}}};
  endless.repeatsForever = true;
  server_.script("POST", "nodes/folders", endless);
  // The deadline bounds the exchange in real time: far off, so that only the answer's bound can
  // end the call, however slowly a loaded machine reads the bytes up to it.
  Configuration configuration;
  configuration.namespaceTimeout = testing::kPatience;
  makeCore(configuration);
  // Begins after the core is rebuilt, so that building it does not count towards the growth.
  PeakMemoryMeter meter;
  EXPECT_EQ(thrownErrno([&] { core().createItem("Endless", Kind::directory, Core::rootInode); }),
            EIO);
  // 24 << 20 is 25,165,824 bytes, or 24 MiB, the figure the allowance is computed from.
  EXPECT_LT(meter.growth(), PeakMemoryMeter::allowance(std::int64_t{24} << 20));
  // An answer that is too long is not asked for again.
  EXPECT_EQ(server_.count("POST", "nodes/folders"), 1u);
  EXPECT_EQ(thrownErrno([&] { core().lookup("Endless", Core::rootInode); }), ENOENT);
}

TEST_F(CreateTest, AnAnswerDescribingATrashedFolderIsAnErrorAndStoresNothing) {
  nlohmann::ordered_json trashed = {{"id", "0123456789abcdef01234567"},
                                    {"name", "Gone"},
                                    {"type", "folder"},
                                    {"size", 0},
                                    {"seq", 9},
                                    {"createdAt", "2024-01-01T00:00:00Z"},
                                    {"updatedAt", "2024-01-01T00:00:00Z"},
                                    {"trashedAt", "2024-01-01T00:00:00Z"}};
  // The status is a successful 201, so only the `trashedAt` field in the body can turn the call
  // into an error.
  server_.script("POST", "nodes/folders", {FakeResponse::json(201, trashed)});
  EXPECT_EQ(thrownErrno([&] { core().createItem("Gone", Kind::directory, Core::rootInode); }), EIO);
  EXPECT_FALSE(database_->nodeById("0123456789abcdef01234567"));
}

TEST_F(CreateTest, AFileWhoseRowsCannotBeWrittenLeavesNoStagingFile) {
  NodeRecord docs = serverFolder("Docs");
  // The staging folder cannot hold the file: nothing is stored.
  std::filesystem::remove_all(stagingDirectory_);
  // A plain file takes the folder's place, so opening any path below it fails with ENOTDIR. Unlike
  // taking permissions away, this also works when the tests run as root.
  writeFile(folder_ / "not-a-folder", "");
  std::filesystem::rename(folder_ / "not-a-folder", stagingDirectory_);
  EXPECT_EQ(thrownErrno([&] { core().createItem("a.txt", Kind::file, inode(docs)); }), ENOTDIR);
  EXPECT_FALSE(database_->child(*docs.inode, "a.txt"));

  // The database refuses the upload row: the staging file goes again, and the node row with it.
  std::filesystem::remove(stagingDirectory_);
  std::filesystem::create_directories(stagingDirectory_);
  // Makes every insert into `uploads` fail. RAISE(ABORT) undoes only the failing statement, so a
  // node row written earlier in the same transaction goes only if the whole transaction is rolled
  // back.
  database_->writer().write([](Transaction& tx) {
    tx.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON uploads BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  EXPECT_ANY_THROW(core().createItem("b.txt", Kind::file, inode(docs)));
  EXPECT_THAT(stagingNames(), IsEmpty());
  EXPECT_FALSE(database_->child(*docs.inode, "b.txt"));  // no row without its upload
}

// ---- Remove ----

TEST_F(RemoveTest, ASynchronisedItemGoesToTheTrashAndEveryLocalTraceGoes) {
  NodeRecord docs = serverFolder("Docs");
  NodeRecord file = serverFile("a.txt", docs);
  // Gives the file a staging file and an upload row, so the removal has more than the node row to
  // clear away.
  stageContent(file, "edited");
  core().createItem(".DS_Store", Kind::file, inode(docs));
  // A bystander: its row must still be found with the same inode at the end.
  NodeRecord folder = serverFolder("Empty");
  server_.clearLog();

  // The file has to go first, since a folder that still has rows in it is refused with ENOTEMPTY.
  core().remove(inode(file), "a.txt", inode(docs));
  core().remove(inode(docs), "Docs", Core::rootInode);  // holds only a local item

  EXPECT_THAT(sent(), ElementsAre("POST nodes/" + *file.id + "/trash",
                                  "POST nodes/" + *docs.id + "/trash"));
  EXPECT_TRUE(onServer(*file.id).trashedAt);
  EXPECT_TRUE(onServer(*docs.id).trashedAt);
  EXPECT_FALSE(row(inode(file)));
  EXPECT_FALSE(row(inode(docs)));
  EXPECT_THAT(uploadsOf(inode(file)), IsEmpty());
  EXPECT_THAT(stagingNames(), IsEmpty());
  EXPECT_EQ(thrownErrno([&] { core().lookup("Docs", Core::rootInode); }), ENOENT);
  EXPECT_EQ(core().lookup("Empty", Core::rootInode).inode, inode(folder));
}

TEST_F(RemoveTest, AnItemTheServerNoLongerHasIsForgottenAllTheSame) {
  NodeRecord file = serverFile("gone.txt");
  // Only the server forgets the node; the row stays, so the core still sends the trash call and
  // learns from the answer that there is nothing left to trash.
  server_.withState([&](FakeDriveState& state) { state.nodes.erase(*file.id); });
  core().remove(inode(file), "gone.txt", Core::rootInode);
  // One call is enough: a missing node counts as removed and is not retried.
  EXPECT_EQ(server_.count("POST", "nodes/" + *file.id + "/trash"), 1u);
  EXPECT_FALSE(row(inode(file)));
}

TEST_F(RemoveTest, PendingFilesAndLocalItemsGoWithoutAServerCall) {
  NodeRecord docs = serverFolder("Docs");
  ItemAttributes pending = core().createItem("new.txt", Kind::file, inode(docs));
  ItemAttributes local = core().createItem(".TemporaryItems", Kind::directory, Core::rootInode);
  ItemAttributes inner = core().createItem("inner.txt", Kind::file, local.inode);
  server_.clearLog();

  // A local folder with something in it is refused just as a server folder is, so `inner` has to
  // be removed before `local` below.
  EXPECT_EQ(thrownErrno([&] { core().remove(local.inode, ".TemporaryItems", Core::rootInode); }),
            ENOTEMPTY);
  core().remove(pending.inode, "new.txt", inode(docs));
  core().remove(inner.inode, "inner.txt", local.inode);
  core().remove(local.inode, ".TemporaryItems", Core::rootInode);

  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_FALSE(row(pending.inode));
  EXPECT_THAT(database_->allUploads(), IsEmpty());
  EXPECT_THAT(stagingNames(), IsEmpty());
  for (std::uint64_t gone : {pending.inode, inner.inode, local.inode}) {
    EXPECT_EQ(thrownErrno([&] { core().attributes(gone); }), ENOENT);
  }
}

TEST_F(RemoveTest, RefusalsAndServerFailuresChangeNothing) {
  NodeRecord docs = serverFolder("Docs");
  NodeRecord file = serverFile("a.txt", docs);
  server_.clearLog();
  struct Case {
    const char* what;
    std::uint64_t inode;
    int error;
  };
  // The root holds "Docs" here, so EBUSY has to win over ENOTEMPTY. The two missing inodes again
  // lie on either side of `firstLocalInode`.
  const Case cases[] = {
      {"the root, however empty", Core::rootInode, EBUSY},
      {"a folder with rows", inode(docs), ENOTEMPTY},
      {"a missing node", 999'999, ENOENT},
      {"a missing local item", Core::firstLocalInode + 5, ENOENT},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(thrownErrno([&] { core().remove(test.inode, "x", Core::rootInode); }), test.error)
        << test.what;
  }
  EXPECT_THAT(sent(), IsEmpty());

  server_.script("POST", "nodes/" + *file.id + "/trash", {FakeResponse::error(403, "no")});
  // The row may go only after the server has agreed; dropping it first would hide a file that
  // still exists there.
  EXPECT_EQ(thrownErrno([&] { core().remove(inode(file), "a.txt", inode(docs)); }), EACCES);
  EXPECT_TRUE(row(inode(file)));
  EXPECT_FALSE(onServer(*file.id).trashedAt);
}

// ---- Deadline and retries ----

TEST_F(NamespaceCallTest, ABusyServerIsAskedAgainAfterAQuarterSecondThenHalfASecond) {
  // The last value is how often the answer is given: two busy answers, after which the third call
  // succeeds. A 0 there, as in the next test, repeats it without end.
  server_.script("POST", "nodes/folders", {busy(), 0ms, false, false, 2});
  // The call sleeps on the manual clock, so on this thread it would wait forever for an advance
  // that nobody makes.
  auto created =
      inBackground([&] { return core().createItem("Docs", Kind::directory, Core::rootInode); });
  EXPECT_THAT(requestTimes(created, "POST", "nodes/folders", 250ms),
              ElementsAre(0ms, 250ms, 750ms));
  EXPECT_EQ(created.get().name, "Docs");
  EXPECT_EQ(server_.count("POST", "nodes/folders"), 3u);
}

TEST_F(NamespaceCallTest, FiveCallsAtMostThenTheLastFailure) {
  server_.script("POST", "nodes/folders", {busy(), 0ms, false, false, 0});
  auto created =
      inBackground([&] { return core().createItem("Docs", Kind::directory, Core::rootInode); });
  // The pause doubles each time: 250, 500, 1000 and 2000 ms add up to the fifth call at 3750 ms.
  // No sixth follows, and the last 503 surfaces as EIO.
  EXPECT_THAT(requestTimes(created, "POST", "nodes/folders", 250ms),
              ElementsAre(0ms, 250ms, 750ms, 1750ms, 3750ms));
  EXPECT_EQ(thrownErrno([&] { created.get(); }), EIO);
}

TEST_F(NamespaceCallTest, RetryAfterDecidesThePauseUpToFiveSeconds) {
  struct Case {
    std::string retryAfter;
    std::vector<std::chrono::milliseconds> calls;
    int error;
  };
  // An error of 0 means that nothing was thrown. The header counts seconds, so "3" puts the second
  // call at 3000 ms and "0" puts it at the same clock time as the first. Five seconds is still
  // waited out, but "6" is not shortened to five: the call gives up at once with EIO.
  const Case cases[] = {
      {"3", {0ms, 3000ms}, 0}, {"5", {0ms, 5000ms}, 0}, {"0", {0ms, 0ms}, 0},
      {"6", {0ms}, EIO},       {"30", {0ms}, EIO},
  };
  for (const Case& test : cases) {
    server_.clearLog();
    server_.script("POST", "nodes/folders", {busy(test.retryAfter)});
    // A different name for each pass, because the folders made by the successful passes remain and
    // would cause EEXIST.
    std::string name = "Docs " + test.retryAfter;
    auto created =
        inBackground([&] { return core().createItem(name, Kind::directory, Core::rootInode); });
    EXPECT_EQ(requestTimes(created, "POST", "nodes/folders", 250ms), test.calls) << test.retryAfter;
    EXPECT_EQ(thrownErrno([&] { created.get(); }), test.error) << test.retryAfter;
  }
}

TEST_F(NamespaceCallTest, OnlyIdempotentCallsAreRepeatedAfterALostConnectionOrA500) {
  NodeRecord file = serverFile("a.txt");
  // The final flag drops the connection during the answer, so the client cannot tell whether the
  // server carried the request out.
  ScriptedAnswer cut{FakeResponse{200, std::string(4000, 'x'), {}}, 0ms, false, true};

  server_.script("POST", "nodes/folders", cut);
  EXPECT_EQ(thrownErrno([&] { core().createItem("Docs", Kind::directory, Core::rootInode); }),
            ENETDOWN);
  // Repeating a creation whose fate is unknown could run it twice, so it is sent once and the
  // failure is reported.
  EXPECT_EQ(server_.count("POST", "nodes/folders"), 1u);
  server_.script("POST", "nodes/folders", {FakeResponse::error(500, "oops")});
  EXPECT_EQ(thrownErrno([&] { core().createItem("Docs", Kind::directory, Core::rootInode); }), EIO);
  // The log was not cleared in between: one request from the lost connection and one from the 500,
  // neither repeated.
  EXPECT_EQ(server_.count("POST", "nodes/folders"), 2u);

  // The trash call may be sent again: the second one does it.
  const std::string trash = "nodes/" + *file.id + "/trash";
  server_.script("POST", trash, cut);
  // Scripted answers are used in order: the cut at 0 ms, the 500 at 250 ms, and then the ordinary
  // answer at 750 ms. Trashing a node twice has the same result as once, which is why repeating it
  // is allowed.
  server_.script("POST", trash, {FakeResponse::error(500, "oops")});
  auto removed = inBackground([&] { core().remove(inode(file), "a.txt", Core::rootInode); });
  EXPECT_THAT(requestTimes(removed, "POST", trash, 250ms), ElementsAre(0ms, 250ms, 750ms));
  removed.get();
  EXPECT_TRUE(onServer(*file.id).trashedAt);
  EXPECT_FALSE(row(inode(file)));
}

TEST_F(NamespaceCallTest, AServerThatNeverAnswersEndsInATimeOutAtTheDeadline) {
  ScriptedAnswer hang;
  hang.hangs = true;
  server_.script("POST", "nodes/folders", hang);
  auto created =
      inBackground([&] { return core().createItem("Docs", Kind::directory, Core::rootInode); });
  // The caller waits on the clock for the deadline while the request hangs.
  ASSERT_TRUE(waitForRequests("POST", "nodes/folders", 1));
  // The clock may move only once the caller is asleep on it; advancing earlier could shift the
  // point its deadline is counted from.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  // Stops at 14,999 ms, one millisecond short of the default deadline of 15 s.
  clock_->advance(15s - 1ms);
  // The caller must be asleep again after the advance; otherwise the poll below could see a call
  // that was merely slow to finish.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  EXPECT_EQ(created.wait_for(0s), std::future_status::timeout);
  clock_->advance(1ms);
  EXPECT_EQ(thrownErrno([&] { created.get(); }), ETIMEDOUT);
  EXPECT_EQ(thrownErrno([&] { core().lookup("Docs", Core::rootInode); }), ENOENT);

  // The abandoned call was stopped, not left holding a worker: the next one goes through.
  EXPECT_EQ(core().createItem("Other", Kind::directory, Core::rootInode).name, "Other");
}

TEST_F(NamespaceCallTest, NoPauseBeginsThatWouldEndAtTheDeadline) {
  Configuration configuration;
  // Lies between the second call at 250 ms and the third that would come at 750 ms, so the
  // deadline and not the limit of five calls ends the attempts.
  configuration.namespaceTimeout = 700ms;
  makeCore(configuration);
  // The deadline also bounds the exchanges in real time. Opening the first connection to the
  // server can take longer than that in a slow (sanitizer) build, so it is opened before the
  // clock-driven part: the calls below reuse it.
  api_->fetchStorageUsage();
  server_.script("POST", "nodes/folders", {busy(), 0ms, false, false, 0});
  auto created =
      inBackground([&] { return core().createItem("Docs", Kind::directory, Core::rootInode); });
  // Pauses of 0.25 s and 0.5 s would end at 0.75 s: the second is never begun.
  EXPECT_THAT(requestTimes(created, "POST", "nodes/folders", 250ms), ElementsAre(0ms, 250ms));
  // The call gives up at 250 ms with the server's last failure. It does not wait for 700 ms, so
  // the error is EIO and not ETIMEDOUT.
  EXPECT_EQ(thrownErrno([&] { created.get(); }), EIO);
}

}  // namespace
}  // namespace varnel::testing
