/*
 * Turns the case an error carries into one fixed sentence, returned as a string literal, so the
 * pointer stays valid after the error is gone.
 */
#include "Varnel/keys/key_manager_error.h"

namespace varnel {

const char* KeyManagerError::what() const noexcept {
  // No default label, so a compiler that checks enum switches can point out a new case that has no
  // message.
  switch (kind_) {
    case Kind::notSetUp:
      return "Encryption isn't set up for this account.";
    case Kind::locked:
      return "This Mac doesn't have your encryption keys yet.";
    case Kind::invalidRecoveryKey:
      return "That doesn't look like a recovery key. Check for typos.";
    case Kind::wrongRecoveryKey:
      return "That recovery key doesn't belong to this account.";
    case Kind::ownerProofMismatch:
      return "The keys this Mac received don't match your account.";
    case Kind::keysChanged:
      return "Your encryption keys changed on another device. Set up this Mac again.";
    case Kind::pairingDenied:
      return "The request was denied on the other device.";
    case Kind::pairingExpired:
      return "The request expired. Start again.";
    case Kind::pairingInvalid:
      return "The request couldn't be verified. Start again.";
    case Kind::keysHeld:
      return "This device already has encryption keys. Sign out or reset encryption before setting "
             "it up again.";
  }
  // Each of the ten cases returns above; only a value outside the enumerators, made by a cast,
  // gets here.
  return "Unknown key manager error.";
}

}  // namespace varnel
