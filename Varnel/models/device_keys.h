// Varnel/models/device_keys.h
//
// A grant of the account's master key to one device (DeviceGrantPayload) and the key registration
// of the calling device (DeviceKeys). Keys and wraps travel as unpadded base64url text, carried as
// received and never checked here. Plain values; equatable and hashable field by field.

#ifndef VARNEL_MODELS_DEVICE_KEYS_H_
#define VARNEL_MODELS_DEVICE_KEYS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

struct DeviceGrantPayload {
  std::string approverPublicKey;           // P-256 public key (X9.63) of the granting key pair
  std::string wrap;                        // the master key sealed for the granted device
  std::optional<std::int64_t> keyVersion;  // left out when none

  static constexpr auto codingFields() {
    return std::tuple{requiredField("approverPublicKey", &DeviceGrantPayload::approverPublicKey),
                      requiredField("wrap", &DeviceGrantPayload::wrap),
                      optionalField("keyVersion", &DeviceGrantPayload::keyVersion)};
  }
  friend bool operator==(const DeviceGrantPayload&, const DeviceGrantPayload&) = default;
};

struct DeviceKeys {
  std::string deviceId;
  std::optional<std::string> publicKey;     // none when no key is registered
  std::optional<DeviceGrantPayload> grant;  // a grant waiting for this device

  static constexpr auto codingFields() {
    return std::tuple{requiredField("deviceId", &DeviceKeys::deviceId),
                      optionalField("publicKey", &DeviceKeys::publicKey),
                      optionalField("grant", &DeviceKeys::grant)};
  }
  friend bool operator==(const DeviceKeys&, const DeviceKeys&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_DEVICE_KEYS_H_
