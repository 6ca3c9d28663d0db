// Varnel/models/closed_enumeration.h
//
// Closed enumerations of the wire: a fixed set of cases, each travelling as its raw string. An
// enumeration `E` (an enum class whose cases are numbered 0, 1, ... in declaration order) becomes
// one by specialising ClosedEnumeration:
//
//   template <>
//   struct ClosedEnumeration<DriveSortOrder> {
//     static constexpr std::string_view name = "DriveSortOrder";
//     static constexpr std::array<std::string_view, 2> rawValues{"asc", "desc"};
//     static constexpr std::optional<DriveSortOrder> fallback{};  // or the case for unknown text
//   };
//
// Reading a string that names no case gives `fallback` when there is one and fails with
// dataCorrupted otherwise; anything but a string is a typeMismatch.

#ifndef VARNEL_MODELS_CLOSED_ENUMERATION_H_
#define VARNEL_MODELS_CLOSED_ENUMERATION_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "Varnel/models/json_coder.h"

namespace varnel {

template <typename E>
struct ClosedEnumeration;

template <typename E>
concept ClosedEnum = std::is_enum_v<E> && requires {
  ClosedEnumeration<E>::name;
  ClosedEnumeration<E>::rawValues;
  ClosedEnumeration<E>::fallback;
};

// The raw string of a case.
template <ClosedEnum E>
constexpr std::string_view rawValue(E value) {
  return ClosedEnumeration<E>::rawValues[static_cast<std::size_t>(value)];
}

// The case whose raw string is exactly `text` (case-sensitive); nothing for any other text. The
// fallback case is not applied here.
template <ClosedEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  const auto& values = ClosedEnumeration<E>::rawValues;
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (values[index] == text) return static_cast<E>(index);
  }
  return std::nullopt;
}

template <ClosedEnum E>
struct JSONCoder<E> {
  static constexpr std::string_view typeName = ClosedEnumeration<E>::name;

  static nlohmann::ordered_json write(E value) { return std::string(rawValue(value)); }

  static E read(const nlohmann::json& value) {
    if (!value.is_string()) throwTypeMismatch("String", value);
    const std::string& text = value.get_ref<const std::string&>();
    if (std::optional<E> known = fromRawValue<E>(text)) return *known;
    if (ClosedEnumeration<E>::fallback) return *ClosedEnumeration<E>::fallback;
    throwDataCorrupted("Cannot initialize " + std::string(typeName) +
                       " from invalid String value " + text);
  }
};

}  // namespace varnel

#endif  // VARNEL_MODELS_CLOSED_ENUMERATION_H_
