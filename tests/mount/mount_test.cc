// The file-system core under a real FUSE mount, driven by ordinary commands and system calls.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "Varnel/cache/chunk_store.h"
#include "Varnel/cache/range_fetcher.h"
#include "Varnel/filesystem/folder_refresh.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/openssl/symmetric_key.h"
#include "Varnel/store/upload_status.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/folder_events.h"
#include "tests/support/fuse_volume/fuse_volume.h"
#include "tests/support/other_user.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/sqlite_shell.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

struct CommandResult {
  int status = -1;
  std::string output;  // standard output
};

// Runs `command` with sh -c and collects its standard output.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    result.output.append(buffer.data(), count);
  }
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The names `ls -a1` shows in `folder`.
std::set<std::string> listed(const fs::path& folder) {
  CommandResult ls = run("ls -a1 " + quoted(folder));
  EXPECT_EQ(ls.status, 0) << folder;
  std::vector<std::string> lines = linesOf(ls.output);
  return {lines.begin(), lines.end()};
}

// The errno of a failed call, 0 for success.
int errnoOf(int result) { return result < 0 ? errno : 0; }

// Waits up to 20 s for `condition`, looking again every 10 ms: the kernel hands a close to the
// volume (as its release) only after close() has returned to the caller.
template <typename Condition>
bool eventually(Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A core on the fake server, mounted at <temp>/volumes/drive for as long as the test runs.
class MountTest : public CoreFixture {
 protected:
  void SetUp() override {
    if (!canMountFuseVolume()) GTEST_SKIP() << "mount tests need root and /dev/fuse";
    fs::create_directories(mountPoint_);
    fs::create_directories(folder_ / "chunks");
    owner_ = FileOwner::current();
    // Remote content through the chunk cache, decrypted with unlocked account keys.
    fetcher_ = std::make_shared<RangeFetcher>(
        api_, std::make_shared<ChunkStore>(folder_ / "chunks", database_, logger()), keyRing_,
        std::make_shared<CurlTransport>(), 0, std::chrono::seconds(10), std::chrono::seconds(0),
        clock_, logger());
    core_.reset();
    core_ = std::make_unique<DriveFileSystemCore>(
        database_, api_, fetcher_, keyRing_, stagingDirectory_, owner_, Configuration{},
        [log = notifications_](DarwinNotification notification) { log->add(notification); }, clock_,
        logger());
    core().activate();
    volume_.emplace(core(), mountPoint_);
  }

  // The core, the fetcher and the key ring go before the key store they borrow.
  void TearDown() override {
    volume_.reset();
    if (core_) core().deactivate();
    core_.reset();
    fetcher_.reset();
  }

  // A file of the server with `content` stored as its object.
  DriveNode addServerFile(std::optional<std::string> parentId, const std::string& name,
                          const std::string& content) {
    DriveNode node = addServerNode(DriveNodeType::file, std::move(parentId), name,
                                   static_cast<std::int64_t>(content.size()));
    server_.storage().put(*node.versionId, Bytes(content.begin(), content.end()));
    return node;
  }

  fs::path path(const std::string& relative) const { return mountPoint_ / relative; }

  // The folder "Many" at the top with 2,000 files "entry-<i>" of i bytes, stored directly: far
  // more entries than one page of the core or one request of the kernel holds.
  void storeLargeFolder() {
    const std::string time = DateForm::format(clock_->now());
    database_->writer().write([&](Transaction& tx) {
      tx.execute(
          "INSERT INTO nodes (id, parentId, name, nameKey, type, createdAt, updatedAt) "
          "VALUES ('many', 'root', 'Many', 'many', 'folder', ?, ?)",
          {time, time});
      tx.execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 2000) "
          "INSERT INTO nodes (id, parentId, name, nameKey, type, size, createdAt, updatedAt) "
          "SELECT 'entry-' || i, 'many', 'entry-' || i, 'entry-' || i, 'file', i, ?, ? FROM n",
          {time, time});
    });
  }

  Logger logger() const { return Logger("filesystem", "mount-test", logSink_); }

  const fs::path mountPoint_ = folder_ / "volumes" / "drive";
  InMemoryKeyStore keyStore_{
      std::nullopt,
      StoredAccountKeys{"user-1", "device-1", toSecret(SymmetricKey::random().bytes()), false}};
  std::shared_ptr<KeyRing> keyRing_ = std::make_shared<KeyRing>(keyStore_, *clock_);
  std::optional<FuseVolume> volume_;
};

TEST_F(MountTest, ListsAndStatsATreeOfSixHundredEntriesFilledFromTheServer) {
  const std::string big = addServerNode(DriveNodeType::folder, std::nullopt, "Big").id;
  std::set<std::string> expected{".", ".."};
  for (int i = 0; i < 600; ++i) {
    std::string name = (i % 3 == 0 ? "folder-" : "file-") + std::to_string(i);
    addServerNode(i % 3 == 0 ? DriveNodeType::folder : DriveNodeType::file, big, name, i);
    expected.insert(name);
  }
  addServerNode(DriveNodeType::file, std::nullopt, "top.txt", 11);
  syncFromServer();

  EXPECT_EQ(listed(path("Big")), expected);
  std::set<std::string> root = listed(mountPoint_);
  EXPECT_THAT(root, Contains(".metadata_never_index"));
  EXPECT_THAT(root, Contains("Big"));
  EXPECT_THAT(root, Contains("top.txt"));

  CommandResult long_listing = run("ls -la " + quoted(path("Big")));
  ASSERT_EQ(long_listing.status, 0);
  EXPECT_EQ(linesOf(long_listing.output).size(), 603u);  // "total", ".", ".." and 600 entries

  CommandResult stat = run("stat -c '%s %F %i %u' " + quoted(path("Big/file-598")) + " " +
                           quoted(path("Big/folder-597")));
  ASSERT_EQ(stat.status, 0);
  const ItemAttributes file = core().lookup("file-598", inodeOf(big));
  const ItemAttributes folder = core().lookup("folder-597", inodeOf(big));
  EXPECT_THAT(linesOf(stat.output),
              ElementsAre("598 regular file " + std::to_string(file.inode) + " 0",
                          "0 directory " + std::to_string(folder.inode) + " 0"));
}

// One child whose server name no Linux folder entry can have used to make the kernel refuse the
// whole listing (EIO), hiding every other file of the folder. Such children are left out.
TEST_F(MountTest, AFolderWithServerNamesThatCannotBeFileNamesListsAllTheRest) {
  const std::string mixed = addServerNode(DriveNodeType::folder, std::nullopt, "Mixed").id;
  addServerFile(mixed, "before.txt", "before");
  for (const std::string& name :
       {std::string("a/b"), std::string("../../etc/passwd"), std::string("."), std::string(".."),
        std::string(), std::string("cut\0short", 9), std::string(300, 'n')}) {
    addServerFile(mixed, name, "hostile");
  }
  addServerFile(mixed, "after.txt", "after");
  syncFromServer();

  EXPECT_EQ(listed(path("Mixed")), (std::set<std::string>{".", "..", "before.txt", "after.txt"}));
  CommandResult long_listing = run("ls -la " + quoted(path("Mixed")));
  EXPECT_EQ(long_listing.status, 0);
  EXPECT_EQ(linesOf(long_listing.output).size(), 5u);  // "total", ".", ".." and 2 entries
  CommandResult cat =
      run("cat " + quoted(path("Mixed/before.txt")) + " " + quoted(path("Mixed/after.txt")));
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.output, "beforeafter");
  struct stat status {};
  EXPECT_EQ(errnoOf(::lstat(path("Mixed/cut").c_str(), &status)), ENOENT);
  EXPECT_FALSE(fs::exists(path("Mixed/a")));
}

TEST_F(MountTest, CatOfAnEncryptedServerFileGivesItsPlaintext) {
  std::string plaintext;
  for (int i = 0; plaintext.size() < 300000; ++i) plaintext += "line " + std::to_string(i) + "\n";
  DriveNode node = addServerNode(DriveNodeType::file, std::nullopt, "secret.txt",
                                 static_cast<std::int64_t>(plaintext.size()));
  FileEncryption encryption =
      server_.storage().putEncrypted(*node.versionId, asBytes(plaintext), *keyRing_);
  server_.withState([&](FakeDriveState& state) { state.nodes.at(node.id).enc = encryption; });
  syncFromServer();

  CommandResult cat = run("cat " + quoted(path("secret.txt")));
  EXPECT_EQ(cat.status, 0);
  EXPECT_TRUE(cat.output == plaintext) << "the volume gave " << cat.output.size() << " bytes";
  EXPECT_GT(server_.storage().getCount(*node.versionId), 0u);
}

TEST_F(MountTest, AppendingCopiesTheServerFileIntoAStagingFileAndQueuesAnUpload) {
  DriveNode node = addServerFile(std::nullopt, "notes.txt", "first line\n");
  syncFromServer();

  ASSERT_EQ(run("echo x >> " + quoted(path("notes.txt"))).status, 0);

  std::optional<UploadRecord> upload;
  EXPECT_TRUE(eventually([&] {
    upload = database_->uploadForNode(inodeOf(node.id));
    return upload && upload->status == UploadStatus::pending;
  }));
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(upload->size, 13);
  EXPECT_EQ(readFile(stagingDirectory_ / upload->stagingName), "first line\nx\n");
  EXPECT_EQ(run("cat " + quoted(path("notes.txt"))).output, "first line\nx\n");
  // Posted once the rows are written, on the kernel's release after the close returned.
  EXPECT_TRUE(
      eventually([&] { return notifications_->count(DarwinNotification::uploadsPending) >= 1; }));
}

TEST_F(MountTest, AWrittenFileIsQueuedOnlyWhenItsLastWriterCloses) {
  DriveNode node = addServerFile(std::nullopt, "shared.txt", "0123456789");
  syncFromServer();
  const std::string file = path("shared.txt").string();

  int first = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  int second = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::pwrite(first, "AB", 2, 0), 2);
  ASSERT_EQ(::close(first), 0);
  ASSERT_EQ(::pwrite(second, "YZ", 2, 8), 2);
  ASSERT_EQ(::close(second), 0);

  std::optional<UploadRecord> upload;
  EXPECT_TRUE(eventually([&] {
    upload = database_->uploadForNode(inodeOf(node.id));
    return upload && upload->status == UploadStatus::pending;
  }));
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(readFile(stagingDirectory_ / upload->stagingName), "AB234567YZ");
  // One commit, when the second writer let go; not one for the first close as well. Its
  // notification is posted once its rows are written.
  EXPECT_TRUE(
      eventually([&] { return notifications_->count(DarwinNotification::uploadsPending) >= 1; }));
  EXPECT_EQ(notifications_->count(DarwinNotification::uploadsPending), 1u);
}

TEST_F(MountTest, TruncatingAServerFileToNothingDownloadsNothing) {
  DriveNode node = addServerFile(std::nullopt, "big.bin", std::string(100000, 'b'));
  syncFromServer();

  ASSERT_EQ(run("truncate -s 0 " + quoted(path("big.bin"))).status, 0);

  EXPECT_EQ(server_.storage().getCount(*node.versionId), 0u);
  std::optional<UploadRecord> upload = database_->uploadForNode(inodeOf(node.id));
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(upload->size, 0);
  struct stat status {};
  ASSERT_EQ(::stat(path("big.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
}

TEST_F(MountTest, CreatingRemovingAndMovingReachTheServer) {
  const std::string docs = addServerNode(DriveNodeType::folder, std::nullopt, "Docs").id;
  const DriveNode report = addServerFile(docs, "report.txt", "old report");
  const DriveNode draft = addServerFile(docs, "draft.txt", "new report");
  const DriveNode junk = addServerFile(std::nullopt, "junk.txt", "junk");
  syncFromServer();

  ASSERT_EQ(run("mkdir " + quoted(path("Docs/Archive"))).status, 0);
  ASSERT_EQ(run("rm " + quoted(path("junk.txt"))).status, 0);
  // A rename that changes only case; coreutils' mv would take both names for one file.
  ASSERT_EQ(::rename(path("Docs/report.txt").c_str(), path("Docs/REPORT.txt").c_str()), 0)
      << std::strerror(errno);
  server_.withState([&](FakeDriveState& state) {
    EXPECT_EQ(state.nodes.at(report.id).name, "REPORT.txt");
    EXPECT_EQ(state.nodes.at(report.id).parentId, docs);
  });
  ASSERT_EQ(run("mv " + quoted(path("Docs/REPORT.txt")) + " " + quoted(mountPoint_)).status, 0);
  server_.withState(
      [&](FakeDriveState& state) { EXPECT_EQ(state.nodes.at(report.id).parentId, std::nullopt); });
  // Replaces the synced file just moved by another one.
  ASSERT_EQ(run("mv " + quoted(path("Docs/draft.txt")) + " " + quoted(path("REPORT.txt"))).status,
            0);

  server_.withState([&](FakeDriveState& state) {
    std::vector<const DriveNode*> archives;
    for (const auto& [id, node] : state.nodes) {
      if (node.name == "Archive") archives.push_back(&node);
    }
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0]->parentId, docs);
    EXPECT_EQ(archives[0]->type, DriveNodeType::folder);
    EXPECT_TRUE(state.nodes.at(junk.id).isRemoved());
    EXPECT_TRUE(state.nodes.at(report.id).isRemoved());
    EXPECT_FALSE(state.nodes.at(draft.id).isRemoved());
    EXPECT_EQ(state.nodes.at(draft.id).name, "REPORT.txt");
    EXPECT_EQ(state.nodes.at(draft.id).parentId, std::nullopt);
  });
  EXPECT_EQ(listed(mountPoint_).count("junk.txt"), 0u);
  EXPECT_EQ(run("cat " + quoted(path("REPORT.txt"))).output, "new report");
  EXPECT_THAT(listed(path("Docs")), ElementsAre(".", "..", "Archive"));
}

TEST_F(MountTest, AFileKeptOnThisMachineThatIsRenamedToAnUploadedNameShowsItsNewSelf) {
  ASSERT_EQ(run("printf draft > " + quoted(path("._draft"))).status, 0);
  ASSERT_EQ(run("mv " + quoted(path("._draft")) + " " + quoted(path("final.txt"))).status, 0);

  // The file is a row of the drive now, queued for upload.
  const ItemAttributes renamed = core().lookup("final.txt", DriveFileSystemCore::rootInode);
  EXPECT_LT(renamed.inode, DriveFileSystemCore::firstLocalInode);
  EXPECT_EQ(database_->uploadForNode(static_cast<std::int64_t>(renamed.inode))->name, "final.txt");
  struct stat status {};
  EXPECT_EQ(run("cat " + quoted(path("final.txt"))).output, "draft");
  EXPECT_EQ(errnoOf(::stat(path("._draft").c_str(), &status)), ENOENT);
}

// A rename whose item comes out under another inode (a file kept on this machine renamed to an
// uploaded name, a new file renamed over a synchronised one) leaves the kernel holding the new
// name as the earlier inode until the volume has it drop that entry, on a thread of its own. The
// calls that follow at once, as an editor's after its save, reach the item the name now stands
// for, whichever inode the kernel asks for.
TEST_F(MountTest, CallsRightAfterARenameThatChangedTheInodeReachTheRenamedFile) {
  struct Case {
    std::string what;
    std::string temporary;
    std::string saved;  // the saved file's name, before its round's number
    bool overSynchronised;
  };
  const std::vector<Case> cases = {
      {"a file kept on this machine renamed to an uploaded name", "~$save", "promoted", false},
      {"a new file renamed over a synchronised one", ".save.tmp", "merged", true},
  };
  for (const Case& test : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(test.what + ", round " + std::to_string(round));
      const std::string name = test.saved + "-" + std::to_string(round) + ".txt";
      if (test.overSynchronised) {
        addServerFile(std::nullopt, name, "synchronised");
        syncFromServer();
        ASSERT_EQ(readFile(path(name)), "synchronised");
      }
      const std::string saved = "saved in round " + std::to_string(round);
      ASSERT_EQ(run("printf '" + saved + "' > " + quoted(path(test.temporary))).status, 0);
      ASSERT_EQ(errnoOf(::rename(path(test.temporary).c_str(), path(name).c_str())), 0);

      // A rewrite, an append and a size change, each at once.
      const int fd = ::open(path(name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::write(fd, saved.data(), saved.size()), static_cast<ssize_t>(saved.size()));
      EXPECT_EQ(::close(fd), 0);
      const int appending = ::open(path(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(appending, 0) << std::strerror(errno);
      EXPECT_EQ(::write(appending, "!", 1), 1);
      EXPECT_EQ(::close(appending), 0);
      EXPECT_EQ(errnoOf(::truncate(path(name).c_str(), static_cast<off_t>(saved.size()) + 1)), 0);
      EXPECT_EQ(readFile(path(name)), saved + "!");
    }
  }
}

// The same renames keep the file under the inode the kernel had for it, as a rename does, though
// the core answers another: a descriptor opened before the rename, the name, and every lookup made
// afresh (no name or attribute is cached here) reach the one file under the one inode, so the
// kernel never keeps two copies of its pages. A file replaced by the rename and still held open
// keeps its own inode.
TEST_F(MountTest, ARenamedFileKeepsItsKernelInodeWhenTheCoreGivesItAnother) {
  volume_.reset();
  volume_.emplace(core(), mountPoint_,
                  FuseVolume::Options{.cacheTimeout = std::chrono::seconds(0)});
  struct Case {
    std::string what;
    std::string temporary;
    std::string name;
    bool overSynchronised;
  };
  const std::vector<Case> cases = {
      {"a file kept on this machine renamed to an uploaded name", "~$draft", "promoted.txt", false},
      {"a new file renamed over a synchronised one", "merged.tmp", "merged.txt", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    FileDescriptor replaced;
    struct stat before {};
    if (test.overSynchronised) {
      addServerFile(std::nullopt, test.name, "synchronised");
      syncFromServer();
      replaced = FileDescriptor(::open(path(test.name).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(replaced.valid()) << std::strerror(errno);
      ASSERT_EQ(::fstat(replaced.get(), &before), 0);
    }
    FileDescriptor writer(
        ::open(path(test.temporary).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(writer.valid()) << std::strerror(errno);
    ASSERT_EQ(::write(writer.get(), "first", 5), 5);
    struct stat written {};
    ASSERT_EQ(::fstat(writer.get(), &written), 0);

    ASSERT_EQ(errnoOf(::rename(path(test.temporary).c_str(), path(test.name).c_str())), 0);

    struct stat status {};
    ASSERT_EQ(::stat(path(test.name).c_str(), &status), 0);
    EXPECT_EQ(status.st_ino, written.st_ino);
    ASSERT_EQ(::fstat(writer.get(), &status), 0);
    EXPECT_EQ(status.st_ino, written.st_ino);
    if (test.overSynchronised) {
      ASSERT_EQ(::fstat(replaced.get(), &status), 0);
      EXPECT_EQ(status.st_ino, before.st_ino);
    }
    // Through the descriptor, then through the name: one file.
    ASSERT_EQ(::pwrite(writer.get(), " and second", 11, 5), 11);
    EXPECT_EQ(readFile(path(test.name)), "first and second");
    ASSERT_EQ(errnoOf(::truncate(path(test.name).c_str(), 20)), 0);
    std::array<char, 32> bytes{};
    EXPECT_EQ(::pread(writer.get(), bytes.data(), bytes.size(), 0), 20);
    EXPECT_EQ(std::string(bytes.data(), 20), std::string("first and second\0\0\0\0", 20));
    writer = FileDescriptor();
    EXPECT_EQ(readFile(path(test.name)), std::string("first and second\0\0\0\0", 20));
    ASSERT_EQ(::stat(path(test.name).c_str(), &status), 0);
    EXPECT_EQ(status.st_ino, written.st_ino);
  }
}

TEST_F(MountTest, ExtendedAttributesRoundTripAndAMissingOneIsNoData) {
  addServerFile(std::nullopt, "tagged.txt", "t");
  syncFromServer();
  const std::string file = quoted(path("tagged.txt"));

  ASSERT_EQ(run("setfattr -n user.colour -v blue " + file).status, 0);
  EXPECT_EQ(run("getfattr --only-values -n user.colour " + file).output, "blue");
  EXPECT_THAT(run("getfattr -d " + file).output, ::testing::HasSubstr("user.colour=\"blue\""));

  char buffer[16];
  EXPECT_EQ(errnoOf(static_cast<int>(
                ::getxattr(path("tagged.txt").c_str(), "user.missing", buffer, sizeof buffer))),
            ENODATA);
  EXPECT_EQ(
      errnoOf(static_cast<int>(::getxattr(path("tagged.txt").c_str(), "user.colour", buffer, 2))),
      ERANGE);
  ASSERT_EQ(run("setfattr -x user.colour " + file).status, 0);
  EXPECT_EQ(errnoOf(::removexattr(path("tagged.txt").c_str(), "user.colour")), ENODATA);

  // A value larger than the kernel can carry, set behind the volume's back.
  const std::uint64_t inode = core().lookup("tagged.txt", DriveFileSystemCore::rootInode).inode;
  core().setXattr("user.huge", Bytes(70000, 'h'), inode, XattrPolicy::alwaysSet);
  EXPECT_EQ(
      errnoOf(static_cast<int>(::getxattr(path("tagged.txt").c_str(), "user.huge", nullptr, 0))),
      E2BIG);
}

TEST_F(MountTest, LabelsCapabilitiesAndAclsAreNotSupportedSoToolsAskOnce) {
  addServerFile(std::nullopt, "plain.txt", "p");
  syncFromServer();
  const std::string file = path("plain.txt");
  char buffer[64];
  // What ls -l and exec ask of every file: answered as not supported, which such tools remember
  // for the whole volume, instead of as missing.
  for (const char* name : {"security.selinux", "security.capability", "system.posix_acl_access",
                           "system.posix_acl_default"}) {
    EXPECT_EQ(errnoOf(static_cast<int>(::lgetxattr(file.c_str(), name, buffer, sizeof buffer))),
              EOPNOTSUPP)
        << name;
  }
  // Labels are never stored (the kernel itself checks capabilities' and ACLs' values first).
  for (const char* name : {"security.selinux", "security.other"}) {
    EXPECT_EQ(errnoOf(::lsetxattr(file.c_str(), name, "x", 1, 0)), EOPNOTSUPP) << name;
    EXPECT_EQ(errnoOf(::lremovexattr(file.c_str(), name)), EOPNOTSUPP) << name;
  }
  EXPECT_EQ(::listxattr(file.c_str(), buffer, sizeof buffer), 0);
  ASSERT_EQ(run("setfattr -n user.kept -v yes " + quoted(path("plain.txt"))).status, 0);
  EXPECT_EQ(run("ls -l " + quoted(path("plain.txt"))).status, 0);
}

TEST_F(MountTest, TheKernelIsAskedForReadsOfOneMebibyte) {
  struct stat status {};
  ASSERT_EQ(::stat(mountPoint_.c_str(), &status), 0);
  CommandResult readAhead = run("cat /sys/class/bdi/" + std::to_string(major(status.st_dev)) + ":" +
                                std::to_string(minor(status.st_dev)) + "/read_ahead_kb");
  ASSERT_EQ(readAhead.status, 0);
  EXPECT_EQ(readAhead.output, "1024\n");
}

TEST_F(MountTest, AListingResumesWhereItsReaderLeftOffAcrossPages) {
  storeLargeFolder();
  DIR* directory = ::opendir(path("Many").c_str());
  ASSERT_NE(directory, nullptr);
  std::vector<std::string> names;
  std::vector<long> positions;  // the position after each entry
  while (dirent* entry = ::readdir(directory)) {
    names.push_back(entry->d_name);
    positions.push_back(::telldir(directory));
  }
  ASSERT_EQ(names.size(), 2002u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // Resuming after any entry, in a page read long ago, in the page last read, or at the start.
  for (std::size_t after :
       {std::size_t{1}, std::size_t{300}, std::size_t{1500}, std::size_t{700}, std::size_t{1999}}) {
    ::seekdir(directory, positions[after]);
    dirent* next = ::readdir(directory);
    ASSERT_NE(next, nullptr) << after;
    EXPECT_EQ(next->d_name, names[after + 1]) << after;
  }
  ::seekdir(directory, positions.back());
  EXPECT_EQ(::readdir(directory), nullptr);
  ::rewinddir(directory);
  dirent* first = ::readdir(directory);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->d_name, names.front());
  ::closedir(directory);

  CommandResult long_listing = run("ls -l " + quoted(path("Many")));
  ASSERT_EQ(long_listing.status, 0);
  EXPECT_EQ(linesOf(long_listing.output).size(), 2001u);  // "total" and 2000 entries
}

TEST_F(MountTest, TheRestOfAListingShowsAChangeMadeWhileItWasRead) {
  storeLargeFolder();
  DIR* directory = ::opendir(path("Many").c_str());
  ASSERT_NE(directory, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_NE(::readdir(directory), nullptr);
  // Far down the core's first page, which the listing has read but not handed on yet.
  ASSERT_EQ(::truncate(path("Many/entry-400").c_str(), 0), 0);
  int rest = 0;
  while (::readdir(directory) != nullptr) ++rest;
  ::closedir(directory);
  EXPECT_EQ(rest, 1902);
  struct stat status {};
  ASSERT_EQ(::stat(path("Many/entry-400").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
}

TEST_F(MountTest, DiskFreeShowsTheAccountStorageAfterARefresh) {
  server_.withState([](FakeDriveState& state) {
    state.storage = StorageUsage{4096LL * 1000, 4096LL * 5000, std::nullopt};
  });
  core().refreshStatistics(true);
  CommandResult df = run("df -B4096 --output=size,used,avail " + quoted(mountPoint_));
  ASSERT_EQ(df.status, 0);
  std::vector<std::string> lines = linesOf(df.output);
  ASSERT_EQ(lines.size(), 2u);
  std::istringstream numbers(lines[1]);
  std::int64_t size = 0, used = 0, available = 0;
  numbers >> size >> used >> available;
  EXPECT_EQ(size, 5000);
  EXPECT_EQ(used, 1000);
  EXPECT_EQ(available, 4000);
}

TEST_F(MountTest, ChangesAnotherProcessMakesInTheDatabaseShowAfterTheyAreCollected) {
  const std::string photos = addServerNode(DriveNodeType::folder, std::nullopt, "Photos").id;
  const DriveNode renamed = addServerFile(photos, "old.jpg", "old");
  const DriveNode gone = addServerFile(std::nullopt, "gone.txt", "gone");
  const DriveNode edited = addServerFile(std::nullopt, "edited.txt", "first version");
  syncFromServer();
  EXPECT_EQ(listed(path("Photos")), (std::set<std::string>{".", "..", "old.jpg"}));
  EXPECT_EQ(run("cat " + quoted(path("edited.txt"))).output, "first version");
  struct stat status {};
  ASSERT_EQ(::stat(path("Photos/old.jpg").c_str(), &status), 0);
  ASSERT_EQ(::stat(path("gone.txt").c_str(), &status), 0);

  // What the sync engine would write: a file renamed in its folder, a file deleted, and a new
  // version of a file the volume has read.
  const std::uint64_t goneInode = inodeOf(gone.id);
  const std::string second = "second version!";
  server_.storage().put("v-second", Bytes(second.begin(), second.end()));
  server_.withState([&](FakeDriveState& state) {
    state.nodes.at(edited.id).versionId = "v-second";
    state.nodes.at(edited.id).size = 15;
  });
  sqliteShell(folder_ / "drive.sqlite",
              "UPDATE nodes SET name = 'new.jpg', nameKey = 'new.jpg' WHERE id = '" + renamed.id +
                  "'; DELETE FROM nodes WHERE id = '" + gone.id +
                  "'; UPDATE nodes SET versionId = 'v-second', size = 15 WHERE id = '" + edited.id +
                  "';");

  RemoteChanges changes = volume_->applyRemoteChanges();
  EXPECT_THAT(changes.changedDirectoryPaths, Contains("Photos"));
  EXPECT_THAT(changes.removedInodes, ElementsAre(goneInode));
  EXPECT_THAT(changes.contentChangedInodes,
              ElementsAre(core().lookup("edited.txt", DriveFileSystemCore::rootInode).inode));

  EXPECT_EQ(listed(path("Photos")), (std::set<std::string>{".", "..", "new.jpg"}));
  EXPECT_EQ(errnoOf(::stat(path("Photos/old.jpg").c_str(), &status)), ENOENT);
  EXPECT_EQ(::stat(path("Photos/new.jpg").c_str(), &status), 0);
  EXPECT_EQ(errnoOf(::stat(path("gone.txt").c_str(), &status)), ENOENT);
  EXPECT_EQ(run("cat " + quoted(path("edited.txt"))).output, "second version!");
}

// The uploads of files written through the volume change nothing the kernel shows: the names it
// holds stay (a name it dropped would read as deleted through a descriptor that holds it), in a
// folder it lists, whatever the number of files it knows there.
TEST_F(MountTest, UploadsOfFilesWrittenHereDropNothingTheKernelHolds) {
  const std::string docs = addServerNode(DriveNodeType::folder, std::nullopt, "Docs").id;
  syncFromServer();
  EXPECT_THAT(listed(path("Docs")), ElementsAre(".", ".."));
  std::vector<FileDescriptor> held;
  for (const std::string name : {"a.txt", "b.txt"}) {
    std::ofstream(path("Docs/" + name)) << name;
    held.emplace_back(::open(path("Docs/" + name).c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(held.back().valid());
  }
  // Each upload completes as the uploader's does, once the file's close queued it: its row takes
  // the node and version the server made of it.
  for (std::size_t i = 0; i < held.size(); ++i) {
    struct stat status {};
    ASSERT_EQ(::fstat(held[i].get(), &status), 0);
    const auto inode = static_cast<std::int64_t>(status.st_ino);
    std::optional<UploadRecord> upload;
    ASSERT_TRUE(eventually([&] {
      upload = database_->uploadForNode(inode);
      return upload && upload->status == UploadStatus::pending;
    }));
    DriveNode node{};
    node.id = "uploaded-" + std::to_string(i);
    node.parentId = docs;
    node.type = DriveNodeType::file;
    node.name = i == 0 ? "a.txt" : "b.txt";
    node.size = 5;
    node.versionId = node.id + "-v1";
    node.createdAt = clock_->now();
    node.updatedAt = clock_->now();
    database_->writer().write([&](Transaction& tx) {
      database_->bindServerNode(tx, inode, node);
      database_->deleteUpload(tx, *upload->id);
    });
  }

  volume_->applyRemoteChanges();

  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(held[i].get())),
              path(i == 0 ? "Docs/a.txt" : "Docs/b.txt"));
  }
  EXPECT_EQ(listed(path("Docs")), (std::set<std::string>{".", "..", "a.txt", "b.txt"}));
}

// Once more changes came in since the last look than the log of changes keeps, everything the
// kernel holds is checked: a rename still reaches it.
TEST_F(MountTest, ARemoteRenameReachesTheKernelWhenTheLogOfChangesNoLongerReachesBack) {
  const std::string photos = addServerNode(DriveNodeType::folder, std::nullopt, "Photos").id;
  const DriveNode renamed = addServerFile(photos, "old.jpg", "old");
  syncFromServer();
  EXPECT_EQ(listed(path("Photos")), (std::set<std::string>{".", "..", "old.jpg"}));
  struct stat status {};
  ASSERT_EQ(::stat(path("Photos/old.jpg").c_str(), &status), 0);

  // Rows of a folder the volume never shows, more than the log keeps, then the rename.
  sqliteShell(folder_ / "drive.sqlite",
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(DriveDatabase::kNodeChangeLogLength) +
                  ") INSERT INTO nodes (parentId, name, nameKey, type, createdAt, updatedAt) "
                  "SELECT 'elsewhere', 'f' || i, 'f' || i, 'file', '2024-01-01 00:00:00.000', "
                  "'2024-01-01 00:00:00.000' FROM n; UPDATE nodes SET name = 'new.jpg', nameKey = "
                  "'new.jpg' WHERE id = '" +
                  renamed.id + "';");

  EXPECT_THAT(volume_->applyRemoteChanges().changedDirectoryPaths, ElementsAre("Photos"));
  EXPECT_EQ(errnoOf(::stat(path("Photos/old.jpg").c_str(), &status)), ENOENT);
  EXPECT_EQ(listed(path("Photos")), (std::set<std::string>{".", "..", "new.jpg"}));
}

TEST_F(MountTest, AnotherUserCannotEnterTheVolume) {
  if (!canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder_ / "volumes").c_str(), 0755), 0);
  EXPECT_NE(runShellAsOtherUser("ls " + quoted(mountPoint_)), 0);
  EXPECT_NE(runShellAsOtherUser("stat " + quoted(path(".metadata_never_index"))), 0);
}

// The observer of a container whose notifications go to a folder of the test's own.
class MountedFolderRefreshTest : public MountTest {
 protected:
  MountedFolderRefreshTest() {
    fs::create_directories(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::owner_all);
    environment_.set("XDG_RUNTIME_DIR", (folder_ / "run").string());
    fs::create_directories(folder_ / "etc");
  }

  void TearDown() override {
    observer_ = {};
    MountTest::TearDown();
  }

  void post(const std::string& path) {
    ChildProcess poster(FOLDER_REFRESH_POST_PATH, {FolderRefresh::queueDirectory(group_), path});
    ASSERT_EQ(poster.wait(), 0);
  }

  ScopedEnvironment environment_;
  const AppGroup group_{"test.group", folder_ / "container"};
  SystemClock systemClock_;
  std::jthread observer_;
};

TEST_F(MountedFolderRefreshTest, AnotherProcessesRequestTouchesTheFolderInsideTheMount) {
  const std::string photos = addServerNode(DriveNodeType::folder, std::nullopt, "Photos").id;
  addServerNode(DriveNodeType::folder, photos, "2024");
  syncFromServer();
  FolderEvents events;
  events.watch(path("Photos/2024"));
  events.watch(folder_ / "etc");
  observer_ = std::jthread([this](std::stop_token stop) {
    FolderRefresh::observe(group_, mountPoint_.string(), systemClock_,
                           Logger("test", "refresh", logSink_), stop);
  });

  post("../../etc");
  post("Photos/2024");
  const fs::path folder = path("Photos/2024");
  std::vector<FolderEvents::Event> seen =
      events.waitUntil([&](const std::vector<FolderEvents::Event>& all) {
        return std::count(all.begin(), all.end(),
                          FolderEvents::Event{folder, "delete ._drive-refresh"}) > 0;
      });
  EXPECT_THAT(seen, ElementsAre(FolderEvents::Event{folder, "create ._drive-refresh"},
                                FolderEvents::Event{folder, "delete ._drive-refresh"}));
  EXPECT_THAT(listed(folder), ElementsAre(".", ".."));
  EXPECT_THAT(listed(folder_ / "etc"), ElementsAre(".", ".."));
  EXPECT_THAT(listed(folder_ / "container" / "refresh"), ElementsAre(".", ".."));
}

// The volume whose core keeps its database and staging folder on a small tmpfs, to fill up.
class FullDiskMountTest : public MountTest {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
    database_ = DriveDatabase::open(disk_ / "drive.sqlite", clock_);
    stagingDirectory_ = disk_ / "staging";
    MountTest::SetUp();
  }

  SmallTmpfs disk_{8 << 20};
};

// A program that saves a file on a full disk is told that the disk is full, as on any other file
// system, and the same save goes through once room is made.
TEST_F(FullDiskMountTest, ASaveOnAFullDiskIsRefusedAsNoSpaceAndGoesThroughOnceThereIsRoom) {
  // Created as a program saving a new file creates it; the errno of the failure, or 0.
  auto create = [&](const std::string& name) {
    int file = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0) return errno;
    ::close(file);
    return 0;
  };
  const fs::path filler = disk_.fill("filler");
  const int refused = create("saved.txt");
  EXPECT_EQ(refused, ENOSPC) << std::strerror(refused);
  fs::remove(filler);
  EXPECT_EQ(create("saved.txt"), 0);
  EXPECT_THAT(listed(mountPoint_), Contains("saved.txt"));
}

}  // namespace
}  // namespace varnel::testing
