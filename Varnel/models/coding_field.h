// Varnel/models/coding_field.h
//
// The field declarations of wire models and the one reader and writer that apply the wire rules to
// them. A model lists its stored fields once, in declaration order:
//
//   struct StorageUsage {
//     std::int64_t used;
//     std::int64_t limit;
//     std::optional<bool> overLimit;
//     static constexpr auto codingFields() {
//       return std::tuple{requiredField("used", &StorageUsage::used),
//                         requiredField("limit", &StorageUsage::limit),
//                         optionalField("overLimit", &StorageUsage::overLimit)};
//     }
//   };
//
// and JSONCoder<StorageUsage> then writes and reads it as a JSON object by these rules:
//   - Keys are the field names as declared; members are written in the order of the list; reading
//     takes the fields in that order, accepts members in any order and ignores unknown members.
//   - required: the member must be present (else keyNotFound) and not null (else valueNotFound).
//   - optional (std::optional<T>): absent and null both read as none; none is left out on writing.
//   - nullable (std::optional<T>): read like optional; none is written as JSON null.
//   - defaulted: absent and null both read as the type's empty value (0, false, "", []); always
//     written.
//   - flattened: a nested value whose members are written into this object instead of under a key
//     of their own (an optional one writes nothing when none). Reading needs the nested type to be
//     readable from members; payload enumerations that are only ever written are not.
// The list must name every stored field exactly once, in the order of declaration: the reader
// first builds the model from placeholders in that order (so the compiler refuses a list that
// leaves a field out or puts fields of different types out of order) and then sets each field
// through its member pointer. Models that the list does not fit specialise JSONCoder themselves
// with the member helpers below.

#ifndef VARNEL_MODELS_CODING_FIELD_H_
#define VARNEL_MODELS_CODING_FIELD_H_

#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/models/json_coder.h"
#include "Varnel/platform/base/url.h"

namespace varnel {

// Runs `read` and puts `key` in front of the path of any DecodingError it throws.
template <typename Read>
auto readUnderKey(std::string_view key, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (DecodingError& error) {
    error.prependKey(std::string(key));
    throw;
  }
}

// The member `key` of `object` (a JSON object), present and not null. Throws DecodingError.
template <typename T>
T readRequiredMember(const nlohmann::json& object, std::string_view key) {
  auto member = object.find(key);
  if (member == object.end()) {
    throw DecodingError(DecodingError::Kind::keyNotFound, {std::string(key)},
                        "No value associated with key \"" + std::string(key) + "\".");
  }
  return readUnderKey(key, [&] { return decodeValue<T>(*member); });
}

// The member `key` of `object`; none when it is absent or null. Throws DecodingError when it is
// present but not a `T`.
template <typename T>
std::optional<T> readOptionalMember(const nlohmann::json& object, std::string_view key) {
  auto member = object.find(key);
  if (member == object.end()) return std::nullopt;
  return readUnderKey(key, [&] { return decodeValue<std::optional<T>>(*member); });
}

// The member `key` of `object`; `T{}` when it is absent or null. Throws DecodingError when it is
// present but not a `T`.
template <typename T>
T readDefaultedMember(const nlohmann::json& object, std::string_view key) {
  std::optional<T> value = readOptionalMember<T>(object, key);
  return value ? *std::move(value) : T{};
}

// Appends the member `key` with the JSON form of `value` (JSON null for an empty optional).
template <typename T>
void writeMember(nlohmann::ordered_json& object, std::string_view key, const T& value) {
  object[std::string(key)] = encodeValue(value);
}

// Appends the member `key` only when `value` holds something.
template <typename T>
void writeOptionalMember(nlohmann::ordered_json& object, std::string_view key,
                         const std::optional<T>& value) {
  if (value) writeMember(object, key, *value);
}

enum class FieldPresence { required, optional, nullable, defaulted };

// One field of a model: its JSON key, the member it lives in and how the rules treat it.
template <typename Model, typename Member, FieldPresence presence>
struct CodingField {
  using ModelType = Model;
  using MemberType = Member;

  std::string_view key;
  Member Model::*member;

  void write(nlohmann::ordered_json& object, const Model& model) const {
    const Member& value = model.*member;
    if constexpr (presence == FieldPresence::optional) {
      writeOptionalMember(object, key, value);
    } else {
      writeMember(object, key, value);
    }
  }

  void read(const nlohmann::json& object, Model& model) const {
    if constexpr (presence == FieldPresence::required) {
      model.*member = readRequiredMember<Member>(object, key);
    } else if constexpr (presence == FieldPresence::defaulted) {
      model.*member = readDefaultedMember<Member>(object, key);
    } else {
      model.*member = readOptionalMember<typename Member::value_type>(object, key);
    }
  }
};

// A nested value whose members stand in the model's own object.
template <typename Model, typename Member>
struct FlattenedField {
  using ModelType = Model;
  using MemberType = Member;

  Member Model::*member;

  void write(nlohmann::ordered_json& object, const Model& model) const {
    const Member& value = model.*member;
    if constexpr (IsOptional<Member>::value) {
      if (value) JSONCoder<typename Member::value_type>::writeMembers(object, *value);
    } else {
      JSONCoder<Member>::writeMembers(object, value);
    }
  }

  void read(const nlohmann::json& object, Model& model) const requires(!IsOptional<Member>::value) {
    model.*member = JSONCoder<Member>::readMembers(object);
  }
};

template <typename Model, typename T>
constexpr auto requiredField(std::string_view key, T Model::*member) {
  return CodingField<Model, T, FieldPresence::required>{key, member};
}

template <typename Model, typename T>
constexpr auto optionalField(std::string_view key, std::optional<T> Model::*member) {
  return CodingField<Model, std::optional<T>, FieldPresence::optional>{key, member};
}

// Optional, and written as JSON null when none.
template <typename Model, typename T>
constexpr auto nullableField(std::string_view key, std::optional<T> Model::*member) {
  return CodingField<Model, std::optional<T>, FieldPresence::nullable>{key, member};
}

template <typename Model, typename T>
constexpr auto defaultedField(std::string_view key, T Model::*member) {
  return CodingField<Model, T, FieldPresence::defaulted>{key, member};
}

template <typename Model, typename T>
constexpr auto flattenedField(T Model::*member) {
  return FlattenedField<Model, T>{member};
}

// A model that lists its fields with `static constexpr auto codingFields()`.
template <typename T>
concept FieldCoded = requires {
  T::codingFields();
};

template <typename T>
T placeholderValue();

// A model whose every field holds a placeholder, built in declaration order.
template <FieldCoded T>
T placeholderModel() {
  return std::apply(
      [](const auto&... field) {
        return T{placeholderValue<typename std::decay_t<decltype(field)>::MemberType>()...};
      },
      T::codingFields());
}

// A value to hold a field's place until the reader sets it. A URL cannot be empty, so its
// placeholder is a fixed address that no reader ever hands out.
template <typename T>
T placeholderValue() {
  if constexpr (std::is_same_v<T, Url>) {
    return *Url::parse("about:blank");
  } else if constexpr (FieldCoded<T> && !std::is_default_constructible_v<T>) {
    return placeholderModel<T>();
  } else {
    return T{};
  }
}

// Every model that declares its fields: a JSON object by the rules above.
template <FieldCoded T>
struct JSONCoder<T> {
  static constexpr std::string_view typeName = "Object";

  static nlohmann::ordered_json write(const T& model) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    writeMembers(object, model);
    return object;
  }

  static void writeMembers(nlohmann::ordered_json& object, const T& model) {
    std::apply([&](const auto&... field) { (field.write(object, model), ...); }, T::codingFields());
  }

  static T read(const nlohmann::json& value) {
    if (!value.is_object()) throwTypeMismatch(typeName, value);
    return readMembers(value);
  }

  static T readMembers(const nlohmann::json& object) {
    T model = placeholderModel<T>();
    std::apply([&](const auto&... field) { (field.read(object, model), ...); }, T::codingFields());
    return model;
  }
};

}  // namespace varnel

#endif  // VARNEL_MODELS_CODING_FIELD_H_
