// Varnel/api/auth_bodies.h
//
// The answer of the desktop authorization, which the account operations of APIClient read (the
// other account bodies are the wire models of auth_response.h and plain text maps).

#ifndef VARNEL_API_AUTH_BODIES_H_
#define VARNEL_API_AUTH_BODIES_H_

#include <string>
#include <tuple>

#include "Varnel/models/coding_field.h"

namespace varnel {

// {"code": ...}: the one-time code that a signed-in client obtains for a desktop's challenge.
struct DesktopAuthorizeResponse {
  std::string code;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("code", &DesktopAuthorizeResponse::code)};
  }
  friend bool operator==(const DesktopAuthorizeResponse&,
                         const DesktopAuthorizeResponse&) = default;
};

}  // namespace varnel

#endif  // VARNEL_API_AUTH_BODIES_H_
