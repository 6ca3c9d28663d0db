/*
 * These tests drive the notifier end to end through a real folder on disk, which each test moves
 * into a temporary directory by setting environment variables before its first observe or post.
 * Most posts come from a child process that inherits those variables, so a signal has to cross a
 * process boundary. A test opens its stream first, then posts, then reads the stream:
 * `waitBriefly` blocks up to a deadline, while `tryTake` answers `timedOut` when nothing is
 * pending.
 */
#include "Varnel/store/darwin_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "tests/support/child_process.h"
#include "tests/support/file_mode.h"
#include "tests/support/other_user.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Event = NotificationStream::Event;

// The deadline is a point on the monotonic clock, not a duration, so a signal that never comes
// turns into a failed expectation instead of a hang.
Event waitBriefly(NotificationStream& stream) {
  SystemClock clock;
  return stream.wait(clock, clock.monotonicNow() + 10s);
}

// Posts `name` `count` times from another process and waits until that process has ended.
void postFromAnotherProcess(std::string_view name, int count) {
  testing::ChildProcess poster(NOTIFICATION_POSTER, {std::string(name), std::to_string(count)});
  // A failed ASSERT returns from this helper only; the calling test goes on and then fails at its
  // own expectations.
  ASSERT_EQ(poster.wait(), 0);
}

// Points the user's runtime folder, and so the notification folder, at a fresh folder that
// child processes inherit.
class DarwinNotifierTest : public ::testing::Test {
 protected:
  DarwinNotifierTest() { environment_.set("XDG_RUNTIME_DIR", temp_.path().string()); }

  // Members are destroyed in reverse order, so `environment_` goes before the folder that its
  // variable names.
  testing::TempDir temp_;
  testing::ScopedEnvironment environment_;
};

TEST_F(DarwinNotifierTest, ABusyObserverFindsOneSignalForManyPostsOfAnotherProcess) {
  NotificationStream stream = DarwinNotifier::observe(DarwinNotification::dbChanged);
  postFromAnotherProcess("app.quillbox.db-changed", 5);

  // The poster has already exited, so all five posts are made before this first look; they
  // collapse into one signal and the second look finds nothing.
  EXPECT_EQ(stream.tryTake(), Event::signal);
  EXPECT_EQ(stream.tryTake(), Event::timedOut);

  // Taking the merged signal must not leave the stream deaf: one later post gives exactly one
  // more.
  postFromAnotherProcess("app.quillbox.db-changed", 1);
  EXPECT_EQ(waitBriefly(stream), Event::signal);
  EXPECT_EQ(stream.tryTake(), Event::timedOut);
}

TEST_F(DarwinNotifierTest, PostsOfOneCaseReachOnlyItsObservers) {
  NotificationStream uploads = DarwinNotifier::observe(DarwinNotification::uploadsPending);
  // Observed by string but posted by enum value below, which ties the two spellings to the same
  // notification.
  NotificationStream keys = DarwinNotifier::observe("app.quillbox.keys-changed");
  DarwinNotifier::post(DarwinNotification::keysChanged);
  EXPECT_EQ(waitBriefly(keys), Event::signal);
  // Checked only after the other stream has its signal, so the post has demonstrably been
  // delivered by then.
  EXPECT_EQ(uploads.tryTake(), Event::timedOut);
}

TEST_F(DarwinNotifierTest, EachObserverInOneProcessGetsEverySignal) {
  NotificationStream first = DarwinNotifier::observe(DarwinNotification::uploadsPending);
  // Held in an optional so that the test can destroy this observer midway while `first` lives on.
  std::optional<NotificationStream> second =
      DarwinNotifier::observe(DarwinNotification::uploadsPending);
  for (int round = 0; round < 3; ++round) {
    postFromAnotherProcess("app.quillbox.uploads-pending", 1);
    EXPECT_EQ(waitBriefly(first), Event::signal) << round;
    EXPECT_EQ(waitBriefly(*second), Event::signal) << round;
  }
  // Ending one observer must not take away the signals of another on the same name.
  second.reset();
  postFromAnotherProcess("app.quillbox.uploads-pending", 1);
  EXPECT_EQ(waitBriefly(first), Event::signal);
}

TEST_F(DarwinNotifierTest, NamesThatCouldLeaveTheFolderAreNeitherPostedNorObserved) {
  DarwinNotifier::post(DarwinNotification::dbChanged);  // makes the notification folder
  // The snapshot is taken after the valid post, so the folder that post makes does not count as a
  // difference.
  std::set<fs::path> before;
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    before.insert(entry.path());
  }
  for (const char* name : {"../app.quillbox.db-changed", "/tmp/name", "..", "a b", ""}) {
    DarwinNotifier::post(name);
    // `ended` tells a refused name from a valid but quiet one, which would give `timedOut`.
    EXPECT_EQ(DarwinNotifier::observe(name).tryTake(), Event::ended) << name;
  }
  std::set<fs::path> after;
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    after.insert(entry.path());
  }
  EXPECT_EQ(after, before);
}

TEST_F(DarwinNotifierTest, PostingWithoutObserversIsHarmless) {
  DarwinNotifier::post(DarwinNotification::shareRequested);
  DarwinNotifier::post("app.quillbox.nobody-listens");
  NotificationStream stream = DarwinNotifier::observe(DarwinNotification::shareRequested);
  EXPECT_EQ(stream.tryTake(), Event::timedOut);  // earlier posts are not kept for later observers
}

TEST(DarwinNotifierFallback, WithoutARuntimeFolderNotificationsLiveInTheUsersProductFolder) {
  testing::TempDir temp;
  testing::ScopedEnvironment environment;
  environment.unset("XDG_RUNTIME_DIR");
  environment.set("XDG_DATA_HOME", (temp / "data").string());
  ASSERT_EQ(::mkdir((temp / "data").c_str(), 0700), 0);

  NotificationStream stream = DarwinNotifier::observe(DarwinNotification::dbChanged);
  // The message after `<<` is evaluated only on failure, so `error()` is not dereferenced for a
  // healthy stream.
  ASSERT_FALSE(stream.ended()) << stream.error()->what();
  for (const fs::path& folder :
       {temp / "data" / "quillbox", temp / "data" / "quillbox" / "quillbox-notify"}) {
    EXPECT_EQ(testing::fileMode(folder), 0700) << folder;
  }
  postFromAnotherProcess("app.quillbox.db-changed", 1);
  EXPECT_EQ(waitBriefly(stream), Event::signal);
}

TEST(DarwinNotifierFallback, AProductFolderThatAnotherUserPreparedIsRefused) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir temp;
  testing::ScopedEnvironment environment;
  // A data folder shared by every user.
  const fs::path shared = testing::makeSharedFolder(temp, "shared");
  environment.unset("XDG_RUNTIME_DIR");
  environment.set("XDG_DATA_HOME", shared.string());
  const fs::path product = shared / "quillbox";
  // Mode 0777 leaves both folders open to everyone, so the refusal has to come from who owns them,
  // not from a failed access.
  ASSERT_EQ(testing::runShellAsOtherUser("mkdir -m 0777 '" + product.string() + "' '" +
                                         (product / "quillbox-notify").string() + "'"),
            0);

  NotificationStream stream = DarwinNotifier::observe(DarwinNotification::dbChanged);
  EXPECT_TRUE(stream.ended());
  ASSERT_TRUE(stream.error());
  // The error names the outer product folder, although the notification folder inside it has the
  // same foreign owner.
  EXPECT_EQ(stream.error()->path1(), product);
  EXPECT_THAT(stream.error()->what(), ::testing::HasSubstr("owned by uid 65534"));
  DarwinNotifier::post(DarwinNotification::dbChanged);
  // Posting reports nothing to its caller, so the untouched folder is the evidence that it was
  // refused too.
  EXPECT_TRUE(fs::is_empty(product / "quillbox-notify"));
}

}  // namespace
}  // namespace varnel
