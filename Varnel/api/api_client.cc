#include "Varnel/api/api_client.h"

#include <map>
#include <utility>

#include "Varnel/api/retry_policy.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/http_status.h"

namespace varnel {
namespace {

// Path text as a URL path holds it: characters allowed in a path stay, an existing escape ("%"
// and two hex digits) stays, everything else ("?", "#", blanks, non-ASCII bytes, a lone "%") is
// percent-encoded.
std::string escapePath(std::string_view path) {
  return percentEncode(path, "!$&'()*+,;=:@/", true);
}

// A query name or value: everything but the unreserved characters is percent-encoded, so that
// "&", "=", "+" and "#" in a search text stay inside their item.
std::string escapeQueryComponent(std::string_view text) { return percentEncode(text); }

std::string bearer(const std::string& accessToken) { return "Bearer " + accessToken; }

}  // namespace

APIClient::APIClient(Url baseURL, std::shared_ptr<TokenStore> tokenStore,
                     std::shared_ptr<HTTPTransport> session,
                     std::optional<std::filesystem::path> lockFile,
                     std::function<void()> onSignedOut, std::shared_ptr<const Clock> clock)
    : base_url_(std::move(baseURL)),
      token_store_(std::move(tokenStore)),
      session_(std::move(session)),
      refresher_(std::make_unique<TokenRefresher>(std::move(lockFile), std::move(onSignedOut))),
      clock_(std::move(clock)) {}

APIClient::~APIClient() = default;

bool APIClient::isSignedIn() const {
  try {
    return token_store_->load().has_value();
  } catch (...) {
    return false;
  }
}

HTTPRequest APIClient::makeURLRequest(const Request& request) const {
  std::string text = base_url_.absoluteString();
  if (!text.ends_with('/')) text += '/';
  text += escapePath(request.path);
  if (!request.query.empty()) {
    char separator = '?';
    for (const QueryItem& item : request.query) {
      text += separator;
      text += escapeQueryComponent(item.name);
      if (item.value) text += "=" + escapeQueryComponent(*item.value);
      separator = '&';
    }
  }
  std::optional<Url> url = Url::parse(text);
  // Every character of the path and the query is escaped above, so only a malformed base address
  // can fail here; such a request goes to the base address and the server refuses it.
  HTTPRequest http(url ? *std::move(url) : base_url_);
  http.method = request.method;
  http.idleTimeout = kRequestTimeout;
  http.headers.set("Accept", "application/json");
  for (const auto& [name, value] : request.headers) http.headers.set(name, value);
  if (request.body) {
    http.body = request.body;
    http.headers.set("Content-Type", "application/json");
  }
  return http;
}

Bytes APIClient::perform(const Request& request, bool authenticated, std::stop_token stop) const {
  HTTPRequest http = makeURLRequest(request);
  if (!authenticated) return transmit(http, stop);
  return performAuthenticated(request, std::move(http), stop);
}

Bytes APIClient::performAuthenticated(const Request& request, HTTPRequest http,
                                      const std::stop_token& stop) const {
  std::optional<AuthTokens> tokens = token_store_->load();
  if (!tokens) throw APIClientError::notSignedIn();
  http.headers.set("Authorization", bearer(tokens->accessToken));
  try {
    return transmit(http, stop);
  } catch (const APIError& error) {
    if (error.status != 401) throw;
  }
  AuthTokens fresh = refresher_->refresh(tokens->accessToken, *this);
  http.headers.set("Authorization", bearer(fresh.accessToken));
  try {
    return transmit(http, stop);
  } catch (const APIError& error) {
    if (error.status == 401 && request.path.starts_with("keys/")) {
      throw APIClientError::notSignedIn();
    }
    throw;
  }
}

Bytes APIClient::transmit(const HTTPRequest& request, std::stop_token stop) const {
  HTTPResponse response = session_->send(request, std::move(stop));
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
  error.status = response.status;
  error.retryAfter = std::nullopt;
  if (std::optional<std::string_view> retryAfter = response.headers.value("Retry-After")) {
    error.retryAfter = parseRetryAfter(*retryAfter, clock_->now());
  }
  throw error;
}

AuthTokens APIClient::refreshTokens(const std::string& refreshToken, std::stop_token stop) const {
  std::map<std::string, std::string> body{{"refreshToken", refreshToken}};
  return send<AuthResponse>(Request::post("auth/refresh", body), false, std::move(stop)).tokens;
}

}  // namespace varnel
