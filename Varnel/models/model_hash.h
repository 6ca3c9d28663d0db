// Varnel/models/model_hash.h
//
// Hashing of wire models field by field, in declaration order, from the same field list that their
// JSON coding uses (coding_field.h). Every model that declares its fields and is equatable gets a
// std::hash from here; models with fields outside the list (APIError) or payload enumerations hash
// themselves with `hashInto`.

#ifndef VARNEL_MODELS_MODEL_HASH_H_
#define VARNEL_MODELS_MODEL_HASH_H_

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/hasher.h"
#include "Varnel/platform/base/url.h"

namespace varnel {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Mixes `value` into `hasher`: optionals by presence then value, lists by length then elements,
// dates by their count of nanoseconds, URLs by their text, enumerations by case, everything else
// with its std::hash.
template <typename T>
void hashInto(Hasher& hasher, const T& value) {
  if constexpr (IsOptional<T>::value) {
    hasher.combine(value.has_value());
    if (value) hashInto(hasher, *value);
  } else if constexpr (std::is_same_v<T, Date>) {
    hasher.combine(value.time_since_epoch().count());
  } else if constexpr (std::is_same_v<T, Url>) {
    hasher.combineHash(UrlHash{}(value));
  } else if constexpr (std::is_enum_v<T>) {
    hasher.combine(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (IsVector<T>::value) {
    hasher.combine(value.size());
    for (const auto& element : value) hashInto(hasher, element);
  } else {
    hasher.combine(value);
  }
}

template <typename T>
concept HashedByFields = FieldCoded<T> && std::equality_comparable<T>;

// The hash of all of a model's declared fields, in declaration order.
template <HashedByFields T>
std::size_t hashFields(const T& model) {
  Hasher hasher;
  std::apply([&](const auto&... field) { (hashInto(hasher, model.*(field.member)), ...); },
             T::codingFields());
  return hasher.finalize();
}

}  // namespace varnel

template <varnel::HashedByFields T>
struct std::hash<T> {
  std::size_t operator()(const T& model) const noexcept { return varnel::hashFields(model); }
};

#endif  // VARNEL_MODELS_MODEL_HASH_H_
