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

std::string cutErrorText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = maxBytes - 3;
  // Back off over continuation bytes to the start of the sequence that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace varnel
