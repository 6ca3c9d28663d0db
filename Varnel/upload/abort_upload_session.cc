#include "Varnel/upload/abort_upload_session.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "Varnel/api/retry_policy.h"
#include "Varnel/models/api_error.h"

namespace varnel {
namespace {

// The wait before the try after `attempt` (0 for the first) failed with `error`, or none when the
// error is not worth another try.
std::optional<std::chrono::nanoseconds> waitAfter(const std::exception_ptr& error, int attempt,
                                                  std::chrono::nanoseconds baseDelay) {
  if (attempt == kAbortTries - 1 || !isTransient(error, true)) return std::nullopt;
  std::chrono::nanoseconds delay = baseDelay * (std::int64_t{1} << attempt);
  try {
    std::rethrow_exception(error);
  } catch (const APIError& apiError) {
    if (apiError.retryAfter) delay = *apiError.retryAfter;
  } catch (...) {
  }
  if (delay > kLongestAbortWait) return std::nullopt;
  return delay;
}

// What the failure `error` says of the session, when it is the last one.
AbortOutcome outcomeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const APIError& apiError) {
    if (apiError.status == 404) return AbortOutcome::ended;
    // A 401 refused the credentials, not the abort (as for an upload, asked again later).
    if (apiError.status != 401 && !isTransient(error, true)) return AbortOutcome::refused;
  } catch (...) {
  }
  return AbortOutcome::unanswered;
}

}  // namespace

AbortOutcome abortUploadSession(const std::string& uploadId, std::chrono::nanoseconds baseDelay,
                                const APIClient& api, const Clock& clock,
                                std::stop_token stop) noexcept {
  for (int attempt = 0; attempt < kAbortTries; ++attempt) {
    std::exception_ptr error;
    try {
      api.abortUpload(uploadId, stop);
      return AbortOutcome::ended;
    } catch (...) {
      error = std::current_exception();
    }
    try {
      std::optional<std::chrono::nanoseconds> wait = waitAfter(error, attempt, baseDelay);
      if (!wait) return outcomeOf(error);
      if (!clock.sleepFor(*wait, stop)) return AbortOutcome::unanswered;
    } catch (...) {
      return AbortOutcome::unanswered;  // a clock that cannot sleep ends the tries as a stop does
    }
  }
  return AbortOutcome::unanswered;
}

}  // namespace varnel
