/*
 * Checks a URI reference and records where its parts lie. parse first rejects bad characters, then
 * walks the text once from left to right: scheme, authority if "//" follows, then path and query
 * through markPathAndQuery. The parts are kept as offsets into the URL's own text, so they stay
 * valid when the URL is copied or moved. appendingPath and withFragment build a new text and parse
 * it again, which checks it and works out fresh offsets.
 */
#include "Varnel/platform/base/url.h"

#include <algorithm>
#include <functional>

namespace varnel {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved / gen-delims / sub-delims of RFC 3986, plus "%" (checked separately).
bool isUriCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':  // gen-delims
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':  // sub-delims
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

bool hasValidCharacters(std::string_view text) {
  bool seen_fragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!isUriCharacter(c)) return false;
    // The length test comes first, so the two digits are never read past the end: "%41" passes,
    // "%4" fails.
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
      return false;
    }
    if (c == '#') {
      if (seen_fragment) return false;
      seen_fragment = true;
    }
  }
  return true;
}

// Length of a valid "scheme:" prefix's scheme, or 0 when the text has none.
std::size_t schemeLength(std::string_view text) {
  // A colon counts only before any "/", "?" or "#": "a/b:c" stops at the slash and has no scheme.
  // A leading ":" also gives 0, so parse rejects that case itself.
  std::size_t colon = text.find_first_of(":/?#");
  if (colon == std::string_view::npos || text[colon] != ':') return 0;
  return colon;
}

bool isValidScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> Url::query() const {
  if (queryStart_ == std::string::npos) return std::nullopt;
  return std::string_view(text_).substr(queryStart_, queryLength_);
}

// Marks the path and the query that begin at `start` (right after the scheme or the authority).
void Url::markPathAndQuery(std::size_t start) {
  std::string_view text = text_;
  std::size_t fragment = std::min(text.find('#', start), text.size());
  std::size_t question = text.find('?', start);
  std::size_t path_end = std::min(question, fragment);
  pathStart_ = start;
  pathLength_ = path_end - start;
  if (question < fragment) {
    queryStart_ = question + 1;
    queryLength_ = fragment - queryStart_;
  }
}

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || !hasValidCharacters(text)) return std::nullopt;

  Url url;
  url.text_ = std::string(text);
  std::size_t scheme_length = schemeLength(text);
  if (scheme_length == 0 && !text.empty() && text[0] == ':') return std::nullopt;
  if (scheme_length > 0 && !isValidScheme(text.substr(0, scheme_length))) return std::nullopt;
  url.schemeLength_ = scheme_length;

  std::size_t rest = scheme_length == 0 ? 0 : scheme_length + 1;
  // Without "//" there is no authority: the host stays empty and the rest is path and query.
  if (text.substr(rest, 2) != "//") {
    url.markPathAndQuery(rest);
    return url;
  }

  std::size_t authority_start = rest + 2;
  std::size_t authority_end = text.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  std::string_view authority = text.substr(authority_start, authority_end - authority_start);

  // The last "@" ends the user part. For "u@h:80" the host offset is 2, the host "h" and the port
  // ":80".
  std::size_t at = authority.rfind('@');
  std::size_t host_offset = at == std::string_view::npos ? 0 : at + 1;
  std::string_view host_and_port = authority.substr(host_offset);
  std::size_t host_length = host_and_port.size();
  // Colons inside the brackets are part of the host: "[::1]:80" gives a host length of 5, and the
  // port starts after it.
  if (!host_and_port.empty() && host_and_port[0] == '[') {
    std::size_t close = host_and_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_length = close + 1;
  } else {
    std::size_t colon = host_and_port.find(':');
    if (colon != std::string_view::npos) host_length = colon;
    if (host_and_port.substr(0, host_length).find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  std::string_view port = host_and_port.substr(host_length);
  if (!port.empty()) {
    if (port[0] != ':') return std::nullopt;
    for (char c : port.substr(1)) {
      if (!isDigit(c)) return std::nullopt;
    }
  }
  if (authority.substr(0, host_offset).find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  url.hostStart_ = authority_start + host_offset;
  url.hostLength_ = host_length;
  url.markPathAndQuery(authority_end);
  return url;
}

std::optional<Url> Url::appendingPath(std::string_view encodedPath) const {
  std::size_t pathEnd = pathStart_ + pathLength_;
  std::string text = text_.substr(0, pathEnd);
  if (!path().ends_with('/')) text += '/';
  text += encodedPath;
  text += std::string_view(text_).substr(pathEnd);
  return parse(text);
}

std::optional<Url> Url::withFragment(std::string_view encodedFragment) const {
  std::string text = text_.substr(0, text_.find('#'));
  text += '#';
  text += encodedFragment;
  return parse(text);
}

std::size_t UrlHash::operator()(const Url& url) const noexcept {
  // The text alone decides every offset, so equal URLs hash alike.
  return std::hash<std::string>{}(url.absoluteString());
}

}  // namespace varnel
