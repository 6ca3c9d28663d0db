// Varnel/models/storage_usage.h
//
// The account's storage usage. Plain value; equatable and hashable field by field.

#ifndef VARNEL_MODELS_STORAGE_USAGE_H_
#define VARNEL_MODELS_STORAGE_USAGE_H_

#include <cstdint>
#include <optional>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

struct StorageUsage {
  std::int64_t used;              // bytes in use
  std::int64_t limit;             // bytes allowed
  std::optional<bool> overLimit;  // left out when none

  static constexpr auto codingFields() {
    return std::tuple{requiredField("used", &StorageUsage::used),
                      requiredField("limit", &StorageUsage::limit),
                      optionalField("overLimit", &StorageUsage::overLimit)};
  }
  friend bool operator==(const StorageUsage&, const StorageUsage&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_STORAGE_USAGE_H_
