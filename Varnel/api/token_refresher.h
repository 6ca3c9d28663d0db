// Varnel/api/token_refresher.h
//
// Obtains a new bearer token pair when the server refuses the access token, so that each expiry
// leads to one call of "auth/refresh" across all of the product's processes:
//   - within a process, concurrent refreshes join the one in flight and share its outcome;
//   - across processes, the refresh runs under the lock file "auth.lock" (FileLock), and a process
//     that waited for the lock and finds a stored access token other than its stale one takes it
//     instead of refreshing again;
//   - a refresh token refused by the server (401 or 403) signs the user out: the stored pair is
//     deleted and the host's sign-out callback runs, once per refusal.
// Owned by one APIClient, which calls it after a 401; the sync engine calls it directly when its
// event stream is answered with 401.

#ifndef VARNEL_API_TOKEN_REFRESHER_H_
#define VARNEL_API_TOKEN_REFRESHER_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Varnel/api/file_lock.h"
#include "Varnel/models/auth_response.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/shared_task.h"

namespace varnel {

class APIClient;

// Safe for concurrent use from any number of threads. The refresh runs on the thread of the caller
// that started it, with that caller's stop token, as a SharedTask; callers that arrive meanwhile
// wait on that task and share its outcome, a cancellation of the starter included. A joiner whose
// own stop token is requested stops waiting at once (TransportError::cancelled) while the refresh
// goes on for everyone else. No lock of the refresher is held across the network call, the store or
// the lock file.
class TokenRefresher final {
 public:
  // How long a refresh waits for another process that holds the lock file.
  static constexpr std::chrono::seconds lockTimeout{30};

  // `lock`: the cross-process lock, when the client has a lock file. `onSignedOut`: called when
  // the server refuses the refresh token (may be empty); it runs on the refreshing thread while
  // the lock file is still held.
  TokenRefresher(std::optional<FileLock> lock, std::function<void()> onSignedOut);

  TokenRefresher(const TokenRefresher&) = delete;
  TokenRefresher& operator=(const TokenRefresher&) = delete;

  // The current token pair. Joins the refresh in flight in this process when there is one (its
  // pair or its failure is also this call's). Otherwise, under the lock file: loads the stored
  // pair (APIClientError::notSignedIn when there is none); when `staleAccessToken` is given and
  // the stored access token differs from it, returns the stored pair without a network call;
  // otherwise sends the stored refresh token to "auth/refresh", saves the answer and returns it.
  //
  // Throws: TransportError::cancelled when this call joined a refresh in flight and `stop` was
  // requested before that refresh ended; APIClientError::notSignedIn when the server refused the
  // refresh token with 401 or 403 (the store is then cleared, a failure of that ignored, and
  // `onSignedOut` has run); FileLock::Error when the lock file cannot be opened or stays locked for
  // `lockTimeout`, or `stop` is requested while waiting for it; the store's errors; and every other
  // failure of the refresh call (transport errors, other APIErrors), with the stored pair left as
  // it was.
  AuthTokens refresh(const std::optional<std::string>& staleAccessToken, const APIClient& client,
                     std::stop_token stop = {});

 private:
  AuthTokens refreshUnderLock(const std::optional<std::string>& staleAccessToken,
                              const APIClient& client, const std::stop_token& stop) const;
  AuthTokens refreshStored(const std::optional<std::string>& staleAccessToken,
                           const APIClient& client, const std::stop_token& stop) const;

  // Constant after construction.
  const std::optional<FileLock> lock_;
  const std::function<void()> onSignedOut_;

  Mutex mutex_;
  // The refresh now running in this process.
  std::optional<SharedTask<AuthTokens>> inFlight_ GUARDED_BY(mutex_);
};

}  // namespace varnel

#endif  // VARNEL_API_TOKEN_REFRESHER_H_
