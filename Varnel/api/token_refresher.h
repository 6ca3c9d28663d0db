// Varnel/api/token_refresher.h
//
// Obtains a new bearer token pair when the server refuses the access token. Owned by one
// APIClient, which calls it after a 401.

#ifndef VARNEL_API_TOKEN_REFRESHER_H_
#define VARNEL_API_TOKEN_REFRESHER_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Varnel/models/auth_response.h"

namespace varnel {

class APIClient;

class TokenRefresher final {
 public:
  // `lockFile`: the file that serialises refreshes between processes, when the client has one;
  // `onSignedOut`: called when the server refuses the refresh token.
  TokenRefresher(std::optional<std::filesystem::path> lockFile, std::function<void()> onSignedOut);

  // The current token pair after a refresh: loads the stored pair (APIClientError::notSignedIn
  // when there is none), sends its refresh token to "auth/refresh" and saves the new pair. Throws
  // the store's errors and everything `APIClient::refreshTokens` throws.
  AuthTokens refresh(const std::optional<std::string>& staleAccessToken, const APIClient& client);

 private:
  std::optional<std::filesystem::path> lock_file_;
  std::function<void()> on_signed_out_;
};

}  // namespace varnel

#endif  // VARNEL_API_TOKEN_REFRESHER_H_
