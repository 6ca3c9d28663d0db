/*
 * Reads the scalar JSON values of wire models strictly and builds the errors for values that do
 * not fit. decodeValue handles null before it calls a reader, so the readers here only tell a
 * wrong type from unusable content. Errors start with an empty path; the list and map coders
 * prepend their index or key as the exception passes through them. Dates go through APICoding in
 * both directions.
 */
#include "Varnel/models/json_coder.h"

#include <limits>
#include <utility>

#include "Varnel/models/api_coding.h"

namespace varnel {
namespace {

// "a string", "a number", ... as the descriptions of type mismatches name them.
std::string_view describeType(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    // Left for binary and discarded values.
    default:
      return "an unexpected value";
  }
}

[[noreturn]] void throwNotAnInt64(std::string_view number) {
  throwDataCorrupted("Parsed JSON number <" + std::string(number) + "> does not fit in Int64.");
}

}  // namespace

void throwTypeMismatch(std::string_view expected, const nlohmann::json& found) {
  throw DecodingError(DecodingError::Kind::typeMismatch, {},
                      "Expected to decode " + std::string(expected) + " but found " +
                          std::string(describeType(found)) + " instead.");
}

void throwValueNotFound(std::string_view expected) {
  throw DecodingError(DecodingError::Kind::valueNotFound, {},
                      "Expected " + std::string(expected) + " value but found null instead.");
}

void throwDataCorrupted(std::string description) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, {}, std::move(description));
}

std::string JSONCoder<std::string>::read(const nlohmann::json& value) {
  if (!value.is_string()) throwTypeMismatch(typeName, value);
  return value.get<std::string>();
}

std::int64_t JSONCoder<std::int64_t>::read(const nlohmann::json& value) {
  // The parser keeps non-negative integers as unsigned, negative ones as signed, and everything
  // with a fraction or an exponent (or beyond -2^63) as floating point.
  if (value.is_number_unsigned()) {
    std::uint64_t number = value.get<std::uint64_t>();
    // Compared as unsigned before the cast: 9223372036854775807 passes, while 9223372036854775808
    // is rejected instead of turning negative.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throwNotAnInt64(std::to_string(number));
    }
    return static_cast<std::int64_t>(number);
  }
  // is_number_integer() is also true for unsigned numbers, so this test must stay after the
  // unsigned branch, or 2^63 would skip the range check.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // The message shows the parsed double, not the original text: 1e2 is reported as 100.0.
  if (value.is_number_float()) throwNotAnInt64(value.dump());
  throwTypeMismatch(typeName, value);
}

bool JSONCoder<bool>::read(const nlohmann::json& value) {
  if (!value.is_boolean()) throwTypeMismatch(typeName, value);
  return value.get<bool>();
}

nlohmann::ordered_json JSONCoder<Date>::write(Date value) { return APICoding::encodeDate(value); }

Date JSONCoder<Date>::read(const nlohmann::json& value) { return APICoding::decodeDate(value); }

Url JSONCoder<Url>::read(const nlohmann::json& value) {
  if (!value.is_string()) throwTypeMismatch(typeName, value);
  // get_ref borrows the string without a copy. On a non-string it would throw the library's own
  // type_error, so the check above keeps the failure a DecodingError.
  std::optional<Url> url = Url::parse(value.get_ref<const std::string&>());
  if (!url) throwDataCorrupted("Invalid URL string.");
  return *std::move(url);
}

}  // namespace varnel
