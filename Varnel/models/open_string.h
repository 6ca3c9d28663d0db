// Varnel/models/open_string.h
//
// Open string types of the wire: a structure with the one field `rawValue` that travels as a bare
// JSON string. Every string is a valid value; the values the system knows are named constants of
// the type. Declared as
//
//   struct ShareStatus : OpenString<ShareStatus> {
//     using OpenString::OpenString;
//     static const ShareStatus& pending();  // ...
//   };
//
// Equality and hashing are those of the raw string. Reading takes any JSON string unchanged;
// anything else is a typeMismatch (null a valueNotFound).

#ifndef VARNEL_MODELS_OPEN_STRING_H_
#define VARNEL_MODELS_OPEN_STRING_H_

#include <concepts>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "Varnel/models/json_coder.h"

namespace varnel {

template <typename Derived>
struct OpenString {
  std::string rawValue;

  OpenString() = default;
  // Any string; creation never fails.
  explicit OpenString(std::string raw) : rawValue(std::move(raw)) {}

  friend bool operator==(const Derived& a, const Derived& b) { return a.rawValue == b.rawValue; }
};

template <typename T>
concept OpenStringType = std::derived_from<T, OpenString<T>>;

template <OpenStringType T>
struct JSONCoder<T> {
  static constexpr std::string_view typeName = "String";
  static nlohmann::ordered_json write(const T& value) { return value.rawValue; }
  static T read(const nlohmann::json& value) {
    if (!value.is_string()) throwTypeMismatch(typeName, value);
    return T(value.get<std::string>());
  }
};

}  // namespace varnel

template <varnel::OpenStringType T>
struct std::hash<T> {
  std::size_t operator()(const T& value) const noexcept {
    return std::hash<std::string>{}(value.rawValue);
  }
};

#endif  // VARNEL_MODELS_OPEN_STRING_H_
