/*
 * Turns a Request into an HTTP exchange and hands back either the body of a 2xx answer or an
 * exception. Unauthenticated calls go straight from makeURLRequest to transmit. Authenticated ones
 * load the stored pair first, and a 401 leads through the refresher to one second attempt with the
 * new pair. Both ways end in transmit, whose APIError status is what the refresh decision reads.
 */
#include "Varnel/api/api_client.h"

#include <algorithm>
#include <map>
#include <utility>

#include "Varnel/api/retry_policy.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/http_status.h"

namespace varnel {
namespace {

std::string bearer(const std::string& accessToken) { return "Bearer " + accessToken; }

}  // namespace

// Members initialise in declaration order, refresher_ before clock_, so the lock copies `clock`
// before the move empties it. Declaring clock_ earlier would give the lock a null clock.
APIClient::APIClient(Url baseURL, std::shared_ptr<TokenStore> tokenStore,
                     std::shared_ptr<HTTPTransport> session,
                     std::optional<std::filesystem::path> lockFile,
                     std::function<void()> onSignedOut, std::shared_ptr<const Clock> clock,
                     APIClientLimits limits)
    : baseURL_(std::move(baseURL)),
      tokenStore_(std::move(tokenStore)),
      session_(std::move(session)),
      refresher_(std::make_unique<TokenRefresher>(
          lockFile ? std::optional<FileLock>(FileLock(*lockFile, clock)) : std::nullopt,
          std::move(onSignedOut))),
      clock_(std::move(clock)),
      limits_(limits) {}

APIClient::~APIClient() = default;

bool APIClient::isSignedIn() const {
  try {
    return tokenStore_->load().has_value();
  } catch (...) {
    return false;
  }
}

HTTPRequest APIClient::makeURLRequest(const Request& request) const {
  HTTPRequest http(requestURL(baseURL_, request.path, request.query));
  http.method = request.method;
  http.idleTimeout = kRequestTimeout;
  auto total =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.totalTimeout);
  // With the default five minutes, a request deadline 20 seconds away stands, while one ten
  // minutes away is cut to five. The limit is computed per call, so the attempt after a refresh
  // gets a new one.
  http.deadline = request.deadline ? std::min(*request.deadline, total) : total;
  http.maxBodyBytes = limits_.maxAnswerBytes;
  http.headers.set("Accept", "application/json");
  for (const auto& [name, value] : request.headers) http.headers.set(name, value);
  if (request.body) {
    http.body = request.body;
    // Set after the caller's fields, so a request with a body goes out as JSON whatever
    // Content-Type they held.
    http.headers.set("Content-Type", "application/json");
  }
  return http;
}

Bytes APIClient::perform(const Request& request, bool authenticated, std::stop_token stop) const {
  if (!authenticated) return transmit(makeURLRequest(request), stop);
  return performAuthenticated([&](const AuthTokens&) { return request; }, stop);
}

Bytes APIClient::performAuthenticated(const std::function<Request(const AuthTokens&)>& build,
                                      const std::stop_token& stop) const {
  std::optional<AuthTokens> tokens = tokenStore_->load();
  if (!tokens) throw APIClientError::notSignedIn();
  try {
    return transmitWithTokens(build(*tokens), *tokens, stop);
  } catch (const APIError& error) {
    if (error.status != 401) throw;
  }
  AuthTokens fresh = refresher_->refresh(tokens->accessToken, *this, stop);
  Request retry = build(fresh);
  try {
    return transmitWithTokens(retry, fresh, stop);
  } catch (const APIError& error) {
    // The prefix is matched without a leading slash. On other paths a second 401 stays an
    // APIError.
    if (error.status == 401 && retry.path.starts_with("keys/")) {
      throw APIClientError::notSignedIn();
    }
    throw;
  }
}

Bytes APIClient::transmitWithTokens(const Request& request, const AuthTokens& tokens,
                                    const std::stop_token& stop) const {
  HTTPRequest http = makeURLRequest(request);
  http.headers.set("Authorization", bearer(tokens.accessToken));
  return transmit(http, stop);
}

Bytes APIClient::transmit(const HTTPRequest& request, std::stop_token stop) const {
  HTTPResponse response = session_->send(request, std::move(stop));
  // A status of 0 stops here, while 304 passes and becomes an APIError below.
  if (response.status < 100 || response.status > 999) {
    throw APIClientError::invalidResponse("non-HTTP response");
  }
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  APIError error(response.status, reasonPhrase(response.status), std::nullopt, std::nullopt);
  try {
    error = APICoding::decode<APIError>(std::string_view(
        reinterpret_cast<const char*>(response.body.data()), response.body.size()));
  } catch (const DecodingError&) {
    // Not an error object (an HTML page from a proxy, an empty body): the reason phrase stands.
  }
  // Decoding replaced the whole object, so the real status is put back: a 401 whose body says 500
  // must still start a refresh.
  error.status = response.status;
  error.message = cutErrorText(error.message, kMaxErrorTextBytes);
  // Drops any value decoded from the body, leaving the header as the only source.
  error.retryAfter = std::nullopt;
  if (std::optional<std::string_view> retryAfter = response.headers.value("Retry-After")) {
    error.retryAfter = parseRetryAfter(*retryAfter, clock_->now());
  }
  throw error;
}

AuthTokens APIClient::refreshTokens(const std::string& refreshToken, std::stop_token stop) const {
  std::map<std::string, std::string> body{{"refreshToken", refreshToken}};
  // Sent unauthenticated, so a 401 here leaves as an APIError instead of starting another refresh.
  return send<AuthResponse>(Request::post("auth/refresh", body), false, std::move(stop)).tokens;
}

}  // namespace varnel
