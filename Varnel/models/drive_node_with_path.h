// Varnel/models/drive_node_with_path.h
//
// The ancestors of a node (DrivePathComponent) and a node together with them (DriveNodeWithPath),
// the answer of a single-node lookup. Plain values, equatable and hashable field by field.

#ifndef VARNEL_MODELS_DRIVE_NODE_WITH_PATH_H_
#define VARNEL_MODELS_DRIVE_NODE_WITH_PATH_H_

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

// One ancestor of a node as the server lists it.
struct DrivePathComponent {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> encryptedName;  // unpadded base64url

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &DrivePathComponent::id),
                      optionalField("name", &DrivePathComponent::name),
                      optionalField("encryptedName", &DrivePathComponent::encryptedName)};
  }
  friend bool operator==(const DrivePathComponent&, const DrivePathComponent&) = default;
};

// A node and its ancestors. Its JSON is the node's own object with one more member, "path" (a
// required array), rather than an object nesting the node.
struct DriveNodeWithPath {
  DriveNode node;
  std::vector<DrivePathComponent> path;

  static constexpr auto codingFields() {
    return std::tuple{flattenedField(&DriveNodeWithPath::node),
                      requiredField("path", &DriveNodeWithPath::path)};
  }
  friend bool operator==(const DriveNodeWithPath&, const DriveNodeWithPath&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_DRIVE_NODE_WITH_PATH_H_
