// Varnel/filesystem/file_system_errors.h
//
// The one translation of any error the core library raises into the POSIX error number that the
// kernel learns for a failed operation of the volume. The file-system core uses it wherever it
// turns a foreign failure into a POSIX error, and the file-system extension uses it for whatever
// reaches it. Numbers are Linux <cerrno> values.
//
//   catch (...) {
//     throwPosixError(FileSystemErrors::errnoOf(std::current_exception(), EIO));
//   }
//
// The caller's default is used only for time-outs (HTTP 408 and a passed deadline); an error
// that is not classified is EIO whatever the default. Stateless; every function may run on any
// thread and none throws.

#ifndef VARNEL_FILESYSTEM_FILE_SYSTEM_ERRORS_H_
#define VARNEL_FILESYSTEM_FILE_SYSTEM_ERRORS_H_

#include <exception>

#include "Varnel/models/api_error.h"

namespace varnel::FileSystemErrors {

// The error number of `error` (C's `errno` is a macro, hence the name). The first kind that
// matches decides:
//   1. a POSIX error (std::system_error, also std::filesystem::filesystem_error, in the generic
//      or system category): its own code; a code that is no error number at all (0 or negative)
//      gives EIO, so a failure never reads as success;
//   2. APIError: `errnoForStatus`;
//   3. RangeFetcherError: timedOut -> `defaultNumber`, notFound -> ENOENT, the others -> EIO;
//   4. KeyRingError -> EACCES;
//   5. E2ECryptoError -> EIO;
//   6. anything else (database errors, errors of other components, a null pointer) -> EIO.
int errnoOf(const std::exception_ptr& error, int defaultNumber) noexcept;
int errnoOf(const std::exception& error, int defaultNumber) noexcept;

// By the HTTP status of `error`: 400 EINVAL, 401 and 403 EACCES, 404 ENOENT, 408 `defaultNumber`,
// 409 EEXIST, 413 EDQUOT, any other EIO.
int errnoForStatus(const APIError& error, int defaultNumber) noexcept;

}  // namespace varnel::FileSystemErrors

#endif  // VARNEL_FILESYSTEM_FILE_SYSTEM_ERRORS_H_
