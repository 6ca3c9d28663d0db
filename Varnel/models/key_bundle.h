// Varnel/models/key_bundle.h
//
// The bodies of the account-key calls: the state of the keys (KeyState), the key bundle the server
// keeps (KeyBundle, with KeyMigration), the first set-up (KeySetupPayload) and the answers of
// disabling the keys (DisableKeysResponse) and of requesting a reset code (ResetCodeResponse).
// Keys, wraps and hashes travel as text, carried as received and never checked here. Plain
// values; equatable and hashable field by field.

#ifndef VARNEL_MODELS_KEY_BUNDLE_H_
#define VARNEL_MODELS_KEY_BUNDLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/device_keys.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/models/open_string.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

// The state of the account's end-to-end keys; an open string type.
struct KeyState : OpenString<KeyState> {
  using OpenString::OpenString;

  // False exactly for "disabling"; every other string, known or not, encrypts new writes.
  bool encryptsWrites() const { return rawValue != "disabling"; }

  // Created once, on first use; safe to read from any thread.
  static const KeyState& enabled();    // "enabled"
  static const KeyState& migrating();  // "migrating"
  static const KeyState& disabling();  // "disabling"
};

struct KeyMigration {
  std::int64_t total;
  std::int64_t done;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("total", &KeyMigration::total),
                      requiredField("done", &KeyMigration::done)};
  }
  friend bool operator==(const KeyMigration&, const KeyMigration&) = default;
};

// A JSON null answer of the bundle call means that no bundle exists: read it as
// std::optional<KeyBundle>.
struct KeyBundle {
  KeyState state;
  std::int64_t keyVersion;
  std::string recoveryWrap;     // the master key sealed for the recovery key
  std::string ownerProofHash;   // SHA-256 of the account's owner proof
  std::string dropPublicKey;    // public key of the drop key pair for file requests
  std::string dropPrivateWrap;  // the drop private key sealed with the wrapping key
  std::optional<KeyMigration> migration;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("state", &KeyBundle::state),
                      requiredField("keyVersion", &KeyBundle::keyVersion),
                      requiredField("recoveryWrap", &KeyBundle::recoveryWrap),
                      requiredField("ownerProofHash", &KeyBundle::ownerProofHash),
                      requiredField("dropPublicKey", &KeyBundle::dropPublicKey),
                      requiredField("dropPrivateWrap", &KeyBundle::dropPrivateWrap),
                      optionalField("migration", &KeyBundle::migration)};
  }
  friend bool operator==(const KeyBundle&, const KeyBundle&) = default;
};

// The first set-up of the account's keys; all six fields are always written.
struct KeySetupPayload {
  std::string recoveryWrap;
  std::string ownerProofHash;
  std::string devicePublicKey;     // the public key of the device that sets up
  DeviceGrantPayload deviceGrant;  // the master key granted to that device
  std::string dropPublicKey;
  std::string dropPrivateWrap;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("recoveryWrap", &KeySetupPayload::recoveryWrap),
                      requiredField("ownerProofHash", &KeySetupPayload::ownerProofHash),
                      requiredField("devicePublicKey", &KeySetupPayload::devicePublicKey),
                      requiredField("deviceGrant", &KeySetupPayload::deviceGrant),
                      requiredField("dropPublicKey", &KeySetupPayload::dropPublicKey),
                      requiredField("dropPrivateWrap", &KeySetupPayload::dropPrivateWrap)};
  }
  friend bool operator==(const KeySetupPayload&, const KeySetupPayload&) = default;
};

// `state` is plain text, not a KeyState.
struct DisableKeysResponse {
  std::string state;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("state", &DisableKeysResponse::state)};
  }
  friend bool operator==(const DisableKeysResponse&, const DisableKeysResponse&) = default;
};

struct ResetCodeResponse {
  Date expiresAt;  // when the e-mailed code stops being accepted

  static constexpr auto codingFields() {
    return std::tuple{requiredField("expiresAt", &ResetCodeResponse::expiresAt)};
  }
  friend bool operator==(const ResetCodeResponse&, const ResetCodeResponse&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_KEY_BUNDLE_H_
