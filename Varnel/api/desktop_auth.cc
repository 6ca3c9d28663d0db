/*
 * Carries one desktop sign-in attempt from the authorize URL to an AuthResponse. `start` makes a
 * new PKCE pair and state and places the challenge and the state in the URL, while the verifier
 * stays in the object. The callback has to come back to that same object, because
 * authorizationCode compares its state with the stored one and completeSignIn sends the matching
 * verifier through APIClient. A callback that does not pass is thrown as an Error before any
 * request goes out.
 */
#include "Varnel/api/desktop_auth.h"

#include <algorithm>
#include <optional>

#include "Varnel/api/api_client.h"
#include "Varnel/api/request.h"
#include "Varnel/platform/base/hasher.h"

namespace varnel {
namespace {

// The value of the first item named `name` in `query`; nothing when there is no such item, when
// it has no value, or when it does not decode.
std::optional<std::string> firstValue(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  // For "state=ab&code=x" (15 characters) the first item ends at 8, the next starts at 9 and ends
  // at 15, and start becomes 16, which stops the loop. The `<=` lets an empty query or a trailing
  // "&" pass as one empty item.
  while (start <= query.size()) {
    // `min` turns "not found" into the end of the query; without it, `end + 1` would wrap to 0 and
    // the loop would start over.
    std::size_t end = std::min(query.find('&', start), query.size());
    std::string_view item = query.substr(start, end - start);
    std::size_t equals = item.find('=');
    std::optional<std::string> itemName = percentDecode(item.substr(0, equals));
    if (itemName == name) {
      if (equals == std::string_view::npos) return std::nullopt;
      // Only the first "=" splits the item, so later ones stay in the value.
      return percentDecode(item.substr(equals + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

Url makeAuthorizeURL(const Url& baseURL, const PKCE& pkce, const std::string& state,
                     std::string_view deviceName) {
  return requestURL(
      baseURL, "desktop/authorize",
      {{"challenge", pkce.challenge}, {"state", state}, {"device", std::string(deviceName)}});
}

}  // namespace

DesktopAuth DesktopAuth::start(const Url& baseURL, std::string_view deviceName) {
  return DesktopAuth(PKCE::generate(), randomBase64URL(16), baseURL, deviceName);
}

// authorizeURL_ is built from the members, as the parameters have been moved from by then. Members
// initialize in declaration order, so pkce_ and state_ must be declared before authorizeURL_.
DesktopAuth::DesktopAuth(PKCE pkce, std::string state, const Url& baseURL,
                         std::string_view deviceName)
    : pkce_(std::move(pkce)),
      state_(std::move(state)),
      authorizeURL_(makeAuthorizeURL(baseURL, pkce_, state_, deviceName)) {}

bool DesktopAuth::isCallbackURL(const Url& url) {
  return url.scheme() == "quillbox" && url.host() == "auth" && url.path() == "/callback";
}

std::string DesktopAuth::authorizationCode(const Url& callback) const {
  if (!isCallbackURL(callback)) throw Error::invalidCallback();
  std::optional<std::string_view> query = callback.query();
  if (!query) throw Error::invalidCallback();
  if (std::optional<std::string> error = firstValue(*query, "error")) throw Error::denied(*error);
  // A callback without a state yields none, which never equals the stored text, so it counts as a
  // mismatch too.
  if (firstValue(*query, "state") != state_) throw Error::stateMismatch();
  std::optional<std::string> code = firstValue(*query, "code");
  // "code=" gives an empty text rather than none, hence the two tests.
  if (!code || code->empty()) throw Error::invalidCallback();
  return *code;
}

AuthResponse DesktopAuth::completeSignIn(const Url& callback, const APIClient& client,
                                         const std::optional<std::string>& appVersion,
                                         std::stop_token stop) const {
  std::string code = authorizationCode(callback);
  return client.exchangeDesktopCode(code, pkce_.verifier, appVersion, std::move(stop));
}

DesktopAuth::Error DesktopAuth::Error::denied(std::string reason) {
  return Error(Code::denied, std::move(reason));
}
DesktopAuth::Error DesktopAuth::Error::invalidCallback() {
  return Error(Code::invalidCallback, {});
}
DesktopAuth::Error DesktopAuth::Error::stateMismatch() { return Error(Code::stateMismatch, {}); }

// Returns literals, so the pointer outlives the error object.
const char* DesktopAuth::Error::what() const noexcept {
  switch (code_) {
    case Code::denied:
      return "the desktop sign-in was denied";
    case Code::invalidCallback:
      return "not a desktop sign-in callback with a code";
    case Code::stateMismatch:
      return "the desktop sign-in callback is not for this attempt";
  }
  return "desktop sign-in error";
}

}  // namespace varnel

// Equal objects must hash equally, so combine only parts that equality also compares.
std::size_t std::hash<varnel::DesktopAuth>::operator()(
    const varnel::DesktopAuth& auth) const noexcept {
  return varnel::Hasher()
      .combine(auth.pkce())
      .combine(auth.state())
      .combineHash(varnel::UrlHash{}(auth.authorizeURL()))
      .finalize();
}
