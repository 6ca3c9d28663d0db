// A pulling process killed with SIGKILL at random moments, again and again: the database holds
// every page whole with its cursor or not at all, the next pull continues from the stored cursor,
// and the tree ends equal to the server's.
//
// The short form runs in every test run. The long form is filtered out by default; run it by
// hand, with as many kills as QUILLBOX_SYNC_KILLS says (300 when unset):
//
//   QUILLBOX_SYNC_KILLS=1000 build/asan/tests/sync/sync_tests --gtest_also_run_disabled_tests
//       --gtest_filter='*KilledManyTimes*'

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"
#include "tests/support/child_process.h"
#include "tests/sync/drive_tree.h"
#include "tests/sync/sync_test_support.h"

namespace varnel {
namespace {

using testing::FakeDriveState;

constexpr int kPageSize = 100;

class SyncEngineCrashTest : public testing::SyncEngineFixture {
 protected:
  SyncEngineCrashTest() {
    feedEnd_ = onServer([](FakeDriveState& state) {
      testing::buildDrive(state, testing::DriveShape{.nodes = 2'000, .seed = 11}, nullptr);
      return state.changeFeed.cursor();
    });
    if (::mkfifo(progress_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
  }

  // A worker pulling into `killed_`, and the read end of its progress (a byte a stored page).
  struct Worker {
    std::unique_ptr<testing::ChildProcess> process;
    FileDescriptor progress;
  };
  Worker startWorker() {
    auto process = std::make_unique<testing::ChildProcess>(
        SYNC_PULL_WORKER,
        std::vector<std::string>{killed_.string(), server_.baseURL().absoluteString(), "access-1",
                                 std::to_string(kPageSize), progress_.string()});
    return Worker{std::move(process),
                  FileDescriptor(::open(progress_.c_str(), O_RDONLY | O_CLOEXEC))};
  }

  // Starts a worker, lets it store 0 to 3 pages, then kills it at a random moment within the
  // next one and a half times the time its last page took, so that the kill falls into a
  // request, a decoding or a write transaction alike. Returns its exit status (137 when the kill
  // ended it).
  int runAndKill(std::mt19937& random) {
    using std::chrono::microseconds;
    Worker worker = startWorker();
    microseconds period(5'000);
    auto last = std::chrono::steady_clock::now();
    for (unsigned pages = random() % 4; pages > 0; --pages) {
      if (!testing::nextByte(worker.progress.get(), 30'000)) break;
      auto now = std::chrono::steady_clock::now();
      period = std::chrono::duration_cast<microseconds>(now - last);
      last = now;
    }
    std::this_thread::sleep_for(microseconds(random() % (period.count() * 3 / 2 + 1)));
    return worker.process->kill();
  }

  // What the database holds must be exactly the changes up to its cursor, and that cursor the end
  // of a page. Returns the cursor.
  std::int64_t checkWholePages(int round) {
    auto database = DriveDatabase::open(killed_);
    std::int64_t cursor = database->cursor();
    EXPECT_TRUE(cursor % kPageSize == 0 || cursor == feedEnd_)
        << "round " << round << ": cursor " << cursor << " is no page's end";
    std::filesystem::path replayFile = temp_ / ("replay-" + std::to_string(round) + ".sqlite");
    auto replay = DriveDatabase::open(replayFile);
    std::vector<DriveNode> applied =
        onServer([&](FakeDriveState& state) { return state.changeFeed.changesUpTo(cursor); });
    replay->writer().write([&](Transaction& tx) {
      for (const DriveNode& node : applied) replay->applyRemote(tx, node);
    });
    EXPECT_EQ(testing::treeDifference(testing::storedTree(*database), testing::storedTree(*replay)),
              "")
        << "round " << round << " at cursor " << cursor;
    replay.reset();
    std::filesystem::remove(replayFile);
    return cursor;
  }

  // The cursor of the first change-feed request since the log was cleared; none without one.
  std::optional<std::string> firstRequestedCursor() const {
    std::vector<std::string> cursors = requestedCursors();
    if (cursors.empty()) return std::nullopt;
    return cursors.front();
  }

  void killManyTimes(int kills, unsigned seed) {
    std::mt19937 random(seed);
    std::int64_t stored = 0;
    int killedMidway = 0;
    for (int round = 0; round < kills; ++round) {
      server_.clearLog();
      if (runAndKill(random) == 137) ++killedMidway;
      if (std::optional<std::string> first = firstRequestedCursor()) {
        EXPECT_EQ(*first, std::to_string(stored)) << "round " << round;
      }
      stored = checkWholePages(round);
      if (stored == feedEnd_) {  // all there: start again from an empty file
        for (const char* suffix : {"", "-wal", "-shm"}) {
          std::filesystem::remove(killed_.string() + suffix);
        }
        stored = 0;
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(killedMidway, 0);

    // A pull that is left alone continues from the stored cursor and ends with the server's tree.
    server_.clearLog();
    Worker worker = startWorker();
    while (testing::nextByte(worker.progress.get(), 30'000)) {
    }
    EXPECT_EQ(worker.process->wait(), 0);
    EXPECT_EQ(firstRequestedCursor(), std::to_string(stored));
    auto database = DriveDatabase::open(killed_);
    EXPECT_EQ(database->cursor(), feedEnd_);
    std::vector<testing::TreeRow> expected =
        onServer([](FakeDriveState& state) { return testing::serverTree(state, nullptr); });
    EXPECT_EQ(testing::treeDifference(testing::storedTree(*database), expected), "");
  }

  std::filesystem::path killed_ = temp_ / "killed.sqlite";
  std::filesystem::path progress_ = temp_ / "progress";
  std::int64_t feedEnd_ = 0;
};

TEST_F(SyncEngineCrashTest, APullKilledAtRandomMomentsKeepsWholePages) {
  killManyTimes(6, 20260101);
}

TEST_F(SyncEngineCrashTest, DISABLED_APullKilledManyTimesKeepsWholePages) {
  const char* kills = std::getenv("QUILLBOX_SYNC_KILLS");
  killManyTimes(kills ? std::atoi(kills) : 300, static_cast<unsigned>(std::random_device{}()));
}

}  // namespace
}  // namespace varnel
