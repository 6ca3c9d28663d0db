/*
 * Composes the error's log text once, at construction, so that what() only hands out a pointer and
 * cannot throw.
 */
#include "Varnel/platform/http/transport_error.h"

#include <utility>

namespace varnel {

TransportError::TransportError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)) {
  // Reads detail_ because the parameter has already been moved from; timedOut with "idle" gives
  // "timedOut: idle".
  message_ = std::string(transportErrorKindName(kind_)) + ": " + detail_;
}

std::string_view transportErrorKindName(TransportError::Kind kind) {
  switch (kind) {
    case TransportError::Kind::timedOut:
      return "timedOut";
    case TransportError::Kind::cannotConnect:
      return "cannotConnect";
    case TransportError::Kind::notConnected:
      return "notConnected";
    case TransportError::Kind::cannotFindHost:
      return "cannotFindHost";
    case TransportError::Kind::dnsFailed:
      return "dnsFailed";
    case TransportError::Kind::connectionLost:
      return "connectionLost";
    case TransportError::Kind::secureConnectionFailed:
      return "secureConnectionFailed";
    case TransportError::Kind::badServerResponse:
      return "badServerResponse";
    case TransportError::Kind::dataLengthExceedsMaximum:
      return "dataLengthExceedsMaximum";
    case TransportError::Kind::cancelled:
      return "cancelled";
    case TransportError::Kind::other:
      return "other";
  }
  // Reached only by a value outside the enumeration, such as a cast integer; without a default
  // case, compilers can warn when a new kind is not handled.
  return "other";
}

}  // namespace varnel
