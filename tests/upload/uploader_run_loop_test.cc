// The uploader's loop on the manual clock: its wakes (notifications from any process, explicit
// wakes, the retry timer), its passes, and the sessions that callers ask for.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/os/notification_stream.h"
#include "Varnel/store/darwin_notifier.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/upload_error.h"
#include "tests/support/eventually.h"
#include "tests/support/gated_processes.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/thrown_error.h"
#include "tests/upload/notification_folder.h"
#include "tests/upload/uploader_execution_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpload;

class UploaderRunLoopTest : public testing::UploaderExecutionFixture {
 protected:
  UploaderRunLoopTest() {
    // The notifications of this test's own folder, shared with the processes it starts.
    testing::useNotificationFolder(environment_, temp_ / "runtime");
    uploader_ = makeExecutingUploader();
  }

  ~UploaderRunLoopTest() override {
    server_.storage().releaseHangs();
    loop_ = std::jthread();
  }

  void startLoop() {
    loop_ = std::jthread([this](std::stop_token stop) { uploader_->run(stop); });
  }

  // How many passes the loop has made.
  std::size_t passes() const {
    std::vector<std::string> messages = log_->messages();
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(),
        [](const std::string& message) { return message.starts_with("upload pass over"); }));
  }

  // Threads asleep on the manual clock with no deadline: the loop's notification listener, and its
  // retry timer while nothing is due.
  std::size_t sleepersWithoutDeadline() const {
    std::vector<std::chrono::nanoseconds> waits = clock_->pendingSleeps();
    return static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [](auto wait) {
      return wait > std::chrono::hours(24 * 365 * 100);
    }));
  }

  testing::ScopedEnvironment environment_;
  std::unique_ptr<Uploader> uploader_;
  std::jthread loop_;
};

// A pass hands its rows to lanes and never waits for them: wakes that come while an upload runs
// give passes, which leave the running row alone.
TEST_F(UploaderRunLoopTest, NotificationsDuringAnUploadLeaveItRunningOnce) {
  UploadRecord row = pendingRow(newLocalFile("slow.txt"), "w-slow", "held at the storage");
  server_.storage().setPartBehaviour({.hangs = true});
  NotificationStream seen = DarwinNotifier::observe(DarwinNotification::uploadsPending);
  startLoop();
  ASSERT_TRUE(testing::eventually([&] { return server_.storage().puts().size() == 1; }));
  // The listener and the timer sleep: the listener is registered before anything is posted.
  ASSERT_TRUE(testing::eventually([&] { return sleepersWithoutDeadline() == 2; }));
  for (int posted = 0; posted < 10; ++posted) {
    DarwinNotifier::post(DarwinNotification::uploadsPending);
    uploader_->wake();
  }
  // Taking the signal hands the posts to every registration of the process, the listener's too,
  // and wakes the listener; once it sleeps again, it has passed its wake on to the loop.
  ASSERT_EQ(seen.tryTake(), NotificationStream::Event::signal);
  ASSERT_TRUE(testing::eventually([&] { return sleepersWithoutDeadline() == 2; }));
  ASSERT_TRUE(testing::eventually([&] { return passes() >= 2; }));
  EXPECT_EQ(server_.count("POST", "uploads"), 1u);
  EXPECT_EQ(server_.storage().puts().size(), 1u);
  server_.storage().setPartBehaviour({});
  server_.storage().releaseHangs();
  ASSERT_TRUE(testing::eventually([&] { return !database_->upload(*row.id); }));
  EXPECT_EQ(server_.count("POST", "uploads"), 1u);

  // A notification from another process wakes the idle loop.
  UploadRecord next = pendingRow(newLocalFile("next.txt"), "w-next", "posted from outside");
  const std::size_t before = passes();
  ASSERT_EQ(std::system(testing::testBinary("notification_post").c_str()), 0);
  ASSERT_TRUE(testing::eventually([&] { return !database_->upload(*next.id); }));
  EXPECT_GT(passes(), before);
}

TEST_F(UploaderRunLoopTest, AfterABusyServerTheRetryTimerFiresAtTheNextAttempt) {
  UploadRecord row = pendingRow(newLocalFile("busy.txt"), "w-busy", "tried again later");
  server_.script("POST", "uploads",
                 {.response = testing::FakeResponse::error(503, "Busy", ""), .times = 1});
  startLoop();
  ASSERT_TRUE(testing::eventually([&] { return rowNow(*row.id).attempts == 1; }));
  EXPECT_EQ(rowNow(*row.id).nextAttemptAt, clock_->now() + 10s);
  // The timer waits exactly until then.
  ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + 10s));
  EXPECT_FALSE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + 9s, 100ms));
  const std::size_t armed = passes();
  clock_->advance(9s);
  // The timer sleeps on towards the last second, so no pass has started.
  EXPECT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + 1s));
  EXPECT_EQ(passes(), armed);
  clock_->advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return !database_->upload(*row.id); }));
  EXPECT_EQ(passes(), armed + 1);
}

TEST_F(UploaderRunLoopTest, ARowDueLaterArmsTheTimerForItsTime) {
  UploadRecord first = pendingRow(newLocalFile("first.txt"), "w-1", "one");
  UploadRecord second = pendingRow(newLocalFile("second.txt"), "w-2", "two");
  UploadRecord later = pendingRow(newLocalFile("later.txt"), "w-3", "three");
  uploader_->updateRecord(*later.id,
                          [&](UploadRecord& r) { r.nextAttemptAt = clock_->now() + 90s; });
  startLoop();
  ASSERT_TRUE(testing::eventually(
      [&] { return !database_->upload(*first.id) && !database_->upload(*second.id); }));
  ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + 90s));
  EXPECT_TRUE(database_->upload(*later.id));
  // Both due rows went, side by side; the later one not before its time.
  std::set<std::string> names;
  for (const nlohmann::json& body : createBodies()) names.insert(body["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"first.txt", "second.txt"}));
  clock_->advance(90s);
  ASSERT_TRUE(testing::eventually([&] { return !database_->upload(*later.id); }));
}

TEST_F(UploaderRunLoopTest, StartSessionStartsARowInItsBackOffAtOnce) {
  UploadRecord row = pendingRow(newLocalFile("share-me.txt"), "w-share", "shared while sent");
  uploader_->updateRecord(*row.id, [&](UploadRecord& r) { r.nextAttemptAt = clock_->now() + 1h; });
  startLoop();
  ASSERT_TRUE(testing::eventually([&] { return passes() == 1; }));
  UploadRecord session = uploader_->startSession(row.nodeInode);
  ASSERT_TRUE(session.uploadId && session.versionId);
  EXPECT_EQ(sessionOnServer(*session.uploadId).versionId, session.versionId);
  ASSERT_TRUE(testing::eventually([&] { return !database_->upload(*row.id); }));
  EXPECT_EQ(passes(), 1u);  // the loop had no part in it
}

// A pass reads the queue a page at a time: due rows it must leave alone (their uploads run
// already) never hide a row behind them, however many of them there are.
TEST_F(UploaderRunLoopTest, ADueRowBehindManyRowsThatRunAlreadyStartsAtOnce) {
  constexpr int kRunning = 2 * static_cast<int>(Uploader::kUploadLanes) + 1;
  std::vector<UploadRecord> running;
  for (int i = 0; i < kRunning; ++i) {
    const std::string name = "running-" + std::to_string(i);
    running.push_back(pendingRow(newLocalFile(name + ".txt"), "w-" + name, "held " + name));
    // Not due for the loop: only the callers below start them.
    uploader_->updateRecord(*running.back().id,
                            [&](UploadRecord& r) { r.nextAttemptAt = clock_->now() + 20s; });
  }
  server_.storage().setPartBehaviour({.hangs = true});
  startLoop();
  ASSERT_TRUE(testing::eventually([&] { return passes() == 1; }));
  for (const UploadRecord& row : running) uploader_->startSession(row.nodeInode);
  ASSERT_TRUE(testing::eventually(
      [&] { return server_.storage().puts().size() == static_cast<std::size_t>(kRunning); }));

  // Every row due now, the oldest ones running; the newest behind them gets a lane.
  clock_->advance(20s);
  UploadRecord last = pendingRow(newLocalFile("last.txt"), "w-last", "behind them all");
  uploader_->wake();
  ASSERT_TRUE(testing::eventually(
      [&] { return server_.storage().puts().size() == static_cast<std::size_t>(kRunning) + 1; }));
  EXPECT_EQ(server_.count("POST", "uploads"), static_cast<std::size_t>(kRunning) + 1);
  EXPECT_TRUE(rowNow(*last.id).uploadId.has_value());
}

// The first pass sweeps the whole staging folder; the later ones look at the snapshots it kept and
// those made since, and remove one as soon as no row names it any more.
TEST_F(UploaderRunLoopTest, ASnapshotGoesAtThePassAfterItsRowLetsItGo) {
  UploadRecord waiting = pendingRow(newLocalFile("waiting.txt"), "w-wait", "sent later");
  writeStaging("w-wait.snap-A", "frozen for its session");
  writeStaging("w-gone.snap-B", "left by a killed run");
  uploader_->updateRecord(*waiting.id, [&](UploadRecord& r) {
    r.snapshotName = "w-wait.snap-A";
    r.nextAttemptAt = clock_->now() + 1h;
  });
  startLoop();
  ASSERT_TRUE(testing::eventually([&] { return passes() == 1; }));
  EXPECT_EQ(stagingNames(), (std::set<std::string>{"w-wait", "w-wait.snap-A"}));

  // Let go by another process (its file removed): nothing of this process's attempts knew.
  database_->deleteUpload(*waiting.id);
  uploader_->wake();
  ASSERT_TRUE(testing::eventually([&] { return !stagingNames().contains("w-wait.snap-A"); }));
  EXPECT_EQ(stagingNames(), std::set<std::string>{"w-wait"});
}

TEST_F(UploaderRunLoopTest, StartSessionRefusesWhatHasNoSessionToGive) {
  UploadRecord failed = pendingRow(newLocalFile("failed.txt"), "w-f", "x");
  uploader_->updateRecord(*failed.id, [](UploadRecord& r) {
    r.status = UploadStatus::failed;
    r.lastError = "x";
  });
  EXPECT_EQ(testing::thrownBy<UploadError>([&] {
              uploader_->startSession(failed.nodeInode);
            })->errorDescription(),
            "This file couldn't be uploaded: x");
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { uploader_->startSession(123456); }),
            UploadError::uploadRemoved());
  // Pending, but this process does not run the account's uploads.
  UploadRecord pending = pendingRow(newLocalFile("pending.txt"), "w-p", "y");
  EXPECT_EQ(
      testing::thrownBy<UploadError>([&] { uploader_->startSession(pending.nodeInode); })->kind(),
      UploadError::Kind::failed);
  uploader_->wake();  // no loop: nothing happens
}

TEST_F(UploaderRunLoopTest, StartSessionForAFileStillBeingWrittenGivesUpAfterFiveSeconds) {
  UploadRecord row = pendingRow(newLocalFile("copying.txt"), "w-copy", "still coming");
  uploader_->updateRecord(*row.id, [](UploadRecord& r) { r.status = UploadStatus::writing; });
  const Instant start = clock_->monotonicNow();
  std::future<void> asking =
      std::async(std::launch::async, [&] { uploader_->startSession(row.nodeInode); });
  while (asking.wait_for(0ms) != std::future_status::ready) {
    if (clock_->waitForSleeperDueBy(clock_->monotonicNow() + 250ms, 20ms)) clock_->advance(250ms);
  }
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { asking.get(); }), UploadError::stillWriting());
  EXPECT_EQ(clock_->monotonicNow() - start, 5s);
}

}  // namespace
}  // namespace varnel
