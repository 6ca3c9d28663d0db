#include "Varnel/api/request.h"

#include <algorithm>

#include "Varnel/platform/icu/unicode.h"

namespace varnel {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The value of a hex digit; -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscaped(std::string& out, char c) {
  auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0f];
}

// Path text as a URL path holds it: characters allowed in a path stay, an existing escape ("%"
// and two hex digits) stays, everything else ("?", "#", blanks, non-ASCII bytes, a lone "%") is
// percent-encoded.
std::string escapePath(std::string_view path) {
  return percentEncode(path, "!$&'()*+,;=:@/", true);
}

// A query name or value: everything but the unreserved characters is percent-encoded, so that
// "&", "=", "+" and "#" in a search text stay inside their item.
std::string escapeQueryComponent(std::string_view text) { return percentEncode(text); }

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') {
      decoded += text[index];
      continue;
    }
    if (index + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[index + 1]);
    int low = hexValue(text[index + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    index += 2;
  }
  if (!unicode::isValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

Url requestURL(const Url& baseURL, std::string_view path, const std::vector<QueryItem>& query) {
  std::string text = baseURL.absoluteString();
  if (!text.ends_with('/')) text += '/';
  text += escapePath(path);
  char separator = '?';
  for (const QueryItem& item : query) {
    text += separator;
    text += escapeQueryComponent(item.name);
    if (item.value) {
      text += '=';  // appended apart: `"=" + text` trips a false -Wrestrict in GCC 12 at -O3
      text += escapeQueryComponent(*item.value);
    }
    separator = '&';
  }
  std::optional<Url> url = Url::parse(text);
  return url ? *std::move(url) : baseURL;
}

std::string percentEncode(std::string_view text, std::string_view alsoAllowed, bool keepsEscapes) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    char c = text[index];
    bool startsEscape = keepsEscapes && c == '%' && index + 2 < text.size() &&
                        hexValue(text[index + 1]) >= 0 && hexValue(text[index + 2]) >= 0;
    if (isUnreserved(c) || alsoAllowed.find(c) != std::string_view::npos || startsEscape) {
      escaped += c;
    } else {
      appendEscaped(escaped, c);
    }
  }
  return escaped;
}

std::string escapePathSegment(std::string_view identifier) {
  bool onlyDots = !identifier.empty() && std::all_of(identifier.begin(), identifier.end(),
                                                     [](char c) { return c == '.'; });
  if (!onlyDots) return percentEncode(identifier);
  std::string escaped;
  for (std::size_t count = 0; count < identifier.size(); ++count) escaped += "%2E";
  return escaped;
}

}  // namespace varnel
