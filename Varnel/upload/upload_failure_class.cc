/*
 * Turns a captured exception into a decision by rethrowing it and letting the catch clauses sort
 * it by type. One decision concerns the whole upload try and goes on to a classOf overload for API
 * and upload errors; the other concerns a single part transfer. The two answer differently for the
 * same failure: a storage 404 is not worth resending as a part, yet at the level of the try it
 * resets the session.
 */
#include "Varnel/upload/upload_failure_class.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/upload/upload_error.h"

namespace varnel {
namespace {

// The server's codes that mean the session, not the file, is the trouble.
bool resetsSession(const DriveErrorCode& code) {
  for (const DriveErrorCode* known :
       {&DriveErrorCode::uploadExpired(), &DriveErrorCode::uploadIncomplete(),
        &DriveErrorCode::nameConflict(), &DriveErrorCode::encryptionRequired(),
        &DriveErrorCode::e2eNotEnabled()}) {
    if (code == *known) return true;
  }
  return false;
}

UploadFailureClass classOf(const APIError& error, bool sessionPrepared) {
  // The code is tested before the status, so a listed code resets the session even when it comes
  // with a 404 and no session was prepared.
  if (error.code && resetsSession(*error.code)) return UploadFailureClass::resetSession;
  if (error.status == 404) {
    return sessionPrepared ? UploadFailureClass::resetSession : UploadFailureClass::fatal;
  }
  // A 401 counts as passing here, while isRetryablePartError turns it down for a single part.
  if (error.status >= 500 || error.status == 401 || error.status == 408 || error.status == 429) {
    return UploadFailureClass::retryLater;
  }
  return UploadFailureClass::fatal;
}

UploadFailureClass classOf(const UploadError& error) {
  // There is no default case, so a compiler can warn when a new kind is left out; the return after
  // the switch covers values outside the enumerators.
  switch (error.kind()) {
    case UploadError::Kind::storage:
      return error.number() == 404 ? UploadFailureClass::resetSession
                                   : UploadFailureClass::retryLater;
    case UploadError::Kind::missingETag:
    case UploadError::Kind::notEnoughSpace:  // room may be made; the file is all there
      return UploadFailureClass::retryLater;
    case UploadError::Kind::sessionUnusable:
    case UploadError::Kind::stagingFileChanged:
      return UploadFailureClass::resetSession;
    case UploadError::Kind::failed:
    case UploadError::Kind::stagingFileMissing:
    case UploadError::Kind::uploadRemoved:
    case UploadError::Kind::stillWriting:
      return UploadFailureClass::fatal;
  }
  return UploadFailureClass::retryLater;
}

// A POSIX error number, as the file calls and the standard library's file system raise them.
bool isPosixError(const std::system_error& error, int number) {
  // An error number has meaning only within its category, so a matching value from another
  // category must not count.
  const std::error_category& category = error.code().category();
  return (category == std::generic_category() || category == std::system_category()) &&
         error.code().value() == number;
}

}  // namespace

UploadFailureClass classifyUploadError(const std::exception_ptr& error,
                                       bool sessionPrepared) noexcept {
  // Rethrowing a null pointer is undefined, so it is answered first.
  if (!error) return UploadFailureClass::retryLater;
  try {
    std::rethrow_exception(error);
  } catch (const APIError& apiError) {
    return classOf(apiError, sessionPrepared);
  } catch (const UploadError& uploadError) {
    return classOf(uploadError);
  } catch (const std::system_error& systemError) {
    // Other system errors, such as EACCES, leave the handler and reach the final return, which
    // means retryLater.
    if (isPosixError(systemError, ENOENT)) return UploadFailureClass::fatal;
  } catch (...) {
  }
  return UploadFailureClass::retryLater;
}

bool isRetryablePartError(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return false;
  } catch (const TransportError& transportError) {
    return transportError.kind() != TransportError::Kind::cancelled;
  } catch (const UploadError& uploadError) {
    // A storage 503 or 403 is sent again; a 404 is left to classOf, which resets the session.
    return (uploadError.kind() == UploadError::Kind::storage && uploadError.number() != 404) ||
           uploadError.kind() == UploadError::Kind::missingETag;
  } catch (const APIError& apiError) {
    return apiError.status >= 500 || apiError.status == 408 || apiError.status == 429;
  } catch (...) {
  }
  // Reached by exceptions the clauses above do not name; they are swallowed because one escaping a
  // noexcept function would end the process.
  return false;
}

std::string uploadErrorMessage(const std::exception_ptr& error) {
  return userFacingDescription(error);
}

}  // namespace varnel
