// Content of files that live on the fake drive server: remote reads through the range fetcher,
// the one copy that the first write makes, the commit that hands it to the uploader (seen by
// another process), and the core under concurrent use while the storage is slow.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/store/darwin_notifier.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/filesystem/posix_error_matcher.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Core = DriveFileSystemCore;

constexpr std::int64_t kMiB = 1024 * 1024;

Bytes slice(const Bytes& bytes, std::int64_t offset, std::int64_t length) {
  auto begin = bytes.begin() + std::min<std::int64_t>(offset, std::ssize(bytes));
  auto end = bytes.begin() + std::min<std::int64_t>(offset + length, std::ssize(bytes));
  return Bytes(begin, end);
}

class CoreRemoteContentTest : public CoreFixture {
 protected:
  CoreRemoteContentTest() { core().activate(); }

  // A server file of `size` pattern bytes, synced into the database; its inode.
  std::uint64_t remoteFile(std::int64_t size, const std::string& name = "remote.bin") {
    content_ = FakeStorage::patternBytes(0, size);
    node_ = addServerFile(std::nullopt, name, content_);
    syncFromServer();
    return inodeOf(node_.id);
  }

  std::size_t storageGets() { return server_.storage().getCount(*node_.versionId); }

  // A new version of the test's file with `content`, on the server and in the database, as the
  // sync engine of another process would store it.
  void publishVersion(const std::string& version, const Bytes& content) {
    server_.storage().put(version, content);
    storeNode(server_.withState([&](FakeDriveState& state) {
      DriveNode& stored = state.nodes.at(node_.id);
      stored.versionId = version;
      stored.size = std::ssize(content);
      return stored;
    }));
  }

  Bytes content_;
  DriveNode node_;
};

TEST_F(CoreRemoteContentTest, ReadsAnEncryptedRemoteFileAtRandomOffsets) {
  Bytes plaintext = FakeStorage::patternBytes(7, 9 * kMiB + 123);
  DriveNode node = addEncryptedServerFile(std::nullopt, "secret.bin", plaintext);
  syncFromServer();
  std::uint64_t inode = inodeOf(node.id);
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 40; ++i) {
    std::int64_t offset = static_cast<std::int64_t>(random() % plaintext.size());
    std::int64_t length = 1 + static_cast<std::int64_t>(random() % (300 * 1024));
    ASSERT_EQ(core().read(inode, offset, length), slice(plaintext, offset, length))
        << "offset " << offset << " length " << length;
  }
  EXPECT_EQ(core().read(inode, std::ssize(plaintext) - 5, 100),
            slice(plaintext, 9 * kMiB + 118, 5));
  // Nothing past the end, nothing for no length, and nothing asked of the server for either.
  server_.storage().clearLog();
  EXPECT_TRUE(core().read(inode, std::ssize(plaintext), 10).empty());
  EXPECT_TRUE(core().read(inode, 1'000'000'000, 10).empty());
  EXPECT_TRUE(core().read(inode, 0, 0).empty());
  EXPECT_TRUE(core().read(inode, -5, 10).empty());
  EXPECT_TRUE(server_.storage().gets().empty());
}

TEST_F(CoreRemoteContentTest, FourWritersShareOneCopyAndTheLastCloseCommitsIt) {
  ScopedEnvironment environment;
  environment.set("XDG_RUNTIME_DIR", folder_.path().string());
  makeCore({}, [](DarwinNotification notification) { DarwinNotifier::post(notification); });
  core().activate();
  std::uint64_t inode = remoteFile(10 * kMiB);
  server_.storage().setBehaviour({.pieceDelay = 20ms});

  std::filesystem::path fifo = folder_ / "observer-ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess observer(NOTIFICATION_OBSERVER, {"app.quillbox.uploads-pending", fifo.string()});
  {
    FileDescriptor ready(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
    char byte = 0;
    ASSERT_EQ(::read(ready.get(), &byte, 1), 1);
  }

  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; ++i) {
    core().open(inode, OpenModes::write);
    writers.emplace_back([&, i] {
      EXPECT_EQ(core().write(inode, i * 3 * kMiB, bytesOf("writer " + std::to_string(i))), 8);
    });
  }
  writers.clear();
  // One copy: three pieces (4, 4 and 2 MiB) fetched once, one staging file, one row.
  EXPECT_EQ(storageGets(), 3u);
  std::vector<UploadRecord> rows = database_->allUploads();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(stagingNames(), std::vector<std::string>{rows[0].stagingName});
  EXPECT_EQ(rows[0].status, UploadStatus::writing);
  EXPECT_EQ(rows[0].baseVersionId, node_.versionId);
  EXPECT_EQ(rows[0].nodeId, node_.id);
  EXPECT_EQ(rows[0].size, 10 * kMiB);
  EXPECT_EQ(rows[0].mimeType, std::nullopt);  // ".bin" names no type

  Bytes expected = content_;
  for (int i = 0; i < 4; ++i) {
    Bytes text = bytesOf("writer " + std::to_string(i));
    std::copy(text.begin(), text.end(), expected.begin() + i * 3 * kMiB);
  }
  server_.storage().clearLog();
  EXPECT_EQ(core().read(inode, 0, 10 * kMiB), expected);  // from the staging file alone
  EXPECT_TRUE(server_.storage().gets().empty());
  EXPECT_EQ(core().attributes(inode).size, static_cast<std::uint64_t>(10 * kMiB));

  for (int i = 0; i < 3; ++i) core().close(inode, OpenModes::write);
  EXPECT_EQ(database_->upload(*rows[0].id)->status, UploadStatus::writing);
  core().close(inode, {});
  UploadRecord committed = *database_->upload(*rows[0].id);
  EXPECT_EQ(committed.status, UploadStatus::pending);
  EXPECT_EQ(committed.nextAttemptAt, clock_->now() + 2s);
  EXPECT_TRUE(database_->dueUploads(clock_->now() + 1999ms).empty());
  EXPECT_EQ(database_->dueUploads(clock_->now() + 2s).size(), 1u);
  EXPECT_EQ(observer.wait(), 0);
}

TEST_F(CoreRemoteContentTest, AFailedCopyLeavesNothingAndTheNextWriteCopiesAgain) {
  std::uint64_t inode = remoteFile(5 * kMiB);
  server_.storage().setBehaviour({.shortBy = 1});
  EXPECT_EQ(thrownErrno([&] { core().write(inode, 0, bytesOf("x")); }), EIO);
  EXPECT_TRUE(stagingNames().empty());
  EXPECT_TRUE(database_->allUploads().empty());
  server_.storage().setBehaviour({});
  EXPECT_EQ(core().write(inode, 0, bytesOf("x")), 1);
  ASSERT_EQ(database_->allUploads().size(), 1u);
  EXPECT_EQ(stagingNames().size(), 1u);
}

TEST_F(CoreRemoteContentTest, ANodeThatVanishesDuringItsCopyFailsTheWriteWithENOENT) {
  std::uint64_t inode = remoteFile(1000);
  server_.storage().setBehaviour({.hangs = true});
  std::atomic<int> writeError = -1;
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    writeError = thrownErrno([&] { core().write(inode, 0, bytesOf("x")); });
    done = true;
  });
  ASSERT_TRUE(clock_->waitForSleepers(1));  // the copy waits for its first piece
  database_->deleteNode(static_cast<std::int64_t>(inode));
  // The piece's GET may not hang yet: release until the copy has ended.
  while (!done) {
    server_.storage().releaseHangs();
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(writeError, ENOENT);
  EXPECT_TRUE(stagingNames().empty());
  EXPECT_TRUE(database_->allUploads().empty());
}

TEST_F(CoreRemoteContentTest, OnceTheUploaderIsDoneReadsGoRemoteAgain) {
  std::uint64_t inode = remoteFile(1000);
  core().open(inode, {OpenModes::read, OpenModes::write});
  core().write(inode, 0, bytesOf("LOCAL"));
  EXPECT_EQ(slice(core().read(inode, 0, 5), 0, 5), bytesOf("LOCAL"));
  // The uploader deletes the row and the staging file when it is done with them.
  UploadRecord row = database_->allUploads().at(0);
  database_->deleteUpload(*row.id);
  std::filesystem::remove(stagingDirectory_ / row.stagingName);
  EXPECT_EQ(core().read(inode, 0, 1000), content_);
  core().close(inode, {});
}

TEST_F(CoreRemoteContentTest, AnOpenFileReadsTheVersionItStartedWithUntilTheVolumeLearnsOfAnother) {
  enum class Learns { fromRemoteChanges, byReopening };
  for (Learns learns : {Learns::fromRemoteChanges, Learns::byReopening}) {
    const bool fromChanges = learns == Learns::fromRemoteChanges;
    SCOPED_TRACE(fromChanges ? "remote changes" : "reopening");
    std::uint64_t inode = remoteFile(1000, fromChanges ? "changes.bin" : "reopen.bin");
    Bytes first = content_;
    core().open(inode, OpenModes::read);
    ASSERT_EQ(core().read(inode, 0, 2000), first);  // its one chunk is now cached

    Bytes second = FakeStorage::patternBytes(500, 1200);
    publishVersion(*node_.versionId + "-2", second);
    // The attributes already tell of the new version; the open file's reads do not mix them.
    EXPECT_EQ(core().attributes(inode).size, 1200u);
    EXPECT_EQ(core().read(inode, 0, 2000), first);
    Bytes part(300);
    EXPECT_EQ(core().readInto(inode, 900, part), 100);
    EXPECT_EQ(slice(part, 0, 100), slice(first, 900, 100));

    if (fromChanges) {
      core().collectRemoteChanges({inode});
    } else {
      core().close(inode, {});
      core().open(inode, OpenModes::read);
    }
    EXPECT_EQ(core().read(inode, 0, 2000), second);
    EXPECT_EQ(core().readInto(inode, 900, part), 300);
    EXPECT_EQ(part, slice(second, 900, 300));
    core().close(inode, {});

    // A file nobody holds open reads what its row says at each read.
    Bytes third = FakeStorage::patternBytes(900, 700);
    publishVersion(*node_.versionId + "-3", third);
    EXPECT_EQ(core().read(inode, 0, 2000), third);
  }
}

TEST_F(CoreRemoteContentTest, WhatTheCoreDoesToAnOpenFileIsReadBackAtOnce) {
  std::uint64_t inode = remoteFile(1000);
  core().open(inode, OpenModes::read);
  ASSERT_EQ(core().read(inode, 0, 1000), content_);

  core().open(inode, OpenModes::write);
  core().write(inode, 10, bytesOf("WRITTEN"));
  Bytes expected = content_;
  std::ranges::copy(bytesOf("WRITTEN"), expected.begin() + 10);
  EXPECT_EQ(core().read(inode, 0, 2000), expected);
  core().setAttributes(inode, AttributeChanges{.size = 500, .modifyTime = std::nullopt});
  expected.resize(500);
  EXPECT_EQ(core().read(inode, 0, 2000), expected);

  // The writer goes: the file is committed and still read from its staging file.
  core().close(inode, OpenModes::read);
  UploadRecord row = database_->allUploads().at(0);
  EXPECT_EQ(row.status, UploadStatus::pending);
  Bytes buffer(2000);
  ASSERT_EQ(core().readInto(inode, 0, buffer), 500);
  EXPECT_EQ(slice(buffer, 0, 500), expected);

  // Once the uploader is done and the uploaded version is stored, reads go to it; the version
  // read before the write never comes back.
  database_->deleteUpload(*row.id);
  std::filesystem::remove(stagingDirectory_ / row.stagingName);
  publishVersion("v-uploaded", expected);
  EXPECT_EQ(core().read(inode, 0, 2000), expected);

  // Removed through the core: gone at once for its open holder too.
  core().remove(inode, "remote.bin", Core::rootInode);
  EXPECT_EQ(thrownErrno([&] { core().read(inode, 0, 10); }), ENOENT);
  core().close(inode, {});
}

TEST_F(CoreRemoteContentTest, AnOpenFileWhoseRowIsRemovedElsewhereReadsOnUntilTheVolumeLearnsOfIt) {
  std::uint64_t inode = remoteFile(1000);
  core().open(inode, OpenModes::read);
  ASSERT_EQ(core().read(inode, 0, 1000), content_);
  database_->deleteNode(static_cast<std::int64_t>(inode));
  EXPECT_EQ(core().read(inode, 0, 1000), content_);
  EXPECT_EQ(core().collectRemoteChanges({inode}).removedInodes, std::vector<std::uint64_t>{inode});
  EXPECT_EQ(thrownErrno([&] { core().read(inode, 0, 10); }), ENOENT);
  core().close(inode, {});
}

TEST_F(CoreRemoteContentTest, ATimedOutRemoteReadFailsWithEIOAndLetsLookupsThrough) {
  std::uint64_t inode = remoteFile(1000, "slow.bin");
  server_.storage().setBehaviour({.hangs = true});
  std::atomic<int> readError = -1;
  std::jthread reader([&] { readError = thrownErrno([&] { core().read(inode, 0, 10); }); });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  // The read waits on the network; the core answers other calls meanwhile.
  EXPECT_EQ(core().lookup("slow.bin", Core::rootInode).inode, inode);
  EXPECT_EQ(core().enumerate(Core::rootInode, 0, true).entries.size(), 2u);
  clock_->advance(30s);
  reader.join();
  EXPECT_EQ(readError, EIO);
  server_.storage().releaseHangs();
}

TEST_F(CoreRemoteContentTest, ManyThreadsMixingCallsWhileTheStorageIsSlow) {
  NodeRecord folder = storeNode(DriveNodeType::folder, "root", "Mixed");
  std::vector<std::uint64_t> files;
  std::vector<Bytes> contents;
  for (int i = 0; i < 6; ++i) {
    Bytes content = FakeStorage::patternBytes(i * 1000, 300'000 + i);
    DriveNode node = addServerFile(*folder.id, "f" + std::to_string(i), content);
    contents.push_back(content);
    files.push_back(0);
    node_ = node;
  }
  syncFromServer();
  for (int i = 0; i < 6; ++i) {
    files[i] = core().lookup("f" + std::to_string(i), inodeOf(*folder.id)).inode;
  }
  server_.storage().setBehaviour({.delay = 5ms, .pieceDelay = 1ms});
  std::atomic<int> failures = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int round = 0; round < 25; ++round) {
        std::size_t which = random() % files.size();
        std::uint64_t inode = files[which];
        try {
          switch ((t + round) % 4) {
            case 0:
              core().lookup("f" + std::to_string(which), inodeOf(*folder.id));
              break;
            case 1:
              core().enumerate(inodeOf(*folder.id), 0, round % 2 == 0);
              break;
            case 2:
              core().open(inode, OpenModes::read);
              if (core().read(inode, 100, 50).size() != 50) ++failures;
              core().close(inode, {});
              break;
            default:
              core().open(inode, OpenModes::write);
              core().write(inode, 0, bytesOf("t" + std::to_string(t)));
              core().close(inode, {});
              if (round % 5 == 0) core().reclaim(inode);
              break;
          }
        } catch (const std::exception& error) {
          ADD_FAILURE() << "thread " << t << ": " << error.what();
          ++failures;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
  // Every written file has one row and one staging file.
  std::set<std::int64_t> nodes;
  for (const UploadRecord& row : database_->allUploads()) {
    EXPECT_TRUE(nodes.insert(row.nodeInode).second) << "two rows for " << row.nodeInode;
    EXPECT_EQ(row.status, UploadStatus::pending);
  }
  EXPECT_EQ(stagingNames().size(), nodes.size());
}

}  // namespace
}  // namespace varnel::testing
