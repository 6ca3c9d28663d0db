/*
 * Builds each error in two steps: the constructor sets the kind and the log text, then the factory
 * fills in the payload of that case, so the fields of the other cases keep their empty or zero
 * defaults.
 */
#include "Varnel/cache/range_fetcher_error.h"

#include <utility>

namespace varnel {

RangeFetcherError RangeFetcherError::versionChanged(std::string current) {
  // The text is made before `current` is moved into the payload, because a moved-from string no
  // longer reliably holds the version.
  RangeFetcherError error(Kind::versionChanged, "versionChanged(current: " + current + ")");
  error.current_ = std::move(current);
  return error;
}

RangeFetcherError RangeFetcherError::http(std::int64_t status) {
  RangeFetcherError error(Kind::http, "http(" + std::to_string(status) + ")");
  error.status_ = status;
  return error;
}

RangeFetcherError RangeFetcherError::shortRead(std::int64_t expected, std::int64_t received) {
  RangeFetcherError error(Kind::shortRead, "shortRead(expected: " + std::to_string(expected) +
                                               ", received: " + std::to_string(received) + ")");
  error.expected_ = expected;
  error.received_ = received;
  return error;
}

RangeFetcherError RangeFetcherError::timedOut() { return {Kind::timedOut, "timedOut"}; }

RangeFetcherError RangeFetcherError::notFound() { return {Kind::notFound, "notFound"}; }

RangeFetcherError RangeFetcherError::integrity() { return {Kind::integrity, "integrity"}; }

}  // namespace varnel
