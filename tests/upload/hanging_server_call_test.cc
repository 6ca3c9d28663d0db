// One server call that hangs or fails holds up nothing but itself: while the abort of an abandoned
// session, or the look-up of the node a lost completion became, hangs or is refused, a file saved
// meanwhile goes to the server, nothing is listed twice, and the hanging call ends at its deadline
// on the uploader's clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
using testing::FakeDriveState;
using testing::FakeUpload;
using ::testing::HasSubstr;

class HangingServerCallTest : public testing::CoreFixture {
 protected:
  static constexpr std::uint64_t kRoot = DriveFileSystemCore::rootInode;

  HangingServerCallTest() {
    testing::useNotificationFolder(environment_, folder_ / "runtime");
    // Due as soon as it is closed: the delay of a save is the uploader's alone.
    Configuration configuration;
    configuration.uploadDebounce = 0;
    makeCore(configuration);
    core().activate();
    uploader_ = std::make_unique<Uploader>(
        api_, database_, keyRing_, stagingDirectory_, transport_, [] { return DriveSettings{}; }, 4,
        Uploader::CacheSeeder{}, [](DarwinNotification) {}, folder_ / "uploader.lock", clock_,
        Logger("upload", "hanging", logSink_));
  }

  ~HangingServerCallTest() override {
    server_.releaseHangs();
    loop_ = std::jthread();
    core().deactivate();
  }

  std::uint64_t writeThroughCore(const std::string& name, const std::string& content) {
    const std::uint64_t inode = core().createItem(name, ItemAttributes::Kind::file, kRoot).inode;
    core().open(inode, OpenModes::write);
    EXPECT_EQ(core().write(inode, 0, testing::bytesOf(content)),
              static_cast<std::int64_t>(content.size()));
    core().close(inode, {});
    return inode;
  }

  UploadRecord uploadRow(std::uint64_t inode) {
    std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
    EXPECT_TRUE(row.has_value());
    return row.value_or(UploadRecord{});
  }

  // A file whose session stays open on the server while its row waits (its part refused at every
  // try), then removed: its session is abandoned, for the loop to abort.
  std::string abandonedSession() {
    const std::uint64_t inode = writeThroughCore("abandoned.txt", "removed while it waits");
    server_.storage().failNextPuts(503, kPartTries);
    std::future<void> attempt = std::async(
        std::launch::async, [this, row = uploadRow(inode)] { uploader_->upload(row, {}); });
    while (attempt.wait_for(0ms) != std::future_status::ready) {
      if (clock_->waitForSleeperDueBy(clock_->monotonicNow() + 4s, 20ms)) clock_->advance(4s);
    }
    attempt.get();
    const std::string session = uploadRow(inode).uploadId.value_or("");
    core().remove(inode, "abandoned.txt", kRoot);
    EXPECT_EQ(database_->abandonedSessions(), std::vector<std::string>{session});
    return session;
  }

  // The versions of the server's live files named `name` (decrypted).
  std::vector<std::string> serverVersions(const std::string& name) {
    std::vector<DriveNode> nodes = server_.withState([&](FakeDriveState& state) {
      std::vector<DriveNode> found;
      for (const auto& [id, node] : state.nodes) {
        if (node.type == DriveNodeType::file && !node.isRemoved()) found.push_back(node);
      }
      return found;
    });
    std::vector<std::string> versions;
    for (DriveNode& node : nodes) {
      node = keyRing_->withPlainName(std::move(node));
      if (node.name == name) versions.push_back(node.versionId.value_or(""));
    }
    return versions;
  }

  // The version the file's row holds, once its upload is done.
  std::string localVersion(std::uint64_t inode) {
    std::optional<NodeRecord> row = database_->node(static_cast<std::int64_t>(inode));
    return row && row->versionId ? *row->versionId : "<none>";
  }

  // How many rows of the root the mount lists under `name`.
  std::size_t listed(const std::string& name) {
    std::vector<NodeRecord> rows = database_->children(static_cast<std::int64_t>(kRoot));
    return static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [&](const NodeRecord& row) { return row.name == name; }));
  }

  FakeUpload::State sessionState(const std::string& uploadId) {
    return server_.withState(
        [&](FakeDriveState& state) { return state.uploads.sessions.at(uploadId).state; });
  }

  // The look-ups of nodes the server received.
  std::size_t lookUps() const {
    std::vector<testing::RecordedRequest> requests = server_.requests();
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(),
        [](const testing::RecordedRequest& r) { return r.method == "GET" && r.path == "nodes"; }));
  }

  // Stores every node of the server, its name decrypted, as the sync engine stores a page.
  void syncPlainFromServer() {
    std::vector<DriveNode> nodes = server_.withState([](FakeDriveState& state) {
      std::vector<DriveNode> all;
      for (const auto& [id, node] : state.nodes) all.push_back(node);
      return all;
    });
    for (DriveNode& node : nodes) node = keyRing_->withPlainName(std::move(node));
    database_->writer().write([&](Transaction& tx) {
      for (const DriveNode& node : nodes) database_->applyRemote(tx, node);
    });
  }

  void startLoop() {
    loop_ = std::jthread([this](std::stop_token stop) { uploader_->run(stop); });
  }

  testing::ScopedEnvironment environment_;
  std::unique_ptr<Uploader> uploader_;
  std::jthread loop_;  // after the uploader: stopped and joined before it goes
};

TEST_F(HangingServerCallTest, AnAbortThatHangsOrFailsHoldsUpNoFileSavedMeanwhile) {
  struct Case {
    std::string what;
    testing::ScriptedAnswer answer;
  };
  testing::FakeResponse busy = testing::FakeResponse::error(503, "Busy");
  const std::vector<Case> cases = {
      {"the abort hangs", {.response = {}, .hangs = true, .times = 0}},
      {"the abort is answered 503", {.response = busy, .times = 0}},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.what);
    const std::string session = abandonedSession();
    server_.script("DELETE", "uploads/" + session, test.answer);
    startLoop();
    ASSERT_TRUE(
        testing::eventually([&] { return server_.count("DELETE", "uploads/" + session) >= 1; }));

    const std::string name = "saved-" + std::to_string(index) + ".txt";
    const std::uint64_t saved = writeThroughCore(name, "saved while the abort " + test.what);
    uploader_->wake();
    ASSERT_TRUE(
        testing::eventually([&] { return !database_->uploadForNode(std::int64_t(saved)); }));
    EXPECT_THAT(serverVersions(name), ::testing::ElementsAre(localVersion(saved)));
    // The abort had no part in it: it still waits, or was refused and waits for its next round.
    EXPECT_EQ(sessionState(session), FakeUpload::State::open);
    EXPECT_EQ(database_->abandonedSessions(), std::vector<std::string>{session});

    loop_ = std::jthread();
    server_.releaseHangs();
    server_.clearScripts();
    // A later round ends it.
    const std::optional<Uploader::RunClaim> claim = uploader_->tryClaimRun();
    ASSERT_TRUE(claim);
    EXPECT_FALSE(uploader_->abortAbandonedSessions({}));
    EXPECT_EQ(sessionState(session), FakeUpload::State::aborted);
  }
}

// A hanging abort ends at its deadline on the uploader's clock, and the next round waits its
// retry delay: the server is not asked again at every pass.
TEST_F(HangingServerCallTest, AHangingAbortEndsAtItsDeadlineAndIsAskedAgainAfterItsDelay) {
  const std::string session = abandonedSession();
  server_.script("DELETE", "uploads/" + session, {.response = {}, .hangs = true, .times = 1});
  startLoop();
  ASSERT_TRUE(
      testing::eventually([&] { return server_.count("DELETE", "uploads/" + session) == 1; }));
  ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + Uploader::kServerCallTimeout));
  clock_->advance(Uploader::kServerCallTimeout);
  // The round ended unanswered; the timer comes back after the retry delay.
  ASSERT_TRUE(
      clock_->waitForSleeperDueBy(clock_->monotonicNow() + Uploader::kAbandonedSessionRetryDelay));
  EXPECT_EQ(database_->abandonedSessions(), std::vector<std::string>{session});
  for (int wakes = 0; wakes < 3; ++wakes) uploader_->wake();
  EXPECT_FALSE(clock_->waitForSleeperDueBy(
      clock_->monotonicNow() + Uploader::kAbandonedSessionRetryDelay - 1s, 100ms));
  EXPECT_EQ(server_.count("DELETE", "uploads/" + session), 1u);
  clock_->advance(Uploader::kAbandonedSessionRetryDelay);
  ASSERT_TRUE(testing::eventually([&] { return database_->abandonedSessions().empty(); }));
  EXPECT_EQ(sessionState(session), FakeUpload::State::aborted);
}

// A completion whose answer is lost, and whose look-up for the node it became then hangs: the
// change feed brings that node meanwhile, which is the file, listed once; another file goes to
// the server beside it; the look-up ends at its deadline and the row tries again later.
TEST_F(HangingServerCallTest, ALostCompletionWhoseLookUpHangsHoldsUpNoOtherFile) {
  server_.scriptMatching("POST", "uploads/[^/]+/complete",
                         {.response = {}, .dropsConnection = true, .handled = true});
  const std::uint64_t lost = writeThroughCore("lost.txt", "its answer was lost");
  startLoop();
  ASSERT_TRUE(testing::eventually([&] { return uploadRow(lost).attempts == 1; }));
  // The look-ups of the node it became never answer.
  testing::ScriptedAnswer hang{.response = {}, .hangs = true, .times = 0};
  server_.script("GET", "nodes", hang);
  const Date retry = uploadRow(lost).nextAttemptAt.value_or(clock_->now());
  clock_->advance(retry - clock_->now());
  ASSERT_TRUE(testing::eventually([&] {
    return server_.count("POST",
                         "uploads/" + uploadRow(lost).uploadId.value_or("") + "/complete") == 2 &&
           lookUps() > 0;
  }));

  // The feed brings the node the session became: the same file, listed once.
  syncPlainFromServer();
  EXPECT_EQ(listed("lost.txt"), 1u);
  EXPECT_EQ(serverVersions("lost.txt").size(), 1u);

  // Another file goes meanwhile.
  const std::uint64_t other = writeThroughCore("other.txt", "saved while a look-up hangs");
  uploader_->wake();
  ASSERT_TRUE(testing::eventually([&] { return !database_->uploadForNode(std::int64_t(other)); }));
  EXPECT_THAT(serverVersions("other.txt"), ::testing::ElementsAre(localVersion(other)));
  EXPECT_EQ(listed("lost.txt"), 1u);

  // The look-up ends at its deadline: the row waits for its next try.
  ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + Uploader::kServerCallTimeout));
  clock_->advance(Uploader::kServerCallTimeout);
  ASSERT_TRUE(testing::eventually([&] { return uploadRow(lost).attempts == 2; }));
  EXPECT_THAT(uploadRow(lost).lastError.value_or(""),
              HasSubstr("did not answer within " +
                        std::to_string(Uploader::kServerCallTimeout.count()) + " s"));

  // Once the server answers, the row takes the node it became: one file, on both sides.
  server_.clearScripts();
  server_.releaseHangs();
  const Date next = uploadRow(lost).nextAttemptAt.value_or(clock_->now());
  clock_->advance(next - clock_->now());
  ASSERT_TRUE(testing::eventually([&] { return !database_->uploadForNode(std::int64_t(lost)); }));
  EXPECT_EQ(listed("lost.txt"), 1u);
  EXPECT_THAT(serverVersions("lost.txt"), ::testing::ElementsAre(localVersion(lost)));
}

}  // namespace
}  // namespace varnel
