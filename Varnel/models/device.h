// Varnel/models/device.h
//
// One device registered to the account; identified by `id`. Plain value; equatable and hashable
// field by field. An unknown platform string reads as `unknown`; absent or null "current" and
// "hasKeys" read as false and are always written.

#ifndef VARNEL_MODELS_DEVICE_H_
#define VARNEL_MODELS_DEVICE_H_

#include <optional>
#include <string>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/device_platform.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

struct Device {
  std::string id;
  std::string name;
  DevicePlatform platform;
  std::optional<std::string> appVersion;
  Date lastSeenAt;
  Date createdAt;
  bool current;  // true for the device that made the request
  bool hasKeys;  // true when the device holds the account's end-to-end keys

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &Device::id),
                      requiredField("name", &Device::name),
                      requiredField("platform", &Device::platform),
                      optionalField("appVersion", &Device::appVersion),
                      requiredField("lastSeenAt", &Device::lastSeenAt),
                      requiredField("createdAt", &Device::createdAt),
                      defaultedField("current", &Device::current),
                      defaultedField("hasKeys", &Device::hasKeys)};
  }
  friend bool operator==(const Device&, const Device&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_DEVICE_H_
