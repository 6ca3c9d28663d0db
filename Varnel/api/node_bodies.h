// Varnel/api/node_bodies.h
//
// The request bodies of the node endpoints: where a node goes (ParentReference) and the bodies of
// folder creation (ParentAndName), restore (NameBody) and rename or move (UpdateNodeBody). They
// are only ever written. Plain values.

#ifndef VARNEL_API_NODE_BODIES_H_
#define VARNEL_API_NODE_BODIES_H_

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Varnel/models/json_coder.h"
#include "Varnel/models/node_name.h"

namespace varnel {

// The target folder of a move: a folder by its server identifier, or the drive's root.
// Equality and hashing by case, then identifier.
class ParentReference final {
 public:
  static ParentReference folder(std::string id) { return ParentReference(std::move(id)); }
  static ParentReference root() { return ParentReference(std::nullopt); }

  // The folder's identifier; none for the root.
  const std::optional<std::string>& folderId() const { return folderId_; }
  bool isRoot() const { return !folderId_.has_value(); }

  friend bool operator==(const ParentReference&, const ParentReference&) = default;

 private:
  explicit ParentReference(std::optional<std::string> id) : folderId_(std::move(id)) {}
  std::optional<std::string> folderId_;
};

// {"parentId": id or null for the root, then the name's members}.
struct ParentAndName {
  std::optional<std::string> parentId;
  NodeName name;
};

// {the name's members}.
struct NameBody {
  NodeName name;
};

// {the name's members when a name is given, then "parentId" when a parent is given (null for the
// root)}; {} with neither.
struct UpdateNodeBody {
  std::optional<NodeName> name;
  std::optional<ParentReference> parent;
};

template <>
struct JSONCoder<ParentAndName> {
  static constexpr std::string_view typeName = "Object";
  static nlohmann::ordered_json write(const ParentAndName& body);
};

template <>
struct JSONCoder<NameBody> {
  static constexpr std::string_view typeName = "Object";
  static nlohmann::ordered_json write(const NameBody& body);
};

template <>
struct JSONCoder<UpdateNodeBody> {
  static constexpr std::string_view typeName = "Object";
  static nlohmann::ordered_json write(const UpdateNodeBody& body);
};

}  // namespace varnel

template <>
struct std::hash<varnel::ParentReference> {
  std::size_t operator()(const varnel::ParentReference& parent) const noexcept {
    return parent.folderId() ? std::hash<std::string>()(*parent.folderId()) : 0x9e3779b9u;
  }
};

#endif  // VARNEL_API_NODE_BODIES_H_
