// The account and sign-in operations of APIClient.

#include <map>

#include "Varnel/api/api_client.h"
#include "Varnel/api/auth_bodies.h"

namespace varnel {
namespace {

// The bodies of these calls are objects of text values built from a map.
using TextBody = std::map<std::string, std::string>;

}  // namespace

// The shared ending of signIn, signUp and exchangeDesktopCode. The `false` sends the request
// without a signed-in user, because these calls are how tokens are obtained in the first place.
AuthResponse APIClient::signInWith(const Request& request, const std::stop_token& stop) const {
  AuthResponse response = send<AuthResponse>(request, false, stop);
  // Reached only when `send` has returned: a refused or failed sign-in throws before this line and
  // leaves the stored tokens as they were.
  tokenStore_->save(response.tokens);
  return response;
}

AuthResponse APIClient::signIn(const std::string& email, const std::string& password,
                               std::stop_token stop) const {
  return signInWith(
      Request::post("auth/sign-in", TextBody{{"email", email}, {"password", password}}), stop);
}

AuthResponse APIClient::signUp(const std::string& name, const std::string& email,
                               const std::string& password, std::stop_token stop) const {
  return signInWith(
      Request::post("auth/sign-up",
                    TextBody{{"name", name}, {"email", email}, {"password", password}}),
      stop);
}

void APIClient::signOut(std::stop_token stop) const {
  // With nothing stored there is no refresh token to hand to the server, so the request is
  // skipped.
  if (tokenStore_->load()) {
    try {
      performAuthenticated(
          [](const AuthTokens& tokens) {
            // The refresh token is read from the tokens given to this builder, not captured from
            // the load above, so the body follows whichever pair performAuthenticated passes in.
            return Request::post("auth/sign-out", TextBody{{"refreshToken", tokens.refreshToken}});
          },
          stop);
    } catch (const std::exception&) {
      // Signing out goes on whatever the server said, or whether it could be reached at all.
    }
  }
  // Must come after the request, which still needs the stored tokens.
  tokenStore_->clear();
}

User APIClient::fetchCurrentUser(std::stop_token stop) const {
  return send<User>(Request::bare("GET", "auth/me"), true, std::move(stop));
}

std::string APIClient::authorizeDesktop(const std::string& codeChallenge,
                                        const std::string& deviceName, std::stop_token stop) const {
  Request request =
      Request::post("auth/desktop/authorize",
                    TextBody{{"codeChallenge", codeChallenge}, {"deviceName", deviceName}});
  return send<DesktopAuthorizeResponse>(request, true, std::move(stop)).code;
}

AuthResponse APIClient::exchangeDesktopCode(const std::string& code,
                                            const std::string& codeVerifier,
                                            const std::optional<std::string>& appVersion,
                                            std::stop_token stop) const {
  TextBody body{{"code", code}, {"codeVerifier", codeVerifier}};
  // Without a version the key is left out of the body altogether, rather than sent as empty text.
  if (appVersion) body.emplace("appVersion", *appVersion);
  return signInWith(Request::post("auth/desktop/token", body), stop);
}

void APIClient::refreshSession(std::stop_token stop) const {
  std::optional<AuthTokens> stored = tokenStore_->load();
  // The refresher is told which access token was in the store at this moment, or nothing when the
  // store is empty, and what follows from either is left to it.
  refresher_->refresh(stored ? std::optional(stored->accessToken) : std::nullopt, *this,
                      std::move(stop));
}

}  // namespace varnel
