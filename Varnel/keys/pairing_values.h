// Varnel/keys/pairing_values.h
//
// The values of a device pairing that the callers of the key manager keep between its calls:
//
//   PairingRequester  the new device's record of its own request: the request's id and expiry, this
//                     device's id and public key, the secret nonce it committed to, the approver
//                     key its short code is computed over, and whether the user confirmed that
//                     code;
//   PairingApproval   an approving device's record of a request it answered: the request as the
//                     user picked it and as last read, and the private key of the one-time
//                     key-agreement key made for it;
//   PairingProgress   what one poll of the requester answers: waiting, confirm (a short code to
//                     show) or approved (this device now holds the account keys);
//   ApprovalProgress  what one poll of the approver answers: waiting or confirm (a short code).
//                     Both are PairingPollAnswer, over their own set of cases.
//
// The nonce and the one-time private key are secrets: they are kept in self-wiping storage, so
// they are gone from memory once the value holding them is dropped, and they are never written
// anywhere else. Short codes are six digits shown as "ddd ddd".
//
// What each side fixes, and when: a commitment protects only when each side's values are fixed
// before the other side's secret is shown. The approver fixes the requester's device, key and
// commitment from the request the user picked, before its own key goes out; the requester fixes
// the approver key it read before its nonce goes out. Each short code is computed over exactly
// those values, and a later read that shows others ends the pairing.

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

// A plain value: copyable (each copy wipes its own nonce), comparable field by field. The key
// manager's requester polls update it in place: keep the one value for the whole pairing.
struct PairingRequester {
  std::string id;         // the server's identifier of the request
  Date expiresAt;         // when the server lets the request expire
  std::string deviceId;   // this device's id, the context of the grant it receives
  Bytes devicePublicKey;  // X9.63 form (65 bytes) of this device's public key
  SecretBytes nonce;      // 32 random bytes; secret until the reveal. Never log it.
  // The approver key (X9.63) this device's short code is computed over, fixed from the read that
  // led to the reveal, before the nonce left; none until then. Only a grant made with this key is
  // taken.
  std::optional<Bytes> approverPublicKey;
  // The user saw the same short code on the approving device (`confirmCode`). No grant is taken
  // before.
  bool codeConfirmed = false;

  // Records that the user confirmed that the other device shows the code this device showed.
  // Throws KeyManagerError::pairingInvalid when this device has shown no code yet (no approver
  // key fixed).
  void confirmCode();

  friend bool operator==(const PairingRequester& a, const PairingRequester& b) {
    return a.id == b.id && a.expiresAt == b.expiresAt && a.deviceId == b.deviceId &&
           a.devicePublicKey == b.devicePublicKey && constantTimeEqual(a.nonce, b.nonce) &&
           a.approverPublicKey == b.approverPublicKey && a.codeConfirmed == b.codeConfirmed;
  }
};

// A plain value: copyable (each copy wipes its own key), comparable field by field.
struct PairingApproval {
  PairingRequest request;  // the latest state of the request this approver has read
  SecretBytes ephemeral;   // raw private scalar (32 bytes) of this pairing's key. Never log it.
  // The request as the user picked it, before this approver's key went out. Its id, requesting
  // device, device key and commitment are the ones this approver answers, shows a code for and
  // grants to, whatever later reads say.
  PairingRequest picked;

  // Throws KeyManagerError::pairingInvalid unless `read` is still the request picked: the same id,
  // requesting device, device key and commitment, and an approver key, when it has one, that is
  // this pairing's own. CryptoProviderError when `ephemeral` is no private key.
  void requireUnchanged(const PairingRequest& read) const;

  // The short code of this pairing, after checking `request` (requireUnchanged) and the revealed
  // nonce against the commitment picked. Throws KeyManagerError::pairingInvalid when the request
  // changed, lacks the revealed nonce or the approver key, when a key, nonce or commitment does
  // not decode, or when the commitment does not match the picked key and the nonce;
  // CryptoProviderError when `ephemeral` is no private key; E2ECryptoError from the short code.
  std::string sas() const;

  friend bool operator==(const PairingApproval& a, const PairingApproval& b) {
    return a.request == b.request && constantTimeEqual(a.ephemeral, b.ephemeral) &&
           a.picked == b.picked;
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
