// Varnel/api/api_client.h
//
// The one HTTP pipeline through which the library talks to the drive's REST API. Endpoint
// operations describe their call as a Request; the client builds the HTTP request, adds the bearer
// token, sends it, repairs one expired access token through its TokenRefresher, turns every
// failure into one error model and decodes the answer.
//
// Failure model of every sending operation:
//   - APIError: the server answered with a status outside 200-299; `status` is the HTTP status,
//     `message` and `code` come from the JSON body (or the status's reason phrase and no code when
//     the body is no error object), `retryAfter` from the "Retry-After" field.
//   - APIClientError::notSignedIn: an authenticated call without stored tokens (nothing is sent),
//     a refresh token the server refused, or a second 401 on a "keys/" path.
//   - APIClientError::invalidResponse: a successful answer that does not decode (`send`).
//   - TransportError: no answer came (offline, time-out, connection lost, cancelled).
//   - the token store's own errors, unchanged.
// Nothing is retried here but the one call after a refreshed token; callers decide with
// `isTransient` and `APIError::retryAfter` (retry_policy.h).
//
// The client is immutable after construction and safe to use from any number of threads; every
// sending operation blocks the calling thread until the answer is in and ends early, with
// TransportError::cancelled, when `stop` is requested.

#ifndef VARNEL_API_API_CLIENT_H_
#define VARNEL_API_API_CLIENT_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Varnel/api/api_client_error.h"
#include "Varnel/api/request.h"
#include "Varnel/api/token_refresher.h"
#include "Varnel/api/token_store.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/models/auth_response.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

class APIClient final {
 public:
  // The idle time-out of every request the client builds.
  static constexpr std::chrono::seconds kRequestTimeout{60};

  // `lockFile`: the file through which processes take turns to refresh tokens (the app group's
  // "auth.lock"); none for a client alone. `onSignedOut` runs when the server refuses the refresh
  // token. `clock` gives the time against which "Retry-After" dates are read.
  APIClient(Url baseURL, std::shared_ptr<TokenStore> tokenStore,
            std::shared_ptr<HTTPTransport> session,
            std::optional<std::filesystem::path> lockFile = std::nullopt,
            std::function<void()> onSignedOut = {},
            std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());
  ~APIClient();

  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const Url& baseURL() const { return base_url_; }
  TokenStore& tokenStore() const { return *token_store_; }
  HTTPTransport& session() const { return *session_; }
  TokenRefresher& refresher() const { return *refresher_; }

  // True when the token store holds a pair; a store that throws counts as signed out.
  bool isSignedIn() const;

  // The HTTP request of `request`: the path appended to the base address (characters that a path
  // cannot hold, "?" and "#" among them, percent-encoded), the query items when there are any,
  // "Accept: application/json", the extra header fields (replacing fields of the same name), and
  // the body with "Content-Type: application/json" when there is one. Idle time-out 60 s.
  HTTPRequest makeURLRequest(const Request& request) const;

  // Sends `request` and returns the body of its 2xx answer. Authenticated calls carry the stored
  // access token and, after a 401, ask the refresher for a new pair and send once more.
  Bytes perform(const Request& request, bool authenticated, std::stop_token stop = {}) const;

  // Sends `request` as it is and returns the body of a 2xx answer; any other status becomes an
  // APIError as described above.
  Bytes transmit(const HTTPRequest& request, std::stop_token stop = {}) const;

  // `perform`, then the answer decoded as `Answer` (an optional answer reads JSON null as none).
  // A body that does not decode fails with APIClientError::invalidResponse whose text is the
  // request path, ": " and the decoding error.
  template <typename Answer>
  Answer send(const Request& request, bool authenticated, std::stop_token stop = {}) const {
    Bytes body = perform(request, authenticated, std::move(stop));
    try {
      return APICoding::decode<Answer>(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    } catch (const DecodingError& error) {
      throw APIClientError::invalidResponse(request.path + ": " + error.what());
    }
  }

  // POST "auth/refresh" with {"refreshToken": ...}, unauthenticated; the new pair, not saved.
  AuthTokens refreshTokens(const std::string& refreshToken, std::stop_token stop = {}) const;

  // Account and sign-in (api_client_auth.cc). The operations that obtain tokens save them in the
  // token store before they return, so that every process sharing the store is signed in; when the
  // save fails, the operation fails with the store's error and the answer is dropped. A refusal of
  // the server is an APIError, and nothing is saved then.

  // POST "auth/sign-in" with {"email", "password"}, unauthenticated.
  AuthResponse signIn(const std::string& email, const std::string& password,
                      std::stop_token stop = {}) const;

  // POST "auth/sign-up" with {"name", "email", "password"}, unauthenticated.
  AuthResponse signUp(const std::string& name, const std::string& email,
                      const std::string& password, std::stop_token stop = {}) const;

  // Ends the session: when a pair is stored, POST "auth/sign-out" (authenticated) with the refresh
  // token of the pair that the call goes out with (after a refresh, the new one, so that the token
  // the server revokes is the one the store held); then clears the store in every case. The
  // outcome of the call is not reported: only a store that cannot be read or cleared fails this.
  void signOut(std::stop_token stop = {}) const;

  // GET "auth/me", authenticated.
  User fetchCurrentUser(std::stop_token stop = {}) const;

  // POST "auth/desktop/authorize" with {"codeChallenge", "deviceName"}, authenticated: approves a
  // desktop sign-in from this signed-in client; returns the one-time code.
  std::string authorizeDesktop(const std::string& codeChallenge, const std::string& deviceName,
                               std::stop_token stop = {}) const;

  // POST "auth/desktop/token" with {"code", "codeVerifier"} and "appVersion" only when given,
  // unauthenticated.
  AuthResponse exchangeDesktopCode(const std::string& code, const std::string& codeVerifier,
                                   const std::optional<std::string>& appVersion = std::nullopt,
                                   std::stop_token stop = {}) const;

  // Forces a refresh of the stored pair through the refresher (with the stored access token as
  // the stale one). Throws APIClientError::notSignedIn when nothing is stored, and what
  // TokenRefresher::refresh throws.
  void refreshSession(std::stop_token stop = {}) const;

 private:
  // The authenticated send with its one refresh: `build` makes the request from the token pair it
  // goes out with (the stored pair, then the refreshed one), so that a body can carry a token of
  // the pair that is current when it is sent.
  Bytes performAuthenticated(const std::function<Request(const AuthTokens&)>& build,
                             const std::stop_token& stop) const;
  // Sends `request` unauthenticated, saves the tokens of its AuthResponse and returns it.
  AuthResponse signInWith(const Request& request, const std::stop_token& stop) const;
  Bytes transmitWithTokens(const Request& request, const AuthTokens& tokens,
                           const std::stop_token& stop) const;

  const Url base_url_;
  const std::shared_ptr<TokenStore> token_store_;
  const std::shared_ptr<HTTPTransport> session_;
  const std::unique_ptr<TokenRefresher> refresher_;
  const std::shared_ptr<const Clock> clock_;
};

}  // namespace varnel

#endif  // VARNEL_API_API_CLIENT_H_
