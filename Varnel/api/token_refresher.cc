/*
 * Replaces a refused access token while keeping concurrent callers from each sending a refresh.
 * The first caller publishes its task in inFlight_ and runs it; those who find one there wait on
 * it instead. The running task takes the file lock if there is one, then loads, compares,
 * refreshes and saves as one step. inFlight_ is the only state that changes, and mutex_ is held
 * just to look at or set it.
 */
#include "Varnel/api/token_refresher.h"

#include "Varnel/api/api_client.h"
#include "Varnel/api/api_client_error.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/base/cleanup.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"

namespace varnel {

TokenRefresher::TokenRefresher(std::optional<FileLock> lock, std::function<void()> onSignedOut)
    : lock_(std::move(lock)), onSignedOut_(std::move(onSignedOut)) {}

AuthTokens TokenRefresher::refresh(const std::optional<std::string>& staleAccessToken,
                                   const APIClient& client, std::stop_token stop) {
  SharedTask<AuthTokens> flight;
  bool joined = false;
  {
    // Looking and publishing share one hold of the mutex, so two callers cannot both become the
    // starter.
    MutexLock lock(mutex_);
    if (inFlight_) {
      flight = *inFlight_;
      joined = true;
    } else {
      inFlight_ = flight;
    }
  }
  if (joined) {
    try {
      return flight.wait(stop);  // the outcome of the refresh running now
    } catch (const CancellationError&) {
      throw TransportError(TransportError::Kind::cancelled, "stopped waiting for a token refresh");
    }
  }

  // Idle again before anyone hears the outcome: the next 401 starts a new refresh.
  auto becomeIdle = [this] {
    MutexLock lock(mutex_);
    inFlight_.reset();
  };
  flight.run(
      [&](const std::stop_token& ownStop) {
        // Runs on a throw as well; otherwise a failed task would stay in inFlight_ and later calls
        // would join its old failure.
        Cleanup idleAfterwards(becomeIdle);
        return refreshUnderLock(staleAccessToken, client, ownStop);
      },
      std::move(stop));
  return flight.wait();
}

AuthTokens TokenRefresher::refreshUnderLock(const std::optional<std::string>& staleAccessToken,
                                            const APIClient& client,
                                            const std::stop_token& stop) const {
  if (!lock_) return refreshStored(staleAccessToken, client, stop);
  // The load is inside the lock too, so a process that waited sees the pair the previous holder
  // saved.
  return lock_->withLock(
      lockTimeout, [&] { return refreshStored(staleAccessToken, client, stop); }, stop);
}

AuthTokens TokenRefresher::refreshStored(const std::optional<std::string>& staleAccessToken,
                                         const APIClient& client,
                                         const std::stop_token& stop) const {
  std::optional<AuthTokens> stored = client.tokenStore().load();
  // With a stale token "A" and "B" stored, "B" is returned; without a stale token the refresh is
  // always sent.
  if (!stored) throw APIClientError::notSignedIn();
  // Another thread or process refreshed since the caller's token was refused: take its pair.
  if (staleAccessToken && *staleAccessToken != stored->accessToken) return *stored;
  AuthTokens fresh;
  try {
    fresh = client.refreshTokens(stored->refreshToken, stop);
  } catch (const APIError& error) {
    // Other statuses do not prove the refresh token dead, so the user stays signed in.
    if (error.status != 401 && error.status != 403) throw;
    try {
      client.tokenStore().clear();
    } catch (...) {
      // Signed out either way: the refresh token is dead, whatever the store kept.
    }
    if (onSignedOut_) onSignedOut_();
    throw APIClientError::notSignedIn();
  }
  client.tokenStore().save(fresh);
  return fresh;
}

}  // namespace varnel
