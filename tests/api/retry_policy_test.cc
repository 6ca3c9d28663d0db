/*
 * Pins down two decisions behind retrying a request: whether an error is transient, and how long a
 * Retry-After value asks the caller to wait. Each is a table of cases run through a loop. The
 * errors are tried with the idempotent flag off and on, and the header values are read against a
 * fixed current time, so that dates give exact delays.
 */
#include "Varnel/api/retry_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "Varnel/api/api_client_error.h"
#include "Varnel/models/api_error.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/platform/http/http_date.h"
#include "Varnel/platform/http/transport_error.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;

APIError status(std::int64_t code) { return APIError(code, "", std::nullopt, std::nullopt); }

TEST(IsTransientTest, FollowsTheTableForStatusesTransportKindsAndOtherErrors) {
  struct Case {
    std::function<std::exception_ptr()> error;
    bool whenNotIdempotent;
    bool whenIdempotent;
    std::string label;
  };
  // Keeps a copy of the error in its own static type, so that the exception_ptr made later holds a
  // TransportError or a DecodingError and not a sliced base class.
  auto of = [](auto error) { return [error] { return std::make_exception_ptr(error); }; };
  // 503 and 429 are transient for either kind of request. After a 500, 502, 504, 408 or a lost
  // connection the server may already have acted, so a repeat is accepted only for idempotent
  // requests. 501 stays out although it is a 5xx status.
  const Case cases[] = {
      {of(status(503)), true, true, "503"},
      {of(status(429)), true, true, "429"},
      {of(status(500)), false, true, "500"},
      {of(status(502)), false, true, "502"},
      {of(status(504)), false, true, "504"},
      {of(status(408)), false, true, "408"},
      {of(status(400)), false, false, "400"},
      {of(status(401)), false, false, "401"},
      {of(status(404)), false, false, "404"},
      {of(status(409)), false, false, "409"},
      {of(status(501)), false, false, "501"},
      {of(TransportError(Kind::connectionLost, "")), false, true, "connectionLost"},
      {of(TransportError(Kind::timedOut, "")), false, true, "timedOut"},
      {of(TransportError(Kind::cannotConnect, "")), false, true, "cannotConnect"},
      {of(TransportError(Kind::notConnected, "")), false, false, "notConnected"},
      {of(TransportError(Kind::cannotFindHost, "")), false, false, "cannotFindHost"},
      {of(TransportError(Kind::secureConnectionFailed, "")), false, false, "TLS"},
      {of(TransportError(Kind::cancelled, "")), false, false, "cancelled"},
      {of(APIClientError::notSignedIn()), false, false, "notSignedIn"},
      {of(APIClientError::invalidResponse("x")), false, false, "invalidResponse"},
      {of(DecodingError(DecodingError::Kind::dataCorrupted, {}, "bad")), false, false, "decoding"},
      {of(std::runtime_error("store")), false, false, "other"},
      {[] { return std::make_exception_ptr(42); }, false, false, "not an exception"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(isTransient(test.error(), false), test.whenNotIdempotent) << test.label;
    EXPECT_EQ(isTransient(test.error(), true), test.whenIdempotent) << test.label;
  }
}

TEST(ParseRetryAfterTest, ReadsSecondsAndIMFFixdatesAndNothingElse) {
  const Date now = *parseHTTPDate("Mon, 01 Jan 2024 00:00:00 GMT");
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> delay;
  };
  // Blanks around a value are trimmed but a newline is not, and negative seconds become 0. The
  // largest 64-bit count is capped at nanoseconds::max(), as turning it into nanoseconds would
  // overflow, while one more is no longer a number. Dates at or before now give 0, and the two
  // older HTTP date forms are refused. The no-break space literal is split because the hex escape
  // would otherwise swallow the 7.
  const Case cases[] = {
      {"7", 7s},
      {"  7\t", 7s},
      {"\xC2\xA0"
       "7\xE3\x80\x80",
       7s},  // no-break space and ideographic space
      {"+7", 7s},
      {"-5", 0s},
      {"0", 0s},
      {"-9223372036854775808", 0s},
      {"9223372036854775807", std::chrono::nanoseconds::max()},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"7s", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"7\n", std::nullopt},
      {"\n7", std::nullopt},
      {"Mon, 01 Jan 2024 00:01:00 GMT", 60s},
      {" Mon, 01 Jan 2024 00:01:00 GMT ", 60s},
      {"Sun, 31 Dec 2023 23:59:00 GMT", 0s},
      {"Mon, 01 Jan 2024 00:00:00 GMT", 0s},
      {"Monday, 01-Jan-24 00:01:00 GMT", std::nullopt},
      {"Mon Jan  1 00:01:00 2024", std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(parseRetryAfter(test.value, now), test.delay) << test.value;
  }
  // With now at half a second past midnight, 00:01:00 lies 59.5 s ahead: the fraction is kept and
  // not rounded.
  EXPECT_EQ(parseRetryAfter("Mon, 01 Jan 2024 00:01:00 GMT", now + 500ms), 59500ms);
}

}  // namespace
}  // namespace varnel
