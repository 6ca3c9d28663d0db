/*
 * Supplies the named pairing states as function-local statics and tells open states from the rest
 * by their raw text.
 */
#include "Varnel/models/pairing_request.h"

namespace varnel {

bool PairingStatus::isOpen() const {
  // The match is exact and case-sensitive, so a state string not listed here, even one unknown to
  // this code, counts as not open.
  return rawValue == "pending" || rawValue == "responded" || rawValue == "revealed";
}

const PairingStatus& PairingStatus::pending() {
  static const PairingStatus status("pending");
  return status;
}

const PairingStatus& PairingStatus::responded() {
  static const PairingStatus status("responded");
  return status;
}

const PairingStatus& PairingStatus::revealed() {
  static const PairingStatus status("revealed");
  return status;
}

const PairingStatus& PairingStatus::approved() {
  static const PairingStatus status("approved");
  return status;
}

const PairingStatus& PairingStatus::denied() {
  static const PairingStatus status("denied");
  return status;
}

const PairingStatus& PairingStatus::expired() {
  static const PairingStatus status("expired");
  return status;
}

}  // namespace varnel
