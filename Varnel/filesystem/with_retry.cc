#include "Varnel/filesystem/with_retry.h"

#include "Varnel/api/retry_policy.h"
#include "Varnel/models/api_error.h"

namespace varnel {

std::optional<Instant> nextRetryAt(const std::exception_ptr& failure, int attempt, bool idempotent,
                                   std::optional<Instant> deadline, Instant now) noexcept {
  if (attempt + 1 >= NamespaceRetry::maximumCalls || !isTransient(failure, idempotent)) {
    return std::nullopt;
  }
  std::chrono::nanoseconds pause = NamespaceRetry::firstPause * (1 << attempt);
  try {
    std::rethrow_exception(failure);
  } catch (const APIError& error) {
    if (error.retryAfter) pause = *error.retryAfter;
  } catch (...) {
  }
  if (pause > NamespaceRetry::longestPause) return std::nullopt;
  // The pause is at most 5 s, so this cannot overflow for any instant a clock gives.
  Instant retryAt = now + pause;
  if (deadline && retryAt >= *deadline) return std::nullopt;
  return retryAt;
}

}  // namespace varnel
