// Varnel/api/key_bodies.h
//
// The body of "PUT keys/device": this device's public key and the grant of the master key to it.
// A plain value, only ever written.

#ifndef VARNEL_API_KEY_BODIES_H_
#define VARNEL_API_KEY_BODIES_H_

#include <string>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/device_keys.h"

namespace varnel {

struct DeviceKeysBody {
  std::string publicKey;
  DeviceGrantPayload grant;  // sent without a key version

  static constexpr auto codingFields() {
    return std::tuple{requiredField("publicKey", &DeviceKeysBody::publicKey),
                      requiredField("grant", &DeviceKeysBody::grant)};
  }
};

}  // namespace varnel

#endif  // VARNEL_API_KEY_BODIES_H_
