/*
 * Turns each refusal either into a log line or into a count, by a budget per caller kept in one
 * map under a mutex. Lines are gathered under the lock and written after it is released, so that a
 * slow log sink does not hold up other threads at the mutex.
 */
#include "Tolvane/refusal_log.h"

#include <algorithm>
#include <utility>

#include "Varnel/platform/base/mutex.h"

namespace tolvane {

RefusalLog::RefusalLog(varnel::Logger logger, const varnel::Clock& clock)
    : logger_(std::move(logger)), clock_(clock) {}

std::string RefusalLog::leftOutLine(uid_t caller, long count) {
  return std::to_string(count) + (count == 1 ? " refusal" : " refusals") + " of uid " +
         std::to_string(caller) + (count == 1 ? " was" : " were") + " not logged";
}

void RefusalLog::log(uid_t caller, std::string_view message) {
  std::vector<std::string> lines;
  {
    varnel::MutexLock lock(mutex_);
    varnel::Instant now = clock_.monotonicNow();
    auto found = callers_.find(caller);
    if (found == callers_.end()) {
      lines = makeRoom(now);
      found = callers_.emplace(caller, Budget{now, now}).first;
    }
    Budget& budget = found->second;
    budget.lastRefusal = now;
    // A new window resets `logged` but not `leftOut`. With 25 refusals in one window, 20 are
    // logged and 5 counted; the caller's next refusal, once 60 seconds have passed since
    // windowStart, is logged and reports the 5.
    if (now >= budget.windowStart + window) {
      budget.windowStart = now;
      budget.logged = 0;
    }
    if (budget.logged == burst) {
      ++budget.leftOut;
    } else {
      ++budget.logged;
      std::string line(message);
      if (budget.leftOut > 0) {
        line += " (" + std::to_string(budget.leftOut) +
                (budget.leftOut == 1 ? " earlier refusal" : " earlier refusals") + " of uid " +
                std::to_string(caller) + " not logged)";
        budget.leftOut = 0;
      }
      lines.push_back(std::move(line));
    }
  }
  for (const std::string& line : lines) logger_.error(line);
}

std::vector<std::string> RefusalLog::makeRoom(varnel::Instant now) {
  std::vector<std::string> lines;
  if (callers_.size() < maxCallers) return lines;
  // Budgets whose window has passed with no count to report go first, all at once; only when there
  // are none is a single caller with a live window or an unreported count given up.
  std::erase_if(callers_, [&](const auto& entry) {
    return entry.second.leftOut == 0 && now >= entry.second.windowStart + window;
  });
  if (callers_.size() < maxCallers) return lines;
  auto oldest = std::min_element(
      callers_.begin(), callers_.end(),
      [](const auto& a, const auto& b) { return a.second.lastRefusal < b.second.lastRefusal; });
  if (oldest->second.leftOut > 0)
    lines.push_back(leftOutLine(oldest->first, oldest->second.leftOut));
  callers_.erase(oldest);
  return lines;
}

void RefusalLog::flush() {
  std::vector<std::string> lines;
  {
    varnel::MutexLock lock(mutex_);
    for (auto& [caller, budget] : callers_) {
      if (budget.leftOut == 0) continue;
      lines.push_back(leftOutLine(caller, budget.leftOut));
      // Only the count is cleared: `logged` stays, so a caller that has used its budget still
      // waits for its window to pass.
      budget.leftOut = 0;
    }
  }
  for (const std::string& line : lines) logger_.error(line);
}

std::size_t RefusalLog::callersKept() const {
  varnel::MutexLock lock(mutex_);
  return callers_.size();
}

}  // namespace tolvane
