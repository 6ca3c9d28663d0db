/*
 * Takes the lock by alternating non-blocking tries with sleeps on the injected clock, and turns a
 * failure to open or lock, a passed deadline or a stop into the matching Error.
 */
#include "Varnel/api/file_lock.h"

#include <optional>

#include "Varnel/platform/base/error_number_text.h"

namespace varnel {

FileLock::FileLock(std::filesystem::path url, std::shared_ptr<const Clock> clock)
    : url_(std::move(url)), clock_(std::move(clock)) {}

AdvisoryLock FileLock::acquire(std::chrono::nanoseconds timeout, std::stop_token stop) const {
  const Instant deadline = clock_->monotonicNow() + timeout;
  while (true) {
    std::optional<AdvisoryLock> held;
    try {
      held = AdvisoryLock::tryAcquire(url_);
    } catch (const std::filesystem::filesystem_error& error) {
      throw Error::open(error.code().value());
    }
    if (held) return std::move(*held);
    // Tested only after a failed try, so a zero timeout still makes one attempt and a lock freed
    // during the last sleep is taken.
    if (clock_->monotonicNow() >= deadline) throw Error::timedOut();
    // The sleep is not cut to the time left: a 50 ms timeout tries at about 0, 20, 40 and 60 ms
    // before timedOut.
    if (!clock_->sleepFor(pollInterval, stop)) throw Error::cancelled();
  }
}

FileLock::Error::Error(Code code, std::int32_t errorNumber, std::string description)
    : code_(code), errorNumber_(errorNumber), description_(std::move(description)) {}

FileLock::Error FileLock::Error::open(std::int32_t errorNumber) {
  return Error(Code::open, errorNumber,
               "cannot open or lock the lock file: " + errorNumberText(errorNumber));
}

FileLock::Error FileLock::Error::timedOut() {
  return Error(Code::timedOut, 0, "the lock file stayed locked past the deadline");
}

FileLock::Error FileLock::Error::cancelled() {
  return Error(Code::cancelled, 0, "the wait for the lock file was cancelled");
}

}  // namespace varnel
