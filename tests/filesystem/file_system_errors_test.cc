// The errno mapping over one error of every kind the core library raises, with both defaults its
// callers pass.

#include "Varnel/filesystem/file_system_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Varnel/api/api_client_error.h"
#include "Varnel/cache/range_fetcher_error.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/filesystem/posix_error.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/sqlite/database_error.h"

namespace varnel {
namespace {

// One row of the table below: an error and the errno expected for it under each of the two
// defaults. EIO is also the first default, so the first number alone can't tell a fixed EIO from
// the default coming back; the second number can.
struct ErrnoCase {
  std::string description;
  // A pointer to the exception lets unrelated types share one table, including an int, which has
  // no base in common with the others, and null for no error at all.
  std::exception_ptr error;
  int forRead;    // with EIO as default, as the reads and copies pass
  int forServer;  // with ETIMEDOUT as default, as the server calls pass
};

// The stored object has the static type Error, so callers pass the concrete error by value; an
// argument typed as a base class would lose its derived part before the mapping could see it.
template <typename Error>
std::exception_ptr thrown(Error error) {
  return std::make_exception_ptr(std::move(error));
}

// Everything but the status is left empty, so the number alone can decide the result.
std::exception_ptr status(std::int64_t code) {
  return thrown(APIError(code, "", std::nullopt, std::nullopt));
}

// Goes through posixError, which turns numbers it doesn't know into EIO. The rows for codes 0 and
// -4 therefore build a std::system_error themselves; through this helper the mapping would not
// meet those values.
std::exception_ptr posix(int code) { return thrown(posixError(code)); }

std::exception_ptr transport(TransportError::Kind kind) {
  return thrown(TransportError(kind, "detail"));
}

// Three rows have different numbers in the two columns: HTTP 408, transport timedOut and fetcher
// timedOut. Those return whatever default the caller passed; for the others the default doesn't
// change the result.
TEST(FileSystemErrorsTest, MapsEveryKindOfError) {
  // The database rows get their errno in two ways. SQLITE_FULL gives ENOSPC with no system number
  // supplied, while the SQLITE_IOERR_WRITE row gives EDQUOT because that number came with it as
  // the fourth argument. SQLITE_BUSY has neither and ends as EIO.
  const std::vector<ErrnoCase> cases = {
      // POSIX errors keep their code, also ones the mapping never makes itself.
      {"POSIX ENOTEMPTY", posix(ENOTEMPTY), ENOTEMPTY, ENOTEMPTY},
      {"POSIX EBUSY", posix(EBUSY), EBUSY, EBUSY},
      {"POSIX ENODATA", posix(ENODATA), ENODATA, ENODATA},
      {"system category EACCES", thrown(std::system_error(EACCES, std::system_category())), EACCES,
       EACCES},
      {"file-system error ENOENT",
       thrown(std::filesystem::filesystem_error(
           "stat", std::make_error_code(std::errc::no_such_file_or_directory))),
       ENOENT, ENOENT},
      {"file-system error ENOSPC",
       thrown(std::filesystem::filesystem_error(
           "write", std::make_error_code(std::errc::no_space_on_device))),
       ENOSPC, ENOSPC},
      // A POSIX error without an error number must not read as success.
      {"POSIX code 0", thrown(std::system_error(0, std::generic_category())), EIO, EIO},
      {"POSIX code -4", thrown(std::system_error(-4, std::generic_category())), EIO, EIO},
      {"another category",
       thrown(std::system_error(std::make_error_code(std::future_errc::no_state))), EIO, EIO},
      // API errors by status; 408 is the caller's time-out.
      {"HTTP 400", status(400), EINVAL, EINVAL},
      {"HTTP 401", status(401), EACCES, EACCES},
      {"HTTP 403", status(403), EACCES, EACCES},
      {"HTTP 404", status(404), ENOENT, ENOENT},
      {"HTTP 408", status(408), EIO, ETIMEDOUT},
      {"HTTP 409", status(409), EEXIST, EEXIST},
      {"HTTP 413", status(413), EDQUOT, EDQUOT},
      {"HTTP 402", status(402), EIO, EIO},
      {"HTTP 410", status(410), EIO, EIO},
      {"HTTP 429", status(429), EIO, EIO},
      {"HTTP 500", status(500), EIO, EIO},
      {"HTTP 503", status(503), EIO, EIO},
      {"HTTP 0", status(0), EIO, EIO},
      // The API client's own errors.
      {"client invalidResponse", thrown(APIClientError::invalidResponse("not JSON")), EIO, EIO},
      {"client notSignedIn", thrown(APIClientError::notSignedIn()), EACCES, EACCES},
      // No HTTP answer: the offline kinds are ENETDOWN, a time-out takes the default.
      {"transport notConnected", transport(TransportError::Kind::notConnected), ENETDOWN, ENETDOWN},
      {"transport connectionLost", transport(TransportError::Kind::connectionLost), ENETDOWN,
       ENETDOWN},
      {"transport cannotConnect", transport(TransportError::Kind::cannotConnect), ENETDOWN,
       ENETDOWN},
      {"transport cannotFindHost", transport(TransportError::Kind::cannotFindHost), ENETDOWN,
       ENETDOWN},
      {"transport dnsFailed", transport(TransportError::Kind::dnsFailed), ENETDOWN, ENETDOWN},
      {"transport secureConnectionFailed", transport(TransportError::Kind::secureConnectionFailed),
       ENETDOWN, ENETDOWN},
      {"transport timedOut", transport(TransportError::Kind::timedOut), EIO, ETIMEDOUT},
      {"transport cancelled", transport(TransportError::Kind::cancelled), EIO, EIO},
      {"transport other", transport(TransportError::Kind::other), EIO, EIO},
      // The range fetcher: only notFound is ENOENT, only timedOut takes the default.
      {"fetcher timedOut", thrown(RangeFetcherError::timedOut()), EIO, ETIMEDOUT},
      {"fetcher notFound", thrown(RangeFetcherError::notFound()), ENOENT, ENOENT},
      {"fetcher http 404", thrown(RangeFetcherError::http(404)), EIO, EIO},
      {"fetcher http 0", thrown(RangeFetcherError::http(0)), EIO, EIO},
      {"fetcher versionChanged", thrown(RangeFetcherError::versionChanged("v2")), EIO, EIO},
      {"fetcher shortRead", thrown(RangeFetcherError::shortRead(10, 9)), EIO, EIO},
      {"fetcher integrity", thrown(RangeFetcherError::integrity()), EIO, EIO},
      // Keys and crypto.
      {"key ring locked", thrown(KeyRingError::locked()), EACCES, EACCES},
      {"crypto authentication", thrown(E2ECryptoError::authentication()), EIO, EIO},
      {"crypto invalid input", thrown(E2ECryptoError::invalidInput("x")), EIO, EIO},
      // The database: a disk without room says so, every other failure is EIO.
      {"database full", thrown(DatabaseError(SQLITE_FULL, "database or disk is full")), ENOSPC,
       ENOSPC},
      {"database write over quota",
       thrown(DatabaseError(SQLITE_IOERR_WRITE, "disk I/O error", "COMMIT", EDQUOT)), EDQUOT,
       EDQUOT},
      {"database file grown on a full disk",
       thrown(DatabaseError(SQLITE_IOERR_TRUNCATE, "disk I/O error", "COMMIT", ENOSPC)), ENOSPC,
       ENOSPC},
      {"database read error", thrown(DatabaseError(SQLITE_IOERR_READ, "disk I/O error", "", EIO)),
       EIO, EIO},
      {"database busy", thrown(DatabaseError(SQLITE_BUSY, "database is locked")), EIO, EIO},
      {"database decoding", thrown(DatabaseError::decoding("bad row")), EIO, EIO},
      // Everything else.
      {"runtime error", thrown(std::runtime_error("x")), EIO, EIO},
      {"not an exception", std::make_exception_ptr(42), EIO, EIO},
      {"no error", nullptr, EIO, EIO},
  };
  // The description is printed with a failure, and EXPECT rather than ASSERT lets the remaining
  // rows still run.
  for (const ErrnoCase& c : cases) {
    EXPECT_EQ(FileSystemErrors::errnoOf(c.error, EIO), c.forRead) << c.description;
    EXPECT_EQ(FileSystemErrors::errnoOf(c.error, ETIMEDOUT), c.forServer) << c.description;
  }
}

// These calls hand over the error object itself instead of an exception_ptr and must agree with
// the matching rows above: a locked key ring is EACCES even though the default is EIO.
TEST(FileSystemErrorsTest, TheExceptionFormMapsAsThePointerForm) {
  EXPECT_EQ(FileSystemErrors::errnoOf(RangeFetcherError::timedOut(), ETIMEDOUT), ETIMEDOUT);
  EXPECT_EQ(FileSystemErrors::errnoOf(KeyRingError::locked(), EIO), EACCES);
  // Status 408 returns the number passed in, here 60, which shows that the time-out answer is the
  // caller's argument and not a constant inside the mapping.
  EXPECT_EQ(FileSystemErrors::errnoForStatus(APIError(408, "", std::nullopt, std::nullopt), 60),
            60);
}

// The mapping's inputs from the key ring and the range fetcher, as those components define them.
TEST(FileSystemErrorsTest, MappedErrorsCompareByCaseAndPayload) {
  EXPECT_EQ(KeyRingError::locked(), KeyRingError::locked());
  EXPECT_STREQ(KeyRingError::locked().what(),
               "This Mac doesn't have the keys for your encrypted files yet.");
  EXPECT_EQ(RangeFetcherError::shortRead(10, 9), RangeFetcherError::shortRead(10, 9));
  // Both payload numbers take part: 10 expected with 9 received differs from 10 expected with 8
  // received.
  EXPECT_NE(RangeFetcherError::shortRead(10, 9), RangeFetcherError::shortRead(10, 8));
  EXPECT_NE(RangeFetcherError::http(404), RangeFetcherError::http(403));
  // The kind is compared as well as the payload, so a status of 0 isn't taken for an error made
  // without one.
  EXPECT_NE(RangeFetcherError::http(0), RangeFetcherError::notFound());
  EXPECT_EQ(RangeFetcherError::versionChanged("v2").current(), "v2");
  EXPECT_NE(RangeFetcherError::versionChanged("v2"), RangeFetcherError::versionChanged("v3"));
  EXPECT_STREQ(RangeFetcherError::shortRead(10, 9).what(), "shortRead(expected: 10, received: 9)");
}

TEST(PosixErrorTest, UnknownNumbersBecomeEIO) {
  // Comparing whole error codes checks the category too, since the same number under another
  // category is a different error.
  EXPECT_EQ(posixError(ELOOP).code(), std::error_code(ELOOP, std::generic_category()));
  // Values outside the known numbers on both sides: 0 would read as success in a std::error_code,
  // -1 is negative, and 4095 and 1048576 are too large.
  for (int unknown : {0, -1, 4095, 1 << 20}) {
    EXPECT_EQ(posixError(unknown).code().value(), EIO) << unknown;
  }
}

}  // namespace
}  // namespace varnel
