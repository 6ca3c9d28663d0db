// Varnel/upload/upload_failure_class.h
//
// What a failed upload try means for its row: try again later with the same session, drop the
// session and try again later, or give up. Also which failures of one part transfer are worth
// sending the part again, and the text a failure leaves in the row for the user.
//
// Failures come as the exceptions the pipeline meets: the server's APIError, the HTTP client's
// TransportError, UploadError, CancellationError, the POSIX errors of file calls
// (std::system_error in the generic or system category, std::filesystem::filesystem_error among
// them) and anything else (database, key ring, crypto errors). Stateless; every function may run on
// any thread and none throws.

#ifndef VARNEL_UPLOAD_UPLOAD_FAILURE_CLASS_H_
#define VARNEL_UPLOAD_UPLOAD_FAILURE_CLASS_H_

#include <exception>
#include <string>

namespace varnel {

// In this order.
enum class UploadFailureClass {
  retryLater,    // count an attempt and back off, keeping the session
  resetSession,  // drop the session, then as retryLater
  fatal,         // mark the row failed and abort its sessions
};

// The class of `error` for an upload try whose session had (`sessionPrepared`) or had not yet
// been prepared. The first rule that matches decides:
//   APIError with code UPLOAD_EXPIRED, UPLOAD_INCOMPLETE, NAME_CONFLICT, ENCRYPTION_REQUIRED or
//     E2E_NOT_ENABLED                                   -> resetSession
//   APIError 404                                        -> resetSession if prepared, else fatal
//   APIError 500 or more, 401, 408 or 429               -> retryLater
//   any other APIError                                  -> fatal
//   UploadError storage 404                             -> resetSession
//   UploadError storage (any other status), missingETag, notEnoughSpace -> retryLater
//   UploadError sessionUnusable, stagingFileChanged     -> resetSession
//   UploadError failed, stagingFileMissing, uploadRemoved, stillWriting -> fatal
//   a POSIX error ENOENT (the file is gone)             -> fatal
//   anything else (other file errors, transport, cancellation, database, key ring, a null
//     pointer)                                          -> retryLater
UploadFailureClass classifyUploadError(const std::exception_ptr& error,
                                       bool sessionPrepared) noexcept;

// Whether one part transfer that failed with `error` may be sent again: no for a cancellation
// (CancellationError, or a TransportError of kind cancelled); yes for any other TransportError;
// yes for UploadError storage unless its status is 404, and for UploadError missingETag; yes for
// an APIError 500 or more, 408 or 429; no for everything else.
bool isRetryablePartError(const std::exception_ptr& error) noexcept;

// The text the row keeps as its last error: the user-facing description where the error has one
// (UploadError, APIError, KeyRingError), otherwise its own text (`what()`); "unknown error" for
// an exception that is no std::exception and for a null pointer (userFacingDescription).
std::string uploadErrorMessage(const std::exception_ptr& error);

}  // namespace varnel

#endif  // VARNEL_UPLOAD_UPLOAD_FAILURE_CLASS_H_
