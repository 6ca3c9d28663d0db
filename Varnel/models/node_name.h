// Varnel/models/node_name.h
//
// A file name as it travels: in plain text, or encrypted (EncryptedName). NodeName has no JSON
// object of its own; the bodies that carry a name write it into their own object, a plain name as
// the member "name" and an encrypted one as the members "encryptedName" and "nameHmac". Plain
// values, safe to move between threads.

#ifndef VARNEL_MODELS_NODE_NAME_H_
#define VARNEL_MODELS_NODE_NAME_H_

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

// A name sealed for the server. Both fields required.
struct EncryptedName {
  std::string encryptedName;  // the sealed, zero-filled name, unpadded base64url
  std::string nameHmac;       // HMAC-SHA256 of the name's lookup key, lower-case hex

  static constexpr auto codingFields() {
    return std::tuple{requiredField("encryptedName", &EncryptedName::encryptedName),
                      requiredField("nameHmac", &EncryptedName::nameHmac)};
  }
  friend bool operator==(const EncryptedName&, const EncryptedName&) = default;
};

// A plain or an encrypted name. Equality and hashing by case, then payload.
class NodeName final {
 public:
  static NodeName plain(std::string name) { return NodeName(std::move(name)); }
  static NodeName encrypted(EncryptedName name) { return NodeName(std::move(name)); }

  // The plain name, or null when the name is encrypted. Valid while this value lives unchanged.
  const std::string* plainName() const { return std::get_if<std::string>(&value_); }

  // The encrypted name, or null when the name is plain. Valid while this value lives unchanged.
  const EncryptedName* encryptedName() const { return std::get_if<EncryptedName>(&value_); }

  // The case (plain first, encrypted second) with its payload.
  const std::variant<std::string, EncryptedName>& value() const { return value_; }

  friend bool operator==(const NodeName&, const NodeName&) = default;

 private:
  explicit NodeName(std::variant<std::string, EncryptedName> value) : value_(std::move(value)) {}

  std::variant<std::string, EncryptedName> value_;
};

// Writes a name into the members of the object that carries it; names are never read this way.
template <>
struct JSONCoder<NodeName> {
  static void writeMembers(nlohmann::ordered_json& object, const NodeName& name) {
    if (const std::string* plain = name.plainName()) {
      writeMember(object, "name", *plain);
    } else {
      JSONCoder<EncryptedName>::writeMembers(object, *name.encryptedName());
    }
  }
};

}  // namespace varnel

template <>
struct std::hash<varnel::NodeName> {
  std::size_t operator()(const varnel::NodeName& name) const noexcept {
    varnel::Hasher hasher;
    hasher.combine(name.value().index());
    std::visit([&](const auto& payload) { varnel::hashInto(hasher, payload); }, name.value());
    return hasher.finalize();
  }
};

#endif  // VARNEL_MODELS_NODE_NAME_H_
