// Varnel/platform/base/url.h
//
// URLs: a URI reference (RFC 3986), absolute or relative, kept as the exact text it was parsed
// from. Parsing checks the generic syntax only; it neither normalises nor percent-encodes, so
// `absoluteString()` gives back the text unchanged.

#ifndef VARNEL_PLATFORM_BASE_URL_H_
#define VARNEL_PLATFORM_BASE_URL_H_

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

class Url final {
 public:
  // Parses `text` as a URI reference. Returns nothing for the empty text, for characters outside
  // the URI character set (spaces, controls, non-ASCII, "<", ">", "\"", "{", "}", "|", "\\", "^",
  // "`"), for a "%" not followed by two hex digits, for a second "#", for a malformed scheme, and
  // for a malformed port or bracketed host.
  static std::optional<Url> parse(std::string_view text);

  // The text the URL was parsed from.
  const std::string& absoluteString() const { return text_; }

  // The scheme in the case written ("https"), or empty for a relative reference.
  std::string_view scheme() const { return std::string_view(text_).substr(0, schemeLength_); }

  // The host of the authority ("example.com", "[::1]"), or empty when there is none.
  std::string_view host() const { return std::string_view(text_).substr(hostStart_, hostLength_); }

  // The path in its percent-encoded form ("/callback", "a/b"), possibly empty: what follows the
  // scheme and the authority, up to any "?" or "#".
  std::string_view path() const { return std::string_view(text_).substr(pathStart_, pathLength_); }

  // The query in its percent-encoded form, between "?" and any "#"; nothing when there is no "?"
  // (an empty text when the "?" is followed by nothing).
  std::optional<std::string_view> query() const;

  // This URL with `encodedPath` appended to its path the way the platform's URL appends path
  // components: one "/" between the two (none added when the path ends in "/" already), no "/"
  // added at the end, the query and the fragment kept. `encodedPath` must be percent-encoded for a
  // path already, so that no "?" or "#" in it starts a query or fragment. Nothing when the result
  // does not parse.
  std::optional<Url> appendingPath(std::string_view encodedPath) const;

  // This URL with `encodedFragment` (percent-encoded for a fragment already) as its fragment, in
  // place of any it had. Nothing when the result does not parse.
  std::optional<Url> withFragment(std::string_view encodedFragment) const;

  friend bool operator==(const Url&, const Url&) = default;
  friend auto operator<=>(const Url& a, const Url& b) { return a.text_ <=> b.text_; }

 private:
  Url() = default;
  void markPathAndQuery(std::size_t start);

  std::string text_;
  std::size_t schemeLength_ = 0;
  std::size_t hostStart_ = 0;
  std::size_t hostLength_ = 0;
  std::size_t pathStart_ = 0;
  std::size_t pathLength_ = 0;
  std::size_t queryStart_ = std::string::npos;  // after the "?"; npos when there is none
  std::size_t queryLength_ = 0;
};

struct UrlHash {
  std::size_t operator()(const Url& url) const noexcept;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_URL_H_
