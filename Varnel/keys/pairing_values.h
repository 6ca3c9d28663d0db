// Varnel/keys/pairing_values.h
//
// The values of a device pairing that the callers of the key manager keep between its calls:
//
//   PairingRequester  the new device's record of its own request: the request's id and expiry, this
//                     device's id and public key, and the secret nonce it committed to;
//   PairingApproval   an approving device's record of a request it answered: the request as last
//                     read, and the private key of the one-time key-agreement key made for it;
//   PairingProgress   what one poll of the requester answers: waiting, confirm (a short code to
//                     show) or approved (this device now holds the account keys);
//   ApprovalProgress  what one poll of the approver answers: waiting or confirm (a short code).
//                     Both are PairingPollAnswer, over their own set of cases.
//
// The nonce and the one-time private key are secrets: they are kept in self-wiping storage, so
// they are gone from memory once the value holding them is dropped, and they are never written
// anywhere else. Short codes are six digits shown as "ddd ddd".

#ifndef VARNEL_KEYS_PAIRING_VALUES_H_
#define VARNEL_KEYS_PAIRING_VALUES_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Varnel/crypto/encoding.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/models/pairing_request.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/hasher.h"
#include "Varnel/platform/openssl/secret_bytes.h"

namespace varnel {

// A plain value: copyable (each copy wipes its own nonce), comparable field by field.
struct PairingRequester {
  std::string id;         // the server's identifier of the request
  Date expiresAt;         // when the server lets the request expire
  std::string deviceId;   // this device's id, the context of the grant it receives
  Bytes devicePublicKey;  // X9.63 form (65 bytes) of this device's public key
  SecretBytes nonce;      // 32 random bytes; secret until the reveal. Never log it.

  friend bool operator==(const PairingRequester& a, const PairingRequester& b) {
    return a.id == b.id && a.expiresAt == b.expiresAt && a.deviceId == b.deviceId &&
           a.devicePublicKey == b.devicePublicKey && constantTimeEqual(a.nonce, b.nonce);
  }
};

// A plain value: copyable (each copy wipes its own key), comparable field by field.
struct PairingApproval {
  PairingRequest request;  // the latest state of the request this approver has read
  SecretBytes ephemeral;   // raw private scalar (32 bytes) of this pairing's key. Never log it.

  // The short code of this pairing, after checking the request against what this approver sent
  // and what the requester committed to. Throws KeyManagerError::pairingInvalid when the request
  // lacks the revealed nonce or the approver key, when a key, nonce or commitment does not decode,
  // when the approver key is not this pairing's, or when the commitment does not match the
  // requester's key and nonce; CryptoProviderError when `ephemeral` is no private key;
  // E2ECryptoError from the short code itself.
  std::string sas() const;

  friend bool operator==(const PairingApproval& a, const PairingApproval& b) {
    return a.request == b.request && constantTimeEqual(a.ephemeral, b.ephemeral);
  }
};

// The cases of the requester's answer to one poll, in this order.
enum class PairingProgressKind { waiting, confirm, approved };
// The cases of the approver's answer to one poll, in this order.
enum class ApprovalProgressKind { waiting, confirm };

// The answer to one poll of either side: a case, with the short code to show for `confirm`. A
// plain value, comparable and hashable by case and code.
template <typename KindType>
class PairingPollAnswer final {
 public:
  using Kind = KindType;

  static PairingPollAnswer waiting() { return PairingPollAnswer(Kind::waiting, std::nullopt); }
  static PairingPollAnswer confirm(std::string sas) {
    return PairingPollAnswer(Kind::confirm, std::move(sas));
  }
  // This device now holds the account keys (the requester's answer only).
  static PairingPollAnswer approved() requires requires { Kind::approved; }
  { return PairingPollAnswer(Kind::approved, std::nullopt); }

  Kind kind() const { return kind_; }
  // The short code of `confirm`; none for the other cases.
  const std::optional<std::string>& sas() const { return sas_; }

  friend bool operator==(const PairingPollAnswer&, const PairingPollAnswer&) = default;

 private:
  PairingPollAnswer(Kind kind, std::optional<std::string> sas)
      : kind_(kind), sas_(std::move(sas)) {}

  Kind kind_;
  std::optional<std::string> sas_;
};

using PairingProgress = PairingPollAnswer<PairingProgressKind>;
using ApprovalProgress = PairingPollAnswer<ApprovalProgressKind>;

// The name under which an approver shows a request: its device name, or "Unknown device".
std::string displayName(const PairingRequest& request);

}  // namespace varnel

// The secrets are left out of the hashes: equal values still hash alike, and no hash table keyed
// by these values carries anything derived from a nonce or a private key.
template <>
struct std::hash<varnel::PairingRequester> {
  std::size_t operator()(const varnel::PairingRequester& requester) const noexcept {
    varnel::Hasher hasher;
    hasher.combine(requester.id).combine(requester.deviceId);
    varnel::hashInto(hasher, requester.expiresAt);
    return hasher.finalize();
  }
};

template <>
struct std::hash<varnel::PairingApproval> {
  std::size_t operator()(const varnel::PairingApproval& approval) const noexcept {
    return std::hash<varnel::PairingRequest>{}(approval.request);
  }
};

template <typename Kind>
struct std::hash<varnel::PairingPollAnswer<Kind>> {
  std::size_t operator()(const varnel::PairingPollAnswer<Kind>& answer) const noexcept {
    varnel::Hasher hasher;
    hasher.combine(static_cast<int>(answer.kind()));
    varnel::hashInto(hasher, answer.sas());
    return hasher.finalize();
  }
};

#endif  // VARNEL_KEYS_PAIRING_VALUES_H_
