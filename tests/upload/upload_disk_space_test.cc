// The uploader on a disk that fills up: the account's container on a small tmpfs, which has no
// shared extents, so an upload's snapshot takes as much room again as its file. A file written
// while the disk was short of room reaches the server once room is made, without any other save,
// whether the uploader kept running or was started anew meanwhile.

#include <gtest/gtest.h>

#include <thread>

#include "Varnel/store/upload_status.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/small_tmpfs.h"
#include "tests/upload/notification_folder.h"
#include "tests/upload/uploader_execution_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// First among the fixture's bases, so that the container can be made on it.
struct SmallDisk {
  testing::SmallTmpfs disk{8 << 20};
};

class UploadDiskSpaceTest : private SmallDisk, public testing::UploaderExecutionFixture {
 protected:
  UploadDiskSpaceTest() : UploaderExecutionFixture(disk / "group") {
    // Only this test's own saves could wake its uploader; it makes none.
    testing::useNotificationFolder(environment_, temp_ / "runtime");
  }

  ~UploadDiskSpaceTest() override { loop_ = std::jthread(); }

  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
  }

  void startLoop() {
    loop_ = std::jthread([this](std::stop_token stop) { uploader_->run(stop); });
  }

  testing::SmallTmpfs& volume() { return disk; }

  testing::ScopedEnvironment environment_;
  std::unique_ptr<Uploader> uploader_ = makeExecutingUploader();
  std::jthread loop_;
};

TEST_F(UploadDiskSpaceTest, AFileWrittenWithoutRoomToSpareReachesTheServerOnceRoomIsMade) {
  struct Case {
    const char* name;
    // The disk is full to the last page, so that no database write goes through; otherwise it
    // has room for the database but not for a second copy of the file.
    bool databaseFull;
    bool restarted;  // the uploader is stopped, and a new one started, while the disk is short
  } cases[] = {
      {"no room for the snapshot", false, false},
      {"no room for the snapshot, uploader restarted", false, true},
      {"no room for the database", true, false},
      {"no room for the database, uploader restarted", true, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = patternText(512 * 1024, ++number);
    const std::string stagingName = "w-photo-" + std::to_string(number);
    UploadRecord row =
        pendingRow(newLocalFile("photo-" + std::to_string(number) + ".raw"), stagingName, content);
    const std::filesystem::path filler = volume().fill("filler", c.databaseFull ? 0 : 128 * 1024);
    ASSERT_LT(volume().freeBytes(), static_cast<std::int64_t>(content.size()));
    startLoop();

    // The first pass fails, and a retry waits 10 s on the loop's clock.
    ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + 10s));
    EXPECT_EQ(clock_->pendingSleeps().front(), 10s);
    UploadRecord waiting = rowNow(*row.id);
    EXPECT_EQ(waiting.status, UploadStatus::pending);
    if (c.databaseFull) {
      EXPECT_EQ(waiting.attempts, 0);  // nothing could be written
      EXPECT_EQ(waiting.lastError, std::nullopt);
    } else {
      EXPECT_EQ(waiting.attempts, 1);
      EXPECT_EQ(waiting.lastError,
                "Not enough disk space to prepare the upload; it will be retried.");
      EXPECT_EQ(waiting.nextAttemptAt, clock_->now() + 10s);
    }
    EXPECT_EQ(stagingNames(), std::set<std::string>{stagingName});  // no snapshot left over

    if (c.restarted) {
      loop_ = std::jthread();
      uploader_ = makeExecutingUploader();
    }
    std::filesystem::remove(filler);
    if (c.restarted) {
      startLoop();
      // A row whose failure was written waits for its time; the other one is due at once.
      if (!c.databaseFull) {
        ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + 10s));
      }
    }
    clock_->advance(10s);

    // The completed upload is the one to tell the other processes of a change.
    ASSERT_TRUE(testing::eventually([&] {
      return notifications_->count(DarwinNotification::dbChanged) ==
             static_cast<std::size_t>(number);
    }));
    EXPECT_FALSE(database_->upload(*row.id));
    testing::FakeUpload session = lastSession();
    EXPECT_EQ(session.state, testing::FakeUpload::State::completed);
    EXPECT_EQ(storedPlaintext(session), bytesOf(content));
    EXPECT_EQ(stagingNames(), std::set<std::string>{});
    loop_ = std::jthread();
  }
}

}  // namespace
}  // namespace varnel
