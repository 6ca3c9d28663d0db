/*
 * Checks a file lock that lasts as long as the object holding it: tryAcquire comes back empty
 * while another holder exists, and acquire waits. The lock file itself stays behind after release.
 */
#include "Varnel/platform/os/advisory_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AdvisoryLock, ASecondHolderIsRefusedUntilTheFirstReleases) {
  testing::TempDir temp;
  fs::path file = temp / "auth.lock";
  {
    AdvisoryLock held = AdvisoryLock::acquire(file);
    EXPECT_FALSE(AdvisoryLock::tryAcquire(file).has_value());
  }
  EXPECT_TRUE(AdvisoryLock::tryAcquire(file).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(AdvisoryLock, AcquireWaitsForTheHolder) {
  testing::TempDir temp;
  fs::path file = temp / "lock";
  std::atomic<bool> released{false};
  std::optional<AdvisoryLock> held = AdvisoryLock::acquire(file);
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    // The flag is set before the lock is dropped. In the other order the waiting thread could get
    // the lock and read the flag while it is still false.
    released = true;
    held.reset();
  });
  AdvisoryLock mine = AdvisoryLock::acquire(file);
  EXPECT_TRUE(released);
}

TEST(AdvisoryLock, RefusesALockFileThatIsASymbolicLink) {
  testing::TempDir temp;
  fs::create_symlink(temp / "elsewhere", temp / "lock");
  EXPECT_THROW(AdvisoryLock::acquire(temp / "lock"), fs::filesystem_error);
  // The link dangles, so a lock that followed it would have created its target.
  EXPECT_FALSE(fs::exists(temp / "elsewhere"));
}

}  // namespace
}  // namespace varnel
