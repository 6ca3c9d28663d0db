// Varnel/upload/abort_upload_session.h
//
// The best-effort end of a server-side upload session that is no longer wanted: DELETE
// "uploads/<id>", tried again a few times while the server says it is busy, and never a failure
// for the caller, who has nothing left to do about a session it gives up.

#ifndef VARNEL_UPLOAD_ABORT_UPLOAD_SESSION_H_
#define VARNEL_UPLOAD_ABORT_UPLOAD_SESSION_H_

#include <chrono>
#include <stop_token>
#include <string>

#include "Varnel/api/api_client.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// How often abortUploadSession sends the DELETE at most.
inline constexpr int kAbortTries = 4;
// The longest wait between two tries; a server that asks for a longer one is not waited for.
inline constexpr std::chrono::seconds kLongestAbortWait{5};

// Sends DELETE "uploads/<uploadId>" (authenticated, no body; the answer's body is ignored) until
// one succeeds or it gives up. It gives up silently after the fourth failure, on a failure that
// `isTransient` (idempotent) does not call transient (a 404 among them), when the wait before the
// next try would exceed 5 seconds, and when `stop` is requested. Between tries it waits the
// server's "Retry-After" delay when the failure is an APIError carrying one, otherwise
// `baseDelay` × 2^(tries so far - 1): 1 s, 2 s, 4 s for a base delay of 1 s. Waits are sleeps on
// `clock`'s continuous time that `stop` ends. Blocks the calling thread; thread-safe as `api` and
// `clock` are; never throws.
void abortUploadSession(const std::string& uploadId, std::chrono::nanoseconds baseDelay,
                        const APIClient& api, const Clock& clock,
                        std::stop_token stop = {}) noexcept;

}  // namespace varnel

#endif  // VARNEL_UPLOAD_ABORT_UPLOAD_SESSION_H_
