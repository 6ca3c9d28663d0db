// Resuming after the uploading process is killed: a host process of the uploader's loop is killed
// with SIGKILL at random moments of an encrypted multipart upload, again and again; every next run
// sends only the parts the row has not recorded, and the object the server assembles in the end is
// exact. QUILLBOX_UPLOAD_KILLS sets how many kills (4 by default; a long run by hand: 100, with
// a file of as many MiB).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/gated_processes.h"
#include "tests/upload/uploader_execution_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpload;

int kills() {
  const char* text = std::getenv("QUILLBOX_UPLOAD_KILLS");
  return text ? std::max(1, std::atoi(text)) : 4;
}

class UploadResumeTest : public testing::UploaderExecutionFixture {
 protected:
  UploadResumeTest() {
    // The host process runs on the real clock: the server's time must be the real time too, or
    // its sessions and addresses would have expired long ago for it.
    server_.withState([](testing::FakeDriveState& state) { state.now = SystemClock().now(); });
  }

  std::vector<std::string> runnerArguments() const {
    return {group_.containerURL().string(), server_.baseURL().absoluteString(), "2"};
  }

  // The session the row names and the distinct parts it has recorded for it.
  std::pair<std::optional<std::string>, std::set<std::int64_t>> recorded(std::int64_t id) const {
    std::optional<UploadRecord> row = database_->upload(id);
    std::set<std::int64_t> parts;
    if (!row) return {std::nullopt, parts};
    for (const CompletedPart& part : row->completedParts) parts.insert(part.partNumber);
    return {row->uploadId, parts};
  }

  // Fails the test for every part that went out again in the last run though the row had recorded
  // it for that session before the run.
  void expectNoRecordedPartSentAgain(
      const std::pair<std::optional<std::string>, std::set<std::int64_t>>& before) {
    if (!before.first) return;
    for (const testing::StoragePut& put : server_.storage().puts()) {
      if (put.uploadId == *before.first) {
        EXPECT_FALSE(before.second.contains(put.partNumber)) << "part " << put.partNumber;
      }
    }
  }
};

TEST_F(UploadResumeTest, KilledAtRandomMomentsTheNextRunSendsOnlyTheMissingParts) {
  setEncryption(true);
  // 25 parts; more for a long run, so that every kill finds the upload under way.
  const std::int64_t mebibytes = std::clamp(kills(), 24, 200);
  const std::string content = patternText(mebibytes * MiB + 5, 9);
  UploadRecord row = pendingRow(newLocalFile("resumed.bin"), "w-resumed", content);
  server_.storage().setPartBehaviour({.delay = 60ms});
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(20, 800);

  const std::string runner = testing::testBinary("upload_runner");
  int killed = 0;
  for (; killed < kills() && database_->upload(*row.id); ++killed) {
    SCOPED_TRACE("run " + std::to_string(killed));
    auto before = recorded(*row.id);
    server_.storage().clearLog();
    testing::ChildProcess host(runner, runnerArguments());
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    EXPECT_EQ(host.kill(), 137);
    expectNoRecordedPartSentAgain(before);
  }

  // The last run is left to finish.
  auto before = recorded(*row.id);
  server_.storage().clearLog();
  {
    testing::ChildProcess host(runner, runnerArguments());
    // The staging file goes after the row, on the uploader's remover: waited for while it runs.
    ASSERT_TRUE(testing::eventually([&] {
      return !database_->upload(*row.id) && !std::filesystem::exists(staging("w-resumed"));
    }));
  }
  expectNoRecordedPartSentAgain(before);
  // A run killed after the server completed the session but before the row recorded it leaves
  // the next run to find the node on the server: the node's version is the one session's.
  std::optional<NodeRecord> node = database_->node(row.nodeInode);
  ASSERT_TRUE(node && node->versionId);
  std::vector<FakeUpload> completed = server_.withState([&](testing::FakeDriveState& state) {
    std::vector<FakeUpload> found;
    for (const auto& [id, upload] : state.uploads.sessions) {
      if (upload.versionId == *node->versionId) found.push_back(upload);
    }
    return found;
  });
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].state, FakeUpload::State::completed);
  EXPECT_EQ(storedPlaintext(completed[0]), bytesOf(content));
  EXPECT_FALSE(std::filesystem::exists(staging("w-resumed")));
}

// The uploading process is killed while the snapshot of a large file is being copied: while the
// session is opened (no row names the snapshot yet) and while the first parts go (the row names a
// snapshot that may still be cut off). The next run removes what the killed one left and, once the
// file is up, the staging folder holds no snapshot.
TEST_F(UploadResumeTest, KilledWhileTheSnapshotIsCopiedTheNextRunLeavesNoSnapshot) {
  setEncryption(true);
  struct Case {
    const char* what;
    std::function<void()> hold;     // makes the killed run wait at that moment
    std::function<bool()> reached;  // whether the killed run waits there
  } cases[] = {
      {"while the session is opened",
       [&] { server_.script("POST", "uploads", {.response = {}, .hangs = true}); },
       [&] { return server_.count("POST", "uploads") > 0; }},
      {"while the first parts go", [&] { server_.storage().setPartBehaviour({.hangs = true}); },
       [&] { return !server_.storage().puts().empty(); }},
  };
  const std::string runner = testing::testBinary("upload_runner");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = patternText(32 * MiB + 3, 11);
    UploadRecord row =
        pendingRow(newLocalFile(std::string("copied ") + c.what), "w-copied", content);
    server_.clearLog();
    server_.storage().clearLog();
    c.hold();
    {
      testing::ChildProcess host(runner, runnerArguments());
      ASSERT_TRUE(testing::eventually(c.reached));
      EXPECT_EQ(host.kill(), 137);
    }
    server_.releaseHangs();
    server_.storage().setPartBehaviour({});
    server_.storage().releaseHangs();
    std::set<std::string> left = stagingNames();
    left.erase("w-copied");
    ASSERT_EQ(left.size(), 1u);  // the killed run's snapshot
    ASSERT_NE(left.begin()->find(".snap-"), std::string::npos);

    // The file is up, its staging file and the snapshots gone (the run removes them after the
    // row: it is not stopped before).
    testing::ChildProcess host(runner, runnerArguments());
    EXPECT_TRUE(
        testing::eventually([&] { return !database_->upload(*row.id) && stagingNames().empty(); }));
    EXPECT_FALSE(database_->upload(*row.id));
    EXPECT_EQ(stagingNames(), std::set<std::string>{});
  }
}

// The host is killed after the server completed the upload and before its answer arrived: the
// row still names the session, which the server no longer knows. The restarted host finds the
// node the session became, records the file as it, and creates nothing again.
TEST_F(UploadResumeTest, KilledBeforeTheCompletionsAnswerTheRestartMakesNoSecondFile) {
  setEncryption(true);
  const std::string content = patternText(3000, 4);
  NodeRecord file = newLocalFile("answered.txt");
  UploadRecord row = pendingRow(file, "w-answered", content);
  auto completed = std::make_shared<std::atomic<bool>>(false);
  auto answer = std::make_shared<testing::Gate>();
  testing::GateOpener answerAtTheEnd{answer};
  testing::ScriptedAnswer held{.response = {}, .handled = true};
  held.rewrite = [completed, answer](testing::FakeResponse&) {
    *completed = true;
    answer->wait();  // the answer goes only once the host is gone
  };
  server_.scriptMatching("POST", "uploads/[^/]+/complete", std::move(held));

  const std::string runner = testing::testBinary("upload_runner");
  {
    testing::ChildProcess host(runner, runnerArguments());
    ASSERT_TRUE(testing::eventually([&] { return completed->load(); }));
    EXPECT_EQ(host.kill(), 137);
  }
  answer->open();
  ASSERT_TRUE(database_->upload(*row.id));
  {
    testing::ChildProcess host(runner, runnerArguments());
    // The staging file goes after the row, on the uploader's remover: waited for while it runs.
    ASSERT_TRUE(testing::eventually([&] {
      return !database_->upload(*row.id) && !std::filesystem::exists(staging("w-answered"));
    }));
  }

  std::vector<FakeUpload> sessions = server_.withState([](testing::FakeDriveState& state) {
    std::vector<FakeUpload> all;
    for (const auto& [id, upload] : state.uploads.sessions) all.push_back(upload);
    return all;
  });
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].state, FakeUpload::State::completed);
  const std::ptrdiff_t files = server_.withState([](testing::FakeDriveState& state) {
    return std::count_if(state.nodes.begin(), state.nodes.end(), [](const auto& entry) {
      return entry.second.type == DriveNodeType::file && !entry.second.isRemoved();
    });
  });
  EXPECT_EQ(files, 1);
  EXPECT_EQ(database_->node(*file.inode)->id, sessions[0].nodeIdCompleted);
  EXPECT_EQ(storedPlaintext(sessions[0]), bytesOf(content));
  EXPECT_FALSE(std::filesystem::exists(staging("w-answered")));
}

}  // namespace
}  // namespace varnel
