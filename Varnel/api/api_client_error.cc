#include "Varnel/api/api_client_error.h"

#include <utility>

namespace varnel {

APIClientError::APIClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  message_ = kind_ == Kind::notSignedIn ? "not signed in" : "invalid response: " + text_;
}

APIClientError APIClientError::invalidResponse(std::string text) {
  return APIClientError(Kind::invalidResponse, std::move(text));
}

APIClientError APIClientError::notSignedIn() { return APIClientError(Kind::notSignedIn, ""); }

}  // namespace varnel
