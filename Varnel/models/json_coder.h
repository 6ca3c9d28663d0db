// Varnel/models/json_coder.h
//
// The JSON form of each value type that wire models are made of. `JSONCoder<T>` is specialised for
// strings, 64-bit integers, truth values, dates, URLs and lists here; for closed enumerations in
// closed_enumeration.h, for open string types in open_string.h, and for every model that declares
// its fields in coding_field.h. Models with a form of their own (a payload flattened into the
// surrounding object, for example) specialise it themselves with the same building blocks.
//
// A specialisation has:
//   static constexpr std::string_view typeName;           // for error descriptions
//   static nlohmann::ordered_json write(const T& value);  // never fails
//   static T read(const nlohmann::json& value);           // value is not null; throws
//   DecodingError
// and, for a type that can be flattened into the object around it, `writeMembers(object, value)`
// and `readMembers(object)`.
//
// Writing uses nlohmann::ordered_json so that members keep the order in which they are written;
// reading uses nlohmann::json, whose member lookup stays logarithmic however many members a body
// carries.

#ifndef VARNEL_MODELS_JSON_CODER_H_
#define VARNEL_MODELS_JSON_CODER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Varnel/models/decoding_error.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/url.h"

namespace varnel {

template <typename T>
struct JSONCoder;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Throws DecodingError::typeMismatch: "Expected to decode <expected> but found <a string> instead."
[[noreturn]] void throwTypeMismatch(std::string_view expected, const nlohmann::json& found);

// Throws DecodingError::valueNotFound: "Expected <expected> value but found null instead."
[[noreturn]] void throwValueNotFound(std::string_view expected);

// Throws DecodingError::dataCorrupted with `description`.
[[noreturn]] void throwDataCorrupted(std::string description);

// The JSON form of `value`; an optional without value is JSON null.
template <typename T>
nlohmann::ordered_json encodeValue(const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (!value) return nullptr;
    return encodeValue(*value);
  } else {
    return JSONCoder<T>::write(value);
  }
}

// Reads a `T` from `value`. JSON null is valueNotFound, except for an optional `T`, for which it
// gives none. Throws DecodingError with a path relative to `value`.
template <typename T>
T decodeValue(const nlohmann::json& value) {
  if constexpr (IsOptional<T>::value) {
    if (value.is_null()) return std::nullopt;
    return decodeValue<typename T::value_type>(value);
  } else {
    if (value.is_null()) throwValueNotFound(JSONCoder<T>::typeName);
    return JSONCoder<T>::read(value);
  }
}

template <>
struct JSONCoder<std::string> {
  static constexpr std::string_view typeName = "String";
  static nlohmann::ordered_json write(const std::string& value) { return value; }
  static std::string read(const nlohmann::json& value);
};

// Int and Int64 fields alike: JSON integers without fraction or exponent, from -2^63 to 2^63-1.
// A fraction (1.9, and also 1.0 or 1e2) or a number out of range is dataCorrupted; true, a string
// or any other non-number is a typeMismatch.
template <>
struct JSONCoder<std::int64_t> {
  static constexpr std::string_view typeName = "Int64";
  static nlohmann::ordered_json write(std::int64_t value) { return value; }
  static std::int64_t read(const nlohmann::json& value);
};

// JSON true and false only; numbers are not truth values.
template <>
struct JSONCoder<bool> {
  static constexpr std::string_view typeName = "Bool";
  static nlohmann::ordered_json write(bool value) { return value; }
  static bool read(const nlohmann::json& value);
};

// The wire date of APICoding.
template <>
struct JSONCoder<Date> {
  static constexpr std::string_view typeName = "Date";
  static nlohmann::ordered_json write(Date value);
  static Date read(const nlohmann::json& value);
};

// A URL as its text. Reading requires a string that Url::parse accepts, else dataCorrupted; the
// description leaves the text out, since presigned addresses carry credentials.
template <>
struct JSONCoder<Url> {
  static constexpr std::string_view typeName = "URL";
  static nlohmann::ordered_json write(const Url& value) { return value.absoluteString(); }
  static Url read(const nlohmann::json& value);
};

// A list as a JSON array; a failing element adds its index to the error's path.
template <typename T>
struct JSONCoder<std::vector<T>> {
  static constexpr std::string_view typeName = "Array";

  static nlohmann::ordered_json write(const std::vector<T>& values) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const T& value : values) array.push_back(encodeValue(value));
    return array;
  }

  static std::vector<T> read(const nlohmann::json& value) {
    if (!value.is_array()) throwTypeMismatch(typeName, value);
    std::vector<T> values;
    values.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
      try {
        values.push_back(decodeValue<T>(value[index]));
      } catch (DecodingError& error) {
        error.prependKey(index);
        throw;
      }
    }
    return values;
  }
};

// A map from text as a JSON object, members in key order; a failing member adds its key to the
// error's path. The small request bodies of the API ({"ids": [...]}, {"nonce": ...}) are such maps.
template <typename T>
struct JSONCoder<std::map<std::string, T>> {
  static constexpr std::string_view typeName = "Dictionary";

  static nlohmann::ordered_json write(const std::map<std::string, T>& values) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) object[key] = encodeValue(value);
    return object;
  }

  static std::map<std::string, T> read(const nlohmann::json& value) {
    if (!value.is_object()) throwTypeMismatch(typeName, value);
    std::map<std::string, T> values;
    for (const auto& [key, member] : value.items()) {
      try {
        values.emplace(key, decodeValue<T>(member));
      } catch (DecodingError& error) {
        error.prependKey(key);
        throw;
      }
    }
    return values;
  }
};

}  // namespace varnel

#endif  // VARNEL_MODELS_JSON_CODER_H_
