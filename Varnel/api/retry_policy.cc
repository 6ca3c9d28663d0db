/*
 * Sorts failures into those worth repeating and those that are final, and turns the server's wait
 * text into a duration. The exception_ptr overload of isTransient unwraps its exception and hands
 * it to the other one, which looks for a status or a transport kind. parseRetryAfter trims the
 * text, tries it as seconds and only then as a date. Nothing here keeps state, and the current
 * time is passed in.
 */
#include "Varnel/api/retry_policy.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/http_date.h"
#include "Varnel/platform/http/transport_error.h"

namespace varnel {
namespace {

// The UTF-8 length of the space separator (Unicode category Zs) or tab that `text` starts with,
// or 0.
std::size_t leadingSpaceLength(std::string_view text) {
  // No entry is the beginning of another, so at most one can match and their order does not
  // matter.
  static constexpr std::string_view kSeparators[] = {" ",
                                                     "\t",
                                                     "\xC2\xA0",
                                                     "\xE1\x9A\x80",
                                                     "\xE2\x80\x80",
                                                     "\xE2\x80\x81",
                                                     "\xE2\x80\x82",
                                                     "\xE2\x80\x83",
                                                     "\xE2\x80\x84",
                                                     "\xE2\x80\x85",
                                                     "\xE2\x80\x86",
                                                     "\xE2\x80\x87",
                                                     "\xE2\x80\x88",
                                                     "\xE2\x80\x89",
                                                     "\xE2\x80\x8A",
                                                     "\xE2\x80\xAF",
                                                     "\xE2\x81\x9F",
                                                     "\xE3\x80\x80"};
  for (std::string_view separator : kSeparators) {
    if (text.starts_with(separator)) return separator.size();
  }
  return 0;
}

// Tries the last one, two and three bytes, the lengths a separator can have. The match must fill
// the whole suffix: in "5 x" the last two bytes start with a space, but its length of 1 is not 2,
// so nothing is trimmed.
std::size_t trailingSpaceLength(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (leadingSpaceLength(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

// The result views the caller's bytes and is empty when the text is all separators.
std::string_view trimSpaces(std::string_view text) {
  while (std::size_t length = leadingSpaceLength(text)) text.remove_prefix(length);
  while (std::size_t length = trailingSpaceLength(text)) text.remove_suffix(length);
  return text;
}

// A whole number of seconds: an optional sign, then one or more digits, within 64 bits.
std::optional<std::int64_t> parseSeconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign alone, such as "-", ends here too.
  if (text.empty()) return std::nullopt;
  // Refuses a second sign, inner spaces and fractions such as "1.5" before the conversion.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the digits as a negative number so that -2^63 fits, then flip the sign.
  std::uint64_t magnitude = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Fails when the digits exceed even the unsigned 64-bit range.
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // The negative side reaches one further than the positive: 2^63 is accepted after a minus but
    // refused without one.
    if (magnitude > kMaxMagnitude + 1) return std::nullopt;
    // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
    return magnitude == kMaxMagnitude + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool isTransientStatus(std::int64_t status, bool idempotent) {
  if (status == 503 || status == 429) return true;
  // The server may have acted on the call before these were sent, so repeating it must do no harm.
  if (status == 500 || status == 502 || status == 504 || status == 408) return idempotent;
  return false;
}

// After a lost connection or a timeout the client cannot tell whether the server carried out the
// request.
bool isTransientTransportKind(TransportError::Kind kind, bool idempotent) {
  switch (kind) {
    case TransportError::Kind::connectionLost:
    case TransportError::Kind::timedOut:
    case TransportError::Kind::cannotConnect:
      return idempotent;
    default:
      return false;
  }
}

}  // namespace

bool isTransient(const std::exception& error, bool idempotent) {
  if (const auto* api = dynamic_cast<const APIError*>(&error)) {
    return isTransientStatus(api->status, idempotent);
  }
  if (const auto* transport = dynamic_cast<const TransportError*>(&error)) {
    return isTransientTransportKind(transport->kind(), idempotent);
  }
  return false;
}

bool isTransient(const std::exception_ptr& error, bool idempotent) {
  if (!error) return false;
  try {
    // Needs the null check above, since rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return isTransient(thrown, idempotent);
  } catch (...) {
    return false;
  }
}

std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value, Date now) {
  using std::chrono::nanoseconds;
  std::string_view trimmed = trimSpaces(value);
  if (std::optional<std::int64_t> seconds = parseSeconds(trimmed)) {
    if (*seconds < 1) return nanoseconds::zero();
    // With 64-bit nanoseconds this is 9,223,372,036 seconds, about 292 years; converting more
    // would overflow.
    constexpr std::int64_t kMaxSeconds = nanoseconds::max().count() / 1'000'000'000;
    if (*seconds > kMaxSeconds) return nanoseconds::max();
    return std::chrono::seconds(*seconds);
  }
  if (std::optional<Date> date = parseHTTPDate(trimmed)) {
    if (*date <= now) return nanoseconds::zero();
    return *date - now;
  }
  return std::nullopt;
}

}  // namespace varnel
