// Varnel/api/file_lock.h
//
// The cross-process exclusion around token refresh: an exclusive advisory lock (flock) on one file
// of the shared container ("auth.lock"), tried without blocking and polled every 20 ms on the
// continuous clock until a deadline. The file's content is never read or written and the file is
// never deleted; it only carries the lock, which its process loses however it ends.

#ifndef VARNEL_API_FILE_LOCK_H_
#define VARNEL_API_FILE_LOCK_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "Varnel/platform/os/advisory_lock.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// A plain value: the lock file and the clock its waits run on. Safe to use
// from any thread; each acquisition opens the file anew, so two holders in one process exclude
// each other as two processes do.
class FileLock final {
 public:
  class Error;

  // The time between two attempts to take a lock that another holder has.
  static constexpr std::chrono::milliseconds pollInterval{20};

  FileLock(std::filesystem::path url, std::shared_ptr<const Clock> clock);

  const std::filesystem::path& url() const { return url_; }

  // Takes the lock: opens the file (created with mode 0600 when missing, never through a symbolic
  // link) and tries the lock at once and then after each pollInterval of sleep on the clock, until
  // it is held or the clock's monotonic time reaches now + `timeout`. The returned value holds the
  // lock until it is destroyed. Throws Error: open (with the errno) when the file cannot be opened
  // or flock fails otherwise than because of another holder, timedOut when the deadline passed,
  // cancelled when `stop` was requested during a wait.
  AdvisoryLock acquire(std::chrono::nanoseconds timeout, std::stop_token stop = {}) const;

  // Runs `operation` while holding the lock (acquired as above) and returns its result; the lock
  // is released when the operation returns or throws, and its failure passes through.
  template <typename Operation>
  auto withLock(std::chrono::nanoseconds timeout, Operation&& operation,
                std::stop_token stop = {}) const {
    AdvisoryLock held = acquire(timeout, std::move(stop));
    return std::forward<Operation>(operation)();
  }

 private:
  std::filesystem::path url_;
  std::shared_ptr<const Clock> clock_;
};

// Why the lock was not taken. Comparable; what() is a developer's description.
class FileLock::Error final : public std::exception {
 public:
  enum class Code {
    open,       // the file could not be opened or locked (payload: the errno)
    timedOut,   // another holder kept the lock past the deadline
    cancelled,  // the wait was stopped (through its stop token)
  };

  static Error open(std::int32_t errorNumber);
  static Error timedOut();
  static Error cancelled();

  Code code() const { return code_; }
  // The errno of `open`; 0 for the other cases.
  std::int32_t errorNumber() const { return errorNumber_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.errorNumber_ == b.errorNumber_;
  }

 private:
  Error(Code code, std::int32_t errorNumber, std::string description);

  Code code_;
  std::int32_t errorNumber_;
  std::string description_;
};

}  // namespace varnel

#endif  // VARNEL_API_FILE_LOCK_H_
