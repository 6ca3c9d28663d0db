/*
 * Tests signals that travel between processes as writes to files: a center holds a folder, observe
 * gives a stream for one name in it, and a post ends that stream's wait or is kept until it is
 * taken. Signals carry no count, so posts that pile up become one. A stream over a folder that is
 * refused or lost does not throw; it reports ended and keeps the reason in error(). The tests use
 * real processes, descriptors and thread counts, and a manual clock where time must stand still.
 */
#include "Varnel/platform/os/notification_center.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "Varnel/platform/os/private_directory.h"
#include "tests/support/child_process.h"
#include "tests/support/file_mode.h"
#include "tests/support/manual_clock.h"
#include "tests/support/other_user.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Event = NotificationStream::Event;

// Generous bound for a signal that must come; no test waits this long when all is well.
constexpr auto kPatience = 10s;

// Waits on the real clock and returns as soon as an event comes, so the long default timeout costs
// time only when the expected event is missing.
Event waitBriefly(NotificationStream& stream, std::chrono::nanoseconds timeout = kPatience) {
  SystemClock clock;
  return stream.wait(clock, clock.monotonicNow() + timeout);
}

// A poll with a timeout of 0 looks at the state right now and takes nothing, so a waiting signal
// is still there afterwards.
bool readable(int descriptor) {
  pollfd entry{descriptor, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// The inotify instances this process holds.
int inotifyInstances() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The overload with an error code gives an empty path for a descriptor that has gone since it
    // was listed, where the other one would throw.
    if (fs::read_symlink(entry.path(), error) == "anon_inode:inotify") ++count;
  }
  return count;
}

// The threads of this process.
int threadCount() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

// Posts from another process: a shell opens the name's file for writing and closes it.
void postFromAnotherProcess(const fs::path& file) {
  testing::ChildProcess poster("/bin/sh", {"-c", ": > \"$0\"", file.string()});
  ASSERT_EQ(poster.wait(), 0);
}

// The path is passed as $0 and not pasted into the script, so spaces in it do no harm. A failed
// ASSERT leaves only this helper; the calling test goes on.
void runInAnotherProcess(const std::string& script, const fs::path& argument) {
  testing::ChildProcess child("/bin/sh", {"-c", script, argument.string()});
  ASSERT_EQ(child.wait(), 0) << script;
}

// Walks the whole tree below the folder, so that comparing two sets shows an entry made at any
// depth.
std::set<fs::path> entrySetOf(const fs::path& folder) {
  std::set<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) entries.insert(entry.path());
  return entries;
}

// The center's folder is built from temp_, so temp_ has to be declared first. It is then also
// destroyed last, after the center and the streams of the test body.
class NotificationCenterTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  NotificationCenter center_{temp_ / "notify"};
};

TEST_F(NotificationCenterTest, PostsWhileTheConsumerIsBusyCoalesceIntoOneSignal) {
  NotificationStream stream = center_.observe("app.quillbox.db-changed");
  for (int i = 0; i < 5; ++i) center_.post("app.quillbox.db-changed");

  // tryTake does not wait, so a post from this process has to have reached the stream by the time
  // post returns. The five posts give one signal, and the next take finds nothing.
  EXPECT_EQ(stream.tryTake(), Event::signal);
  EXPECT_EQ(stream.tryTake(), Event::timedOut);

  center_.post("app.quillbox.db-changed");
  EXPECT_EQ(waitBriefly(stream), Event::signal);
  EXPECT_EQ(stream.tryTake(), Event::timedOut);
}

TEST_F(NotificationCenterTest, AWaitEndsWithThePostThatComesDuringIt) {
  SystemClock system_clock;
  testing::ManualClock manual_clock;  // never advanced: only the post can end the wait
  for (const Clock* clock :
       {static_cast<const Clock*>(&system_clock), static_cast<const Clock*>(&manual_clock)}) {
    // Each round has its own stream, declared before the poster: the jthread joins at the end of
    // the round, before the stream it signals is destroyed.
    NotificationStream stream = center_.observe("name");
    std::jthread poster([&] {
      std::this_thread::sleep_for(50ms);
      center_.post("name");
    });
    // Instant::max() means there is no deadline to end the wait. If the post came before the wait
    // began, the signal would be kept and the result would be the same.
    EXPECT_EQ(stream.wait(*clock, Instant::max()), Event::signal);
  }
}

TEST_F(NotificationCenterTest, OnlyTheObservedNameSignals) {
  NotificationStream stream = center_.observe("wanted");
  center_.post("other");
  // This name begins with the observed one, so matching by prefix would show up here.
  center_.post("wanted-too");
  EXPECT_EQ(stream.tryTake(), Event::timedOut);
}

TEST_F(NotificationCenterTest, AWaitEndsAtTheDeadlineOfTheGivenClock) {
  NotificationStream stream = center_.observe("name");
  testing::ManualClock clock;
  // Starts as an event the test does not expect, so a wait that leaves no result cannot pass.
  Event result = Event::signal;
  std::jthread waiter([&] { result = stream.wait(clock, clock.monotonicNow() + 5s); });
  // The waiter has to be asleep before the clock moves. Were the clock advanced first, from 0 to 5
  // s, the waiter would compute a deadline of 10 s and the join would hang.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(5s);
  waiter.join();
  EXPECT_EQ(result, Event::timedOut);
}

TEST_F(NotificationCenterTest, AStopEndsTheWaitButNotTheObservation) {
  NotificationStream stream = center_.observe("name");
  testing::ManualClock clock;
  std::stop_source stop;
  Event result = Event::signal;
  std::jthread waiter([&] { result = stream.wait(clock, Instant::max(), stop.get_token()); });
  // Makes sure the stop arrives during the wait and not before it, which is the case the next test
  // covers.
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(result, Event::stopped);

  // The same stream is used again after the stop: a stop ends one wait and leaves the stream
  // registered.
  center_.post("name");
  EXPECT_EQ(waitBriefly(stream), Event::signal);
}

TEST_F(NotificationCenterTest, ASignalAlreadyWaitingWinsOverAPastDeadlineAndAStop) {
  NotificationStream stream = center_.observe("name");
  center_.post("name");
  testing::ManualClock clock;
  std::stop_source stop;
  stop.request_stop();
  // All three reasons to return hold here, and they are taken in a fixed order: the signal first,
  // then the stop, then the deadline. The first call uses up the signal, the second finds the
  // stop, and the third, given no stop token, is left with the past deadline.
  EXPECT_EQ(stream.wait(clock, clock.monotonicNow() - 1s, stop.get_token()), Event::signal);
  EXPECT_EQ(stream.wait(clock, clock.monotonicNow() - 1s, stop.get_token()), Event::stopped);
  EXPECT_EQ(stream.wait(clock, clock.monotonicNow() - 1s), Event::timedOut);
}

TEST_F(NotificationCenterTest, TheDescriptorIsReadableExactlyWhileASignalWaits) {
  NotificationStream stream = center_.observe("name");
  EXPECT_FALSE(readable(stream.descriptor()));
  center_.post("name");
  pollfd entry{stream.descriptor(), POLLIN, 0};
  // Polls the descriptor directly, as an outside event loop would, with 10,000 ms as the same
  // bound as kPatience.
  ASSERT_EQ(::poll(&entry, 1, 10'000), 1);
  EXPECT_EQ(stream.tryTake(), Event::signal);
  // Taking the signal has to drain the descriptor too, or a loop that polls it would spin.
  EXPECT_FALSE(readable(stream.descriptor()));
}

TEST_F(NotificationCenterTest, EveryObserverGetsEverySignalUntilItIsDestroyed) {
  NotificationStream first = center_.observe("name");
  std::optional<NotificationStream> second = center_.observe("name");
  for (int round = 0; round < 3; ++round) {
    center_.post("name");
    EXPECT_EQ(waitBriefly(first), Event::signal) << round;
    EXPECT_EQ(waitBriefly(*second), Event::signal) << round;
  }

  // Both streams observe one name in one folder, so destroying one must not end the delivery to
  // the other.
  second.reset();
  center_.post("name");
  EXPECT_EQ(waitBriefly(first), Event::signal);
}

TEST_F(NotificationCenterTest, OneInotifyInstanceAndOneThreadServeEveryObservationOfAProcess) {
  // More observations than a user may have inotify instances (128 by default), in two folders.
  constexpr int kObservations = 200;
  const int instances_before = inotifyInstances();
  // ThreadSanitizer's runtime starts a thread of its own at the first thread a process makes: have
  // it start now, so that it is not counted as the watcher's.
  std::thread([] {}).join();
  const int threads_before = threadCount();
  NotificationCenter other(temp_ / "other");
  std::vector<NotificationStream> streams;
  for (int i = 0; i < kObservations; ++i) {
    // Even numbers go to center_ with name0 and name2, odd ones to other with name1 and name3,
    // which makes 50 observations of each name.
    streams.push_back((i % 2 == 0 ? center_ : other).observe("name" + std::to_string(i % 4)));
    // The message after << is evaluated only on failure, so error() is dereferenced only when the
    // stream has ended.
    ASSERT_FALSE(streams.back().ended()) << i << ": " << streams.back().error()->what();
  }
  EXPECT_EQ(inotifyInstances(), instances_before + 1);
  EXPECT_EQ(threadCount(), threads_before + 1);

  postFromAnotherProcess(center_.folder() / "name0");
  postFromAnotherProcess(other.folder() / "name3");
  for (int i = 0; i < kObservations; ++i) {
    // name0 was posted in center_ and name3 in other, so the numbers with remainder 0 or 3 get a
    // signal, 100 of the 200. The rest are checked without waiting, since nothing is due for them.
    const bool posted = i % 4 == 0 || i % 4 == 3;
    EXPECT_EQ(posted ? waitBriefly(streams[i]) : streams[i].tryTake(),
              posted ? Event::signal : Event::timedOut)
        << i;
  }

  // With the last observation gone, the shared inotify instance and its thread have to go as well,
  // although both centers still exist.
  streams.clear();
  EXPECT_EQ(inotifyInstances(), instances_before);
  EXPECT_EQ(threadCount(), threads_before);
}

TEST_F(NotificationCenterTest, AMovedStreamKeepsItsRegistration) {
  NotificationStream original = center_.observe("name");
  // The registration has to follow the move and not stay tied to the original object, which lives
  // on until the end of the test.
  NotificationStream moved = std::move(original);
  center_.post("name");
  EXPECT_EQ(waitBriefly(moved), Event::signal);
}

TEST_F(NotificationCenterTest, NamesThatAreNotPlainFileNamesReachNothing) {
  // The folder is made beforehand with the right mode, so that making it cannot be what changes
  // the set of entries.
  fs::create_directory(temp_ / "notify", temp_.path());
  ::chmod((temp_ / "notify").c_str(), 0700);
  const std::set<fs::path> before = entrySetOf(temp_.path());
  // Covers the empty name, the two dot entries, paths that lead out of or below the folder, a
  // space and a non-ASCII letter. The sets are taken from the parent folder, so a file made by
  // ../escape would be seen.
  for (const char* name : {"", ".", "..", "../escape", "sub/name", "with space", "na\xC3\xAFve"}) {
    center_.post(name);
    NotificationStream stream = center_.observe(name);
    EXPECT_TRUE(stream.ended()) << name;
    EXPECT_EQ(stream.tryTake(), Event::ended) << name;
  }
  EXPECT_EQ(entrySetOf(temp_.path()), before);
}

TEST_F(NotificationCenterTest, MakesAMissingFolderOwnerOnly) {
  center_.post("name");
  struct stat info {};
  // lstat and not stat, so that a symbolic link to a folder would not pass as one.
  ASSERT_EQ(::lstat(center_.folder().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700);
}

TEST_F(NotificationCenterTest, AFolderOthersCouldReachIsNotUsed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
  };
  const fs::path real = temp_ / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  // The group-writable case sets its mode with chmod because the umask usually strips the group's
  // write bit from mkdir.
  const Case cases[] = {
      {"group-writable",
       [](const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0770);
       }},
      {"symbolic link", [&](const fs::path& f) { fs::create_directory_symlink(real, f); }},
      {"a file", [](const fs::path& f) { std::fclose(std::fopen(f.c_str(), "w")); }},
  };
  for (const Case& c : cases) {
    const fs::path folder = temp_ / c.what;
    c.prepare(folder);
    NotificationCenter center(folder);
    NotificationStream stream = center.observe("name");
    EXPECT_TRUE(stream.ended()) << c.what;
    // An ended stream keeps its descriptor readable, so a loop that only polls wakes up and learns
    // of the end.
    EXPECT_TRUE(readable(stream.descriptor())) << c.what;
    center.post("name");
    EXPECT_FALSE(fs::exists(folder / "name")) << c.what;
  }
  // The symbolic link case points here, so a post that followed the link would leave its file in
  // this folder.
  EXPECT_FALSE(fs::exists(real / "name"));
}

// The process runs as root, which permission bits would not stop, and the mode is 0700; the
// refusal can only come from comparing the owner.
TEST_F(NotificationCenterTest, AFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const fs::path folder = temp_ / "foreign";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  NotificationCenter center(folder);
  NotificationStream stream = center.observe("name");
  EXPECT_TRUE(stream.ended());
  ASSERT_TRUE(stream.error());
  EXPECT_EQ(stream.error()->path1(), folder);
  EXPECT_EQ(stream.error()->code().value(), EPERM);
  EXPECT_THAT(stream.error()->what(), ::testing::HasSubstr("owned by uid 65534"));
  center.post("name");
  EXPECT_FALSE(fs::exists(folder / "name"));
}

TEST_F(NotificationCenterTest, AnObserverRecoversWhenItsFolderIsRemovedOrMovedAway) {
  // An inotify watch follows the folder itself and not its path. The second removal therefore
  // first leaves a live watch on a folder that has moved, which has to be noticed as well as a
  // plain deletion.
  const char* removals[] = {"rm -rf \"$0\"", "mv \"$0\" \"$0.old\" && rm -rf \"$0.old\""};
  for (const char* removal : removals) {
    NotificationStream stream = center_.observe("name");
    runInAnotherProcess(removal, center_.folder());
    // Made again and watched anew; a post may have been missed meanwhile, so it signals once.
    ASSERT_EQ(waitBriefly(stream), Event::signal) << removal;
    EXPECT_EQ(stream.tryTake(), Event::timedOut) << removal;
    EXPECT_TRUE(isPrivateDirectory(center_.folder())) << removal;

    // A post from another process can arrive only through the file system, so this shows that the
    // new folder is really watched.
    postFromAnotherProcess(center_.folder() / "name");
    EXPECT_EQ(waitBriefly(stream), Event::signal) << removal;
    EXPECT_FALSE(stream.ended()) << removal;
  }
}

TEST_F(NotificationCenterTest, AnObserverWhoseFolderCannotBeMadeAgainEndsWithTheError) {
  const fs::path runtime = temp_ / "runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  // Without a second argument the private root is the folder itself, so only notify may be made
  // again and not its parent.
  NotificationCenter center(runtime / "notify");
  NotificationStream stream = center.observe("name");
  ASSERT_FALSE(stream.ended());

  // As a logout removes the runtime folder. Moved out of the way first, so that the folder made
  // again cannot keep the removal from finishing.
  runInAnotherProcess("mv \"$0\" \"$0.gone\" && rm -rf \"$0.gone\"", runtime);

  EXPECT_EQ(waitBriefly(stream), Event::ended);
  EXPECT_TRUE(readable(stream.descriptor()));
  ASSERT_TRUE(stream.error());
  EXPECT_EQ(stream.error()->path1(), runtime / "notify");
  // ENOENT comes from making notify below a parent that is gone. The parent has to stay gone, as
  // the last check shows.
  EXPECT_EQ(stream.error()->code().value(), ENOENT);
  EXPECT_FALSE(fs::exists(runtime));
}

TEST(NotificationCenter, TheUsersFolderIsInTheRuntimeFolderOrElseInThePrivateFallback) {
  testing::ScopedEnvironment environment;
  const fs::path fallback = "/home/someone/.local/share/quillbox";
  environment.set("XDG_RUNTIME_DIR", "/run/user/1000");
  NotificationCenter runtime = NotificationCenter::forCurrentUser("quillbox-notify", fallback);
  EXPECT_EQ(runtime.folder(), fs::path("/run/user/1000/quillbox-notify"));
  EXPECT_EQ(runtime.privateRoot(), runtime.folder());
  // The first round sets a relative path, which must count as no path at all; the second unsets
  // the variable. The second has to come last, because the check with an empty fallback below
  // relies on the variable being unset.
  for (bool unset : {false, true}) {
    if (unset) {
      environment.unset("XDG_RUNTIME_DIR");
    } else {
      environment.set("XDG_RUNTIME_DIR", "relative");
    }
    NotificationCenter center = NotificationCenter::forCurrentUser("quillbox-notify", fallback);
    EXPECT_EQ(center.folder(), fallback / "quillbox-notify") << unset;
    EXPECT_EQ(center.privateRoot(), fallback) << unset;
  }
  // With neither a runtime folder nor a fallback the center has an empty folder. It can still be
  // built and used: observing ends with ENOENT.
  NotificationCenter nowhere = NotificationCenter::forCurrentUser("quillbox-notify", {});
  EXPECT_TRUE(nowhere.folder().empty());
  NotificationStream stream = nowhere.observe("name");
  EXPECT_TRUE(stream.ended());
  ASSERT_TRUE(stream.error());
  EXPECT_EQ(stream.error()->code().value(), ENOENT);
  nowhere.post("name");  // does nothing, reports nothing
}

TEST_F(NotificationCenterTest, TheFallbackIsMadePrivateAndAFolderPreparedByAnotherUserIsRefused) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  // A data folder that every user may write to, as a shared XDG_DATA_HOME would be.
  const fs::path shared = testing::makeSharedFolder(temp_, "shared");

  // The second argument is the private root: everything from mine down has to be private, while
  // the shared folder above it is not checked.
  NotificationCenter mine(shared / "mine" / "notify", shared / "mine");
  NotificationStream working = mine.observe("name");
  ASSERT_FALSE(working.ended());
  EXPECT_EQ(testing::fileMode(shared / "mine"), 0700);
  EXPECT_EQ(testing::fileMode(shared / "mine" / "notify"), 0700);
  postFromAnotherProcess(mine.folder() / "name");
  EXPECT_EQ(waitBriefly(working), Event::signal);

  // The other user prepares a fallback before its owner's first use.
  const fs::path theirs = shared / "theirs";
  // Both folders are open to writing by all, so a post would succeed there if only access were
  // tested.
  ASSERT_EQ(testing::runShellAsOtherUser("mkdir -m 0777 '" + theirs.string() + "' '" +
                                         (theirs / "notify").string() + "'"),
            0);
  NotificationCenter prepared(theirs / "notify", theirs);
  NotificationStream refused = prepared.observe("name");
  EXPECT_TRUE(refused.ended());
  ASSERT_TRUE(refused.error());
  // The error names the root and not notify, although both belong to the other user, because the
  // check goes from the top down and ends at the first folder refused.
  EXPECT_EQ(refused.error()->path1(), theirs);
  EXPECT_EQ(refused.error()->code().value(), EPERM);
  EXPECT_THAT(refused.error()->what(), ::testing::HasSubstr("owned by uid 65534"));
  prepared.post("name");
  EXPECT_FALSE(fs::exists(theirs / "notify" / "name"));
}

}  // namespace
}  // namespace varnel
