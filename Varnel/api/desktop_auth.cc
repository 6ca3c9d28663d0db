#include "Varnel/api/desktop_auth.h"

#include <algorithm>
#include <optional>

#include "Varnel/platform/base/hasher.h"
#include "Varnel/platform/icu/unicode.h"

namespace varnel {
namespace {

constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// TODO(merge): fold into the API client's URL building.
std::string percentEncodeQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (kUnreserved.find(c) != std::string_view::npos) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a percent-encoded query component; nothing for a broken escape or a result that is
// not UTF-8. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!unicode::isValidUtf8(out)) return std::nullopt;
  return out;
}

// The value of the first item named `name` in `query`; nothing when there is no such item, when
// it has no value, or when it does not decode.
std::optional<std::string> firstValue(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = std::min(query.find('&', start), query.size());
    std::string_view item = query.substr(start, end - start);
    std::size_t equals = item.find('=');
    std::optional<std::string> itemName = percentDecode(item.substr(0, equals));
    if (itemName == name) {
      if (equals == std::string_view::npos) return std::nullopt;
      return percentDecode(item.substr(equals + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

Url makeAuthorizeURL(const Url& baseURL, const PKCE& pkce, std::string_view state,
                     std::string_view deviceName) {
  std::string text = baseURL.absoluteString();
  if (!text.ends_with('/')) text += '/';
  text += "desktop/authorize?challenge=" + percentEncodeQueryValue(pkce.challenge) +
          "&state=" + percentEncodeQueryValue(state) +
          "&device=" + percentEncodeQueryValue(deviceName);
  std::optional<Url> url = Url::parse(text);
  return url ? *std::move(url) : baseURL;
}

}  // namespace

DesktopAuth DesktopAuth::start(const Url& baseURL, std::string_view deviceName) {
  return DesktopAuth(PKCE::generate(), randomBase64URL(16), baseURL, deviceName);
}

DesktopAuth::DesktopAuth(PKCE pkce, std::string state, const Url& baseURL,
                         std::string_view deviceName)
    : pkce_(std::move(pkce)),
      state_(std::move(state)),
      authorize_url_(makeAuthorizeURL(baseURL, pkce_, state_, deviceName)) {}

bool DesktopAuth::isCallbackURL(const Url& url) {
  return url.scheme() == "quillbox" && url.host() == "auth" && url.path() == "/callback";
}

std::string DesktopAuth::authorizationCode(const Url& callback) const {
  if (!isCallbackURL(callback)) throw Error::invalidCallback();
  std::optional<std::string_view> query = callback.query();
  if (!query) throw Error::invalidCallback();
  if (std::optional<std::string> error = firstValue(*query, "error")) throw Error::denied(*error);
  if (firstValue(*query, "state") != state_) throw Error::stateMismatch();
  std::optional<std::string> code = firstValue(*query, "code");
  if (!code || code->empty()) throw Error::invalidCallback();
  return *code;
}

DesktopAuth::Error DesktopAuth::Error::denied(std::string reason) {
  return Error(Code::denied, std::move(reason));
}
DesktopAuth::Error DesktopAuth::Error::invalidCallback() {
  return Error(Code::invalidCallback, {});
}
DesktopAuth::Error DesktopAuth::Error::stateMismatch() { return Error(Code::stateMismatch, {}); }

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

std::size_t std::hash<varnel::DesktopAuth>::operator()(
    const varnel::DesktopAuth& auth) const noexcept {
  return varnel::Hasher()
      .combine(auth.pkce())
      .combine(auth.state())
      .combineHash(varnel::UrlHash{}(auth.authorizeURL()))
      .finalize();
}
