// A server session whose upload row goes, or drops it, while no attempt of the row runs (a file
// whose upload failed and waits for its next try, then removed or replaced by a rename through
// the file-system core) is recorded by the database and aborted on the server at the next pass of
// the uploader that holds the run claim; a busy server keeps the record for a later pass, and a
// session whose completion was asked for is never aborted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Varnel/upload/part_sender.h"
#include "Varnel/upload/uploader.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_environment.h"
#include "tests/upload/notification_folder.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeDriveState;
using testing::FakeUpload;
using ::testing::IsEmpty;

class AbandonedSessionTest : public testing::CoreFixture {
 protected:
  static constexpr std::uint64_t kRoot = DriveFileSystemCore::rootInode;

  AbandonedSessionTest() {
    // The loop's notifications in this test's own folder.
    testing::useNotificationFolder(environment_, folder_ / "runtime");
    core().activate();
    uploader_ = std::make_unique<Uploader>(
        api_, database_, keyRing_, stagingDirectory_, transport_, [] { return DriveSettings{}; }, 4,
        Uploader::CacheSeeder{}, [](DarwinNotification) {}, folder_ / "uploader.lock", clock_,
        Logger("upload", "abandoned", logSink_));
  }

  ~AbandonedSessionTest() override {
    loop_ = std::jthread();
    core().deactivate();
  }

  // A file written and closed through the core in the root; its upload row is pending.
  std::uint64_t writeThroughCore(const std::string& name, const std::string& content) {
    const std::uint64_t inode = core().createItem(name, ItemAttributes::Kind::file, kRoot).inode;
    writeContent(inode, content);
    return inode;
  }

  // Writes `content` over the file through the core and closes it.
  void writeContent(std::uint64_t inode, const std::string& content) {
    core().open(inode, OpenModes::write);
    EXPECT_EQ(core().write(inode, 0, testing::bytesOf(content)),
              static_cast<std::int64_t>(content.size()));
    core().close(inode, {});
  }

  UploadRecord uploadRow(std::uint64_t inode) {
    std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
    EXPECT_TRUE(row.has_value());
    return row.value_or(UploadRecord{});
  }

  // One attempt of the file's upload, which fails as `fail` makes it fail: its row waits for its
  // next try, and the session the attempt opened (the row's, or the one it replaces after a reset)
  // stays open on the server. Returns that session.
  std::string failUpload(std::uint64_t inode, const std::function<void()>& fail) {
    fail();
    std::future<void> attempt = std::async(
        std::launch::async, [this, row = uploadRow(inode)] { uploader_->upload(row, {}); });
    // A part's tries wait on the clock between them.
    while (attempt.wait_for(0ms) != std::future_status::ready) {
      if (clock_->waitForSleeperDueBy(clock_->monotonicNow() + 4s, 20ms)) clock_->advance(4s);
    }
    attempt.get();
    const UploadRecord row = uploadRow(inode);
    EXPECT_EQ(row.status, UploadStatus::pending);
    EXPECT_GT(row.nextAttemptAt.value_or(Date{}), clock_->now());
    const std::string session = row.uploadId.value_or(row.replacesUploadId.value_or(""));
    EXPECT_EQ(sessionState(session), FakeUpload::State::open);
    return session;
  }

  // How the part of an attempt fails: the storage is busy at every try (the session is kept for
  // the next attempt), or does not know it (the session is reset and kept as the one the next
  // replaces); or the completion is answered 500 after every part went (the session may have
  // completed).
  static void refusePart(testing::FakeDriveServer& server) {
    server.storage().failNextPuts(503, kPartTries);
  }
  static void losePart(testing::FakeDriveServer& server) { server.storage().failNextPuts(404); }
  static void failCompletion(testing::FakeDriveServer& server) {
    server.scriptMatching("POST", "uploads/[^/]+/complete",
                          {.response = testing::FakeResponse::error(500, "Broken"), .times = 1});
  }

  FakeUpload::State sessionState(const std::string& uploadId) {
    return server_.withState(
        [&](FakeDriveState& state) { return state.uploads.sessions.at(uploadId).state; });
  }

  RenameResult rename(std::uint64_t inode, const std::string& newName) {
    return core().rename(inode, kRoot, "", newName, kRoot, std::nullopt);
  }

  testing::ScopedEnvironment environment_;
  std::unique_ptr<Uploader> uploader_;
  std::jthread loop_;  // after the uploader: stopped and joined before it goes
};

TEST_F(AbandonedSessionTest, AFailedUploadsSessionIsAbortedOnceItsFileIsRemovedOrReplaced) {
  const std::optional<Uploader::RunClaim> claim = uploader_->tryClaimRun();
  ASSERT_TRUE(claim);
  struct Case {
    std::string what;
    std::function<void(testing::FakeDriveServer&)> failure;
    // Makes the file that fails to upload.
    std::function<std::uint64_t(const std::string& name)> make;
    std::function<void(std::uint64_t inode, const std::string& name)> drop;
    bool aborted = true;
  };
  auto newFile = [&](const std::string& name) { return writeThroughCore(name, "new " + name); };
  // A synchronised file of the server, written anew here.
  auto editedFile = [&](const std::string& name) {
    addServerFile(std::nullopt, name, testing::bytesOf("on the server"));
    syncFromServer();
    const auto inode = static_cast<std::uint64_t>(*database_->nodeAtPath(name)->inode);
    writeContent(inode, "edited " + name);
    return inode;
  };
  auto remove = [&](std::uint64_t inode, const std::string& name) {
    core().remove(inode, name, kRoot);
  };
  auto otherRenamedOverIt = [&](std::uint64_t, const std::string& name) {
    rename(writeThroughCore("other-" + name, "the other file"), name);
  };
  auto renamedOverASynchronisedFile = [&](std::uint64_t inode, const std::string& name) {
    addServerFile(std::nullopt, "synced-" + name, testing::bytesOf("synchronised"));
    syncFromServer();
    rename(inode, "synced-" + name);
  };
  const std::vector<Case> cases = {
      {"a new file, removed", refusePart, newFile, remove},
      {"a new file whose session was reset, removed", losePart, newFile, remove},
      {"a new file, another one renamed over it", refusePart, newFile, otherRenamedOverIt},
      {"a new file, renamed over a synchronised one", refusePart, newFile,
       renamedOverASynchronisedFile},
      {"an edited synchronised file, removed", refusePart, editedFile, remove},
      {"an edited synchronised file, another one renamed over it", refusePart, editedFile,
       otherRenamedOverIt},
      {"a new file whose completion failed, removed", failCompletion, newFile, remove, false},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.what);
    const std::string name = "file-" + std::to_string(index) + ".txt";
    const std::uint64_t inode = test.make(name);
    const std::string session = failUpload(inode, [&] { test.failure(server_); });

    test.drop(inode, name);
    EXPECT_EQ(sessionState(session), FakeUpload::State::open);
    if (!test.aborted) {
      // Its completion was asked for: the server may be completing it, and it is left to expire.
      EXPECT_THAT(database_->abandonedSessions(), IsEmpty());
      EXPECT_FALSE(uploader_->abortAbandonedSessions({}));
      EXPECT_EQ(sessionState(session), FakeUpload::State::open);
      continue;
    }
    EXPECT_THAT(database_->abandonedSessions(), ElementsAre(session));
    EXPECT_FALSE(uploader_->abortAbandonedSessions({}));
    EXPECT_EQ(sessionState(session), FakeUpload::State::aborted);
    EXPECT_THAT(database_->abandonedSessions(), IsEmpty());
  }
}

TEST_F(AbandonedSessionTest, OnlyTheUploaderHoldingTheRunClaimAbortsAbandonedSessions) {
  const std::uint64_t inode = writeThroughCore("removed.txt", "removed while it waits");
  const std::string session = failUpload(inode, [&] { refusePart(server_); });
  core().remove(inode, "removed.txt", kRoot);

  EXPECT_FALSE(uploader_->abortAbandonedSessions({}));
  EXPECT_EQ(server_.count("DELETE", "uploads/" + session), 0u);
  EXPECT_THAT(database_->abandonedSessions(), ElementsAre(session));
  const std::optional<Uploader::RunClaim> claim = uploader_->tryClaimRun();
  ASSERT_TRUE(claim);
  EXPECT_FALSE(uploader_->abortAbandonedSessions({}));
  EXPECT_EQ(sessionState(session), FakeUpload::State::aborted);
}

// The loop aborts at its first pass; a busy server keeps the record, and the loop comes back for
// it after kAbandonedSessionRetryDelay; a session the server no longer has counts as ended.
TEST_F(AbandonedSessionTest, TheLoopAbortsAtItsPassAndComesBackAfterABusyAnswer) {
  const std::uint64_t busy = writeThroughCore("busy.txt", "its abort is answered busy");
  const std::string busySession = failUpload(busy, [&] { refusePart(server_); });
  const std::uint64_t gone = writeThroughCore("gone.txt", "its session is gone already");
  const std::string goneSession = failUpload(gone, [&] { refusePart(server_); });
  core().remove(busy, "busy.txt", kRoot);
  core().remove(gone, "gone.txt", kRoot);
  testing::FakeResponse busyAnswer = testing::FakeResponse::error(503, "Busy");
  busyAnswer.headers.emplace_back("Retry-After", "30");
  server_.script("DELETE", "uploads/" + busySession, {.response = busyAnswer, .times = 1});
  server_.script("DELETE", "uploads/" + goneSession,
                 {.response = testing::FakeResponse::error(404, "Upload not found"), .times = 1});

  const Instant start = clock_->monotonicNow();
  loop_ = std::jthread([this](std::stop_token stop) { uploader_->run(stop); });
  // The aborts run beside the loop: once both were answered, the timer is armed.
  ASSERT_TRUE(testing::eventually([&] {
    return server_.count("DELETE", "uploads/" + busySession) == 1 &&
           database_->abandonedSessions() == std::vector<std::string>{busySession};
  }));
  ASSERT_TRUE(clock_->waitForSleeperDueBy(start + Uploader::kAbandonedSessionRetryDelay));
  EXPECT_FALSE(
      clock_->waitForSleeperDueBy(start + Uploader::kAbandonedSessionRetryDelay - 1s, 100ms));
  EXPECT_THAT(database_->abandonedSessions(), ElementsAre(busySession));
  EXPECT_EQ(sessionState(busySession), FakeUpload::State::open);
  EXPECT_EQ(server_.count("DELETE", "uploads/" + goneSession), 1u);

  clock_->advance(Uploader::kAbandonedSessionRetryDelay);
  ASSERT_TRUE(testing::eventually([&] { return database_->abandonedSessions().empty(); }));
  EXPECT_EQ(sessionState(busySession), FakeUpload::State::aborted);
  EXPECT_EQ(server_.count("DELETE", "uploads/" + busySession), 2u);
  EXPECT_EQ(server_.count("DELETE", "uploads/" + goneSession), 1u);
}

}  // namespace
}  // namespace varnel
