#include "Varnel/api/token_refresher.h"

#include <utility>

#include "Varnel/api/api_client.h"
#include "Varnel/api/api_client_error.h"
#include "Varnel/api/token_store.h"

namespace varnel {

TokenRefresher::TokenRefresher(std::optional<std::filesystem::path> lockFile,
                               std::function<void()> onSignedOut)
    : lock_file_(std::move(lockFile)), on_signed_out_(std::move(onSignedOut)) {}

AuthTokens TokenRefresher::refresh(const std::optional<std::string>& /*staleAccessToken*/,
                                   const APIClient& client) {
  std::optional<AuthTokens> stored = client.tokenStore().load();
  if (!stored) throw APIClientError::notSignedIn();
  AuthTokens tokens = client.refreshTokens(stored->refreshToken);
  client.tokenStore().save(tokens);
  return tokens;
}

}  // namespace varnel
