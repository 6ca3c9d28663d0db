/*
 * Supplies shared constant objects for the error codes, one accessor per code text. Each accessor
 * builds its object from a literal on the first call and returns a reference to that same object
 * from then on. The accessors do not depend on each other, so they can be called in any order.
 */
#include "Varnel/models/drive_error_code.h"

namespace varnel {

const DriveErrorCode& DriveErrorCode::nameConflict() {
  // The language runs this initialisation once even when several threads make the first call
  // together, and a static initialiser in another source file can call the accessor without
  // finding the object unbuilt.
  static const DriveErrorCode code("NAME_CONFLICT");
  // The reference outlives the call because the object has static storage; it ends with static
  // destruction at program exit.
  return code;
}

const DriveErrorCode& DriveErrorCode::quotaExceeded() {
  static const DriveErrorCode code("QUOTA_EXCEEDED");
  return code;
}

const DriveErrorCode& DriveErrorCode::invalidMove() {
  static const DriveErrorCode code("INVALID_MOVE");
  return code;
}

const DriveErrorCode& DriveErrorCode::notFound() {
  static const DriveErrorCode code("NOT_FOUND");
  return code;
}

const DriveErrorCode& DriveErrorCode::uploadExpired() {
  static const DriveErrorCode code("UPLOAD_EXPIRED");
  return code;
}

const DriveErrorCode& DriveErrorCode::uploadIncomplete() {
  static const DriveErrorCode code("UPLOAD_INCOMPLETE");
  return code;
}

const DriveErrorCode& DriveErrorCode::validationError() {
  static const DriveErrorCode code("VALIDATION_ERROR");
  return code;
}

const DriveErrorCode& DriveErrorCode::writeConflict() {
  // Differs from "NAME_CONFLICT" and "VERSION_CONFLICT", which have accessors of their own.
  static const DriveErrorCode code("WRITE_CONFLICT");
  return code;
}

const DriveErrorCode& DriveErrorCode::invalidKeyProof() {
  static const DriveErrorCode code("INVALID_KEY_PROOF");
  return code;
}

const DriveErrorCode& DriveErrorCode::encryptionRequired() {
  static const DriveErrorCode code("ENCRYPTION_REQUIRED");
  return code;
}

const DriveErrorCode& DriveErrorCode::e2eNotEnabled() {
  // The literal alone carries the code's spelling; renaming the accessor leaves it unchanged.
  static const DriveErrorCode code("E2E_NOT_ENABLED");
  return code;
}

const DriveErrorCode& DriveErrorCode::keysExist() {
  static const DriveErrorCode code("KEYS_EXIST");
  return code;
}

const DriveErrorCode& DriveErrorCode::invalidCode() {
  static const DriveErrorCode code("INVALID_CODE");
  return code;
}

const DriveErrorCode& DriveErrorCode::invalidPassword() {
  static const DriveErrorCode code("INVALID_PASSWORD");
  return code;
}

const DriveErrorCode& DriveErrorCode::pairingState() {
  static const DriveErrorCode code("PAIRING_STATE");
  return code;
}

const DriveErrorCode& DriveErrorCode::pairingExpired() {
  // The static is local to its function, so the name `code` can repeat in every accessor without a
  // clash.
  static const DriveErrorCode code("PAIRING_EXPIRED");
  return code;
}

const DriveErrorCode& DriveErrorCode::commitmentMismatch() {
  static const DriveErrorCode code("COMMITMENT_MISMATCH");
  return code;
}

const DriveErrorCode& DriveErrorCode::versionConflict() {
  static const DriveErrorCode code("VERSION_CONFLICT");
  return code;
}

const DriveErrorCode& DriveErrorCode::rateLimited() {
  static const DriveErrorCode code("RATE_LIMITED");
  return code;
}

const DriveErrorCode& DriveErrorCode::shareEmailLimit() {
  static const DriveErrorCode code("SHARE_EMAIL_LIMIT");
  return code;
}

const DriveErrorCode& DriveErrorCode::shareNotSealed() {
  static const DriveErrorCode code("SHARE_NOT_SEALED");
  return code;
}

const DriveErrorCode& DriveErrorCode::shareChanged() {
  static const DriveErrorCode code("SHARE_CHANGED");
  return code;
}

const DriveErrorCode& DriveErrorCode::shareUploading() {
  static const DriveErrorCode code("SHARE_UPLOADING");
  return code;
}

const DriveErrorCode& DriveErrorCode::e2eState() {
  // An object separate from the one e2eNotEnabled() returns, with its own text.
  static const DriveErrorCode code("E2E_STATE");
  return code;
}

}  // namespace varnel
