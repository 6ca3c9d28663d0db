/*
 * Turns a caught exception into one errno value by trying dynamic casts in a fixed order, where
 * the first match decides. The exception_ptr overload of errnoOf recovers the object by rethrowing
 * it and hands it to the reference overload. That one asks posixNumber first, then tests the
 * library's own types and passes those with several outcomes to a helper.
 */
#include "Varnel/filesystem/file_system_errors.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "Varnel/cache/range_fetcher_error.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/platform/sqlite/database_error.h"

namespace varnel::FileSystemErrors {
namespace {

// An empty result means the error is not a POSIX one and classification goes on; a POSIX error
// with an unusable code ends it with EIO.
std::optional<int> posixNumber(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  if (system == nullptr) return std::nullopt;
  const std::error_category& category = system->code().category();
  // Values mean errno only in these two categories. A std::ios_base::failure, for example, usually
  // carries value 1 in the iostream category, which would otherwise read as EPERM.
  if (category != std::generic_category() && category != std::system_category()) {
    return std::nullopt;
  }
  int code = system->code().value();
  return code > 0 ? code : EIO;
}

// The default label also takes in any kind added to the enum later, with no compiler warning.
int errnoForRangeFetcherError(const RangeFetcherError& error, int defaultNumber) {
  switch (error.kind()) {
    case RangeFetcherError::Kind::timedOut:
      return defaultNumber;
    case RangeFetcherError::Kind::notFound:
      return ENOENT;
    default:
      return EIO;
  }
}

// A disk without room, as SQLite tells it: SQLITE_FULL, or a failed write whose errno says so.
// Any other failure of the database is EIO.
int errnoForDatabaseError(const DatabaseError& error) {
  if (error.kind() != DatabaseError::Kind::sqlite) return EIO;
  if (error.resultCode() == SQLITE_FULL) return ENOSPC;
  if (error.resultCode() == SQLITE_IOERR &&
      (error.systemErrno() == ENOSPC || error.systemErrno() == EDQUOT)) {
    return error.systemErrno();
  }
  return EIO;
}

}  // namespace

int errnoOf(const std::exception_ptr& error, int defaultNumber) noexcept {
  // Rethrowing a null pointer is undefined behaviour, so this test must come first.
  if (!error) return EIO;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return errnoOf(thrown, defaultNumber);
  } catch (...) {
    // Catches thrown values outside std::exception, such as an int; one that escaped this noexcept
    // function would end the process.
    return EIO;
  }
}

int errnoOf(const std::exception& error, int defaultNumber) noexcept {
  if (std::optional<int> number = posixNumber(error)) return *number;
  if (const auto* api = dynamic_cast<const APIError*>(&error)) {
    return errnoForStatus(*api, defaultNumber);
  }
  if (const auto* client = dynamic_cast<const APIClientError*>(&error)) {
    return client->kind() == APIClientError::Kind::notSignedIn ? EACCES : EIO;
  }
  if (const auto* transport = dynamic_cast<const TransportError*>(&error)) {
    return errnoForTransportError(*transport, defaultNumber);
  }
  if (const auto* fetcher = dynamic_cast<const RangeFetcherError*>(&error)) {
    return errnoForRangeFetcherError(*fetcher, defaultNumber);
  }
  if (dynamic_cast<const KeyRingError*>(&error) != nullptr) return EACCES;
  if (const auto* database = dynamic_cast<const DatabaseError*>(&error)) {
    return errnoForDatabaseError(*database);
  }
  return EIO;  // E2ECryptoError and everything not classified above
}

int errnoForStatus(const APIError& error, int defaultNumber) noexcept {
  switch (error.status) {
    case 400:
      return EINVAL;
    case 401:
    case 403:
      return EACCES;
    case 404:
      return ENOENT;
    case 408:
      return defaultNumber;
    case 409:
      return EEXIST;
    case 413:
      return EDQUOT;
    default:
      return EIO;
  }
}

int errnoForTransportError(const TransportError& error, int defaultNumber) noexcept {
  // The list is searched before the time-out test, so adding timedOut to it would make the
  // caller's default unreachable here.
  if (std::ranges::find(offlineKinds, error.kind()) != offlineKinds.end()) return ENETDOWN;
  return error.kind() == TransportError::Kind::timedOut ? defaultNumber : EIO;
}

}  // namespace varnel::FileSystemErrors
