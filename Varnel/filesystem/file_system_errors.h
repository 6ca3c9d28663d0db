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
// The caller's default is used only for time-outs (HTTP 408, a transport time-out and a passed
// deadline); an error
// that is not classified is EIO whatever the default. Stateless; every function may run on any
// thread and none throws.

#ifndef VARNEL_FILESYSTEM_FILE_SYSTEM_ERRORS_H_
#define VARNEL_FILESYSTEM_FILE_SYSTEM_ERRORS_H_

#include <array>
#include <exception>

#include "Varnel/api/api_client_error.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/transport_error.h"

namespace varnel::FileSystemErrors {

// The transport failures that mean there is no network: no route, a lost or refused connection,
// a host name that does not resolve or a resolver that failed, a secure connection that could
// not be made.
inline constexpr std::array<TransportError::Kind, 6> offlineKinds = {
    TransportError::Kind::notConnected,  TransportError::Kind::connectionLost,
    TransportError::Kind::cannotConnect, TransportError::Kind::cannotFindHost,
    TransportError::Kind::dnsFailed,     TransportError::Kind::secureConnectionFailed,
};

// The error number of `error` (C's `errno` is a macro, hence the name). The first kind that
// matches decides:
//   1. a POSIX error (std::system_error, also std::filesystem::filesystem_error, in the generic
//      or system category): its own code; a code that is no error number at all (0 or negative)
//      gives EIO, so a failure never reads as success;
//   2. APIError: `errnoForStatus`;
//   3. APIClientError: invalidResponse -> EIO, notSignedIn -> EACCES;
//   4. TransportError (no HTTP answer at all): `errnoForTransportError`;
//   5. RangeFetcherError: timedOut -> `defaultNumber`, notFound -> ENOENT, the others -> EIO;
//   6. KeyRingError -> EACCES;
//   7. DatabaseError: a disk without room -> ENOSPC (SQLITE_FULL, or an I/O error over ENOSPC),
//      EDQUOT (an I/O error over EDQUOT); any other -> EIO;
//   8. E2ECryptoError -> EIO;
//   9. anything else (errors of other components, a null pointer) -> EIO.
int errnoOf(const std::exception_ptr& error, int defaultNumber) noexcept;
int errnoOf(const std::exception& error, int defaultNumber) noexcept;

// By the HTTP status of `error`: 400 EINVAL, 401 and 403 EACCES, 404 ENOENT, 408 `defaultNumber`,
// 409 EEXIST, 413 EDQUOT, any other EIO.
int errnoForStatus(const APIError& error, int defaultNumber) noexcept;

// By the kind of `error`: one of `offlineKinds` ENETDOWN, timedOut `defaultNumber`, any other
// (a cancelled call included) EIO.
int errnoForTransportError(const TransportError& error, int defaultNumber) noexcept;

}  // namespace varnel::FileSystemErrors

#endif  // VARNEL_FILESYSTEM_FILE_SYSTEM_ERRORS_H_
