// Varnel/api/api_client_error.h
//
// The API client's own errors: an answer that is not what the call expects, and a call that needs
// a signed-in user when there is none (no stored tokens, a refresh token the server refused, or a
// second 401 on a key route).

#ifndef VARNEL_API_API_CLIENT_ERROR_H_
#define VARNEL_API_API_CLIENT_ERROR_H_

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace varnel {

// A plain value that can be thrown; equality over the kind and the text.
class APIClientError final : public std::exception {
 public:
  enum class Kind { invalidResponse, notSignedIn };

  // An answer that was not an HTTP answer, or a successful answer that does not decode; `text`
  // says which (for a decoding failure: the request path, ": " and the decoding error).
  static APIClientError invalidResponse(std::string text);
  static APIClientError notSignedIn();

  Kind kind() const { return kind_; }
  // The text of `invalidResponse`; empty for `notSignedIn`.
  const std::string& text() const { return text_; }

  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const APIClientError& a, const APIClientError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  APIClientError(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string message_;
};

// `text` cut to at most `maxBytes` bytes for an error text: unchanged when it fits; otherwise its
// start, ending before a UTF-8 sequence that would not fit whole, followed by "..." (the three
// dots count against `maxBytes`). REQUIRES: maxBytes >= 3.
std::string cutErrorText(std::string_view text, std::size_t maxBytes);

}  // namespace varnel

#endif  // VARNEL_API_API_CLIENT_ERROR_H_
