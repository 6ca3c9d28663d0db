// Varnel/models/drive_error_code.h
//
// The server's error codes: an open string type (any string is a code; equality, hashing and the
// description are those of the raw string) with a named constant for every code this system knows.

#ifndef VARNEL_MODELS_DRIVE_ERROR_CODE_H_
#define VARNEL_MODELS_DRIVE_ERROR_CODE_H_

#include <string>

#include "Varnel/models/open_string.h"

namespace varnel {

struct DriveErrorCode : OpenString<DriveErrorCode> {
  using OpenString::OpenString;

  // The raw string itself.
  const std::string& description() const { return rawValue; }

  // The known codes. Each is created once, on first use, and safe to read from any thread.
  static const DriveErrorCode& nameConflict();        // "NAME_CONFLICT"
  static const DriveErrorCode& quotaExceeded();       // "QUOTA_EXCEEDED"
  static const DriveErrorCode& invalidMove();         // "INVALID_MOVE"
  static const DriveErrorCode& notFound();            // "NOT_FOUND"
  static const DriveErrorCode& uploadExpired();       // "UPLOAD_EXPIRED"
  static const DriveErrorCode& uploadIncomplete();    // "UPLOAD_INCOMPLETE"
  static const DriveErrorCode& validationError();     // "VALIDATION_ERROR"
  static const DriveErrorCode& writeConflict();       // "WRITE_CONFLICT"
  static const DriveErrorCode& invalidKeyProof();     // "INVALID_KEY_PROOF"
  static const DriveErrorCode& encryptionRequired();  // "ENCRYPTION_REQUIRED"
  static const DriveErrorCode& e2eNotEnabled();       // "E2E_NOT_ENABLED"
  static const DriveErrorCode& keysExist();           // "KEYS_EXIST"
  static const DriveErrorCode& invalidCode();         // "INVALID_CODE"
  static const DriveErrorCode& invalidPassword();     // "INVALID_PASSWORD"
  static const DriveErrorCode& pairingState();        // "PAIRING_STATE"
  static const DriveErrorCode& pairingExpired();      // "PAIRING_EXPIRED"
  static const DriveErrorCode& commitmentMismatch();  // "COMMITMENT_MISMATCH"
  static const DriveErrorCode& versionConflict();     // "VERSION_CONFLICT"
  static const DriveErrorCode& rateLimited();         // "RATE_LIMITED"
  // The codes of the share family.
  static const DriveErrorCode& shareEmailLimit();  // "SHARE_EMAIL_LIMIT"
  static const DriveErrorCode& shareNotSealed();   // "SHARE_NOT_SEALED"
  static const DriveErrorCode& shareChanged();     // "SHARE_CHANGED"
  static const DriveErrorCode& shareUploading();   // "SHARE_UPLOADING"
  static const DriveErrorCode& e2eState();         // "E2E_STATE"
};

}  // namespace varnel

#endif  // VARNEL_MODELS_DRIVE_ERROR_CODE_H_
