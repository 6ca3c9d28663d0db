// A whole drive through the change feed: ten thousand nodes pulled in pages of a thousand end as
// the server's tree, and every stored page is announced to another process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/store/darwin_notifier.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/sync/drive_tree.h"
#include "tests/sync/sync_test_support.h"

namespace varnel {
namespace {

using testing::FakeDriveState;

class SyncEngineFeedTest : public testing::SyncEngineFixture {};

TEST_F(SyncEngineFeedTest, TenThousandNodesArriveInPagesOfAThousandEachAnnouncedToAnotherProcess) {
  testing::ScopedEnvironment environment;
  std::filesystem::path runtime = temp_ / "run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  environment.set("XDG_RUNTIME_DIR", runtime.string());

  const AccountKeys keys(testing::fixedMasterKey());
  const std::int64_t feedLength = onServer([&](FakeDriveState& state) {
    testing::buildDrive(state, testing::DriveShape{.nodes = 10'000, .encryptedEvery = 9, .seed = 7},
                        &keys);
    return state.changeFeed.cursor();
  });
  const int pages = static_cast<int>((feedLength + 999) / 1000);
  ASSERT_GT(feedLength, 10'000);

  std::filesystem::path fifo = temp_ / "counter";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::ChildProcess counter(NOTIFICATION_COUNTER, {"app.quillbox.db-changed", fifo.string()});
  FileDescriptor acknowledgements(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(testing::nextByte(acknowledgements.get(), 30'000), 'r');

  // Each page is announced, and the next page waits until the other process has taken the signal:
  // a signal means "at least once since the last", so only that shows one per page.
  int acknowledged = 0;
  auto engine = makeEngine(1000, true, [&](DarwinNotification notification) {
    DarwinNotifier::post(notification);
    if (testing::nextByte(acknowledgements.get(), 10'000) == 'n') ++acknowledged;
  });
  EXPECT_EQ(engine->pull(), feedLength);

  EXPECT_EQ(pagesNotified_, pages);
  EXPECT_EQ(acknowledged, pages);
  EXPECT_EQ(testing::nextByte(acknowledgements.get(), 200), std::nullopt);  // nothing more came
  EXPECT_EQ(requestedCursors().size(), static_cast<std::size_t>(pages));
  EXPECT_EQ(database_->cursor(), feedLength);
  EXPECT_EQ(engine->status(), SyncStatus::upToDate(feedLength));

  std::vector<testing::TreeRow> expected =
      onServer([&](FakeDriveState& state) { return testing::serverTree(state, &keys); });
  std::vector<testing::TreeRow> stored = testing::storedTree(*database_);
  EXPECT_EQ(stored.size(), expected.size());
  EXPECT_EQ(testing::treeDifference(stored, expected), "");
  // What the drive holds besides plain folders and files.
  EXPECT_EQ(shell("SELECT count(*) FROM nodes WHERE name = '" + testing::longestName() + "'"), "1");
  EXPECT_GT(std::stoi(shell("SELECT count(*) FROM nodes WHERE encrypted = 1")), 1000);
  EXPECT_EQ(shell("SELECT count(*) FROM nodes WHERE unreadable = 1"), "0");
  std::size_t removedOnServer = onServer([](FakeDriveState& state) {
    return static_cast<std::size_t>(
        std::count_if(state.changeFeed.changes().begin(), state.changeFeed.changes().end(),
                      [](const auto& change) { return change.node.isRemoved(); }));
  });
  EXPECT_GT(removedOnServer, 100u);
  EXPECT_LT(expected.size(), 10'000u - removedOnServer);  // a deleted folder took its subtree along
}

}  // namespace
}  // namespace varnel
