// Varnel/models/api_coding.h
//
// The one JSON set-up of the drive's wire bodies: how every request and response body of the API,
// every event-stream payload, the share-request files and the diagnostics report are written and
// read, with the one ISO-8601 date coding that all of them use.
//
// Writing gives compact JSON with the members of each object in the declaration order of the
// model's fields (see coding_field.h for the rules every model follows). Reading accepts members in
// any order, ignores members it does not know and checks every JSON type and range strictly; every
// failure is a DecodingError naming the path of the member that failed.
//
// The writer and reader carry no state, so instead of writer and reader objects this namespace
// offers functions: `encode` / `decode` for JSON text, and `encodeJSON` / `decodeJSON` for JSON
// values (for callers that embed a model in JSON of their own). All of them are safe to call from
// any thread.

#ifndef VARNEL_MODELS_API_CODING_H_
#define VARNEL_MODELS_API_CODING_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/models/json_coder.h"
#include "Varnel/platform/base/date.h"

namespace varnel::APICoding {

// An ISO-8601 date form in UTC: "2024-02-29T23:59:59.120Z" with fractional seconds, or
// "2024-02-29T23:59:59Z" without. Neither formatting nor parsing depends on the machine's time zone
// or locale. An immutable value; safe to share between threads.
struct DateStyle {
  bool includesFractionalSeconds = true;

  // The date in UTC: year-month-day "T" hours:minutes:seconds, then (with fractional seconds) "."
  // and three millisecond digits, cut off (not rounded) from a finer instant, then "Z".
  std::string format(Date date) const;

  // Parses the form above. With fractional seconds, "." and 1 to 9 fraction digits are required;
  // without, none may be present. The zone is "Z" or a numeric offset ("+0130", "-05:00"). Returns
  // nothing for any other text, for impossible calendar values (month 13, February 30, hour 24,
  // second 60) and for instants a Date cannot hold (before 1677 or after 2262).
  std::optional<Date> parse(std::string_view text) const;

  friend bool operator==(const DateStyle&, const DateStyle&) = default;
};

// A date style with or without fractional seconds.
DateStyle makeDateStyle(bool includingFractionalSeconds);

// The style with fractional seconds: used for all output and the first attempt at reading.
const DateStyle& fractionalSecondsStyle();

// The style without fractional seconds: the second attempt at reading.
const DateStyle& wholeSecondsStyle();

// The wire text of a date: always 24 characters, for example "2024-02-29T23:59:59.120Z".
std::string formatDate(Date date);

// Reads a wire date with the fractional style, then with the whole-seconds style; nothing when
// neither accepts the text.
std::optional<Date> parseDate(std::string_view text);

// The wire form of a date as one JSON string.
nlohmann::ordered_json encodeDate(Date date);

// Reads one wire date. Throws DecodingError: valueNotFound for null, typeMismatch for a JSON value
// that is not a string, dataCorrupted with the description "Invalid ISO-8601 date: " followed by
// the text as received when parseDate refuses it. The error's path is empty; readers of members put
// the member's path in front.
Date decodeDate(const nlohmann::json& value);

// The JSON value of `value` (a model, a list of models, an optional model written as null, or any
// other type that has a JSONCoder).
template <typename T>
nlohmann::ordered_json encodeJSON(const T& value) {
  return encodeValue(value);
}

// Serialises a JSON value compactly (no spaces or line breaks). Throws std::invalid_argument when a
// string in it is not valid UTF-8 (a std::string may hold bytes that JSON cannot carry).
std::string serialize(const nlohmann::ordered_json& value);

// The compact JSON text of `value`. Throws std::invalid_argument as `serialize` does.
template <typename T>
std::string encode(const T& value) {
  return serialize(encodeJSON(value));
}

// Reads a `T` from a JSON value. Throws DecodingError.
template <typename T>
T decodeJSON(const nlohmann::json& value) {
  return decodeValue<T>(value);
}

// Reads a `T` from a JSON value kept in writing order. Throws DecodingError.
template <typename T>
T decodeJSON(const nlohmann::ordered_json& value) {
  return decodeValue<T>(nlohmann::json(value));
}

// Parses JSON text strictly (one value, no comments, nothing after it, valid UTF-8, no number
// beyond the range of a double). Throws DecodingError (dataCorrupted, empty path) when the text is
// not such JSON.
nlohmann::json parseJSON(std::string_view text);

// Reads a `T` from JSON text. Throws DecodingError.
template <typename T>
T decode(std::string_view text) {
  return decodeValue<T>(parseJSON(text));
}

}  // namespace varnel::APICoding

#endif  // VARNEL_MODELS_API_CODING_H_
