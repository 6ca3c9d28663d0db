// Varnel/models/items_response.h
//
// The generic list body of the API: {"items": [...]}, used with DriveNode, Share, DownloadURL,
// Device and PairingRequest. It has no equality or hashing.

#ifndef VARNEL_MODELS_ITEMS_RESPONSE_H_
#define VARNEL_MODELS_ITEMS_RESPONSE_H_

#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"

namespace varnel {

// "items" is required: an absent or null list fails reading; an empty array is an empty list.
template <typename T>
struct ItemsResponse {
  std::vector<T> items;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("items", &ItemsResponse::items)};
  }
};

}  // namespace varnel

#endif  // VARNEL_MODELS_ITEMS_RESPONSE_H_
