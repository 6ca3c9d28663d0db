/*
 * Pins how a failed upload is judged from nothing but the exception that ended it. Each table
 * pairs an exception_ptr with the expected answer, and the small helpers build those pointers
 * without a try block. Similar errors go through three functions: classifyUploadError picks what
 * happens to the whole upload, isRetryablePartError decides whether one part is worth another try,
 * and uploadErrorMessage gives the text. The wording and equality of UploadError itself are
 * checked first. None of it needs a server, a disk or a database.
 */
#include "Varnel/upload/upload_failure_class.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "Varnel/api/api_client_error.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/upload/upload_error.h"

namespace varnel {
namespace {

using Class = UploadFailureClass;

// Keeps the static type E, so a caller must pass the concrete class: an error handed over as its
// base would be sliced, and the functions under test could no longer recognise it.
template <typename E>
std::exception_ptr thrown(E error) {
  return std::make_exception_ptr(std::move(error));
}

// With the empty message, uploadErrorMessage has no server text to use, and api(503) comes out as
// "HTTP 503". Without a code the error carries nullopt, which is what sets a bare 410 apart from a
// 410 with UPLOAD_EXPIRED.
std::exception_ptr api(std::int64_t status, std::optional<std::string> code = std::nullopt) {
  return thrown(APIError(status, "", code ? std::optional(DriveErrorCode(*code)) : std::nullopt,
                         std::nullopt));
}

std::exception_ptr transport(TransportError::Kind kind) {
  return thrown(TransportError(kind, "detail"));
}

// The generic category makes the number an errno value. The "open /staging/file" prefix comes back
// in the message table, where what() joins it to the system's text for ENOENT.
std::exception_ptr posix(int number) {
  return thrown(std::system_error(number, std::generic_category(), "open /staging/file"));
}

// The status 1234567 must come out as plain digits without grouping. A failure without a reason
// ends in a full stop, while one with a reason goes on with a colon.
TEST(UploadError, DescribesEveryCaseWithItsExactText) {
  struct Case {
    UploadError error;
    const char* text;
  } cases[] = {
      {UploadError::storage(503), "Storage responded with HTTP 503"},
      {UploadError::storage(1234567), "Storage responded with HTTP 1234567"},
      {UploadError::missingETag(12), "Missing ETag for part 12"},
      {UploadError::sessionUnusable("no URL for part 3"),
       "Upload session unusable: no URL for part 3"},
      {UploadError::failed(std::nullopt), "This file couldn't be uploaded."},
      {UploadError::failed("timeout"), "This file couldn't be uploaded: timeout"},
      {UploadError::stagingFileMissing(), "The staged file is missing"},
      {UploadError::stagingFileChanged(), "The staged file changed while uploading"},
      {UploadError::uploadRemoved(), "The upload was removed"},
      {UploadError::stillWriting(),
       "This file is still being copied to Quillbox. Try again when it's done."},
      {UploadError::notEnoughSpace(),
       "Not enough disk space to prepare the upload; it will be retried."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.text);
    // what() has to match errorDescription(), so that code catching a plain std::exception still
    // gets the full wording.
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

TEST(UploadError, ComparesByCaseAndPayload) {
  EXPECT_EQ(UploadError::storage(404), UploadError::storage(404));
  EXPECT_NE(UploadError::storage(404), UploadError::storage(403));
  EXPECT_NE(UploadError::storage(3), UploadError::missingETag(3));
  // No reason and an empty reason count as different payloads.
  EXPECT_NE(UploadError::failed(std::nullopt), UploadError::failed(""));
  EXPECT_NE(UploadError::sessionUnusable("a"), UploadError::sessionUnusable("b"));
  EXPECT_EQ(UploadError::uploadRemoved(), UploadError::uploadRemoved());
}

// A resetting code decides before the status does: UPLOAD_EXPIRED with 500 resets the session,
// although a bare 500 is retried. For system errors the category counts along with the number:
// ENOENT is fatal in the generic and system categories, while the same value in the iostream
// category is retried. An int that is no std::exception and a null pointer both come out as
// retryLater, so neither fails the upload for good.
TEST(UploadFailureClass, ClassifiesEveryErrorThePipelineMeets) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    // Expected when the second argument is false. The two columns differ only for an API 404:
    // without a session it is fatal, with one it resets the session, so that the upload can start
    // over.
    Class beforeSession;
    Class afterSession;
  } cases[] = {
      {"UPLOAD_EXPIRED 410", api(410, "UPLOAD_EXPIRED"), Class::resetSession, Class::resetSession},
      {"UPLOAD_INCOMPLETE 409", api(409, "UPLOAD_INCOMPLETE"), Class::resetSession,
       Class::resetSession},
      {"NAME_CONFLICT 409", api(409, "NAME_CONFLICT"), Class::resetSession, Class::resetSession},
      {"ENCRYPTION_REQUIRED 400", api(400, "ENCRYPTION_REQUIRED"), Class::resetSession,
       Class::resetSession},
      {"E2E_NOT_ENABLED 400", api(400, "E2E_NOT_ENABLED"), Class::resetSession,
       Class::resetSession},
      {"a resetting code wins over 500", api(500, "UPLOAD_EXPIRED"), Class::resetSession,
       Class::resetSession},
      {"404", api(404), Class::fatal, Class::resetSession},
      {"404 NOT_FOUND", api(404, "NOT_FOUND"), Class::fatal, Class::resetSession},
      {"500", api(500), Class::retryLater, Class::retryLater},
      {"503", api(503), Class::retryLater, Class::retryLater},
      {"599", api(599), Class::retryLater, Class::retryLater},
      {"401", api(401), Class::retryLater, Class::retryLater},
      {"408", api(408), Class::retryLater, Class::retryLater},
      {"429", api(429), Class::retryLater, Class::retryLater},
      {"410 without code", api(410), Class::fatal, Class::fatal},
      {"400", api(400), Class::fatal, Class::fatal},
      {"403", api(403), Class::fatal, Class::fatal},
      {"409 other code", api(409, "WRITE_CONFLICT"), Class::fatal, Class::fatal},
      {"storage 404", thrown(UploadError::storage(404)), Class::resetSession, Class::resetSession},
      {"storage 403", thrown(UploadError::storage(403)), Class::retryLater, Class::retryLater},
      {"storage 500", thrown(UploadError::storage(500)), Class::retryLater, Class::retryLater},
      {"missing ETag", thrown(UploadError::missingETag(1)), Class::retryLater, Class::retryLater},
      {"session unusable", thrown(UploadError::sessionUnusable("x")), Class::resetSession,
       Class::resetSession},
      {"staging file changed", thrown(UploadError::stagingFileChanged()), Class::resetSession,
       Class::resetSession},
      {"failed", thrown(UploadError::failed("x")), Class::fatal, Class::fatal},
      {"staging file missing", thrown(UploadError::stagingFileMissing()), Class::fatal,
       Class::fatal},
      {"upload removed", thrown(UploadError::uploadRemoved()), Class::fatal, Class::fatal},
      {"still writing", thrown(UploadError::stillWriting()), Class::fatal, Class::fatal},
      {"no room for the snapshot", thrown(UploadError::notEnoughSpace()), Class::retryLater,
       Class::retryLater},
      {"ENOENT", posix(ENOENT), Class::fatal, Class::fatal},
      {"ENOENT of the file system library",
       thrown(std::filesystem::filesystem_error(
           "copy", std::make_error_code(std::errc::no_such_file_or_directory))),
       Class::fatal, Class::fatal},
      {"ENOENT in the system category",
       thrown(std::system_error(ENOENT, std::system_category(), "open")), Class::fatal,
       Class::fatal},
      {"2 of another category is no ENOENT",
       thrown(std::system_error(ENOENT, std::iostream_category(), "stream")), Class::retryLater,
       Class::retryLater},
      {"EACCES", posix(EACCES), Class::retryLater, Class::retryLater},
      {"EIO", posix(EIO), Class::retryLater, Class::retryLater},
      {"ENOSPC", posix(ENOSPC), Class::retryLater, Class::retryLater},
      {"timed out", transport(TransportError::Kind::timedOut), Class::retryLater,
       Class::retryLater},
      {"not connected", transport(TransportError::Kind::notConnected), Class::retryLater,
       Class::retryLater},
      {"connection lost", transport(TransportError::Kind::connectionLost), Class::retryLater,
       Class::retryLater},
      {"transport cancelled", transport(TransportError::Kind::cancelled), Class::retryLater,
       Class::retryLater},
      {"cancellation", thrown(CancellationError()), Class::retryLater, Class::retryLater},
      {"not signed in", thrown(APIClientError::notSignedIn()), Class::retryLater,
       Class::retryLater},
      {"key ring locked", thrown(KeyRingError::locked()), Class::retryLater, Class::retryLater},
      {"crypto", thrown(E2ECryptoError::authentication()), Class::retryLater, Class::retryLater},
      {"database busy", thrown(DatabaseError(5, "database is locked")), Class::retryLater,
       Class::retryLater},
      {"not a std::exception", std::make_exception_ptr(42), Class::retryLater, Class::retryLater},
      {"null", nullptr, Class::retryLater, Class::retryLater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyUploadError(c.error, false), c.beforeSession) << c.what;
    EXPECT_EQ(classifyUploadError(c.error, true), c.afterSession) << c.what;
  }
}

// This is a stricter question than the upload's class. API 401, EIO, a missing sign-in and a
// cancellation are all retryLater for the upload as a whole, yet a part isn't repeated for them.
// Errors that reset the session, such as storage 404 or UPLOAD_EXPIRED, are refused too, since
// another try at the part would use the same session. A null pointer gives false here but
// retryLater there.
TEST(UploadFailureClass, RetriesAPartOnlyForPassingTrouble) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool retryable;
  } cases[] = {
      {"cancellation", thrown(CancellationError()), false},
      {"transport cancelled", transport(TransportError::Kind::cancelled), false},
      {"timed out", transport(TransportError::Kind::timedOut), true},
      {"connection lost", transport(TransportError::Kind::connectionLost), true},
      {"cannot connect", transport(TransportError::Kind::cannotConnect), true},
      {"not connected", transport(TransportError::Kind::notConnected), true},
      {"TLS", transport(TransportError::Kind::secureConnectionFailed), true},
      {"other transport", transport(TransportError::Kind::other), true},
      {"storage 403", thrown(UploadError::storage(403)), true},
      {"storage 500", thrown(UploadError::storage(500)), true},
      {"storage 404", thrown(UploadError::storage(404)), false},
      {"missing ETag", thrown(UploadError::missingETag(2)), true},
      {"session unusable", thrown(UploadError::sessionUnusable("x")), false},
      {"staging file changed", thrown(UploadError::stagingFileChanged()), false},
      {"API 500", api(500), true},
      {"API 503", api(503), true},
      {"API 408", api(408), true},
      {"API 429", api(429), true},
      {"API 404", api(404), false},
      {"API 401", api(401), false},
      {"API 410 UPLOAD_EXPIRED", api(410, "UPLOAD_EXPIRED"), false},
      {"EIO", posix(EIO), false},
      {"not signed in", thrown(APIClientError::notSignedIn()), false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRetryablePartError(c.error), c.retryable) << c.what;
}

// An APIError gives its message or, when that is empty, its status. Something that isn't a
// std::exception, and a null pointer, become "unknown error", so the caller has a text there too.
// The database row compares with the error's own what() and so doesn't fix that wording.
TEST(UploadFailureClass, KeepsTheUserFacingTextWhereThereIsOne) {
  struct Case {
    std::exception_ptr error;
    std::string message;
  } cases[] = {
      {thrown(UploadError::failed("timeout")), "This file couldn't be uploaded: timeout"},
      {thrown(UploadError::storage(500)), "Storage responded with HTTP 500"},
      {thrown(APIError(409, "Name already exists", DriveErrorCode("NAME_CONFLICT"), {})),
       "Name already exists"},
      {api(503), "HTTP 503"},
      {thrown(KeyRingError::locked()),
       "This Mac doesn't have the keys for your encrypted files yet."},
      {posix(ENOENT), "open /staging/file: No such file or directory"},
      {thrown(E2ECryptoError::invalidInput("bad key")), "invalid-input: bad key"},
      {thrown(DatabaseError(5, "database is locked")),
       DatabaseError(5, "database is locked").what()},
      {std::make_exception_ptr(42), "unknown error"},
      {nullptr, "unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(uploadErrorMessage(c.error), c.message);
}

}  // namespace
}  // namespace varnel
