// Varnel/models/completed_part.h
//
// Completing an upload session: one part that was sent (CompletedPart), the completion body
// (CompleteUploadPayload) and its answer (CompleteUploadResponse). Plain values; equatable and
// hashable field by field.

#ifndef VARNEL_MODELS_COMPLETED_PART_H_
#define VARNEL_MODELS_COMPLETED_PART_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

struct CompletedPart {
  std::int64_t partNumber;
  std::string etag;  // the entity tag the storage returned for the part

  static constexpr auto codingFields() {
    return std::tuple{requiredField("partNumber", &CompletedPart::partNumber),
                      requiredField("etag", &CompletedPart::etag)};
  }
  friend bool operator==(const CompletedPart&, const CompletedPart&) = default;
};

// With neither field it is written as an empty object.
struct CompleteUploadPayload {
  std::optional<std::vector<CompletedPart>> parts;
  std::optional<std::string> sha256;

  static constexpr auto codingFields() {
    return std::tuple{optionalField("parts", &CompleteUploadPayload::parts),
                      optionalField("sha256", &CompleteUploadPayload::sha256)};
  }
  friend bool operator==(const CompleteUploadPayload&, const CompleteUploadPayload&) = default;
};

struct CompleteUploadResponse {
  DriveNode node;
  bool conflict;  // whether the upload ended as a conflict

  static constexpr auto codingFields() {
    return std::tuple{requiredField("node", &CompleteUploadResponse::node),
                      requiredField("conflict", &CompleteUploadResponse::conflict)};
  }
  friend bool operator==(const CompleteUploadResponse&, const CompleteUploadResponse&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_COMPLETED_PART_H_
