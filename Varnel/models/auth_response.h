// Varnel/models/auth_response.h
//
// The signed-in account (User), the bearer token pair (AuthTokens) and the answer of every sign-in,
// sign-up, desktop token exchange and token refresh (AuthResponse). Plain values; equatable and
// hashable field by field; all fields required.

#ifndef VARNEL_MODELS_AUTH_RESPONSE_H_
#define VARNEL_MODELS_AUTH_RESPONSE_H_

#include <string>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

// Identified by `id`.
struct User {
  std::string id;
  std::string name;
  std::string email;
  Date createdAt;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &User::id), requiredField("name", &User::name),
                      requiredField("email", &User::email),
                      requiredField("createdAt", &User::createdAt)};
  }
  friend bool operator==(const User&, const User&) = default;
};

// Secrets: never log them.
struct AuthTokens {
  std::string accessToken;   // the bearer token of authenticated requests
  std::string refreshToken;  // exchanged for a new pair when the access token has run out

  static constexpr auto codingFields() {
    return std::tuple{requiredField("accessToken", &AuthTokens::accessToken),
                      requiredField("refreshToken", &AuthTokens::refreshToken)};
  }
  friend bool operator==(const AuthTokens&, const AuthTokens&) = default;
};

struct AuthResponse {
  User user;
  AuthTokens tokens;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("user", &AuthResponse::user),
                      requiredField("tokens", &AuthResponse::tokens)};
  }
  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_AUTH_RESPONSE_H_
