// Varnel/api/desktop_auth.h
//
// The browser sign-in of the desktop application: an authorization-code flow with a proof key.
// `DesktopAuth` makes the page address to open in the browser (with the proof key's challenge, a
// random state and the device's name), recognises the callback that the browser hands back
// ("quillbox://auth/callback?code=...&state=..." or "...?error=..."), checks it and reads the
// authorization code from it.

#ifndef VARNEL_API_DESKTOP_AUTH_H_
#define VARNEL_API_DESKTOP_AUTH_H_

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Varnel/api/pkce.h"
#include "Varnel/models/auth_response.h"
#include "Varnel/platform/base/url.h"

namespace varnel {

class APIClient;

// One browser sign-in in progress. A plain value, comparable and hashable over all three fields;
// the host may keep its texts and rebuild it with the restoring constructor.
class DesktopAuth final {
 public:
  class Error;

  // A new attempt: a fresh proof key, a fresh state (16 random bytes in base64url, 22 characters)
  // and the page "desktop/authorize" below `baseURL` with the query items "challenge", "state" and
  // "device" in this order. Throws CryptoProviderError when the random source fails.
  static DesktopAuth start(const Url& baseURL, std::string_view deviceName);

  // An attempt rebuilt from its proof key and state; the page address is made as by `start`.
  DesktopAuth(PKCE pkce, std::string state, const Url& baseURL, std::string_view deviceName);

  const PKCE& pkce() const { return pkce_; }
  const std::string& state() const { return state_; }
  const Url& authorizeURL() const { return authorizeURL_; }

  // True when `url` is the sign-in callback: scheme "quillbox", host "auth" and path "/callback",
  // each compared exactly as written (percent-encoded form).
  static bool isCallbackURL(const Url& url);

  // The authorization code that `callback` carries. Query items are looked up by exact name after
  // percent-decoding; only the first item of a name counts, and one without a value ("error"
  // alone) or whose text is not UTF-8 counts as missing. Checked in this order, each failure an
  // Error: not the callback or no query at all → invalidCallback; an "error" item → denied with its
  // value; "state" missing or not this attempt's state → stateMismatch; "code" missing or empty →
  // invalidCallback. Sends nothing.
  std::string authorizationCode(const Url& callback) const;

  // Finishes the sign-in: reads the code from `callback` (throwing Error as authorizationCode does,
  // before anything is sent), trades it with this attempt's verifier through
  // `client.exchangeDesktopCode`, which saves the new pair in the client's store, and returns the
  // answer. Throws what exchangeDesktopCode throws.
  AuthResponse completeSignIn(const Url& callback, const APIClient& client,
                              const std::optional<std::string>& appVersion = std::nullopt,
                              std::stop_token stop = {}) const;

  friend bool operator==(const DesktopAuth&, const DesktopAuth&) = default;

 private:
  PKCE pkce_;
  std::string state_;
  Url authorizeURL_;
};

// Why a callback was not taken. Comparable; what() is a developer's description.
class DesktopAuth::Error final : public std::exception {
 public:
  enum class Code {
    denied,           // the callback carried an "error" item (payload: its value)
    invalidCallback,  // not the callback, no query, or no non-empty "code"
    stateMismatch,    // "state" missing or not the attempt's state
  };

  static Error denied(std::string reason);
  static Error invalidCallback();
  static Error stateMismatch();

  Code code() const { return code_; }
  // The value of the "error" item for `denied`; empty otherwise.
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override;

  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.reason_ == b.reason_;
  }

 private:
  Error(Code code, std::string reason) : code_(code), reason_(std::move(reason)) {}

  Code code_;
  std::string reason_;
};

}  // namespace varnel

template <>
struct std::hash<varnel::DesktopAuth> {
  std::size_t operator()(const varnel::DesktopAuth& auth) const noexcept;
};

#endif  // VARNEL_API_DESKTOP_AUTH_H_
