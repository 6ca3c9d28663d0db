// Varnel/api/share_bodies.h
//
// The request bodies of the share endpoints that belong to the client (the seal and e-mail bodies
// are wire models). Plain values, only ever written.

#ifndef VARNEL_API_SHARE_BODIES_H_
#define VARNEL_API_SHARE_BODIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/seal_share_payload.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

// "nodeId", "uploadId", "expiresAt", each only when present.
struct CreateShareBody {
  std::optional<std::string> nodeId;
  std::optional<std::string> uploadId;
  std::optional<Date> expiresAt;

  static constexpr auto codingFields() {
    return std::tuple{optionalField("nodeId", &CreateShareBody::nodeId),
                      optionalField("uploadId", &CreateShareBody::uploadId),
                      optionalField("expiresAt", &CreateShareBody::expiresAt)};
  }
};

// "expiresAt" always: the date, or null to remove the expiry.
struct UpdateShareBody {
  std::optional<Date> expiresAt;

  static constexpr auto codingFields() {
    return std::tuple{nullableField("expiresAt", &UpdateShareBody::expiresAt)};
  }
};

struct ShareItemsBody {
  std::int64_t generation;
  std::vector<ShareItemSeal> items;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("generation", &ShareItemsBody::generation),
                      requiredField("items", &ShareItemsBody::items)};
  }
};

// "versionId" always: the text, or null.
struct SharePayloadBody {
  std::int64_t generation;
  std::string payload;
  std::optional<std::string> versionId;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("generation", &SharePayloadBody::generation),
                      requiredField("payload", &SharePayloadBody::payload),
                      nullableField("versionId", &SharePayloadBody::versionId)};
  }
};

}  // namespace varnel

#endif  // VARNEL_API_SHARE_BODIES_H_
