// Varnel/models/api_error.h
//
// The error of a failed API call: the HTTP status, the server's message, its error code when it
// sent one, and the delay it asked for before a retry. The body of a failed response is read into
// an APIError (only "message" and "code" travel in JSON); the API client then fills in the status
// and the retry delay from the response itself and throws the value.

#ifndef VARNEL_MODELS_API_ERROR_H_
#define VARNEL_MODELS_API_ERROR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/models/drive_error_code.h"
#include "Varnel/models/json_coder.h"

namespace varnel {

// A plain value that can be thrown; equality and hashing over all four fields in this order.
class APIError final : public std::exception {
 public:
  std::int64_t status;                                 // HTTP status; never coded, 0 after reading
  std::string message;                                 // "" when the body has none
  std::optional<DriveErrorCode> code;                  // none when the body has none
  std::optional<std::chrono::nanoseconds> retryAfter;  // never coded, none after reading

  APIError(std::int64_t status, std::string message, std::optional<DriveErrorCode> code,
           std::optional<std::chrono::nanoseconds> retryAfter);

  // The text shown to users: `message` when it is not empty, otherwise "HTTP " followed by the
  // status in decimal digits ("HTTP 503").
  std::string errorDescription() const;

  // `errorDescription()` as a C string, safe to call from several threads at once (a rethrown
  // shared error is read from many). For an empty message and a status outside 0-999, which no
  // HTTP response has, it says "HTTP error" where errorDescription gives the number.
  const char* what() const noexcept override;

  friend bool operator==(const APIError& a, const APIError& b) {
    return a.status == b.status && a.message == b.message && a.code == b.code &&
           a.retryAfter == b.retryAfter;
  }
};

// The text shown to users for the failure `error`: an APIError's `errorDescription()`; any other
// std::exception's `what()` (the errors of this library that carry a user-facing text, such as
// KeyRingError and UploadError, make it their `what()`); "unknown error" for anything else and for
// a null pointer. Thread-safe.
std::string userFacingDescription(const std::exception_ptr& error);

// The JSON of an error body: {"message": ..., "code": ...}. Reading gives `status` 0 and no
// `retryAfter`; an absent or null "message" reads as "", an absent or null "code" as none, and any
// other member (also "status" or "retryAfter") is ignored. Writing emits "message", then "code"
// when present.
template <>
struct JSONCoder<APIError> {
  static constexpr std::string_view typeName = "Object";
  static nlohmann::ordered_json write(const APIError& error);
  static APIError read(const nlohmann::json& value);
};

}  // namespace varnel

template <>
struct std::hash<varnel::APIError> {
  std::size_t operator()(const varnel::APIError& error) const noexcept;
};

#endif  // VARNEL_MODELS_API_ERROR_H_
