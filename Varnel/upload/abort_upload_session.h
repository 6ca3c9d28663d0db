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

// What became of the session an abort was sent for.
enum class AbortOutcome {
  ended,       // the server ended it, or answered 404: it does not have it (any more)
  refused,     // the server answered with another error that asking again does not change
  unanswered,  // no answer that settles it: transient failures until it gave up, or a stop
};

// Sends DELETE "uploads/<uploadId>" (authenticated, no body; the answer's body is ignored) until
// one succeeds or it gives up. It gives up silently after the fourth failure, on a failure that
// `isTransient` (idempotent) does not call transient (a 404 among them), when the wait before the
// next try would exceed 5 seconds, and when `stop` is requested. Between tries it waits the
// server's "Retry-After" delay when the failure is an APIError carrying one, otherwise
// `baseDelay` × 2^(tries so far - 1): 1 s, 2 s, 4 s for a base delay of 1 s. Waits are sleeps on
// `clock`'s continuous time that `stop` ends. Blocks the calling thread; thread-safe as `api` and
// `clock` are; never throws. Tells how it ended, for a caller that keeps a session to abort again
// later; a caller that gives the session up may ignore it: `refused` is an APIError of a status
// that `isTransient` does not call transient, other than 404 and 401 (credentials refused, not
// the abort); every other failure is `unanswered`.
AbortOutcome abortUploadSession(const std::string& uploadId, std::chrono::nanoseconds baseDelay,
                                const APIClient& api, const Clock& clock,
                                std::stop_token stop = {}) noexcept;

}  // namespace varnel

#endif  // VARNEL_UPLOAD_ABORT_UPLOAD_SESSION_H_
