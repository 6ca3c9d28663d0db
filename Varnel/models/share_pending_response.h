// Varnel/models/share_pending_response.h
//
// The sealing work the server asks for: items that still need an item seal (SharePendingNode),
// grouped by share (SharePendingShare), in the answer of the pending listing
// (SharePendingResponse). Plain values; equatable and hashable field by field.

#ifndef VARNEL_MODELS_SHARE_PENDING_RESPONSE_H_
#define VARNEL_MODELS_SHARE_PENDING_RESPONSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

struct SharePendingNode {
  std::string id;
  std::string parentId;
  DriveNodeType type;
  std::optional<std::string> name;  // the plain name, when the server holds it
  bool encrypted;
  std::optional<std::string> encryptedName;
  std::optional<std::string> versionId;   // the item's current file version
  std::optional<std::string> wrappedKey;  // that version's wrapped file key

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &SharePendingNode::id),
                      requiredField("parentId", &SharePendingNode::parentId),
                      requiredField("type", &SharePendingNode::type),
                      optionalField("name", &SharePendingNode::name),
                      requiredField("encrypted", &SharePendingNode::encrypted),
                      optionalField("encryptedName", &SharePendingNode::encryptedName),
                      optionalField("versionId", &SharePendingNode::versionId),
                      optionalField("wrappedKey", &SharePendingNode::wrappedKey)};
  }
  friend bool operator==(const SharePendingNode&, const SharePendingNode&) = default;
};

struct SharePendingShare {
  std::string id;
  std::int64_t generation;  // the share's current generation
  bool payloadStale;        // the sealed payload must be sealed again
  std::vector<SharePendingNode> nodes;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &SharePendingShare::id),
                      requiredField("generation", &SharePendingShare::generation),
                      requiredField("payloadStale", &SharePendingShare::payloadStale),
                      requiredField("nodes", &SharePendingShare::nodes)};
  }
  friend bool operator==(const SharePendingShare&, const SharePendingShare&) = default;
};

struct SharePendingResponse {
  std::vector<SharePendingShare> shares;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("shares", &SharePendingResponse::shares)};
  }
  friend bool operator==(const SharePendingResponse&, const SharePendingResponse&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_SHARE_PENDING_RESPONSE_H_
