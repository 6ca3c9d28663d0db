// Tolvane/refusal_log.h
//
// The error lines of refused requests and connections, with a budget per caller: any local user
// can send refusals as fast as the helper answers them, so each caller may log at most `burst`
// lines in any `window`, and the lines left out are counted per caller. One caller's flood never
// hides another caller's first refusal. The count of a caller's left-out lines is logged with its
// next line, or when the caller is forgotten, or at `flush` (before the helper exits).

#ifndef TOLVANE_REFUSAL_LOG_H_
#define TOLVANE_REFUSAL_LOG_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"

namespace tolvane {

// Thread-safe.
class RefusalLog final {
 public:
  // Lines one caller may log in any `window`.
  static constexpr int burst = 20;
  static constexpr std::chrono::seconds window{60};
  // Callers whose budget is kept at once. Callers are uids, and a user with subordinate uids can
  // connect under thousands of them; when a new caller comes and this many are kept, a caller whose
  // window has passed with nothing left out is forgotten (nothing is lost: it would start afresh),
  // else the one that was refused longest ago, whose left-out count is logged first.
  static constexpr std::size_t maxCallers = 64;

  // `clock` must outlive the log; windows are measured on its monotonic time.
  RefusalLog(varnel::Logger logger, const varnel::Clock& clock);

  // Logs `message` at error level as a refusal of `caller`'s, unless the caller has used its
  // budget; then counts it instead. The next line logged for the caller ends with
  // " (N earlier refusals of uid <caller> not logged)".
  void log(uid_t caller, std::string_view message);

  // Logs "N refusals of uid <caller> were not logged" ("1 refusal ... was") for every caller with
  // lines left out, at error level, and forgets those counts.
  void flush();

  // How many callers' budgets are kept now (at most maxCallers).
  std::size_t callersKept() const;

 private:
  struct Budget {
    varnel::Instant windowStart;
    varnel::Instant lastRefusal;
    int logged = 0;    // lines logged in the window that began at windowStart
    long leftOut = 0;  // lines left out since the last line logged
  };

  // Makes room for one more caller; gives the lines to log for callers it forgets.
  std::vector<std::string> makeRoom(varnel::Instant now) REQUIRES(mutex_);
  static std::string leftOutLine(uid_t caller, long count);

  // Constant after construction.
  const varnel::Logger logger_;
  const varnel::Clock& clock_;

  mutable varnel::Mutex mutex_;
  std::map<uid_t, Budget> callers_ GUARDED_BY(mutex_);
};

}  // namespace tolvane

#endif  // TOLVANE_REFUSAL_LOG_H_
