#include "Varnel/api/token_refresher.h"

#include <exception>

#include "Varnel/api/api_client.h"
#include "Varnel/api/api_client_error.h"
#include "Varnel/models/api_error.h"

namespace varnel {

TokenRefresher::TokenRefresher(std::optional<FileLock> lock, std::function<void()> onSignedOut)
    : lock_(std::move(lock)), on_signed_out_(std::move(onSignedOut)) {}

AuthTokens TokenRefresher::refresh(const std::optional<std::string>& staleAccessToken,
                                   const APIClient& client, std::stop_token stop) {
  std::promise<AuthTokens> outcome;
  std::shared_future<AuthTokens> flight;
  {
    std::lock_guard lock(mutex_);
    if (in_flight_) {
      flight = *in_flight_;
    } else {
      in_flight_ = outcome.get_future().share();
    }
  }
  if (flight.valid()) return flight.get();  // joined: the outcome of the refresh running now

  AuthTokens tokens;
  std::exception_ptr failure;
  try {
    tokens = refreshUnderLock(staleAccessToken, client, stop);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // Idle again before anyone hears the outcome: the next 401 starts a new refresh.
    std::lock_guard lock(mutex_);
    in_flight_.reset();
  }
  if (failure) {
    outcome.set_exception(failure);
    std::rethrow_exception(failure);
  }
  outcome.set_value(tokens);
  return tokens;
}

AuthTokens TokenRefresher::refreshUnderLock(const std::optional<std::string>& staleAccessToken,
                                            const APIClient& client,
                                            const std::stop_token& stop) const {
  if (!lock_) return refreshStored(staleAccessToken, client, stop);
  return lock_->withLock(
      lockTimeout, [&] { return refreshStored(staleAccessToken, client, stop); }, stop);
}

AuthTokens TokenRefresher::refreshStored(const std::optional<std::string>& staleAccessToken,
                                         const APIClient& client,
                                         const std::stop_token& stop) const {
  std::optional<AuthTokens> stored = client.tokenStore().load();
  if (!stored) throw APIClientError::notSignedIn();
  // Another thread or process refreshed since the caller's token was refused: take its pair.
  if (staleAccessToken && *staleAccessToken != stored->accessToken) return *stored;
  AuthTokens fresh;
  try {
    fresh = client.refreshTokens(stored->refreshToken, stop);
  } catch (const APIError& error) {
    if (error.status != 401 && error.status != 403) throw;
    try {
      client.tokenStore().clear();
    } catch (...) {
      // Signed out either way: the refresh token is dead, whatever the store kept.
    }
    if (on_signed_out_) on_signed_out_();
    throw APIClientError::notSignedIn();
  }
  client.tokenStore().save(fresh);
  return fresh;
}

}  // namespace varnel
