/*
 * Exercises how FileLock takes, waits for and gives up a lock, using real lock files in a
 * temporary folder. Contention comes from a separate process that keeps the lock until it is
 * killed. The waiting tests mostly run withLock on a second thread with a ManualClock, and advance
 * that clock only once the thread is seen sleeping on it, so the result does not depend on real
 * timing. One test uses the system clock to measure the real wait and its CPU cost.
 */
#include "Varnel/api/file_lock.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <thread>

#include "tests/api/api_test_support.h"
#include "tests/support/file_mode.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// The CPU time the calling thread has used so far.
std::chrono::microseconds threadCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  // Adds user and system time, so that attempts spent in system calls count as well as a loop in
  // user code.
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

FileLock::Error::Code failureOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const FileLock::Error& error) {
    return error.code();
  }
  // Reached only when the operation returned normally. The test is then already marked as failed,
  // and the code returned merely gives the function a value; exceptions of other types pass
  // through to the caller.
  ADD_FAILURE() << "no FileLock::Error";
  return FileLock::Error::Code::open;
}

TEST(FileLock, RunsTheOperationUnderTheLockAndReleasesIt) {
  testing::TempDir temp;
  auto clock = std::make_shared<SystemClock>();
  FileLock lock(temp / "auth.lock", clock);
  int result = lock.withLock(1s, [&] {
    // This attempt comes from the same process, so the lock has to keep out a second opening of
    // the file and not only other processes.
    EXPECT_FALSE(AdvisoryLock::tryAcquire(temp / "auth.lock").has_value()) << "held meanwhile";
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(testing::fileMode(temp / "auth.lock"), 0600);
  EXPECT_TRUE(AdvisoryLock::tryAcquire(temp / "auth.lock").has_value()) << "released after";

  EXPECT_THROW(lock.withLock(1s, []() -> int { throw std::runtime_error("failed inside"); }),
               std::runtime_error);
  EXPECT_TRUE(AdvisoryLock::tryAcquire(temp / "auth.lock").has_value()) << "released on failure";
}

TEST(FileLock, ALockFileInAMissingFolderFailsWithItsErrno) {
  testing::TempDir temp;
  auto clock = std::make_shared<SystemClock>();
  try {
    FileLock(temp / "missing" / "auth.lock", clock).withLock(1s, [] {});
    FAIL() << "no error";
  } catch (const FileLock::Error& error) {
    EXPECT_EQ(error, FileLock::Error::open(ENOENT));
  }
}

// Another process keeps the lock: the waiter sleeps on the clock between attempts, keeps trying
// until the deadline, and then gives up with timedOut.
TEST(FileLock, GivesUpAtTheDeadlineWhenAnotherProcessKeepsTheLock) {
  testing::TempDir temp;
  auto holder = testing::holdLockInAnotherProcess(temp / "auth.lock");
  auto clock = std::make_shared<testing::ManualClock>();
  FileLock lock(temp / "auth.lock", clock);
  auto waiting = std::async(std::launch::async, [&] {
    return failureOf([&] { lock.withLock(30s, [] { ADD_FAILURE() << "ran without the lock"; }); });
  });
  ASSERT_TRUE(clock->waitForSleepers(1));
  // Stops one poll interval short of the 30 s, so the waiter wakes, finds the lock still held and
  // must sleep again. The second advance brings the clock to exactly 30 s, where it has to give
  // up.
  clock->advance(30s - FileLock::pollInterval);
  ASSERT_TRUE(clock->waitForSleepers(1)) << "still waiting just before the deadline";
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock->advance(FileLock::pollInterval);
  EXPECT_EQ(waiting.get(), FileLock::Error::Code::timedOut);
}

// The same with the real clock: it takes about the deadline and almost no CPU time.
TEST(FileLock, WaitsForTheDeadlineWithoutSpinning) {
  testing::TempDir temp;
  auto holder = testing::holdLockInAnotherProcess(temp / "auth.lock");
  auto clock = std::make_shared<SystemClock>();
  FileLock lock(temp / "auth.lock", clock);
  const auto started = std::chrono::steady_clock::now();
  const auto cpu_before = threadCpuTime();
  EXPECT_EQ(failureOf([&] { lock.withLock(500ms, [] {}); }), FileLock::Error::Code::timedOut);
  // Elapsed time has only a lower bound, as a busy machine may overshoot it. The CPU bound is what
  // tells sleeping from spinning, since a busy loop could use nearly the whole 500 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_LT(threadCpuTime() - cpu_before, 200ms) << "about 25 attempts, not a busy loop";
}

TEST(FileLock, TakesTheLockOnceTheOtherProcessEnds) {
  testing::TempDir temp;
  auto holder = testing::holdLockInAnotherProcess(temp / "auth.lock");
  auto clock = std::make_shared<testing::ManualClock>();
  FileLock lock(temp / "auth.lock", clock);
  auto waiting =
      std::async(std::launch::async, [&] { return lock.withLock(30s, [] { return 1; }); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  holder.reset();  // the holder is killed and its lock goes with it
  // The holder has to be gone before the clock moves: this single advance wakes the waiter for one
  // attempt, and if that found the lock held it would sleep again with nobody to wake it.
  clock->advance(FileLock::pollInterval);
  EXPECT_EQ(waiting.get(), 1);
}

TEST(FileLock, AStoppedWaitEndsAsCancelled) {
  testing::TempDir temp;
  auto holder = testing::holdLockInAnotherProcess(temp / "auth.lock");
  auto clock = std::make_shared<testing::ManualClock>();
  FileLock lock(temp / "auth.lock", clock);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return failureOf([&] {
      lock.withLock(
          30s, [] {}, stop.get_token());
    });
  });
  ASSERT_TRUE(clock->waitForSleepers(1));
  // The clock is not advanced in this test, so the stop request alone has to end the sleep.
  stop.request_stop();
  EXPECT_EQ(waiting.get(), FileLock::Error::Code::cancelled);
}

}  // namespace
}  // namespace varnel
