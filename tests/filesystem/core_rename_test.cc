// Rename and move against the fake drive server and a real database: every road of the table
// (server items, pending files, local items and the moves between those kinds), replacement with
// its undo on failure, and the refusals that never reach the server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "tests/filesystem/namespace_fixture.h"
#include "tests/filesystem/posix_error_matcher.h"

namespace varnel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fixture wraps the core's rename call and makes the local items that the shared namespace
// fixture has no helper for. The tests follow one pattern: set items up, clear the server log,
// move, then compare the exact requests sent with the database rows, the upload records and the
// staging files. Clearing comes after the setup, so that sent() holds nothing but what the rename
// itself caused.
class RenameTest : public NamespaceFixture {
 protected:
  // The old name is passed as an empty string, so the item to rename is identified by its inode.
  // Without `replacing`, whatever already has the new name in the target folder counts as the item
  // to replace.
  RenameResult move(std::uint64_t inode, std::uint64_t from, const std::string& newName,
                    std::uint64_t to, std::optional<std::uint64_t> replacing = std::nullopt) {
    return core().rename(inode, from, "", newName, to, replacing);
  }

  // A local folder at the root, and a local file with `content` in it.
  ItemAttributes localFolder() {
    // A folder of this name stays local even at the root, and so does what is put into it,
    // whatever its name: "draft.txt" moved here gets an inode from the local range.
    return core().createItem(".TemporaryItems", Kind::directory, Core::rootInode);
  }
  // The name and the parent decide what comes out, not this helper: "._a" in a server folder is a
  // local item, but "merged-draft.txt" in the same folder is a pending file with a row. The
  // content is written without an open, so a test that needs a writer has to open the file itself.
  ItemAttributes localFile(const std::string& name, std::uint64_t parent,
                           const std::string& content) {
    ItemAttributes made = core().createItem(name, Kind::file, parent);
    core().write(made.inode, 0, toBytes(content));
    return made;
  }

  std::string stagedContent(std::uint64_t inode) {
    std::vector<UploadRecord> uploads = uploadsOf(inode);
    return uploads.empty() ? "<none>" : readFile(stagingDirectory_ / uploads.back().stagingName);
  }
};

// ---- Server items ----

TEST_F(RenameTest, AServerItemIsRenamedOrMovedWithOnlyWhatChanged) {
  NodeRecord a = serverFolder("A");
  NodeRecord b = serverFolder("B");
  // An absent parent or destination stands for the root, which has two spellings here: the server
  // gets a null parentId, while the rows and upload records say "root".
  struct Case {
    const char* what;
    std::optional<NodeRecord> parent;  // none: the root
    std::string newName;
    std::optional<NodeRecord> destination;
    std::string body;
    std::string parentIdAfter;
  };
  // The expected body holds a name only if the name changed and a parentId only if the folder
  // changed. A change of letter case alone still counts as a new name. An item that is already on
  // the server stays there under a local-only name, so "._notes.txt" is sent like any other.
  const Case cases[] = {
      {"letter case only", a, "Notes.txt", a, R"({"name":"Notes.txt"})", *a.id},
      {"to the root", a, "notes.txt", std::nullopt, R"({"parentId":null})", "root"},
      {"between folders", a, "notes.txt", b, R"({"parentId":")" + *b.id + R"("})", *b.id},
      {"renamed and moved", std::nullopt, "moved.txt", b,
       R"({"name":"moved.txt","parentId":")" + *b.id + R"("})", *b.id},
      {"to a local-only name", a, "._notes.txt", a, R"({"name":"._notes.txt"})", *a.id},
  };
  for (const Case& test : cases) {
    NodeRecord file = serverFile("notes.txt", test.parent);
    // The staged edit gives the file an upload record that the rename has to bring along.
    UploadRecord edit = stageContent(file, "edited");
    server_.clearLog();
    std::uint64_t from = test.parent ? inode(*test.parent) : Core::rootInode;
    std::uint64_t to = test.destination ? inode(*test.destination) : Core::rootInode;

    RenameResult result = move(inode(file), from, test.newName, to);

    EXPECT_THAT(sent(), ElementsAre("PATCH nodes/" + *file.id + " " + test.body)) << test.what;
    EXPECT_EQ(result.name, test.newName) << test.what;
    EXPECT_EQ(result.inode, inode(file)) << test.what;
    std::optional<NodeRecord> after = row(inode(file));
    ASSERT_TRUE(after) << test.what;
    EXPECT_EQ(after->name, test.newName) << test.what;
    EXPECT_EQ(after->parentId, test.parentIdAfter) << test.what;
    EXPECT_EQ(onServer(*file.id).name, test.newName) << test.what;
    EXPECT_EQ(core().lookup(test.newName, to).inode, inode(file)) << test.what;
    // The pending edit uploads under the new name and parent.
    UploadRecord upload = uploadsOf(inode(file)).at(0);
    EXPECT_EQ(upload.name, test.newName) << test.what;
    EXPECT_EQ(upload.parentId, test.parentIdAfter) << test.what;
    // The same staging name shows that the rename changed the upload record alone and left the
    // staged content where it was.
    EXPECT_EQ(upload.stagingName, edit.stagingName) << test.what;
    // The next round makes its own "notes.txt", often in the same folder, so this round's file has
    // to go first, under the name it has by now.
    core().remove(inode(file), test.newName, to);
  }
}

// A rename that changes neither name nor folder succeeds and still answers with the name and the
// inode, but there is nothing to tell the server.
TEST_F(RenameTest, TheSameNameInTheSameFolderMakesNoServerCall) {
  NodeRecord file = serverFile("notes.txt");
  server_.clearLog();
  RenameResult result = move(inode(file), Core::rootInode, "notes.txt", Core::rootInode);
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(result.name, "notes.txt");
  EXPECT_EQ(result.inode, inode(file));
}

// With name encryption on, the request carries the sealed name and its HMAC in place of the plain
// name, and the server's node ends up with no plain name. The readable name is kept in the local
// row, where the volume can list it.
TEST_F(RenameTest, EncryptedNamesTravelEncryptedAndAreStoredReadable) {
  encryptNames(true);
  NodeRecord file = serverFile("plain.txt");
  server_.clearLog();
  RenameResult result = move(inode(file), Core::rootInode, "secret.txt", Core::rootInode);
  nlohmann::json body = server_.requests().at(0).json();
  EXPECT_FALSE(body.contains("name")) << body.dump();
  EXPECT_TRUE(body.contains("encryptedName") && body.contains("nameHmac")) << body.dump();
  // The whole body is searched, so the plain name would be noticed under any key, not just under
  // "name".
  EXPECT_EQ(body.dump().find("secret"), std::string::npos);
  EXPECT_EQ(result.name, "secret.txt");
  EXPECT_EQ(row(inode(file))->name, "secret.txt");
  EXPECT_FALSE(onServer(*file.id).name);
}

// The trash call frees the name before the PATCH asks for it. Once the rename is through, the
// replaced item's row, its upload record and its staging file are gone too, which is why
// "theirs.txt" is given a staged edit here.
TEST_F(RenameTest, ReplacingAServerItemTrashesItFirst) {
  NodeRecord mine = serverFile("mine.txt");
  NodeRecord theirs = serverFile("theirs.txt");
  stageContent(theirs, "their edit");
  NodeRecord folder = serverFolder("Folder");
  NodeRecord empty = serverFolder("Empty");
  server_.clearLog();

  RenameResult file = move(inode(mine), Core::rootInode, "theirs.txt", Core::rootInode);
  RenameResult directory = move(inode(folder), Core::rootInode, "Empty", Core::rootInode);

  EXPECT_THAT(sent(), ElementsAre("POST nodes/" + *theirs.id + "/trash",
                                  "PATCH nodes/" + *mine.id + R"( {"name":"theirs.txt"})",
                                  "POST nodes/" + *empty.id + "/trash",
                                  "PATCH nodes/" + *folder.id + R"( {"name":"Empty"})"));
  EXPECT_EQ(file.inode, inode(mine));
  EXPECT_EQ(directory.inode, inode(folder));
  EXPECT_TRUE(onServer(*theirs.id).trashedAt);
  EXPECT_TRUE(onServer(*empty.id).trashedAt);
  EXPECT_FALSE(row(inode(theirs)));
  EXPECT_FALSE(row(inode(empty)));
  EXPECT_THAT(uploadsOf(inode(theirs)), IsEmpty());
  EXPECT_THAT(stagingNames(), IsEmpty());
  EXPECT_EQ(core().lookup("theirs.txt", Core::rootInode).inode, inode(mine));
}

// By the time the PATCH fails, the replaced file is already in the trash, so a restore call has to
// follow. The caller gets the error of the PATCH, 409 as EEXIST, and both rows keep their names as
// if nothing had been tried.
TEST_F(RenameTest, AFailedRenameRestoresTheReplacedItemAndReportsTheRenamesError) {
  NodeRecord mine = serverFile("mine.txt");
  NodeRecord theirs = serverFile("theirs.txt");
  server_.clearLog();
  // Only the PATCH is scripted. The trash and restore calls have their real effect on the fake
  // server, so the trashedAt check below proves that the item came back.
  server_.script("PATCH", "nodes/" + *mine.id,
                 {FakeResponse::error(409, "Name already exists", "NAME_CONFLICT")});

  EXPECT_EQ(thrownErrno([&] { move(inode(mine), Core::rootInode, "theirs.txt", Core::rootInode); }),
            EEXIST);

  EXPECT_THAT(sent(), ElementsAre("POST nodes/" + *theirs.id + "/trash",
                                  "PATCH nodes/" + *mine.id + R"( {"name":"theirs.txt"})",
                                  "POST nodes/" + *theirs.id + "/restore"));
  EXPECT_FALSE(onServer(*theirs.id).trashedAt);
  EXPECT_EQ(onServer(*mine.id).name, "mine.txt");
  EXPECT_EQ(row(inode(mine))->name, "mine.txt");
  EXPECT_EQ(row(inode(theirs))->name, "theirs.txt");
}

// When the trash call is refused, nothing has changed yet: no PATCH follows, no restore is needed,
// and both rows stay. The 403 reaches the caller as EACCES.
TEST_F(RenameTest, ATrashCallThatFailsEndsTheRenameBeforeIt) {
  NodeRecord mine = serverFile("mine.txt");
  NodeRecord theirs = serverFile("theirs.txt");
  server_.clearLog();
  server_.script("POST", "nodes/" + *theirs.id + "/trash", {FakeResponse::error(403, "no")});
  EXPECT_EQ(thrownErrno([&] { move(inode(mine), Core::rootInode, "theirs.txt", Core::rootInode); }),
            EACCES);
  EXPECT_THAT(sent(), ElementsAre("POST nodes/" + *theirs.id + "/trash"));
  EXPECT_TRUE(row(inode(theirs)));
  EXPECT_EQ(row(inode(mine))->name, "mine.txt");
}

// The server has never heard of the pending file, so there is nothing to trash. Its row, upload
// record and staging file are dropped locally, and the PATCH is the one request.
TEST_F(RenameTest, ReplacingAPendingFileSendsOnlyTheRenameAndDropsThePendingFile) {
  NodeRecord mine = serverFile("mine.txt");
  ItemAttributes pending = core().createItem("draft.txt", Kind::file, Core::rootInode);
  server_.clearLog();
  RenameResult result = move(inode(mine), Core::rootInode, "draft.txt", Core::rootInode);
  EXPECT_THAT(sent(), ElementsAre("PATCH nodes/" + *mine.id + R"( {"name":"draft.txt"})"));
  EXPECT_EQ(result.inode, inode(mine));
  EXPECT_FALSE(row(pending.inode));
  EXPECT_THAT(database_->allUploads(), IsEmpty());
  EXPECT_THAT(stagingNames(), IsEmpty());
}

// ---- Pending files ----

TEST_F(RenameTest, APendingFileIsRenamedAndMovedWithoutAServerCall) {
  NodeRecord docs = serverFolder("Docs");
  ItemAttributes pending = core().createItem("draft.txt", Kind::file, Core::rootInode);
  core().write(pending.inode, 0, toBytes("words"));
  server_.clearLog();

  // Two moves in a row, the first changing the name alone and the second the name and the folder.
  // The one upload record must follow both, since the file has not been uploaded under any name
  // yet.
  move(pending.inode, Core::rootInode, "second.txt", Core::rootInode);
  RenameResult result = move(pending.inode, Core::rootInode, "final.md", inode(docs));

  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(result.name, "final.md");
  EXPECT_EQ(result.inode, pending.inode);
  std::optional<NodeRecord> after = row(pending.inode);
  EXPECT_EQ(after->name, "final.md");
  EXPECT_EQ(after->parentId, docs.id);
  std::vector<UploadRecord> uploads = uploadsOf(pending.inode);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].name, "final.md");
  EXPECT_EQ(uploads[0].parentId, *docs.id);
  EXPECT_EQ(stagedContent(pending.inode), "words");
  EXPECT_EQ(core().lookup("final.md", inode(docs)).inode, pending.inode);
}

// This is how many editors save: write a temporary file, then rename it over the original. The
// server file is not trashed but lives on with its id and inode, and the pending file's content
// becomes an upload based on its current version. The pending row goes away, so the answer carries
// the target's inode.
TEST_F(RenameTest, APendingFileOverAServerFileBecomesThatFilesNextVersion) {
  NodeRecord report = serverFile("report.txt");
  stageContent(report, "older edit");
  ItemAttributes pending = core().createItem("report.tmp", Kind::file, Core::rootInode);
  core().open(pending.inode, OpenModes::write);
  core().write(pending.inode, 0, toBytes("new content"));
  server_.clearLog();

  RenameResult result = move(pending.inode, Core::rootInode, "report.txt", Core::rootInode);

  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(result.name, "report.txt");
  EXPECT_EQ(result.inode, inode(report));
  EXPECT_FALSE(row(pending.inode));
  std::vector<UploadRecord> uploads = uploadsOf(inode(report));
  // One record is left: the pending file's content takes the place of the older edit instead of
  // queueing behind it.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].nodeId, report.id);
  EXPECT_EQ(uploads[0].baseVersionId, report.versionId);
  EXPECT_EQ(uploads[0].name, "report.txt");
  EXPECT_EQ(uploads[0].status, UploadStatus::writing);  // still open for writing
  EXPECT_EQ(stagedContent(inode(report)), "new content");
  EXPECT_EQ(stagingNames().size(), 1u);  // the older edit's file is gone

  // The open modes moved along: the last close commits the target.
  core().close(inode(report), OpenModes());
  EXPECT_EQ(uploadsOf(inode(report)).at(0).status, UploadStatus::pending);
}

TEST_F(RenameTest, APendingFileMovedIntoALocalFolderBecomesALocalItem) {
  ItemAttributes folder = localFolder();
  ItemAttributes pending = core().createItem("draft.txt", Kind::file, Core::rootInode);
  core().write(pending.inode, 0, toBytes("kept"));
  server_.clearLog();

  RenameResult result = move(pending.inode, Core::rootInode, "draft.txt", folder.inode);

  EXPECT_THAT(sent(), IsEmpty());
  // Local items have inodes from firstLocalInode upwards and database rows have lower ones, so
  // this comparison tells which kind the item has become.
  EXPECT_GE(result.inode, Core::firstLocalInode);
  EXPECT_FALSE(row(pending.inode));
  EXPECT_THAT(database_->allUploads(), IsEmpty());
  // The content moves over to a single staging file with the "local-" prefix. Nothing may remain
  // under an upload's name, because there is no upload record left that would lead to it.
  std::vector<std::string> staged = stagingNames();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_THAT(staged[0], StartsWith("local-"));
  EXPECT_EQ(readFile(stagingDirectory_ / staged[0]), "kept");
  EXPECT_EQ(core().lookup("draft.txt", folder.inode).inode, result.inode);
  EXPECT_EQ(core().read(result.inode, 0, 100), toBytes("kept"));
}

// ---- Local items ----

TEST_F(RenameTest, ALocalFileGivenAnUploadableNameInAServerFolderBecomesAPendingFile) {
  NodeRecord docs = serverFolder("Docs");
  // The "._" prefix keeps the file local although its folder is on the server. The rename below
  // changes nothing but the name, and that alone makes it a pending file.
  ItemAttributes local = localFile("._notes.txt", inode(docs), "draft text");
  core().open(local.inode, OpenModes::write);
  server_.clearLog();

  RenameResult result = move(local.inode, inode(docs), "notes.txt", inode(docs));

  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_LT(result.inode, Core::firstLocalInode);
  EXPECT_EQ(result.name, "notes.txt");
  std::optional<NodeRecord> created = row(result.inode);
  ASSERT_TRUE(created);
  // The row has no id because the server does not know the file yet.
  EXPECT_FALSE(created->id);
  EXPECT_EQ(created->parentId, docs.id);
  std::vector<UploadRecord> uploads = uploadsOf(result.inode);
  ASSERT_EQ(uploads.size(), 1u);
  // The writer that opened the local inode is carried over to the new row, so the upload waits for
  // its close.
  EXPECT_EQ(uploads[0].status, UploadStatus::writing);
  EXPECT_EQ(uploads[0].parentId, *docs.id);
  EXPECT_EQ(uploads[0].mimeType, "text/plain");
  EXPECT_THAT(uploads[0].stagingName, StartsWith("w-"));
  EXPECT_EQ(stagedContent(result.inode), "draft text");
  EXPECT_EQ(stagingNames().size(), 1u);
  EXPECT_EQ(core().lookup("notes.txt", inode(docs)).inode, result.inode);
  // The local inode leads to the new row until the adapter reclaims it.
  EXPECT_EQ(core().attributes(local.inode).inode, result.inode);
  core().reclaim(local.inode);
  EXPECT_EQ(thrownErrno([&] { core().attributes(local.inode); }), ENOENT);
}

// The same merge as for a pending file, but starting from a local item: the server file keeps its
// inode and id and gets the local content as an upload based on its current version.
TEST_F(RenameTest, ALocalFileOverAServerFileBecomesItsNextVersion) {
  NodeRecord report = serverFile("report.txt");
  ItemAttributes local = localFile("~$report.txt", Core::rootInode, "saved");
  server_.clearLog();

  RenameResult result = move(local.inode, Core::rootInode, "report.txt", Core::rootInode);

  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(result.inode, inode(report));
  std::vector<UploadRecord> uploads = uploadsOf(inode(report));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].nodeId, report.id);
  EXPECT_EQ(uploads[0].baseVersionId, report.versionId);
  EXPECT_EQ(uploads[0].parentId, "root");
  // Not open for writing: committed at once.
  EXPECT_EQ(uploads[0].status, UploadStatus::pending);
  EXPECT_EQ(stagedContent(inode(report)), "saved");
}

TEST_F(RenameTest, LocalItemsThatStayLocalKeepTheirInode) {
  NodeRecord docs = serverFolder("Docs");
  ItemAttributes folder = localFolder();
  ItemAttributes item = localFile("._a", inode(docs), "x");
  ItemAttributes sub = core().createItem("Sub", Kind::directory, folder.inode);
  server_.clearLog();

  // Each move keeps the item local for a different reason: the "._" name in a server folder, the
  // local folder in spite of an uploadable name, and the "._" name again at the root. The kind
  // never changes, so neither does the inode.
  EXPECT_EQ(move(item.inode, inode(docs), "._b", inode(docs)).inode, item.inode);
  EXPECT_EQ(move(item.inode, inode(docs), "anything.txt", folder.inode).inode, item.inode);
  EXPECT_EQ(move(sub.inode, folder.inode, "._Spare", Core::rootInode).inode, sub.inode);
  EXPECT_EQ(core().lookup("anything.txt", folder.inode).inode, item.inode);
  EXPECT_EQ(core().lookup("._Spare", Core::rootInode).inode, sub.inode);
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_THAT(database_->allUploads(), IsEmpty());
}

// ---- The inode a rename gives up ----

// The kernel keeps a renamed file under the inode it had, and calls made with it (through a
// descriptor opened before, or a name it still caches) come while the adapter is still taking in
// the rename's answer: every such call reaches the item, never a gone row, until the inode is
// reclaimed.
TEST_F(RenameTest, AnInodeARenameGaveUpLeadsToTheItemUntilTheAdapterReclaimsIt) {
  NodeRecord docs = serverFolder("Docs");
  ItemAttributes folder = localFolder();
  struct Case {
    const char* what;
    std::function<std::uint64_t()> make;  // the file before the rename, open for writing
    std::string newName;
    std::uint64_t destination;
  };
  // The three ways to lose an inode: from a local item to a row, from one row to another, and from
  // a row to a local item. Each file is made when its turn comes, by calling `make` in the loop.
  const Case cases[] = {
      {"a local file promoted",
       [&] { return localFile("._promoted.txt", inode(docs), "saved").inode; }, "promoted.txt",
       inode(docs)},
      {"a pending file merged into the synchronised one it replaces",
       [&] {
         serverFile("merged.txt", docs);
         return localFile("merged-draft.txt", inode(docs), "saved").inode;
       },
       "merged.txt", inode(docs)},
      {"a pending file demoted",
       [&] { return localFile("demoted.txt", inode(docs), "saved").inode; }, "demoted.txt",
       folder.inode},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const std::uint64_t before = test.make();
    core().open(before, OpenModes::write);
    const std::uint64_t after = move(before, inode(docs), test.newName, test.destination).inode;
    // If the inode stayed the same, the calls below would prove nothing about the old one.
    ASSERT_NE(after, before);

    EXPECT_EQ(core().attributes(before).inode, after);
    // "saved" fills bytes 0 to 4, so writing 6 bytes at offset 5 gives 11. Growing to 13 adds two
    // zero bytes, which the expected string keeps because its length is given explicitly.
    EXPECT_EQ(core().write(before, 5, toBytes(" again")), 6);
    AttributeChanges grow;
    grow.size = 13;
    EXPECT_EQ(core().setAttributes(before, grow).size, 13u);
    EXPECT_EQ(core().read(before, 0, 100), toBytes(std::string("saved again\0\0", 13)));
    // Set through the old inode and read through the new one, so both must lead to the same item
    // and not to two copies.
    core().setXattr("user.tag", toBytes("x"), before, XattrPolicy::alwaysSet);
    EXPECT_EQ(core().xattr("user.tag", after), toBytes("x"));
    core().syncFile(before);
    core().close(before, OpenModes());
    EXPECT_EQ(core().read(after, 0, 100), toBytes(std::string("saved again\0\0", 13)));

    // Reclaiming the old inode ends only its link to the item, which stays reachable under the new
    // inode.
    core().reclaim(before);
    EXPECT_EQ(thrownErrno([&] { core().attributes(before); }), ENOENT);
    EXPECT_EQ(core().attributes(after).size, 13u);
  }
}

// The kernel forgets the replaced file's inode when the rename has dropped its last name, while
// the file merged into that row may still be open under the inode it had: that forget must leave
// the merged file's open modes, so that its upload waits for its last writer.
TEST_F(RenameTest, ReclaimingTheReplacedFilesInodeLeavesTheFileMergedIntoItsRowOpen) {
  NodeRecord report = serverFile("report.txt");
  ItemAttributes pending = core().createItem("report.tmp", Kind::file, Core::rootInode);
  core().open(pending.inode, OpenModes::write);
  core().write(pending.inode, 0, toBytes("first half"));
  ASSERT_EQ(move(pending.inode, Core::rootInode, "report.txt", Core::rootInode).inode,
            inode(report));

  // Here the kernel lets go of the replaced file, whose inode now belongs to the merged one. If
  // this cleared the open modes, the upload could be committed with only the first half written.
  core().reclaim(inode(report));
  // "first half" is 10 bytes long, so this write continues right where it ended.
  core().write(inode(report), 10, toBytes(", second half"));

  EXPECT_EQ(uploadsOf(inode(report)).at(0).status, UploadStatus::writing);
  core().close(inode(report), OpenModes());
  EXPECT_EQ(uploadsOf(inode(report)).at(0).status, UploadStatus::pending);
  EXPECT_EQ(stagedContent(inode(report)), "first half, second half");
  // Reclaiming the inode the kernel held for the merged file reclaims the row it leads to.
  core().reclaim(pending.inode);
  EXPECT_EQ(thrownErrno([&] { core().attributes(pending.inode); }), ENOENT);
}

// ---- Refusals ----

TEST_F(RenameTest, RefusedRenamesNeverReachTheServerAndChangeNothing) {
  NodeRecord parent = serverFolder("Parent");
  NodeRecord child = serverFolder("Child", parent);
  NodeRecord full = serverFolder("Full");
  serverFile("inside.txt", full);
  NodeRecord file = serverFile("file.txt");
  // A file whose encrypted name cannot be opened, and which therefore has no readable name.
  DriveNode hidden = addServerNode(DriveNodeType::file, std::nullopt, "");
  hidden.name.reset();
  hidden.encrypted = true;
  hidden.encryptedName = "not-a-sealed-name";
  NodeRecord unreadable = storeNode(hidden);
  ItemAttributes local = localFolder();
  ItemAttributes localDirectory = core().createItem("Dir", Kind::directory, local.inode);
  ItemAttributes localChild = core().createItem("._x", Kind::file, local.inode);
  NodeRecord localNamed = serverFile("._synced");
  server_.clearLog();
  struct Case {
    const char* what;
    std::uint64_t inode;
    std::string newName;
    std::uint64_t destination;
    int error;
  };
  // EXDEV marks the moves that would need an item to change between server and local storage in a
  // way a rename does not support. It is the error on which programs such as mv fall back to
  // copying and deleting. The other errors are the usual ones of rename(2) for bad names, missing
  // items, mismatched kinds, loops and folders that are not empty.
  const Case cases[] = {
      {"empty name", inode(file), "", Core::rootInode, EINVAL},
      {"slash", inode(file), "a/b", Core::rootInode, EINVAL},
      {"too long", inode(file), std::string(256, 'n'), Core::rootInode, ENAMETOOLONG},
      {"reserved", inode(file), ".Spotlight-V100", Core::rootInode, EACCES},
      {"missing item", 999'999, "x", Core::rootInode, ENOENT},
      {"unreadable item", inode(unreadable), "x", Core::rootInode, EACCES},
      {"missing destination", inode(file), "x", 999'999, ENOENT},
      {"destination a file", inode(file), "x", inode(file), ENOTDIR},
      {"folder into itself", inode(parent), "P", inode(parent), EINVAL},
      {"folder below itself", inode(parent), "P", inode(child), EINVAL},
      {"the root", Core::rootInode, "Root", Core::rootInode, EINVAL},
      {"file over folder", inode(file), "Full", Core::rootInode, EISDIR},
      {"folder over file", inode(parent), "file.txt", Core::rootInode, ENOTDIR},
      {"folder over a folder with rows", inode(parent), "Full", Core::rootInode, ENOTEMPTY},
      {"folder over a local folder with items", inode(parent), ".TemporaryItems", Core::rootInode,
       ENOTEMPTY},
      {"server file into a local folder", inode(file), "file.txt", local.inode, EXDEV},
      {"server folder into a local folder", inode(parent), "P", local.inode, EXDEV},
      {"local folder to an uploadable name", localDirectory.inode, "Dir", Core::rootInode, EXDEV},
      {"local item over a server file", localChild.inode, "._synced", Core::rootInode, EXDEV},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(
        thrownErrno([&] { move(test.inode, Core::rootInode, test.newName, test.destination); }),
        test.error)
        << test.what;
  }
  // Checked once after all the cases, so a request from any of them would show. Since the same
  // items serve several cases, the names and parents below also show that no case left a partial
  // change behind.
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(row(inode(child))->parentId, parent.id);
  EXPECT_EQ(row(inode(file))->name, "file.txt");
  EXPECT_EQ(row(inode(localNamed))->name, "._synced");
  EXPECT_EQ(core().lookup("._x", local.inode).inode, localChild.inode);
}

// The inode given for the replaced item does not exist, yet the rename neither fails nor skips the
// replacement: the name finds "theirs.txt", which is trashed before the PATCH as usual.
TEST_F(RenameTest, AReplaceInodeNamesTheTargetAndAGoneOneFallsBackToTheName) {
  NodeRecord mine = serverFile("mine.txt");
  NodeRecord theirs = serverFile("theirs.txt");
  server_.clearLog();
  // The caller names the replaced item; one that no longer exists leaves the name to decide.
  move(inode(mine), Core::rootInode, "theirs.txt", Core::rootInode, 999'999);
  EXPECT_THAT(sent(), ElementsAre("POST nodes/" + *theirs.id + "/trash",
                                  "PATCH nodes/" + *mine.id + R"( {"name":"theirs.txt"})"));
  EXPECT_FALSE(row(inode(theirs)));
}

}  // namespace
}  // namespace varnel::testing
