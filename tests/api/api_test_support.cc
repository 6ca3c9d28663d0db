/*
 * Detects that a child process owns a lock by trying to take the same lock here until an attempt
 * fails.
 */
#include "tests/api/api_test_support.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "Varnel/platform/os/advisory_lock.h"

namespace varnel::testing {

std::unique_ptr<ChildProcess> holdLockInAnotherProcess(const std::filesystem::path& lockFile) {
  auto holder =
      std::make_unique<ChildProcess>(LOCK_HOLDER, std::vector<std::string>{lockFile.string()});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Success means the holder has not got it yet; the temporary lock is gone before the sleep,
  // leaving the file free.
  while (AdvisoryLock::tryAcquire(lockFile).has_value()) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the lock holder did not take the lock");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return holder;
}

}  // namespace varnel::testing
