/*
 * Supplies the named share states as function-local statics and derives whether a share is sealed
 * from its status and owner keys.
 */
#include "Varnel/models/share.h"

namespace varnel {

const ShareStatus& ShareStatus::pending() {
  static const ShareStatus status("pending");
  return status;
}

const ShareStatus& ShareStatus::active() {
  static const ShareStatus status("active");
  return status;
}

const ShareStatus& ShareStatus::expired() {
  static const ShareStatus status("expired");
  return status;
}

const ShareStatus& ShareStatus::unavailable() {
  static const ShareStatus status("unavailable");
  return status;
}

bool Share::isSealed() const {
  if (status.rawValue == "pending") return false;
  // An empty string still counts as present; `keyWrap` and `ownerShareKey` are not consulted.
  return ownerWrap.has_value() || ownerSecret.has_value();
}

}  // namespace varnel
