// Varnel/api/retry_policy.h
//
// The two decisions of every caller that repeats failed API calls: whether a failure may be
// retried at all, and how long the server asked it to wait.

#ifndef VARNEL_API_RETRY_POLICY_H_
#define VARNEL_API_RETRY_POLICY_H_

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

#include "Varnel/platform/base/date.h"

namespace varnel {

// Whether `error` may go away when the same call is sent again:
//   - APIError 503 or 429: always;
//   - APIError 500, 502, 504 or 408: only for an idempotent call;
//   - TransportError connectionLost, timedOut or cannotConnect: only for an idempotent call;
//   - everything else (other statuses, other transport kinds such as notConnected or cancelled,
//     APIClientError, store and decoding errors): never.
bool isTransient(const std::exception& error, bool idempotent);
bool isTransient(const std::exception_ptr& error, bool idempotent);

// The delay of a "Retry-After" value at `now`. Blanks, tabs and other Unicode space separators
// are trimmed at both ends (line breaks are not). A whole decimal number with an optional sign
// that fits in 64 bits is that many seconds (below 1: zero; beyond what the result holds: the
// largest delay); otherwise an IMF-fixdate gives the time from `now` to it (zero when it is not in
// the future). Anything else gives none.
std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value, Date now);

}  // namespace varnel

#endif  // VARNEL_API_RETRY_POLICY_H_
