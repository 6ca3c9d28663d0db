// Varnel/models/pairing_request.h
//
// The bodies of device pairing: the state of a request (PairingStatus), the answer to creating one
// (CreatedPairing), the request itself (PairingRequest) and the data of a "pairing" event of the
// event stream (PairingEvent). Keys, nonces and commitments travel as text, carried as received.
// Plain values; equatable and hashable field by field.

#ifndef VARNEL_MODELS_PAIRING_REQUEST_H_
#define VARNEL_MODELS_PAIRING_REQUEST_H_

#include <optional>
#include <string>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/device_keys.h"
#include "Varnel/models/device_platform.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/models/open_string.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

// The state of a pairing request; an open string type.
struct PairingStatus : OpenString<PairingStatus> {
  using OpenString::OpenString;

  // True exactly for "pending", "responded" and "revealed".
  bool isOpen() const;

  // Created once, on first use; safe to read from any thread.
  static const PairingStatus& pending();    // "pending"
  static const PairingStatus& responded();  // "responded"
  static const PairingStatus& revealed();   // "revealed"
  static const PairingStatus& approved();   // "approved"
  static const PairingStatus& denied();     // "denied"
  static const PairingStatus& expired();    // "expired"
};

struct CreatedPairing {
  std::string id;
  Date expiresAt;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &CreatedPairing::id),
                      requiredField("expiresAt", &CreatedPairing::expiresAt)};
  }
  friend bool operator==(const CreatedPairing&, const CreatedPairing&) = default;
};

// One device-pairing request; identified by `id`. An unknown "devicePlatform" string reads as
// `unknown`; an absent or null one as none.
struct PairingRequest {
  std::string id;
  std::string deviceId;  // the requesting device
  std::optional<std::string> deviceName;
  std::optional<DevicePlatform> devicePlatform;
  std::string devicePublicKey;  // the requester's P-256 public key, X9.63 form
  std::string commitment;       // the requester's commitment to its key and nonce
  std::optional<std::string> approverDeviceId;
  std::optional<std::string> approverPublicKey;  // once the approver has responded
  std::optional<std::string> nonce;              // the requester's nonce, once revealed
  std::optional<DeviceGrantPayload> grant;       // the grant for the requester, once approved
  PairingStatus status;
  Date expiresAt;
  Date createdAt;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &PairingRequest::id),
                      requiredField("deviceId", &PairingRequest::deviceId),
                      optionalField("deviceName", &PairingRequest::deviceName),
                      optionalField("devicePlatform", &PairingRequest::devicePlatform),
                      requiredField("devicePublicKey", &PairingRequest::devicePublicKey),
                      requiredField("commitment", &PairingRequest::commitment),
                      optionalField("approverDeviceId", &PairingRequest::approverDeviceId),
                      optionalField("approverPublicKey", &PairingRequest::approverPublicKey),
                      optionalField("nonce", &PairingRequest::nonce),
                      optionalField("grant", &PairingRequest::grant),
                      requiredField("status", &PairingRequest::status),
                      requiredField("expiresAt", &PairingRequest::expiresAt),
                      requiredField("createdAt", &PairingRequest::createdAt)};
  }
  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

struct PairingEvent {
  std::string id;  // the pairing request
  PairingStatus status;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &PairingEvent::id),
                      requiredField("status", &PairingEvent::status)};
  }
  friend bool operator==(const PairingEvent&, const PairingEvent&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_PAIRING_REQUEST_H_
