// Varnel/models/decoding_error.h
//
// The one error of reading a wire body: what went wrong (a missing key, a null where a value is
// required, a JSON value of the wrong type, or a value that does not make sense for its field),
// where in the body it happened, and a readable description.

#ifndef VARNEL_MODELS_DECODING_ERROR_H_
#define VARNEL_MODELS_DECODING_ERROR_H_

#include <cstddef>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace varnel {

// One step of a coding path: a member key of an object or an index into an array.
using CodingKey = std::variant<std::string, std::size_t>;

// Thrown by every reader of wire bodies (APICoding::decode and the JSON coders). The API client
// reports it as a decoding failure. A plain value: copyable; not safe to modify from two threads.
class DecodingError final : public std::exception {
 public:
  enum class Kind {
    keyNotFound,    // a required member is absent
    valueNotFound,  // a required member, or an array element, is JSON null
    typeMismatch,   // the JSON value has the wrong type (a number where a string belongs, ...)
    dataCorrupted,  // not JSON at all, or a value its type refuses (bad date, URL, enum string,
                    // a number that is no 64-bit integer)
  };

  // `codingPath` leads from the top of the body to the member or element that failed, including
  // the missing key of a keyNotFound error; it is empty for a failure of the body as a whole.
  DecodingError(Kind kind, std::vector<CodingKey> codingPath, std::string description);

  Kind kind() const { return kind_; }
  const std::vector<CodingKey>& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }

  // The coding path as text: keys joined by ".", indices in brackets ("items[2].createdAt"); empty
  // for the top level.
  std::string pathText() const;

  // Puts `key` in front of the coding path. Readers call it while the error passes out of a nested
  // member or element, so that the path names the whole way down.
  void prependKey(CodingKey key);

  // The kind, the path and the description in one line, for logs.
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DecodingError& a, const DecodingError& b) {
    return a.kind_ == b.kind_ && a.codingPath_ == b.codingPath_ && a.description_ == b.description_;
  }

 private:
  void updateMessage();

  Kind kind_;
  std::vector<CodingKey> codingPath_;
  std::string description_;
  std::string message_;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_DECODING_ERROR_H_
