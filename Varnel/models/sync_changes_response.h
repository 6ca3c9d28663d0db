// Varnel/models/sync_changes_response.h
//
// One page of the change feed (SyncChangesResponse) and the data of a "change" event of the event
// stream (SyncChangeEvent). Plain values; equatable and hashable field by field; all fields
// required. A single malformed node fails the whole page.

#ifndef VARNEL_MODELS_SYNC_CHANGES_RESPONSE_H_
#define VARNEL_MODELS_SYNC_CHANGES_RESPONSE_H_

#include <cstdint>
#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

struct SyncChangesResponse {
  std::vector<DriveNode> items;  // the changed nodes of this page
  std::int64_t cursor;           // the feed position after this page
  bool hasMore;                  // true when more pages follow

  static constexpr auto codingFields() {
    return std::tuple{requiredField("items", &SyncChangesResponse::items),
                      requiredField("cursor", &SyncChangesResponse::cursor),
                      requiredField("hasMore", &SyncChangesResponse::hasMore)};
  }
  friend bool operator==(const SyncChangesResponse&, const SyncChangesResponse&) = default;
};

struct SyncChangeEvent {
  std::int64_t cursor;  // the feed position the event announces

  static constexpr auto codingFields() {
    return std::tuple{requiredField("cursor", &SyncChangeEvent::cursor)};
  }
  friend bool operator==(const SyncChangeEvent&, const SyncChangeEvent&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_SYNC_CHANGES_RESPONSE_H_
